// The display device on Linux: a VA display on an Intel render node for the SDK, and a readback
// of each decoded surface that is scaled (kept in aspect unless the OSD record says fill) into
// the player's X11 window through the engine's composer and paint target.
//
// Threads: see CHWDevice. osdLock_ guards osd_; everything else is used by the decode thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <va/va.h>

#include "hwdecode/CHWDevice.h"

class OsdComposer;
namespace tarv {
class PaintTarget;
}

namespace hwdecode {

class VaDevice : public CHWDevice {
  public:
    // sysfsRoot: where the render nodes are looked up (tests give a tree of their own).
    explicit VaDevice(std::string sysfsRoot = "/sys");
    ~VaDevice() override;

    mfxStatus Init(uintptr_t window, int views, int adapter) override;
    mfxStatus Reset() override { return MFX_ERR_NONE; }
    mfxStatus GetHandle(mfxHandleType type, mfxHDL* handle) override;
    mfxStatus SetHandle(int type, uintptr_t handle) override;
    mfxStatus RenderFrame(mfxFrameSurface1* surface, mfxFrameAllocator* allocator) override;
    bool WindowHasArea() override;
    void SetOsdSettings(const OsdSettings& settings) override;
    void GetOsdSettings(OsdSettings& settings) override;

  private:
    void CloseDisplay();

    std::string sysfsRoot_;
    int fd_ = -1;
    VADisplay display_ = nullptr;
    uintptr_t window_ = 0;
    bool presents_ = false;
    std::unique_ptr<tarv::PaintTarget> target_;
    std::unique_ptr<OsdComposer> composer_;
    std::mutex osdLock_;  // guards osd_
    OsdSettings osd_;
};

}  // namespace hwdecode
