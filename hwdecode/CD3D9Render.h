// The pooled renderer of software-decoded pictures: uploads a picture's planes into a video
// surface (YV12, NV12 or 32-bit RGB), converts it into the result image, stretches the result
// (or the crop part of it) letterboxed into the back buffer of the renderer's target size, draws
// the on-screen display (the pooled renderer's layout) and presents the back buffer into every
// window rectangle registered for the paint. All of it is software (SoftPresenter); what a
// graphics device would lose is modelled by the cooperative-level answer, which tests inject.
//
// Renderers are shared by every player of the process through the pool, keyed by target size:
// AcquireD3D9Render gives the first pooled renderer of that size (made and initialised when
// there is none), and any failing Display makes the caller empty the whole pool, so the next
// paint of every player builds afresh.
//
// Threads: the pool and every call on a pooled renderer run under D3D9RenderListLock(), taken
// by the callers without a time limit. logLock_ guards only the log manager pointer. Results are
// HRESULT values: 0 success, negative failures.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hwdecode/CLogManager.h"
#include "hwdecode/CLogSender.h"
#include "hwdecode/SoftOsd.h"
#include "hwdecode/SoftPresenter.h"
#include "media/OsdSettings.h"

class CTarvPlayerImageData;
namespace tarv {
class PaintTarget;
}

namespace hwdecode {

using HRESULT = int32_t;
constexpr HRESULT kSOk = 0;
constexpr HRESULT kEPointer = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT kEFail = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT kEOutOfMemory = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT kEInvalidArg = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kD3DErrDeviceLost = static_cast<HRESULT>(0x88760868u);
constexpr HRESULT kD3DErrDeviceNotReset = static_cast<HRESULT>(0x88760869u);

constexpr uint32_t MakeFourCC(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
           (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}
constexpr uint32_t kFourCCYV12 = MakeFourCC('Y', 'V', '1', '2');
constexpr uint32_t kFourCCNV12 = MakeFourCC('N', 'V', '1', '2');
constexpr uint32_t kFormatRGB32 = 21;  // 32-bit BGRA words

// The picture kind that carries 32-bit RGB in its first plane.
constexpr int32_t kPictureKindRGB32 = 2;

class CD3D9Render : public CLogSender {
  public:
    CD3D9Render();
    ~CD3D9Render() override;
    CD3D9Render(const CD3D9Render&) = delete;
    CD3D9Render& operator=(const CD3D9Render&) = delete;

    void SendLog(std::u16string line) override;
    void DetachLogManager() override;

    // Shows the picture in every registered rectangle. E_POINTER for a picture without planes
    // (nothing touched); a lost device gives its code; 1 for another device answer.
    HRESULT Display(CTarvPlayerImageData* picture);
    // Builds the device for a target of width x height (window may be 0).
    HRESULT Initialize(uintptr_t window, int width, int height);
    // True: the drawing library is always there (false only when a test says it is missing,
    // with a log line).
    bool CheckD3DX();
    // Tries a 1024 x 768 YV12 surface, then NV12; clears YV12Supported when YV12 failed.
    bool D3D9Test();
    void SetLogManager(CLogManager* manager);

    HRESULT ResizeVideoSurface(int width, int height, uint32_t format);
    HRESULT ResizeResultVideoSurface(int width, int height);
    HRESULT CreateVideoSurface(int width, int height, uint32_t format);

    // Takes the record when it differs from the renderer's copy, making a font again when its
    // height or face changed.
    void RebuildFontsIfChanged(const OsdSettings& settings);
    // Registers a rectangle of the target's size for the window; false for another size.
    bool AddRect(uintptr_t window, const EdgeRect& rect);
    // Empties every window's list; the windows stay.
    void ClearRects();

    // Where presents go (the pool gives its own target).
    void SetPaintTarget(std::shared_ptr<tarv::PaintTarget> target) { target_ = std::move(target); }

    int TargetWidth() const { return targetWidth_; }
    int TargetHeight() const { return targetHeight_; }
    uintptr_t Window() const { return window_; }
    uint32_t VideoFormat() const { return videoFormat_; }
    const OsdSettings& Osd() const { return osd_; }
    // The back buffer of the last scene (tests read it); null without a device.
    cairo_surface_t* BackBuffer() const;
    uint64_t FontsMade() const { return osdDrawer_.FontsMade(); }

    // Process-wide: whether YV12 surfaces work (true until a test fails them).
    static bool YV12Supported();
    static void SetYV12SupportedForTest(bool supported);
    // Test seams, process-wide and one-shot unless said otherwise: the next cooperative-level
    // answer of any renderer; the next device creation's result; whether YV12 surfaces fail
    // (until cleared); whether the drawing library is missing (until cleared).
    static void InjectCooperativeLevelForTest(HRESULT answer);
    static void InjectDeviceCreationForTest(HRESULT result);
    static void SetYV12SurfacesFailForTest(bool fail);
    static void SetD3DXMissingForTest(bool missing);

  private:
    HRESULT TestCooperativeLevel();
    HRESULT CreateDevice();
    void CreateDrawingObjects(bool recordFonts);
    void ReleaseDrawingObjects();
    HRESULT FillBuffer(const CTarvPlayerImageData& picture);
    HRESULT StretchVideoToResult();
    HRESULT CreateScene(const CTarvPlayerImageData& picture);
    void DrawOSD();
    HRESULT PresentToRectangles();
    void LogError(const char* function, int line, HRESULT result);

    uintptr_t window_ = 0;
    bool haveDirect3D_ = false;
    bool haveDevice_ = false;
    bool haveLines_ = false;
    SoftPresenter presenter_;
    SoftOsd osdDrawer_;
    OsdSettings osd_;

    // The video surface: the picture's planes as a device surface lays them out.
    std::vector<uint8_t> videoSurface_;
    bool haveVideoSurface_ = false;
    int videoWidth_ = 0;
    int videoHeight_ = 0;
    uint32_t videoFormat_ = kFourCCYV12;
    int videoPitch_ = 0;

    int targetWidth_ = 0;
    int targetHeight_ = 0;
    std::map<uintptr_t, std::vector<EdgeRect>> presentRectangles_;
    std::shared_ptr<tarv::PaintTarget> target_;

    std::recursive_mutex logLock_;  // guards logManager_
    CLogManager* logManager_ = nullptr;
};

// The lock of the pool and of every call on a pooled renderer.
std::mutex& D3D9RenderListLock();
// Pool calls, made with D3D9RenderListLock() held. A renderer of that size and without a window
// from the pool, else a new one; null for a size that is not positive or a failed initialise.
CD3D9Render* AcquireD3D9Render(int width, int height);
// Deletes every pooled renderer.
void ClearD3D9RenderPool();
size_t D3D9RenderPoolSize();
// The target pooled renderers present through (by default the X11 target, made on first use).
void SetD3D9PoolPaintTarget(std::shared_ptr<tarv::PaintTarget> target);

// One paint of a player's window through the pool, in the renderer's order: under the pool's
// lock, a renderer of the client size; its fonts from the record; the window's rectangle as the
// only one; the picture shown; the pool emptied when that failed. Returns Display's result, or
// kEFail when no renderer could be had.
HRESULT PaintThroughD3D9Pool(uintptr_t window, int clientWidth, int clientHeight,
                             const OsdSettings& osd, CTarvPlayerImageData& picture);

}  // namespace hwdecode
