/*
 * Splits frame allocation between a video-memory and a system-memory allocator and remembers which
 * one produced each frame id. AllocImpl picks the allocator from the request type and records the
 * returned ids; mapping, unmapping, handle lookup and release then find their way back through
 * Route. Init has to come first: before it neither allocator exists and calls end in
 * MFX_ERR_NOT_INITIALIZED. The id map has its own lock, which is not held while a sub-allocator
 * runs.
 */
#include "hwdecode/GeneralAllocator.h"

#include <new>
#include <vector>

#include "hwdecode/PipelineUtils.h"
#include "hwdecode/VaFrameAllocator.h"

namespace hwdecode {

GeneralAllocator::GeneralAllocator(const VaApi* va) : va_(va) {}

GeneralAllocator::~GeneralAllocator() {
    // Sets still listed here belong to the sub-allocators, whose destructors release them.
    videoAllocator_.reset();
    systemAllocator_.reset();
}

mfxStatus GeneralAllocator::Init(mfxAllocatorParams* params) {
    // The cast also gives null for null params, so both a null pointer and any other parameter
    // type leave the video allocator uncreated.
    if (dynamic_cast<VaAllocatorParams*>(params) != nullptr) {
        videoAllocator_.reset(new (std::nothrow)
                                  VaFrameAllocator(va_ != nullptr ? *va_ : RealVaApi()));
        const mfxStatus sts =
            videoAllocator_ ? videoAllocator_->Init(params) : MFX_ERR_MEMORY_ALLOC;
        if (sts != MFX_ERR_NONE) {
            WriteDiagnostic(sts, "GeneralAllocator::Init", "m_D3DAllocator.get failed",
                            kSourceGeneralAllocator, 68);
            return sts;
        }
    }
    // Needed with or without a video allocator: it also serves requests that do not name video
    // memory.
    systemAllocator_.reset(new (std::nothrow) SysMemFrameAllocator());
    const mfxStatus sts = systemAllocator_ ? systemAllocator_->Init(nullptr) : MFX_ERR_MEMORY_ALLOC;
    if (sts != MFX_ERR_NONE) {
        WriteDiagnostic(sts, "GeneralAllocator::Init", "m_SYSAllocator.get failed",
                        kSourceGeneralAllocator, 73);
        return sts;
    }
    return MFX_ERR_NONE;
}

mfxStatus GeneralAllocator::Close() {
    // Close keeps both objects; they are replaced by the next Init or freed by the destructor.
    if (videoAllocator_) {
        const mfxStatus sts = videoAllocator_->Close();
        if (sts != MFX_ERR_NONE) {
            WriteDiagnostic(sts, "GeneralAllocator::Close", "m_D3DAllocator.get failed",
                            kSourceGeneralAllocator, 83);
            return sts;
        }
    }
    if (!systemAllocator_) {
        return MFX_ERR_NOT_INITIALIZED;
    }
    const mfxStatus sts = systemAllocator_->Close();
    if (sts != MFX_ERR_NONE) {
        WriteDiagnostic(sts, "GeneralAllocator::Close", "m_SYSAllocator.get failed",
                        kSourceGeneralAllocator, 87);
    }
    return sts;
}

bool GeneralAllocator::IsVideo(mfxMemId id) {
    std::lock_guard<std::mutex> guard(idMapLock_);
    const auto it = isVideo_.find(id);
    // An id that was never recorded counts as system memory.
    return it != isVideo_.end() && it->second;
}

void GeneralAllocator::MapIds(const mfxFrameAllocResponse& response, bool video) {
    std::lock_guard<std::mutex> guard(idMapLock_);
    for (mfxU16 i = 0; response.mids != nullptr && i < response.NumFrameActual; ++i) {
        // emplace leaves an existing entry as it is, so an id must have been erased by
        // ReleaseFrameSet before it can change sides.
        isVideo_.emplace(response.mids[i], video);
    }
}

MFXFrameAllocator* GeneralAllocator::Route(mfxMemId id) {
    if (videoAllocator_ && IsVideo(id)) {
        return videoAllocator_.get();
    }
    // May be null before Init, which is why each caller tests the result.
    return systemAllocator_.get();
}

mfxStatus GeneralAllocator::MapFrame(mfxMemId id, mfxFrameData* data) {
    MFXFrameAllocator* target = Route(id);
    return target ? target->MapFrame(id, data) : MFX_ERR_NOT_INITIALIZED;
}

mfxStatus GeneralAllocator::UnmapFrame(mfxMemId id, mfxFrameData* data) {
    MFXFrameAllocator* target = Route(id);
    return target ? target->UnmapFrame(id, data) : MFX_ERR_NOT_INITIALIZED;
}

mfxStatus GeneralAllocator::GetFrameHandle(mfxMemId id, mfxHDL* handle) {
    MFXFrameAllocator* target = Route(id);
    return target ? target->GetFrameHandle(id, handle) : MFX_ERR_NOT_INITIALIZED;
}

mfxStatus GeneralAllocator::ReleaseFrameSet(mfxFrameAllocResponse* response) {
    if (response == nullptr || response->mids == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    // One id decides for the whole set, because AllocImpl takes each set from a single allocator.
    const mfxMemId first = response->mids[0];
    // Copied before the release, so the erase below does not depend on what the sub-allocator
    // leaves in the response.
    std::vector<mfxMemId> ids(response->mids, response->mids + response->NumFrameActual);
    MFXFrameAllocator* target = Route(first);
    const mfxStatus sts = target ? target->ReleaseFrames(response) : MFX_ERR_NOT_INITIALIZED;
    // After a failed release the routes stay, and another attempt reaches the same allocator.
    if (sts == MFX_ERR_NONE) {
        // Freed ids may come back for new frames: they must not keep their old routing.
        std::lock_guard<std::mutex> guard(idMapLock_);
        for (mfxMemId id : ids) {
            isVideo_.erase(id);
        }
    }
    return sts;
}

mfxStatus GeneralAllocator::AllocImpl(mfxFrameAllocRequest* request,
                                      mfxFrameAllocResponse* response) {
    // Either target flag is enough to make this a video request.
    const bool videoRequest = (request->Type & (MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET |
                                                MFX_MEMTYPE_VIDEO_MEMORY_PROCESSOR_TARGET)) != 0;
    // Without a video allocator, a video request falls through to system memory instead of
    // failing.
    if (videoRequest && videoAllocator_) {
        const mfxStatus sts = videoAllocator_->AllocateFrames(request, response);
        if (sts != MFX_ERR_NONE) {
            WriteDiagnostic(sts, "GeneralAllocator::AllocImpl", "sts!=MFX_ERR_NONE error",
                            kSourceGeneralAllocator, 129);
            return sts;
        }
        MapIds(*response, true);
        return MFX_ERR_NONE;
    }
    if (!systemAllocator_) {
        return MFX_ERR_NOT_INITIALIZED;
    }
    const mfxStatus sts = systemAllocator_->AllocateFrames(request, response);
    if (sts != MFX_ERR_NONE) {
        WriteDiagnostic(sts, "GeneralAllocator::AllocImpl", "sts!=MFX_ERR_NONE error",
                        kSourceGeneralAllocator, 135);
        return sts;
    }
    MapIds(*response, false);
    return MFX_ERR_NONE;
}

}  // namespace hwdecode
