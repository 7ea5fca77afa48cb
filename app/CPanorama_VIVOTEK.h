// The fisheye view on our dewarp library (libfisheyesw). It keeps the presets and live values of
// every display mode, converts the pane's picture to the library's top-down BGRA, drives the
// library through its four functions and converts the output back into a picture for the pane.
//
// The pane calls Initialize on every tick, and Initialize makes a new library handle each time:
// the library keeps its sampling tables for the process, so a fresh handle costs nothing more.
//
// A view whose library refuses a handle goes back to its constructed state: the next
// Initialize sets it up afresh.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/CPanorama.h"
#include "fisheye/fisheyesw.h"

struct SwsContext;

// The dewarp library's four functions; tests put a recording fake in their place.
struct FisheyeFunctions {
    std::function<int(FisheyeHandle*, uint32_t)> initial = Fisheye_Initial;
    std::function<int(FisheyeHandle, const FisheyeOptionBlock*)> setOption = Fisheye_SetOption;
    std::function<int(FisheyeHandle)> oneFrame = Fisheye_OneFrame;
    std::function<int(FisheyeHandle*)> release = Fisheye_Release;
};

class CPanorama_VIVOTEK : public CPanorama {
  public:
    static constexpr int32_t kMethodCode = 3;
    static constexpr int32_t kModeCode = 1;
    static constexpr int32_t kMinZoom = 100;
    static constexpr int32_t kMaxZoom = 800;

    CPanorama_VIVOTEK();
    explicit CPanorama_VIVOTEK(FisheyeFunctions library);
    ~CPanorama_VIVOTEK() override;
    CPanorama_VIVOTEK(const CPanorama_VIVOTEK&) = delete;
    CPanorama_VIVOTEK& operator=(const CPanorama_VIVOTEK&) = delete;

    int32_t Initialize(const PanoramaSetup& setup) override;
    bool GetOutput(const uint8_t** pixels, int32_t* width, int32_t* height) override;
    bool IsOutputSizeChanged(int32_t width, int32_t height, int32_t stride) override;
    void SetOutputSize(int32_t width, int32_t height, int32_t stride) override;
    bool RenderFrame() override;
    bool MovePTZ(float panStep, float tiltStep, float zoomStep, int32_t apply, int32_t width,
                 int32_t height) override;
    bool GetPTZ(float* pan, float* tilt, float* zoom) override;
    int32_t SelectView(int32_t x, int32_t y, int32_t width, int32_t height) override;
    void SetDisplayMode(int32_t mode) override;
    void GetDisplayMode(int32_t* mode) override;
    void SetCameraPosition(int32_t position) override;
    void GetCameraPosition(int32_t* position) override;
    bool IsInputChanged(int32_t width, int32_t height, int32_t stride,
                        const uint8_t* pixels) override;

    // Copies the "PTZ", "QUAD" and "PANORAMA" presets into the block and the quarter records.
    void ApplyPresets();

    // ---- state, for tests ----
    bool FirstSetupPending() const { return firstSetupPending_; }
    int32_t SelectedQuarter() const { return selectedQuarter_; }
    int32_t ViewType() const { return viewType_; }
    const FisheyeOptionBlock& Block() const { return block_; }
    const std::array<PanoramaPresetItem, 4>& Quarters() const { return quarters_; }
    // The stored presets (empty before the first set-up).
    const std::vector<PanoramaPresetEntry>& Presets() const;
    // The presets a first set-up builds for a camera position (1 ceiling, 2 ground, 3 wall) and
    // an output of width x height.
    static std::vector<PanoramaPresetEntry> BuildPresets(int32_t position, int32_t width,
                                                         int32_t height);

  private:
    // The preset item of a display mode ("PTZ", "PERIMETER", "PANORAMA"); null in QUAD.
    PanoramaPresetItem* ModeItem();
    PanoramaPresetItem* Item(const char* entry, size_t index);
    void StorePTZ(float pan, float tilt, float zoom);
    void SignTiltsForMount();
    void SetQuarterRegions(int32_t width, int32_t height);
    void MakeOutputBuffers();
    void ReturnToConstructedState();
    int SetOption(const FisheyeOptionBlock& block);

    FisheyeFunctions library_;
    FisheyeHandle handle_ = nullptr;
    int32_t displayMode_ = kDisplayPtz;
    int32_t viewType_ = 0;
    int32_t position_ =
        FISHEYE_POSITION_CEILING;  // the library's code: 0 wall, 1 ceiling, 2 ground
    int32_t selectedQuarter_ = -1;
    const double stepFactor_ = 0.1;
    std::unique_ptr<PanoramaSetup> setup_;
    FisheyeOptionBlock block_{};
    std::array<PanoramaPresetItem, 4> quarters_{};
    std::vector<uint8_t> input_;     // top-down BGRA for the library
    std::vector<uint8_t> output_;    // top-down BGRA from the library
    std::vector<uint8_t> drawable_;  // the output as bottom-up BGR24
    SwsContext* toLibrary_ = nullptr;
    SwsContext* toPane_ = nullptr;
};
