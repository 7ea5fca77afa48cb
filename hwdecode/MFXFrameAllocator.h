// The SDK's frame-allocator record with its callbacks forwarded to virtual operations.
//
// The record's opaque argument is the object itself; a callback called with a null opaque
// argument answers MFX_ERR_MEMORY_ALLOC. The SDK may call the callbacks from its own threads;
// what each operation guards is said by the derived classes.
#pragma once

#include <mfx/mfxvideo.h>

#include "hwdecode/AllocatorParams.h"

namespace hwdecode {

class MFXFrameAllocator : public mfxFrameAllocator {
  public:
    MFXFrameAllocator();
    virtual ~MFXFrameAllocator() = default;
    MFXFrameAllocator(const MFXFrameAllocator&) = delete;
    MFXFrameAllocator& operator=(const MFXFrameAllocator&) = delete;

    virtual mfxStatus Init(mfxAllocatorParams* params) = 0;
    virtual mfxStatus Close() = 0;
    virtual mfxStatus AllocateFrames(mfxFrameAllocRequest* request,
                                     mfxFrameAllocResponse* response) = 0;
    virtual mfxStatus MapFrame(mfxMemId id, mfxFrameData* data) = 0;
    virtual mfxStatus UnmapFrame(mfxMemId id, mfxFrameData* data) = 0;
    virtual mfxStatus GetFrameHandle(mfxMemId id, mfxHDL* handle) = 0;
    virtual mfxStatus ReleaseFrames(mfxFrameAllocResponse* response) = 0;

  private:
    static mfxStatus MFX_CDECL Alloc_(mfxHDL pthis, mfxFrameAllocRequest* request,
                                      mfxFrameAllocResponse* response);
    static mfxStatus MFX_CDECL Lock_(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr);
    static mfxStatus MFX_CDECL Unlock_(mfxHDL pthis, mfxMemId mid, mfxFrameData* ptr);
    static mfxStatus MFX_CDECL GetHDL_(mfxHDL pthis, mfxMemId mid, mfxHDL* handle);
    static mfxStatus MFX_CDECL Free_(mfxHDL pthis, mfxFrameAllocResponse* response);
};

// The SDK's buffer-allocator record with its callbacks forwarded the same way.
class MFXBufferAllocator : public mfxBufferAllocator {
  public:
    MFXBufferAllocator();
    virtual ~MFXBufferAllocator() = default;
    MFXBufferAllocator(const MFXBufferAllocator&) = delete;
    MFXBufferAllocator& operator=(const MFXBufferAllocator&) = delete;

    virtual mfxStatus AllocBuffer(mfxU32 size, mfxU16 type, mfxMemId* id) = 0;
    virtual mfxStatus LockBuffer(mfxMemId id, mfxU8** ptr) = 0;
    virtual mfxStatus UnlockBuffer(mfxMemId id) = 0;
    virtual mfxStatus FreeBuffer(mfxMemId id) = 0;

  private:
    static mfxStatus MFX_CDECL Alloc_(mfxHDL pthis, mfxU32 size, mfxU16 type, mfxMemId* id);
    static mfxStatus MFX_CDECL Lock_(mfxHDL pthis, mfxMemId id, mfxU8** ptr);
    static mfxStatus MFX_CDECL Unlock_(mfxHDL pthis, mfxMemId id);
    static mfxStatus MFX_CDECL Free_(mfxHDL pthis, mfxMemId id);
};

}  // namespace hwdecode
