// libfisheyesw's Fisheye_OneFrame for a 1920x1920 fisheye picture into a 1280x720 output, per
// view, as the pane drives it: a new handle for every picture, the whole block set, then one
// frame (four quarter frames for QUAD). "Warm" renders the same view every time, so the
// sampling tables come from the process's cache; "cold" turns the view a little every time,
// so every table is built anew.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fisheye/fisheyesw.h"

namespace {

constexpr int kInput = 1920;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

enum ViewCase { kPtz, kQuad, kPanorama, kPerimeter, kWallPanorama };

struct Pictures {
    std::vector<uint8_t> input = std::vector<uint8_t>(size_t{kInput} * kInput * 4, 0x80);
    std::vector<uint8_t> output = std::vector<uint8_t>(size_t{kWidth} * kHeight * 4);
};

void Frame(Pictures& p, ViewCase view, float turn) {
    FisheyeHandle h = nullptr;
    Fisheye_Initial(&h, FISHEYE_INTERFACE_CODE);
    FisheyeOptionBlock b{};
    b.mask = 0x3FFF;
    b.inputWidth = kInput;
    b.inputHeight = kInput;
    b.inputStride = kInput * 4;
    b.inputFormat = 1;
    b.inputBuffer = p.input.data();
    b.outputWidth = kWidth;
    b.outputHeight = kHeight;
    b.outputStride = kWidth * 4;
    b.outputFormat = 1;
    b.outputBuffer = p.output.data();
    b.lensCentreX = kInput / 2;
    b.lensCentreY = kInput / 2;
    b.lensRadius = kInput / 2;
    b.cameraPosition = view == kWallPanorama ? FISHEYE_POSITION_WALL : FISHEYE_POSITION_CEILING;
    b.viewType = view == kPanorama || view == kWallPanorama ? FISHEYE_VIEW_PANORAMA
                 : view == kPerimeter                       ? FISHEYE_VIEW_PERIMETER
                                                            : FISHEYE_VIEW_RECTILINEAR;
    b.tilt = 20;
    b.pan = turn;
    b.zoom = 220;
    b.rotation = -270 + turn;
    b.regionRight = kWidth;
    b.regionBottom = kHeight;
    // A wall panorama has no angle; its input size changes instead.
    if (view == kWallPanorama && turn != 0)
        b.inputStride += 4 * static_cast<int32_t>(turn * 100);
    if (view == kWallPanorama && b.inputStride * int64_t{kInput} > int64_t(p.input.size()))
        p.input.resize(size_t(b.inputStride) * kInput);
    b.inputBuffer = p.input.data();
    Fisheye_SetOption(h, &b);
    if (view == kQuad) {
        const float pans[4] = {180, 270, 0, 90};
        for (int q = 0; q < 4; ++q) {
            FisheyeOptionBlock quarter{};
            quarter.mask = 0x800;
            quarter.zoom = 100;
            quarter.tilt = 45;
            quarter.pan = pans[q] + turn;
            quarter.regionLeft = (q % 2) * kWidth / 2;
            quarter.regionTop = (q / 2) * kHeight / 2;
            quarter.regionRight = quarter.regionLeft + kWidth / 2;
            quarter.regionBottom = quarter.regionTop + kHeight / 2;
            Fisheye_SetOption(h, &quarter);
            quarter.mask = 0x2700;
            Fisheye_SetOption(h, &quarter);
            benchmark::DoNotOptimize(Fisheye_OneFrame(h));
        }
    } else {
        benchmark::DoNotOptimize(Fisheye_OneFrame(h));
    }
    Fisheye_Release(&h);
}

void BM_OneFrameWarm(benchmark::State& state) {
    Pictures p;
    const auto view = static_cast<ViewCase>(state.range(0));
    Frame(p, view, 0);
    for (auto _ : state)
        Frame(p, view, 0);
}

void BM_OneFrameCold(benchmark::State& state) {
    Pictures p;
    const auto view = static_cast<ViewCase>(state.range(0));
    float turn = 0;
    for (auto _ : state) {
        turn += 0.01f;  // a view the cache has not seen
        Frame(p, view, turn);
    }
}

void Views(benchmark::internal::Benchmark* b) {
    b->ArgNames({"view"});
    for (int v : {kPtz, kQuad, kPanorama, kPerimeter, kWallPanorama})
        b->Arg(v);
    b->Unit(benchmark::kMillisecond);
}

}  // namespace

// view: 0 PTZ, 1 QUAD, 2 panorama, 3 perimeter, 4 wall panorama
BENCHMARK(BM_OneFrameWarm)->Apply(Views);
BENCHMARK(BM_OneFrameCold)->Apply(Views);
BENCHMARK_MAIN();
