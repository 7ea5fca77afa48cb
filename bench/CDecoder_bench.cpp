// A 1080p H.264 stream decoded through CDecoder's ring and decode thread, against libavcodec
// decoding the same packets in a bare loop on one thread. The ratio of the two per-frame times
// is what the ring, the copies and the picture hand-over cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/CDecoder.h"
#include "media/CFFmpegSWDecoder.h"
#include "tests/support/TestEncoder.h"

namespace {

const tarv::test::EncodedVideo& Stream() {
    static const tarv::test::EncodedVideo video = [] {
        tarv::test::VideoSpec spec;
        spec.codec = tarv::test::TestVideoCodec::H264;
        spec.width = 1920;
        spec.height = 1080;
        spec.gop = 50;
        spec.frames = 100;
        return tarv::test::EncodeVideo(spec);
    }();
    return video;
}

double g_bareMsPerFrame = 0;
double g_threadMsPerFrame = 0;
double g_objectMsPerFrame = 0;

void BM_BareLibavcodec(benchmark::State& state) {
    const auto& video = Stream();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<std::vector<uint8_t>> padded;
    for (const auto& p : video.packets) {
        std::vector<uint8_t> b(p.data);
        b.resize(p.data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        padded.push_back(std::move(b));
    }
    int64_t frames = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < padded.size(); ++i) {
            pkt->data = padded[i].data();
            pkt->size = static_cast<int>(video.packets[i].data.size());
            avcodec_send_packet(ctx, pkt);
            while (avcodec_receive_frame(ctx, frame) == 0) {
                ++frames;
                av_frame_unref(frame);
            }
        }
    }
    state.SetItemsProcessed(frames);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
}

// The decoder object alone on the calling thread: decoding plus the copy into the picture.
void BM_DecoderObject(benchmark::State& state) {
    const auto& video = Stream();
    CFFmpegSWDecoder object;
    std::vector<std::unique_ptr<AssembledFrame>> frames;
    for (const auto& p : video.packets) {
        auto f = std::make_unique<AssembledFrame>();
        f->Reserve(static_cast<uint32_t>(p.data.size()) + AV_INPUT_BUFFER_PADDING_SIZE);
        std::memset(f->payload, 0, f->capacity);
        std::memcpy(f->payload, p.data.data(), p.data.size());
        f->length = static_cast<uint32_t>(p.data.size());
        f->codec = CODEC_H264;
        f->gopIndex = p.key ? 0 : 1;
        frames.push_back(std::move(f));
    }
    int64_t n = 0;
    for (auto _ : state) {
        for (auto& f : frames) {
            object.DecodeFrame(f.get());
            ++n;
        }
    }
    state.SetItemsProcessed(n);
}

void BM_DecoderThread(benchmark::State& state) {
    const auto& video = Stream();
    CDecoder decoder;
    decoder.SetDecoderType(DECODER_FFMPEG_SW);
    decoder.OpenCodec(CODEC_H264);
    AssembledFrame frame;
    frame.codec = CODEC_H264;
    auto push = [&](size_t i) {
        const auto& p = video.packets[i];
        frame.Assign(p.data.data(), static_cast<uint32_t>(p.data.size()));
        frame.gopIndex = p.key ? 0 : 1;
        while (!decoder.PushFrame(frame)) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    };
    // Warm-up past the first second's 16 ms pacing: a source pushing faster than 60 frames a
    // second takes the pacing sleep to 0.
    const auto warmEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
    for (size_t i = 0; std::chrono::steady_clock::now() < warmEnd; i = (i + 1) % 60) {
        push(i);
    }
    while (decoder.PacingSleep() != 0) {
        push(0);
    }
    int64_t frames = 0;
    for (auto _ : state) {
        const uint64_t target = decoder.FramesDecoded() + video.packets.size();
        // The ring may still hold warm-up frames; they are counted against this round.
        for (size_t i = 0; i < video.packets.size(); ++i) {
            push(i);
        }
        while (decoder.FramesDecoded() < target) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        frames += static_cast<int64_t>(video.packets.size());
    }
    state.SetItemsProcessed(frames);
    decoder.Stop();
}

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // The ratio is taken from the medians of the repetitions: the machine may be busy.
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") {
                continue;
            }
            // Milliseconds per iteration (the benchmarks' unit) over the stream's frames.
            const double perFrame =
                run.GetAdjustedRealTime() / static_cast<double>(Stream().packets.size());
            if (run.benchmark_name().find("Bare") != std::string::npos) {
                g_bareMsPerFrame = perFrame;
            } else if (run.benchmark_name().find("DecoderThread") != std::string::npos) {
                g_threadMsPerFrame = perFrame;
            } else if (run.benchmark_name().find("DecoderObject") != std::string::npos) {
                g_objectMsPerFrame = perFrame;
            }
        }
    }
};

}  // namespace

BENCHMARK(BM_BareLibavcodec)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(7);
BENCHMARK(BM_DecoderObject)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(7);
BENCHMARK(BM_DecoderThread)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(7);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (g_bareMsPerFrame > 0 && g_threadMsPerFrame > 0) {
        std::printf("1080p H.264 per frame: bare %.3f ms, decode thread %.3f ms, ratio %.3f\n",
                    g_bareMsPerFrame, g_threadMsPerFrame, g_threadMsPerFrame / g_bareMsPerFrame);
    }
    benchmark::Shutdown();
    return 0;
}
