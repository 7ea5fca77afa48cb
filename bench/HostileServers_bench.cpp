// One player against servers that misbehave, through the exported functions:
// - StopAndDestroyTrickling: command 2 and DestoryTarvPlayer while the open of a remote
//   recording waits on a reply that trickles at 20 bytes a second (the time of both together);
// - StopAndDestroyTricklingMidPlay: the same while the recording plays, once the server that
//   served its header and index trickles the frame reads;
// - PeakMemoryEndless200: the peak memory one player adds while it opens a remote recording
//   whose server ignores Range and sends a 200 body without end;
// - PeakMemoryNvrBookmarks: the peak memory one player adds while it opens an NVR playback whose
//   bookmark reply is 50 MB (the NVR runs in a child process, so its own copy of the reply does
//   not count).
// Peaks are VmHWM after the open less VmRSS before it, the high-water mark reset first.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/BenchSupport.h"
#include "engine/TarvPlayerLibrary.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LoopbackNvr.h"
#include "tests/support/NvrHostSupport.h"
#include "tests/support/NvrWireText.h"
#include "tests/support/RecordingWriter.h"

namespace {

using tarv::test::HttpReply;
using tarv::test::HttpTestServer;

// The result borrows the characters of path, so the string has to outlive each use of the struct.
// The callers keep their url in a local that lasts for the whole benchmark; a temporary would
// leave mediaPath dangling.
TarvPlayerInfo PathInfo(const std::string& path) {
    TarvPlayerInfo info{};
    info.httpPort = 80;
    info.sipPort = 5060;
    info.recordType = -1;
    info.playerKind = 2;
    info.mediaPath = path.c_str();
    return info;
}

// A failed open counts as finished too, so a server whose reply is refused ends the wait at once
// instead of at its timeout. The callers read the status again to report which of the two it was.
bool Opened(const char* handle) {
    const int s = GetTarvPlayerStatus(handle);
    return s == TarvPlayerStatusReady || s == TarvPlayerStatusFailed;
}

void BM_StopAndDestroyTrickling(benchmark::State& state) {
    HttpTestServer server;
    HttpReply trickle;
    // 200000 bytes at 20 a second would take 10000 s, so the reply cannot complete by itself while
    // a stop is being measured.
    trickle.body = std::string(200000, 'x');
    trickle.body.replace(0, 4, "RIFF");
    trickle.ranges = HttpReply::RangeMode::Serve;
    trickle.trickleBytesPerSecond = 20;
    server.SetRoute("/trickle.avi", trickle);
    const std::string url = server.Url("/trickle.avi");
    for (auto _ : state) {
        char* handle = nullptr;
        CreateTarvPlayer(&handle, 0);
        TarvPlayerInfo info = PathInfo(url);
        // The count runs on over all iterations, so it is taken before the open starts. Taken
        // afterwards, it could already include this player's request, and the wait below would run
        // to its 10 s limit.
        const int before = server.RequestCount("/trickle.avi");
        RegisterTarvPlayerInfo(handle, &info, 0);
        tarv::bench::WaitFor([&] { return server.RequestCount("/trickle.avi") > before; }, 10000);
        // Lets the player get into the body of the reply: 200 ms at this rate is about 4 bytes.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // With manual time only the span from here to SetIterationTime counts; creating the
        // player, the open, the sleep and the free of the handle stay out of the figure.
        const auto from = std::chrono::steady_clock::now();
        SendTarvPlayerCommand(handle, TarvPlayerCmdStop, nullptr);
        DestoryTarvPlayer(handle);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count());
        std::free(handle);
    }
}
BENCHMARK(BM_StopAndDestroyTrickling)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_StopAndDestroyTricklingMidPlay(benchmark::State& state) {
    tarv::test::RecordingSpec spec;
    spec.video.codec = tarv::test::TestVideoCodec::Mjpeg420;
    spec.video.width = 64;
    spec.video.height = 48;
    spec.video.frames = 50;
    spec.video.fps = 5;
    // 50 frames at 5 a second make 10 s of video, so the recording is still playing when the
    // server turns slow.
    const std::vector<uint8_t> bytes = tarv::test::BuildRecording(spec).bytes;
    HttpReply good;
    good.body.assign(bytes.begin(), bytes.end());
    good.ranges = HttpReply::RangeMode::Serve;
    HttpReply trickle = good;
    trickle.trickleBytesPerSecond = 20;
    // Declared before the server, and so destroyed after it: the handler holds a reference to this
    // flag for as long as the server lives.
    std::atomic<bool> turned{false};
    HttpTestServer server;
    server.SetHandler("/mid.avi", [&turned, good, trickle](const tarv::test::HttpRequest&) {
        return turned.load() ? trickle : good;
    });
    const std::string url = server.Url("/mid.avi");
    for (auto _ : state) {
        // The previous iteration left the flag set; without this the header itself would trickle
        // and no picture would come.
        turned.store(false);
        char* handle = nullptr;
        CreateTarvPlayer(&handle, 0);
        TarvPlayerInfo info = PathInfo(url);
        RegisterTarvPlayerInfo(handle, &info, 1);
        // A picture shows that the header, the index and a first frame have arrived at full speed.
        // After a timeout SkipWithError only marks the run as failed; the rest of the iteration
        // still executes, which destroys and frees the player.
        if (!tarv::bench::WaitFor([&] { return GetTarvPlayerImageData(handle) != nullptr; },
                                  20000)) {
            state.SkipWithError("no picture");
        }
        const int before = server.RequestCount("/mid.avi");
        // The handler picks a reply per request, so the switch leaves replies already under way as
        // they are. Hence the wait for one more request before the stop.
        turned.store(true);
        tarv::bench::WaitFor([&] { return server.RequestCount("/mid.avi") > before; }, 10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto from = std::chrono::steady_clock::now();
        SendTarvPlayerCommand(handle, TarvPlayerCmdStop, nullptr);
        DestoryTarvPlayer(handle);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count());
        std::free(handle);
    }
}
BENCHMARK(BM_StopAndDestroyTricklingMidPlay)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_PeakMemoryEndless200(benchmark::State& state) {
    HttpTestServer server;
    HttpReply endless;
    endless.body = "RIFF";
    endless.contentLength = false;
    endless.endless = true;
    server.SetRoute("/endless.avi", endless);
    const std::string url = server.Url("/endless.avi");
    long peakKb = 0;
    int status = 0;
    for (auto _ : state) {
        // The baseline is read before the player exists, and the reset brings the high-water mark
        // down to the present size. From 50000 kB before to a peak of 58192 kB, for example, the
        // player added 8192 kB, reported as 8 MiB.
        const long before = tarv::bench::StatusField("VmRSS:");
        tarv::bench::ResetPeak();
        char* handle = nullptr;
        CreateTarvPlayer(&handle, 0);
        TarvPlayerInfo info = PathInfo(url);
        RegisterTarvPlayerInfo(handle, &info, 0);
        tarv::bench::WaitFor([&] { return Opened(handle); }, 120000);
        status = GetTarvPlayerStatus(handle);
        // Read before the player is destroyed, so the teardown adds nothing to the peak. The
        // largest iteration is kept, while status is that of the last one.
        peakKb = std::max(peakKb, tarv::bench::StatusField("VmHWM:") - before);
        DestoryTarvPlayer(handle);
        std::free(handle);
    }
    state.counters["peak_MiB"] = static_cast<double>(peakKb) / 1024.0;
    state.counters["status"] = status;
    // This is the sum over all iterations, unlike peak_MiB, which belongs to a single one.
    state.counters["server_MiB"] = static_cast<double>(server.BodyBytesSent()) / 1048576.0;
}
BENCHMARK(BM_PeakMemoryEndless200)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PeakMemoryNvrBookmarks(benchmark::State& state) {
    // The argument is in MiB: 5 gives 5242880 bytes.
    const size_t replyBytes = static_cast<size_t>(state.range(0)) << 20;
    // The NVR in a child made before this process has threads; it serves until the pipe closes.
    int portPipe[2];
    int quitPipe[2];
    if (pipe(portPipe) != 0 || pipe(quitPipe) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(portPipe[0]);
        // The child must drop its own copy of the write end. Otherwise the pipe would stay open
        // after the parent closes its end, and the read loop below would never finish.
        close(quitPipe[1]);
        {
            tarv::test::LoopbackNvr nvr;
            const int64_t utc = tarv::test::kNvrUtc;
            nvr.SetRecordInfoReply(
                tarv::test::RecordInfoReply({{utc - 600, utc + 1200, 0, 3, "Door"}}));
            std::string bookmarks = "<REC>";
            // Whole elements are appended until the size is reached, so the reply ends up slightly
            // over replyBytes.
            while (bookmarks.size() < replyBytes) {
                bookmarks += tarv::test::BookmarkElement(3, utc, utc + 9, std::string(300, 'b'));
            }
            bookmarks += "</REC>";
            nvr.SetBookmarkReply(std::move(bookmarks));
            // The port goes out only after both replies are set, so the parent cannot connect to
            // an NVR that lacks them.
            const uint16_t port = nvr.Port();
            if (write(portPipe[1], &port, sizeof port) != sizeof port) {
                _exit(1);
            }
            char c;
            // Nothing is ever written to this pipe; read blocks until the parent closes its end or
            // exits, then returns 0.
            while (read(quitPipe[0], &c, 1) > 0) {
            }
        }
        // The block above has already destroyed the NVR. _exit skips the exit handlers and stdio
        // buffers inherited from the parent, which would otherwise run or be flushed twice.
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early makes the read below return 0
    // instead of blocking forever.
    close(portPipe[1]);
    close(quitPipe[0]);
    uint16_t port = 0;
    if (read(portPipe[0], &port, sizeof port) != sizeof port) {
        state.SkipWithError("the NVR did not start");
        return;
    }
    long peakKb = 0;
    int status = 0;
    for (auto _ : state) {
        const long before = tarv::bench::StatusField("VmRSS:");
        tarv::bench::ResetPeak();
        char* handle = nullptr;
        CreateTarvPlayer(&handle, 0);
        TarvPlayerInfo info{};
        info.playerKind = 2;
        info.serverHost = "127.0.0.1";
        info.serverUser = "admin";
        info.serverPassword = "secret";
        info.serverName = "";
        info.serverPort = port;
        info.channel = 3;
        info.httpPort = 80;
        info.sipPort = 5060;
        info.recordType = 0;
        info.wholeDays = 2;
        info.startTime = tarv::test::kNvrStart;
        info.endTime = tarv::test::kNvrStart + 1800;
        RegisterTarvPlayerInfo(handle, &info, 0);
        tarv::bench::WaitFor([&] { return Opened(handle); }, 120000);
        status = GetTarvPlayerStatus(handle);
        peakKb = std::max(peakKb, tarv::bench::StatusField("VmHWM:") - before);
        DestoryTarvPlayer(handle);
        std::free(handle);
    }
    // This close is what ends the child, so it has to come before waitpid, which would otherwise
    // never return.
    close(quitPipe[1]);
    close(portPipe[0]);
    waitpid(child, nullptr, 0);
    state.counters["peak_MiB"] = static_cast<double>(peakKb) / 1024.0;
    state.counters["status"] = status;
}
// The two sizes, ten times apart, show whether the peak grows with the reply.
BENCHMARK(BM_PeakMemoryNvrBookmarks)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
