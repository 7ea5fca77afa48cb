// The display device of the hardware pipeline: the VA display the SDK decodes on, and the
// presentation of decoded surfaces in the player's window.
//
// Threads: Init, GetHandle and SetHandle run on the decoder's decode thread inside the
// pipeline's Init; RenderFrame runs on the decode thread for every decoded frame; the OSD record
// is set and read from other threads, under the device's own lock.
#pragma once

#include <cstdint>

#include <mfx/mfxvideo.h>

#include "media/OsdSettings.h"

namespace hwdecode {

// The handle type that carries the window the device presents in.
inline constexpr int kDeviceWindowHandle = 0x101;

class CHWDevice {
  public:
    virtual ~CHWDevice() = default;
    // Opens the device on the adapter-th Intel adapter; window may be 0; views 1 presents.
    virtual mfxStatus Init(uintptr_t window, int views, int adapter) = 0;
    virtual mfxStatus Reset() = 0;
    // MFX_HANDLE_VA_DISPLAY gives the VA display.
    virtual mfxStatus GetHandle(mfxHandleType type, mfxHDL* handle) = 0;
    // kDeviceWindowHandle with the window.
    virtual mfxStatus SetHandle(int type, uintptr_t handle) = 0;
    // Presents the surface (read through the allocator) in the window.
    virtual mfxStatus RenderFrame(mfxFrameSurface1* surface, mfxFrameAllocator* allocator) = 0;
    // Whether the window can be painted now (false for a window without area).
    virtual bool WindowHasArea() = 0;
    virtual void SetTenBit(bool) {}
    virtual void SetOsdSettings(const OsdSettings&) {}
    virtual void GetOsdSettings(OsdSettings&) {}
    // Makes the device's drawing resources again (at once, or with the next record).
    virtual mfxStatus RequestRebuild() { return MFX_ERR_NONE; }
};

}  // namespace hwdecode
