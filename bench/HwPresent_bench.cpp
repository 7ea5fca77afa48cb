// The pooled renderer of the hardware path showing 1080p pictures in a 1280x720 window, against
// the engine's own composer on the same pictures: frames a second (items_per_second) and CPU
// time a frame. Both draw one on-screen line over every frame, and each frame is a new picture
// (two pictures alternate, so the composer's reuse of an unchanged scene never applies). The
// window is a target that takes the paint without copying it, so the figures are the
// presenters' own.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "hwdecode/CD3D9Render.h"
#include "media/CTarvPlayerImageData.h"
#include "media/OsdComposer.h"
#include "media/OsdText.h"
#include "media/PictureSnapshot.h"
#include "media/RendererLayout.h"
#include "platform/PaintTarget.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 720;
constexpr const char* kTime = "2024/01/02 10:00:00";

// Stands in for a real window on both sides of the comparison: it ignores the handle it is given
// and reports the same 1280x720 size each time.
class TakingTarget : public tarv::PaintTarget {
  public:
    bool WindowSize(uintptr_t, int* width, int* height) override {
        *width = kWindowWidth;
        *height = kWindowHeight;
        return true;
    }
    // A null surface counts as a failed paint, so a presenter that produced no image is not
    // reported as having painted.
    bool Present(uintptr_t, cairo_surface_t* image) override { return image != nullptr; }
};

// The remainder keeps luma within 16 to 234. The seed shifts the diagonal ramp by 37 steps, so
// pictures 0 and 1 differ at every pixel: at (0, 0) they hold 16 and 53.
uint8_t Luma(int x, int y, int seed) {
    return static_cast<uint8_t>(16 + (x + 2 * y + seed * 37) % 219);
}

// Builds tightly packed 4:2:0 planes, with each pitch equal to its plane's width: 1920 x 1080 =
// 2,073,600 luma bytes and 960 x 540 = 518,400 bytes for each chroma plane.
std::unique_ptr<CTarvPlayerImageData> Picture(int seed) {
    auto picture = std::make_unique<CTarvPlayerImageData>();
    picture->format = 3;
    picture->width = kWidth;
    picture->height = kHeight;
    std::vector<uint8_t> y(static_cast<size_t>(kWidth) * kHeight);
    for (int row = 0; row < kHeight; ++row) {
        for (int x = 0; x < kWidth; ++x) {
            y[static_cast<size_t>(row) * kWidth + x] = Luma(x, row, seed);
        }
    }
    std::vector<uint8_t> chroma(static_cast<size_t>(kWidth / 2) * (kHeight / 2), 100);
    picture->SetPlane(0, y.data(), static_cast<uint32_t>(y.size()));
    picture->SetPlane(1, chroma.data(), static_cast<uint32_t>(chroma.size()));
    picture->SetPlane(2, chroma.data(), static_cast<uint32_t>(chroma.size()));
    picture->pitch[0] = kWidth;
    picture->pitch[1] = picture->pitch[2] = kWidth / 2;
    return picture;
}

// Puts the same pixels as Picture into an FFmpeg frame, so both benchmarks scale and convert equal
// content.
std::shared_ptr<const PictureSnapshot> Snapshot(int seed) {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = kWidth;
    frame->height = kHeight;
    // Format, width and height must be set before this call, which sizes the planes from them.
    // Alignment 0 lets FFmpeg choose, so a row may be longer than its visible width.
    av_frame_get_buffer(frame, 0);
    for (int row = 0; row < kHeight; ++row) {
        for (int x = 0; x < kWidth; ++x) {
            // Rows are stepped by linesize, not by kWidth, because the frame may pad them.
            frame->data[0][row * frame->linesize[0] + x] = Luma(x, row, seed);
        }
    }
    for (int p = 1; p < 3; ++p) {
        for (int row = 0; row < kHeight / 2; ++row) {
            std::memset(frame->data[p] + row * frame->linesize[p], 100, kWidth / 2);
        }
    }
    auto snapshot = PictureSnapshot::Take(frame);
    av_frame_free(&frame);
    return snapshot;
}

void PooledRenderer1080pInto720p(benchmark::State& state) {
    hwdecode::CD3D9Render renderer;
    if (renderer.Initialize(0, kWindowWidth, kWindowHeight) != hwdecode::kSOk) {
        state.SkipWithError("no renderer");
        return;
    }
    renderer.SetPaintTarget(std::make_shared<TakingTarget>());
    OsdSettings osd;
    // With these three off, the time text is the one line drawn, matching the single line of the
    // composer's scene.
    osd.showServerName = osd.showCameraName = osd.showTimeZone = false;
    osd.timeLine = kTime;
    renderer.RebuildFontsIfChanged(osd);
    renderer.AddRect(1, {0, 0, kWindowWidth, kWindowHeight});
    std::unique_ptr<CTarvPlayerImageData> pictures[2] = {Picture(0), Picture(1)};
    size_t i = 0;
    for (auto _ : state) {
        // The index runs 0, 1, 0, 1, so consecutive frames never show the same picture.
        if (renderer.Display(pictures[i++ % 2].get()) != hwdecode::kSOk) {
            state.SkipWithError("display failed");
            // SkipWithError only marks the run as failed; the loop has to be left explicitly.
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void Composer1080pInto720p(benchmark::State& state) {
    OsdComposer composer;
    composer.Resize(kWindowWidth, kWindowHeight);
    composer.SetFonts("Arial", 20, "Arial", 20);
    std::shared_ptr<const PictureSnapshot> pictures[2] = {Snapshot(0), Snapshot(1)};
    const tarv::render::Rect client{0, 0, kWindowWidth, kWindowHeight};
    // Picture and window are both 16:9 (1920 / 1280 = 1080 / 720 = 1.5), so a fit that keeps the
    // shape needs no bars. The sizes never change, so this stays outside the timed loop.
    const tarv::render::Rect dest = tarv::render::LetterboxLayout(true, kWidth, kHeight, client);
    TakingTarget target;
    size_t i = 0;
    for (auto _ : state) {
        // A fresh scene is filled for each frame because Compose is handed the previous one by
        // move; this small setup is part of the measured time.
        OsdComposer::Scene scene;
        scene.picture = pictures[i++ % 2];
        scene.source = {0, 0, kWidth, kHeight};
        scene.dest = dest;
        scene.lines = {kTime};
        scene.lineBoxes = tarv::osd::LineBoxes(1, 0, dest, 20);
        scene.lineColour = 0xFFFFFF;
        composer.Compose(std::move(scene));
        target.Present(1, composer.Surface());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(PooledRenderer1080pInto720p)->Unit(benchmark::kMillisecond);
BENCHMARK(Composer1080pInto720p)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
