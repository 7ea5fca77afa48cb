/*
 * Bridges the SDK's C callback records to C++ virtual calls. Each constructor fills the inherited
 * record with static functions and the object's own address. When the SDK calls one, it passes
 * that address back, and the function casts it and forwards the remaining arguments unchanged to
 * the matching virtual operation. A derived object must therefore be fully constructed before its
 * record is given to the SDK, and must outlive that use.
 */
#include "hwdecode/MFXFrameAllocator.h"

#include <cstring>

namespace hwdecode {

MFXFrameAllocator::MFXFrameAllocator() {
    std::memset(reserved, 0, sizeof reserved);
    // Stored as a MFXFrameAllocator*, the very type the callbacks cast back to; the address of the
    // base record could differ, since this class adds virtual functions. A copied record would
    // still point here, which is why copying is deleted.
    pthis = this;
    Alloc = Alloc_;
    Lock = Lock_;
    Unlock = Unlock_;
    GetHDL = GetHDL_;
    Free = Free_;
}

mfxStatus MFXFrameAllocator::Alloc_(mfxHDL self, mfxFrameAllocRequest* request,
                                    mfxFrameAllocResponse* response) {
    if (self == nullptr) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    // Only the opaque pointer is checked here; request and response reach the derived class as
    // they came.
    return static_cast<MFXFrameAllocator*>(self)->AllocateFrames(request, response);
}

mfxStatus MFXFrameAllocator::Lock_(mfxHDL self, mfxMemId mid, mfxFrameData* ptr) {
    if (self == nullptr) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    return static_cast<MFXFrameAllocator*>(self)->MapFrame(mid, ptr);
}

mfxStatus MFXFrameAllocator::Unlock_(mfxHDL self, mfxMemId mid, mfxFrameData* ptr) {
    if (self == nullptr) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    return static_cast<MFXFrameAllocator*>(self)->UnmapFrame(mid, ptr);
}

mfxStatus MFXFrameAllocator::GetHDL_(mfxHDL self, mfxMemId mid, mfxHDL* handle) {
    if (self == nullptr) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    return static_cast<MFXFrameAllocator*>(self)->GetFrameHandle(mid, handle);
}

mfxStatus MFXFrameAllocator::Free_(mfxHDL self, mfxFrameAllocResponse* response) {
    if (self == nullptr) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    return static_cast<MFXFrameAllocator*>(self)->ReleaseFrames(response);
}

MFXBufferAllocator::MFXBufferAllocator() {
    std::memset(reserved, 0, sizeof reserved);
    // Same rule as for frames: the callbacks cast this pointer back to MFXBufferAllocator*.
    pthis = this;
    Alloc = Alloc_;
    Lock = Lock_;
    Unlock = Unlock_;
    Free = Free_;
}

mfxStatus MFXBufferAllocator::Alloc_(mfxHDL self, mfxU32 size, mfxU16 type, mfxMemId* id) {
    if (self == nullptr) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    return static_cast<MFXBufferAllocator*>(self)->AllocBuffer(size, type, id);
}

mfxStatus MFXBufferAllocator::Lock_(mfxHDL self, mfxMemId id, mfxU8** ptr) {
    if (self == nullptr) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    return static_cast<MFXBufferAllocator*>(self)->LockBuffer(id, ptr);
}

mfxStatus MFXBufferAllocator::Unlock_(mfxHDL self, mfxMemId id) {
    if (self == nullptr) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    return static_cast<MFXBufferAllocator*>(self)->UnlockBuffer(id);
}

mfxStatus MFXBufferAllocator::Free_(mfxHDL self, mfxMemId id) {
    if (self == nullptr) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    return static_cast<MFXBufferAllocator*>(self)->FreeBuffer(id);
}

}  // namespace hwdecode
