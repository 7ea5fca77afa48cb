// The hardware decoder's own costs, without a GPU: the pipeline's bookkeeping per frame against
// the fake SDK (surface pools, output entries, synchronisation, the output thread's release),
// and the NV12-to-I420 delivery of a 1080p surface against libswscale's conversion.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <vector>

#include "hwdecode/CIntelHWDecoder.h"
#include "hwdecode/Nv12ToI420.h"
#include "media/CTarvPlayerImageData.h"
#include "media/CodecType.h"
#include "tests/hwdecode/FakeMfx.h"

using namespace hwdecode;

static void BM_PipelineBookkeepingPerFrame(benchmark::State& state) {
    FakeHardware hw;
    CIntelHWDecoder::ResetCapabilityForTest();
    CIntelHWDecoder decoder(hw.environment);
    decoder.Reset(true);
    decoder.SetWindow(0x400001);
    decoder.SetRenderToWindow(false);
    // One frame with a 4096-byte payload is fed again and again, so building it stays out of the
    // measured time.
    auto frame = MakeFrame(CODEC_H264, 4096);
    decoder.DecodeFrame(frame.get());  // completes the header
    for (auto _ : state) {
        decoder.DecodeFrame(frame.get());
    }
    state.SetItemsProcessed(state.iterations());
    decoder.Close();
}
BENCHMARK(BM_PipelineBookkeepingPerFrame);

namespace {

struct Nv12Frame {
    static constexpr int kWidth = 1920;
    // 1080 rounded up to whole 16-line macroblocks: 68 * 16 = 1088.
    static constexpr int kHeight = 1088;  // the surface height of a 1080p stream
    // NV12 has one interleaved U/V pair for each 2x2 block of luma, so the second plane is half
    // the first: 2088960 and 1044480 bytes.
    Nv12Frame() : y(kWidth * kHeight), uv(kWidth * kHeight / 2) {
        for (size_t i = 0; i < y.size(); ++i) {
            y[i] = static_cast<uint8_t>(i * 7);
        }
        for (size_t i = 0; i < uv.size(); ++i) {
            uv[i] = static_cast<uint8_t>(i * 13);
        }
    }
    std::vector<uint8_t> y;
    std::vector<uint8_t> uv;
};

}  // namespace

static void BM_Nv12ToI420_1080p(benchmark::State& state) {
    Nv12Frame nv12;
    mfxFrameInfo info{};
    info.Width = Nv12Frame::kWidth;
    info.Height = Nv12Frame::kHeight;
    info.CropW = 1920;
    // The crop leaves out the 8 padding rows at the bottom of the surface.
    info.CropH = 1080;
    mfxFrameData data{};
    data.Pitch = Nv12Frame::kWidth;
    // The surface only points into nv12, which therefore has to outlive the loop.
    data.Y = nv12.y.data();
    data.UV = nv12.uv.data();
    CTarvPlayerImageData picture;
    for (auto _ : state) {
        // Numbers each pass as a new frame, as successive surfaces from a decoder would be.
        ++data.FrameOrder;
        benchmark::DoNotOptimize(Nv12ToI420(info, data, picture));
        // Makes the compiler treat the written planes as read, so the stores cannot be optimised
        // away.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Nv12ToI420_1080p);

static void BM_Nv12ToI420_1080p_Swscale(benchmark::State& state) {
    Nv12Frame nv12;
    // Source and destination have the same size, so this is a pure format conversion. It covers
    // all 1088 rows, about 0.7 % more than the 1080-row crop of the benchmark above. The context
    // is made once, outside the timed loop.
    SwsContext* sws = sws_getContext(Nv12Frame::kWidth, Nv12Frame::kHeight, AV_PIX_FMT_NV12,
                                     Nv12Frame::kWidth, Nv12Frame::kHeight, AV_PIX_FMT_YUV420P,
                                     SWS_POINT, nullptr, nullptr, nullptr);
    std::vector<uint8_t> y(Nv12Frame::kWidth * Nv12Frame::kHeight);
    // A quarter of the luma: 960 * 544 = 522240 bytes for each chroma plane.
    std::vector<uint8_t> u(y.size() / 4);
    std::vector<uint8_t> v(y.size() / 4);
    const uint8_t* src[] = {nv12.y.data(), nv12.uv.data()};
    // The chroma pitch equals the luma pitch, since 960 pairs of two bytes fill 1920 bytes; once
    // split into U and V, each row is half that.
    const int srcPitch[] = {Nv12Frame::kWidth, Nv12Frame::kWidth};
    uint8_t* dst[] = {y.data(), u.data(), v.data()};
    const int dstPitch[] = {Nv12Frame::kWidth, Nv12Frame::kWidth / 2, Nv12Frame::kWidth / 2};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            sws_scale(sws, src, srcPitch, 0, Nv12Frame::kHeight, dst, dstPitch));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    sws_freeContext(sws);
}
BENCHMARK(BM_Nv12ToI420_1080p_Swscale);

BENCHMARK_MAIN();
