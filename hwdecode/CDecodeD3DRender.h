// The pipeline's window renderer: checks the window it presents in, turns 10-bit P010 surfaces
// whose samples sit in the low bits into a surface of its own with the samples in the high bits,
// and hands each surface to the display device, which presents it with the on-screen display.
//
// Threads: the decoder's decode thread makes every call (AttachWindow inside the pipeline's
// Init, RenderFrame per decoded frame).
#pragma once

#include <cstdint>

#include <mfx/mfxvideo.h>

#include "hwdecode/CHWDevice.h"

namespace hwdecode {

class CDecodeD3DRender {
  public:
    // The identifier and memory type of the shifted surface's allocation request.
    static constexpr mfxU32 kShiftedAllocId = 0xF000;
    static constexpr mfxU16 kShiftedMemoryType = 0x212;

    // device is not owned; it is asked for the window's area before every frame.
    explicit CDecodeD3DRender(CHWDevice* device);
    ~CDecodeD3DRender();
    CDecodeD3DRender(const CDecodeD3DRender&) = delete;
    CDecodeD3DRender& operator=(const CDecodeD3DRender&) = delete;

    // Gives the device the window and resets it. -1 without a window; 0 without a device.
    mfxStatus AttachWindow(uintptr_t window);
    // The attached window. Without one there is no window to find on this system: 0.
    uintptr_t FindRenderWindow() const { return window_; }
    // Presents the surface through the device: -1, the device untouched, while the window has no
    // area (or there is none).
    mfxStatus RenderFrame(mfxFrameSurface1* surface, mfxFrameAllocator* allocator);

  private:
    mfxStatus AllocateShiftedSurfaceIfNeeded(mfxFrameSurface1* surface,
                                             mfxFrameAllocator* allocator);
    mfxStatus ShiftInto(mfxFrameSurface1* surface);

    CHWDevice* const device_;
    uintptr_t window_ = 0;
    // The allocator the shifted surface came from (held from the first try on, so a renderer
    // tries the allocation once), the surface and its allocation.
    mfxFrameAllocator* heldAllocator_ = nullptr;
    mfxFrameSurface1 shifted_{};
    mfxFrameAllocResponse shiftedResponse_{};
    bool shiftedAllocated_ = false;
};

}  // namespace hwdecode
