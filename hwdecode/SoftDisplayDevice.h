// The display device of the hardware pipeline on this system: the SDK decodes on a VA device
// (whose handle this device hands out), and each decoded surface is read through the frame
// allocator and presented by the software presenter in the player's window, with the on-screen
// display of one of two layouts (kDevice9 or kDevice11, see SoftOsd.h). The kDevice9 layout also
// keeps the overlay set (frame and border lines, recording icon, name, time and extra texts) that
// RequestRebuild makes; nothing draws it.
//
// Threads: RenderFrame runs on the decode thread; the OSD record is set and read from the
// player's threads; RequestRebuild from anywhere. deviceLock_ guards every member below it and
// is held across the whole of RenderFrame, SetOsdSettings, Reset and RequestRebuild, so a rebuild
// of the presenter never overlaps a frame being drawn.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "hwdecode/BitmapOverlay.h"
#include "hwdecode/CHWDevice.h"
#include "hwdecode/LineOverlay.h"
#include "hwdecode/OverlayStore.h"
#include "hwdecode/SoftOsd.h"
#include "hwdecode/SoftPresenter.h"
#include "hwdecode/TextOverlay.h"

namespace tarv {
class PaintTarget;
}

namespace hwdecode {

class SoftDisplayDevice : public CHWDevice {
  public:
    enum class Variant { kDevice9, kDevice11 };

    // decode: the device the SDK decodes on (null: a VaDevice on the render nodes under
    // sysfsRoot). target: where frames are presented (null: the X11 target, made on first use).
    SoftDisplayDevice(Variant variant, std::unique_ptr<CHWDevice> decode = nullptr,
                      std::shared_ptr<tarv::PaintTarget> target = nullptr,
                      std::string sysfsRoot = "/sys");
    ~SoftDisplayDevice() override;

    mfxStatus Init(uintptr_t window, int views, int adapter) override;
    mfxStatus Reset() override;
    mfxStatus GetHandle(mfxHandleType type, mfxHDL* handle) override;
    mfxStatus SetHandle(int type, uintptr_t handle) override;
    mfxStatus RenderFrame(mfxFrameSurface1* surface, mfxFrameAllocator* allocator) override;
    bool WindowHasArea() override;
    void SetOsdSettings(const OsdSettings& settings) override;
    void GetOsdSettings(OsdSettings& settings) override;
    mfxStatus RequestRebuild() override;

    // For tests.
    bool HasPresenter();
    OverlayStore& Overlays() { return store_; }
    uint64_t FontsMade();
    // Calls fn with the back buffer of the last frame (null before one), under the lock.
    template <typename F>
    void WithBackBuffer(F&& fn) {
        std::lock_guard<std::mutex> guard(deviceLock_);
        fn(presenter_ ? presenter_->BackBuffer() : nullptr);
    }

  private:
    OsdLayout Layout() const {
        return variant_ == Variant::kDevice9 ? OsdLayout::kDevice9 : OsdLayout::kDevice11;
    }
    tarv::PaintTarget* Target();
    bool ClientSize(int* width, int* height);
    mfxStatus ResetLocked();
    void MakeFontsForRebuild();
    // Copies the surface's picture into the presenter's result image.
    mfxStatus ReadSurface(mfxFrameSurface1* surface, mfxFrameAllocator* allocator, int* width,
                          int* height);
    void DeleteOverlays();
    void RebuildOverlays(int W, int H);

    const Variant variant_;
    std::unique_ptr<CHWDevice> decode_;
    std::string sysfsRoot_;

    std::mutex deviceLock_;  // guards everything below
    std::shared_ptr<tarv::PaintTarget> target_;
    uintptr_t window_ = 0;
    int views_ = 0;
    bool initialised_ = false;
    std::unique_ptr<SoftPresenter> presenter_;
    SoftOsd osdDrawer_;
    OsdSettings osd_;
    bool rebuildRequested_ = false;

    // The overlay set: owned here, named in the store.
    OverlayStore store_;
    std::array<std::unique_ptr<LineOverlay>, 4> frameLines_;
    std::array<std::unique_ptr<LineOverlay>, 4> borderLines_;
    std::unique_ptr<BitmapOverlay> icon_;
    std::unique_ptr<TextOverlay> nameText_;
    std::unique_ptr<TextOverlay> timeText_;
    std::unique_ptr<TextOverlay> extraText_;
};

}  // namespace hwdecode
