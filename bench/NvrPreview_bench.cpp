// Preview pictures of NVR playback through the exported functions against the loopback NVR:
// one player plays a small H.264 stream while previews of a 1280x720 H.264 key frame are asked
// for on the thumbnail connection and on connections of their own (each opened, asked, kicked
// twice and closed), one at a time; and twelve previews on connections of their own at once,
// with the wall time of the twelve and the process's peak thread count while they run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/TarvPlayerLibrary.h"
#include "tests/support/LoopbackNvr.h"
#include "tests/support/NvrHostSupport.h"
#include "tests/support/NvrStreamPeer.h"
#include "tests/support/NvrWireText.h"
#include "tests/support/TestEncoder.h"

namespace {

using tarv::test::LoopbackNvr;
using Clock = std::chrono::steady_clock;

constexpr int64_t kStart = tarv::test::kNvrStart;
constexpr int64_t kUtc = tarv::test::kNvrUtc;
// Sets both the number of stored preview pictures and the number of concurrent callers, so each
// caller has a second of its own to ask for.
constexpr int kParallel = 12;

std::string PayloadOf(const tarv::test::EncodedPacket& p) {
    return tarv::test::MakeVideoPayload(
        0xF, std::string(reinterpret_cast<const char*>(p.data.data()), p.data.size()));
}

// Counts the threads of the whole process, which include the loopback NVR's and the sampler's as
// well as the engine's. The number starts after the eight characters of the label, and atoi skips
// the blank before it. Returns 0 if the line is not found.
int ThreadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::atoi(line.c_str() + 8);
        }
    }
    return 0;
}

// One NVR and one playing player for every benchmark.
struct Session {
    // Members are destroyed after the destructor's body has run, so the NVR still exists while the
    // player is being destroyed.
    LoopbackNvr nvr;
    char* handle = nullptr;
    // Stays false when the player does not become ready or start playing in time. The benchmarks
    // test it and skip with an error.
    bool ready = false;

    Session() {
        nvr.SetRecordInfoReply(
            tarv::test::RecordInfoReply({{kUtc - 600, kUtc + 3600, 0, 3, "Door"}}));
        nvr.SetBookmarkReply("<REC></REC>");
        tarv::test::VideoSpec small;
        small.width = 160;
        small.height = 96;
        small.frames = 25;
        small.gop = 5;
        std::vector<LoopbackNvr::ClipFrame> clip;
        for (const auto& p : tarv::test::EncodeVideo(small).packets) {
            LoopbackNvr::ClipFrame f;
            f.payload = PayloadOf(p);
            f.key = p.key;
            clip.push_back(std::move(f));
        }
        nvr.SetStreamClip(std::move(clip), 25, true);
        tarv::test::VideoSpec big;
        big.width = 1280;
        big.height = 720;
        // A single frame, so packets[0] is the key frame that is stored for the twelve preview
        // times.
        big.frames = 1;
        const auto key = tarv::test::EncodeVideo(big);
        for (int i = 0; i < kParallel; ++i) {
            // Stored under UTC, while callers ask in local time: the request for kStart + 60 + i
            // is meant for the picture at kUtc + 60 + i.
            nvr.SetPreviewFrame(kUtc + 60 + i, PayloadOf(key.packets[0]));
        }

        CreateTarvPlayer(&handle, 0);
        const tarv::test::NvrRegistration registration(nvr);
        TarvPlayerInfo info = registration.Info();
        RegisterTarvPlayerInfo(handle, &info, 0);
        if (!WaitStatus(TarvPlayerStatusReady)) {
            return;
        }
        SendTarvPlayerCommand(handle, TarvPlayerCmdStart, nullptr);
        ready = WaitStatus(TarvPlayerStatusPlaying);
    }
    ~Session() {
        DestoryTarvPlayer(handle);
        std::free(handle);
    }
    bool WaitStatus(int status) const {
        return tarv::test::WaitPlayerStatus(GetTarvPlayerStatus, handle, status, 30000);
    }
};

// Built on first use and shared from then on. The benchmarks call it before their timed loops, so
// encoding and opening the player are not measured.
Session& TheSession() {
    static Session session;
    return session;
}

// Asks for the same second in each iteration, so the two benchmarks that call it differ only in
// the function used. The first failure ends the run.
void Preview(benchmark::State& state, bool own) {
    Session& s = TheSession();
    if (!s.ready) {
        state.SkipWithError("the player did not play");
        return;
    }
    CTarvPlayerImageRGBData* out = nullptr;
    for (auto _ : state) {
        const int result = own ? GetTarvPlayerPreviewImageByThread(s.handle, kStart + 60, &out)
                               : GetTarvPlayerPreviewImage(s.handle, kStart + 60, &out);
        if (result != 0) {
            state.SkipWithError("no picture");
            break;
        }
    }
    delete out;
}

void BM_PreviewOnThumbnailConnection(benchmark::State& state) {
    Preview(state, false);
}
void BM_PreviewOnOwnConnection(benchmark::State& state) {
    Preview(state, true);
}

void BM_TwelveOwnConnectionPreviewsAtOnce(benchmark::State& state) {
    Session& s = TheSession();
    if (!s.ready) {
        state.SkipWithError("the player did not play");
        return;
    }
    // Written only by the sampler thread and read after it has been joined, so it needs no atomic.
    int peak = 0;
    int failed = 0;
    for (auto _ : state) {
        // The timed part includes starting and joining the callers and the sampler, whose last
        // sleep can add about a millisecond.
        std::atomic<bool> running{true};
        std::thread sampler([&] {
            while (running.load()) {
                peak = std::max(peak, ThreadCount());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::vector<std::thread> callers;
        std::atomic<int> bad{0};
        for (int i = 0; i < kParallel; ++i) {
            // The index is captured by value because the loop goes on changing it. The references
            // stay valid because the callers are joined within the same iteration.
            callers.emplace_back([&, i] {
                CTarvPlayerImageRGBData* out = nullptr;
                if (GetTarvPlayerPreviewImageByThread(s.handle, kStart + 60 + i, &out) != 0) {
                    ++bad;
                }
                delete out;
            });
        }
        for (auto& caller : callers) {
            caller.join();
        }
        // Cleared only after the callers have finished, so sampling spans their whole run. Without
        // it the join below would never return.
        running.store(false);
        sampler.join();
        failed += bad.load();
    }
    state.counters["peak_threads"] = peak;
    // Read after the loop, when the callers and the sampler have been joined, so it gives the
    // count without this benchmark's own threads.
    state.counters["threads_before"] = ThreadCount();
    state.counters["failed"] = failed;
}

}  // namespace

// Much of the work happens on threads other than the calling one, whose CPU time would show little
// of it, so wall time is used.
BENCHMARK(BM_PreviewOnThumbnailConnection)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreviewOnOwnConnection)->Unit(benchmark::kMillisecond)->UseRealTime();
// A fixed ten iterations make 120 previews, the total against which the failed counter is to be
// read.
BENCHMARK(BM_TwelveOwnConnectionPreviewsAtOnce)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(10);

BENCHMARK_MAIN();
