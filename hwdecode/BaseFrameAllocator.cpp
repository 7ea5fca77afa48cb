/*
 * Decides whether a frame request gets new memory or a set handed out earlier, and frees a shared
 * set once its count drops to zero. AllocateFrames sorts requests with IsShared, seeks a match
 * with Fits and otherwise turns to the derived class's AllocImpl; ReleaseFrames finds the set
 * again with Same and passes it to ReleaseFrameSet. Both hooks run while listsLock_ is held, and
 * that mutex is not recursive, so they must not call the methods here that take it.
 */
#include "hwdecode/BaseFrameAllocator.h"

namespace hwdecode {

// A derived class may override this test; AllocateFrames turns whatever error it gives into
// MFX_ERR_UNSUPPORTED.
mfxStatus BaseFrameAllocator::AcceptsRequest(mfxFrameAllocRequest* request) {
    if (request == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    if ((request->Type & kSourceBits) == 0) {
        return MFX_ERR_UNSUPPORTED;
    }
    return MFX_ERR_NONE;
}

// Internal frames from decode alone give false, so they go to plain_ and are not reused.
bool BaseFrameAllocator::IsShared(mfxU16 type) {
    return ((type & MFX_MEMTYPE_EXTERNAL_FRAME) &&
            (type & (MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_FROM_ENC | MFX_MEMTYPE_FROM_PAK))) ||
           ((type & MFX_MEMTYPE_INTERNAL_FRAME) &&
            (type & (MFX_MEMTYPE_FROM_ENC | MFX_MEMTYPE_FROM_PAK)));
}

bool BaseFrameAllocator::Fits(const mfxFrameAllocRequest& request, const SharedSet& set) {
    // Compared with the size first asked for: a 1920x1088 set can serve 1280x720 but not
    // 1920x1200.
    if (request.Info.Width > set.width || request.Info.Height > set.height) {
        return false;
    }
    constexpr mfxU16 kEncPak = MFX_MEMTYPE_FROM_ENC | MFX_MEMTYPE_FROM_PAK;
    // When both sides name ENC or PAK in common, they must also agree on a low bit (internal or
    // external frame); otherwise both must come from decode.
    if ((request.Type & set.type & kEncPak) != 0) {
        return (request.Type & set.type & 0x000F) != 0;
    }
    return (request.Type & MFX_MEMTYPE_FROM_DECODE) && (set.type & MFX_MEMTYPE_FROM_DECODE);
}

// Identity is the first memory id plus the frame count. The null tests come first because mids[0]
// is read; a response without ids matches nothing.
bool BaseFrameAllocator::Same(const mfxFrameAllocResponse& a, const mfxFrameAllocResponse& b) {
    return a.mids != nullptr && b.mids != nullptr && a.mids[0] == b.mids[0] &&
           a.NumFrameActual == b.NumFrameActual;
}

mfxStatus BaseFrameAllocator::AllocateFrames(mfxFrameAllocRequest* request,
                                             mfxFrameAllocResponse* response) {
    if (request == nullptr || response == nullptr || request->NumFrameSuggested == 0) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    if (AcceptsRequest(request) != MFX_ERR_NONE) {
        return MFX_ERR_UNSUPPORTED;
    }
    std::lock_guard<std::mutex> guard(listsLock_);
    if (IsShared(request->Type)) {
        bool found = false;
        for (SharedSet& set : shared_) {
            if (set.response.AllocId != request->AllocId || !Fits(*request, set)) {
                continue;
            }
            // A fitting set of 8 frames cannot serve a request for 10, and the request fails
            // instead of getting a second set.
            if (request->NumFrameSuggested > set.response.NumFrameActual) {
                return MFX_ERR_MEMORY_ALLOC;
            }
            ++set.references;
            *response = set.response;
            found = true;
        }
        if (found) {
            return MFX_ERR_NONE;
        }
        const mfxStatus sts = AllocImpl(request, response);
        if (sts != MFX_ERR_NONE) {
            return sts;
        }
        // Stamped before the response is copied into shared_, because later lookups compare this
        // id.
        response->AllocId = request->AllocId;
        const mfxU16 nibble = request->Type & 0xF000;
        const bool encPak = (nibble & (MFX_MEMTYPE_FROM_ENC | MFX_MEMTYPE_FROM_PAK)) != 0;
        // The low two bits are kept only for ENC or PAK, where Fits reads them: 0x2212 is stored
        // as 0x2202, 0x0212 as 0x0200.
        const mfxU16 stored = static_cast<mfxU16>(request->Type & (encPak ? 0x6F03 : 0x6F00));
        shared_.push_back(
            SharedSet{*response, request->Info.Width, request->Info.Height, 1, stored});
        return MFX_ERR_NONE;
    }
    const mfxStatus sts = AllocImpl(request, response);
    if (sts != MFX_ERR_NONE) {
        return sts;
    }
    plain_.push_back(*response);
    return MFX_ERR_NONE;
}

mfxStatus BaseFrameAllocator::ReleaseFrames(mfxFrameAllocResponse* response) {
    if (response == nullptr) {
        return MFX_ERR_INVALID_HANDLE;
    }
    std::lock_guard<std::mutex> guard(listsLock_);
    for (auto it = shared_.begin(); it != shared_.end(); ++it) {
        if (!Same(it->response, *response)) {
            continue;
        }
        // Until the count reaches zero the frames stay, and the caller just gets success.
        if (--it->references > 0) {
            return MFX_ERR_NONE;
        }
        const mfxStatus sts = ReleaseFrameSet(&it->response);
        // The record goes even when ReleaseFrameSet fails, so a second release of it finds
        // nothing.
        shared_.erase(it);
        return sts;
    }
    for (auto it = plain_.begin(); it != plain_.end(); ++it) {
        if (!Same(*it, *response)) {
            continue;
        }
        const mfxStatus sts = ReleaseFrameSet(&*it);
        plain_.erase(it);
        return sts;
    }
    return MFX_ERR_INVALID_HANDLE;
}

// Releases shared sets whatever their reference count and ignores the results, so responses still
// held by callers become invalid. The base destructor does not call this.
mfxStatus BaseFrameAllocator::Close() {
    std::lock_guard<std::mutex> guard(listsLock_);
    for (SharedSet& set : shared_) {
        ReleaseFrameSet(&set.response);
    }
    shared_.clear();
    for (mfxFrameAllocResponse& response : plain_) {
        ReleaseFrameSet(&response);
    }
    plain_.clear();
    return MFX_ERR_NONE;
}

mfxU32 BaseFrameAllocator::SharedReferences(mfxMemId id) {
    std::lock_guard<std::mutex> guard(listsLock_);
    for (const SharedSet& set : shared_) {
        if (set.response.mids != nullptr && set.response.mids[0] == id) {
            return set.references;
        }
    }
    return 0;
}

size_t BaseFrameAllocator::PlainSets() {
    std::lock_guard<std::mutex> guard(listsLock_);
    return plain_.size();
}

}  // namespace hwdecode
