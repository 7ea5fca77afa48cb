// Frames in system memory, each in one buffer of a buffer allocator: a header (the identifier
// FRME and the request's frame information), then the pixels at a 32-byte boundary, with width
// and height rounded up to multiples of 32.
//
// Threads: allocation and mapping run unlocked on the caller's thread; the lists of the base are
// guarded there.
#pragma once

#include <memory>

#include "hwdecode/BaseFrameAllocator.h"

namespace hwdecode {

class SysMemFrameAllocator : public BaseFrameAllocator {
  public:
    SysMemFrameAllocator() = default;
    ~SysMemFrameAllocator() override;

    // With params: they must be SysMemAllocatorParams and give the buffer allocator (not owned);
    // without: an owned SysMemBufferAllocator.
    mfxStatus Init(mfxAllocatorParams* params) override;
    mfxStatus Close() override;
    mfxStatus MapFrame(mfxMemId id, mfxFrameData* data) override;
    mfxStatus UnmapFrame(mfxMemId id, mfxFrameData* data) override;
    mfxStatus GetFrameHandle(mfxMemId id, mfxHDL* handle) override;

    // Bytes of one frame's pixels for the request's FourCC and size, 0 for an unknown FourCC.
    static uint64_t FrameBytes(mfxU32 fourcc, mfxU16 width, mfxU16 height);

  protected:
    mfxStatus AcceptsRequest(mfxFrameAllocRequest* request) override;
    mfxStatus ReleaseFrameSet(mfxFrameAllocResponse* response) override;
    mfxStatus AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;

  private:
    MFXBufferAllocator* buffers_ = nullptr;
    std::unique_ptr<MFXBufferAllocator> ownedBuffers_;
};

}  // namespace hwdecode
