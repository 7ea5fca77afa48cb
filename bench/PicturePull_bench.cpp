// A host pulling 32-bit RGB pictures 30 times a second from a player that receives a 1080p25
// H.264 stream: how long the receive thread's delivery of each frame takes while the host pulls
// (it must not wait for the pulls), against the same stream with no pulls, and how long each
// pull takes. The renderer is driven the way a receiver drives it: one frame record, handed
// over on the receive thread every 40 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "media/AssembledFrame.h"
#include "media/CDecoderInterface.h"
#include "media/CTarvPlayerImageData.h"
#include "tests/support/TestEncoder.h"

namespace {

using Clock = std::chrono::steady_clock;

const tarv::test::EncodedVideo& Stream() {
    static const tarv::test::EncodedVideo video = [] {
        tarv::test::VideoSpec spec;
        spec.codec = tarv::test::TestVideoCodec::H264;
        spec.width = 1920;
        spec.height = 1080;
        spec.fps = 25;
        spec.gop = 50;
        spec.frames = 100;
        return tarv::test::EncodeVideo(spec);
    }();
    return video;
}

class Owner : public CDecoderInterface::Owner {
  public:
    TarvWindow GetWindow() override { return 0; }
    int GetRenderMode() override { return DECODER_FFMPEG_SW; }
    int GetStatus() override { return 1; }
    int GetPlayerType() override { return 3; }
    bool HasSession() override { return false; }
    int64_t GetLiveTime() override { return 0; }
    int64_t GetPlayTime() override { return 0; }
    bool GetImageID(int32_t*) override { return false; }
    bool GetAudioDecoderInfo(std::string*) override { return false; }
};

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Argument: pulls a second (0: none).
void BM_DeliveryWhileHostPulls(benchmark::State& state) {
    const auto& video = Stream();
    const int pullsPerSecond = static_cast<int>(state.range(0));
    Owner owner;
    CDecoderInterface renderer(&owner);
    std::vector<double> deliveries;
    std::vector<double> pulls;
    std::atomic<bool> stop{false};
    std::thread host;
    if (pullsPerSecond > 0) {
        host = std::thread([&] {
            const auto period = std::chrono::microseconds(1000000 / pullsPerSecond);
            auto next = Clock::now();
            while (!stop.load()) {
                const auto start = Clock::now();
                if (renderer.GetCurrentImageRGB(32) != nullptr) {
                    pulls.push_back(Ms(Clock::now() - start));
                }
                next += period;
                std::this_thread::sleep_until(next);
            }
        });
    }
    AssembledFrame record;
    size_t index = 0;
    for (auto _ : state) {
        // One second of the stream, paced as a receiver paces it.
        auto next = Clock::now();
        for (int i = 0; i < 25; ++i, index = (index + 1) % video.packets.size()) {
            const auto& packet = video.packets[index];
            record.Assign(packet.data.data(), static_cast<uint32_t>(packet.data.size()));
            record.codec = video.codec_type;
            record.gopIndex = packet.key ? 0 : 1;
            const auto start = Clock::now();
            renderer.ReceiveFrame(&record);
            deliveries.push_back(Ms(Clock::now() - start));
            record.length = 0;
            next += std::chrono::milliseconds(40);
            std::this_thread::sleep_until(next);
        }
    }
    stop = true;
    if (host.joinable()) {
        host.join();
    }
    state.counters["deliver_p50_ms"] = Percentile(deliveries, 0.5);
    state.counters["deliver_p99_ms"] = Percentile(deliveries, 0.99);
    state.counters["deliver_max_ms"] = Percentile(deliveries, 1.0);
    state.counters["pull_p50_ms"] = Percentile(pulls, 0.5);
    state.counters["pull_p99_ms"] = Percentile(pulls, 0.99);
    state.counters["pull_max_ms"] = Percentile(pulls, 1.0);
    state.counters["pulls"] = static_cast<double>(pulls.size());
}

}  // namespace

BENCHMARK(BM_DeliveryWhileHostPulls)
    ->Arg(0)
    ->Arg(30)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
