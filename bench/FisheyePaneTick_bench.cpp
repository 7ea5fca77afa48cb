// A video pane's tick with the fisheye on, as the pane runs it every 33 ms: a new library
// handle, the whole block again, the picture converted to BGRA, the library's pass (four in
// QUAD), the output converted back. 1 and 16 panes (one after another on one thread, as the
// panes' timers run), a 640x480 pane over a 640x480 or a 1920x1920 fisheye picture. Warm: the
// views are set up and their sampling tables cached, as in every tick after the first.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "app/PaneFisheye.h"
#include "app/PanoramaSetup.h"

namespace {

struct Pane {
    std::vector<uint8_t> picture;
    PaneFisheye fisheye;
    int width = 0;
    int height = 0;
};

void BM_PaneTick(benchmark::State& state) {
    const int panes = static_cast<int>(state.range(0));
    const int side = static_cast<int>(state.range(1));
    const int mode = static_cast<int>(state.range(2));
    const int w = side == 640 ? 640 : side;
    const int h = side == 640 ? 480 : side;
    std::vector<std::unique_ptr<Pane>> all;
    for (int i = 0; i < panes; ++i) {
        auto p = std::make_unique<Pane>();
        p->width = w;
        p->height = h;
        p->picture.assign(static_cast<size_t>(w) * h * 3, static_cast<uint8_t>(40 + i));
        p->fisheye.on = true;
        p->fisheye.method = 3;
        p->fisheye.mode = 1;
        p->fisheye.displayMode = mode;
        all.push_back(std::move(p));
    }
    auto tick = [&] {
        for (auto& p : all) {
            PaneFisheye::Picture picture{p->picture.data(), p->width, p->height};
            benchmark::DoNotOptimize(p->fisheye.Dewarp(&picture, 640, 480));
            benchmark::DoNotOptimize(picture.pixels);
        }
    };
    tick();  // sets the views up
    tick();  // builds the sampling tables
    for (auto _ : state)
        tick();
    state.counters["ms_per_pane_tick"] = benchmark::Counter(
        static_cast<double>(panes),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

// panes, picture side (640: 640x480), display mode (1 PTZ, 2 QUAD)
BENCHMARK(BM_PaneTick)
    ->ArgNames({"panes", "picture", "mode"})
    ->ArgsProduct({{1, 16}, {640, 1920}, {kDisplayPtz, kDisplayQuad}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
