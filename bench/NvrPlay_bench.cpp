// NVR playback through the exported functions against the loopback NVR.
//
// Load: sixteen NVR players each play a ten-second 1080p25 H.264 stream that the loopback NVR
// sends at 25 frames a second. The process's CPU seconds are set against FFmpeg's command-line
// decoder decoding the same frames sixteen times on one thread each (`ffmpeg -threads 1 ... -f
// null -`), and the peak memory growth is divided over the players. The frames are encoded and
// served by a child process, so neither the encoder nor the fake NVR counts as the players'.
//
// Latency: one player on a small stream: command 1 to the first picture, the round
// trips of a pause, a seek and a scale, and command 2 against a responsive and a silent NVR.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/TarvPlayerLibrary.h"
#include "tests/support/LoopbackNvr.h"
#include "tests/support/NvrStreamPeer.h"
#include "tests/support/NvrWireText.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEncoder.h"

namespace {

using tarv::test::LoopbackNvr;
using Clock = std::chrono::steady_clock;

constexpr int kPlayers = 16;
constexpr int kSeconds = 10;
constexpr int kFps = 25;
constexpr int64_t kStart = 1704189600;  // local
constexpr int64_t kOffset = -28800;
// The same instant on the NVR's side: 1704189600 - 28800 = 1704160800. The player is registered
// with kStart, while the NVR's record reply uses kUtc, so the two must move together.
constexpr int64_t kUtc = kStart + kOffset;

double Seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// User and system time are added, so kernel work such as socket reads counts as well as decoding.
double CpuSeconds(const rusage& u) {
    return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Polls every 2 ms, so a time measured through it can be late by about that much. The condition is
// tested once more after the limit, which catches a change during the last sleep and gives a limit
// of 0 exactly one test.
bool WaitFor(const std::function<bool()>& condition, int limitMs) {
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (Clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// Makes one clip frame of each encoded packet, in packet order, and carries the key flag over.
std::vector<LoopbackNvr::ClipFrame> ClipOf(const tarv::test::EncodedVideo& video) {
    std::vector<LoopbackNvr::ClipFrame> clip;
    for (const auto& p : video.packets) {
        LoopbackNvr::ClipFrame f;
        f.payload = tarv::test::MakeVideoPayload(
            0xF, std::string(reinterpret_cast<const char*>(p.data.data()), p.data.size()));
        f.key = p.key;
        clip.push_back(std::move(f));
    }
    return clip;
}

void SetReplies(LoopbackNvr& nvr) {
    // One recorded range from ten minutes before kUtc to an hour after it. It must cover the half
    // hour that InfoFor registers from kStart.
    nvr.SetRecordInfoReply(tarv::test::RecordInfoReply({{kUtc - 600, kUtc + 3600, 0, 3, "Door"}}));
    nvr.SetBookmarkReply("<REC></REC>");
}

// The child: encodes, writes the raw stream for FFmpeg, serves the NVR and reports its port on
// the pipe; it ends when the parent closes its end.
[[noreturn]] void ServeNvr(const std::string& raw, int portPipe, int quitPipe) {
    tarv::test::VideoSpec spec;
    spec.codec = tarv::test::TestVideoCodec::H264;
    spec.width = 1920;
    spec.height = 1080;
    spec.fps = kFps;
    // A key frame every 50 frames, so the 250-frame clip has one every two seconds.
    spec.gop = 2 * kFps;
    spec.frames = kSeconds * kFps;
    const auto video = tarv::test::EncodeVideo(spec);
    {
        // The block closes and flushes the file before the port is reported. The parent therefore
        // finds it complete, and the later _exit, which runs no destructors, cannot lose its tail.
        std::ofstream out(raw, std::ios::binary);
        for (const auto& packet : video.packets) {
            out.write(reinterpret_cast<const char*>(packet.data.data()),
                      static_cast<std::streamsize>(packet.data.size()));
        }
    }
    {
        LoopbackNvr nvr;
        SetReplies(nvr);
        nvr.SetStreamClip(ClipOf(video), kFps, false);
        const uint16_t port = nvr.Port();
        // The port doubles as the ready signal: the parent blocks in its read until encoding is
        // done and the NVR listens. If this write fails, the child ends and the parent reads end
        // of file.
        if (write(portPipe, &port, sizeof port) != sizeof port) {
            _exit(1);
        }
        char byte = 0;
        // Nothing is ever written to this pipe. The read returns 0 once the last write end is
        // closed, which also happens if the parent dies.
        while (read(quitPipe, &byte, 1) > 0) {
        }
    }
    // Leaves without the exit handlers and stdio buffers that fork copied from the parent. The NVR
    // has already been destroyed at the end of its block.
    _exit(0);
}

TarvPlayerInfo InfoFor(const std::string& host, uint16_t port) {
    TarvPlayerInfo info{};
    info.playerKind = 2;
    info.serverHost = host.c_str();
    info.serverUser = "admin";
    info.serverPassword = "secret";
    info.serverName = "";
    info.serverPort = port;
    info.channel = 3;
    info.cameraName = "";
    info.httpPort = 80;
    info.sipPort = 5060;
    info.wholeDays = 2;
    info.startTime = kStart;
    info.endTime = kStart + 1800;
    info.mediaPath = "";
    return info;
}

// Runs the decoder count times, one after another, and adds up the CPU time of each run. One
// failed start or nonzero exit makes the whole result -1, so a partial sum is never compared.
double FfmpegCpuSeconds(const std::string& raw, int count) {
    double total = 0;
    for (int i = 0; i < count; ++i) {
        const pid_t child = fork();
        if (child < 0) {
            return -1;
        }
        if (child == 0) {
            // The thread option stands before -i and so applies to decoding the input. The null
            // output discards the pictures.
            execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads",
                   "1", "-f", "h264", "-i", raw.c_str(), "-f", "null", "-",
                   static_cast<char*>(nullptr));
            // Reached only when execlp fails, for example because ffmpeg is not on the path. The
            // parent sees 127 as a nonzero status and reports failure.
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        // wait4 gives the usage of this one child. RUSAGE_CHILDREN would also hold the NVR
        // process, which has been waited for by then.
        if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            return -1;
        }
        total += CpuSeconds(usage);
    }
    return total;
}

// Returns 0 when each player got the full clip, 1 when the setup or ffmpeg failed, and 2 when the
// figures were printed but some player fell short.
int SixteenPlayers() {
    tarv::test::TempDir dir;
    const std::string raw = dir.File("same-frames.h264");
    int portPipe[2];
    int quitPipe[2];
    if (pipe(portPipe) != 0 || pipe(quitPipe) != 0) {
        return 1;
    }
    // The fork comes before this process creates a player, so the child does not inherit a
    // half-copied engine with its threads missing.
    const pid_t server = fork();
    if (server == 0) {
        close(portPipe[0]);
        // The child must drop its own copy of the write end, or its read on the quit pipe would
        // never see end of file.
        close(quitPipe[1]);
        ServeNvr(raw, portPipe[1], quitPipe[0]);
    }
    // With the parent's write end closed, a child that dies early makes the read below return 0
    // instead of blocking for good.
    close(portPipe[1]);
    close(quitPipe[0]);
    uint16_t port = 0;
    if (server < 0 || read(portPipe[0], &port, sizeof port) != sizeof port) {
        std::fprintf(stderr, "the NVR process did not start\n");
        return 1;
    }

    // The baseline is taken once the NVR is ready and before the first player exists, so opening
    // the players counts towards CPU and memory.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto wallStart = Clock::now();
    const std::string host = "127.0.0.1";
    std::vector<char*> handles(kPlayers, nullptr);
    // Registers the whole group before waiting for any of them, so that the players can open side
    // by side.
    for (auto& handle : handles) {
        CreateTarvPlayer(&handle, 0);
        TarvPlayerInfo info = InfoFor(host, port);
        RegisterTarvPlayerInfo(handle, &info, 0);
    }
    for (char* handle : handles) {
        if (!WaitFor([&] { return GetTarvPlayerStatus(handle) == TarvPlayerStatusReady; }, 30000)) {
            std::fprintf(stderr, "a player did not open\n");
            return 1;
        }
        SendTarvPlayerCommand(handle, TarvPlayerCmdStart, nullptr);
    }
    int whole = 0;
    for (char* handle : handles) {
        int id = 0;
        // An image ID of 250 or more counts as the full clip. The limit is 40 seconds for a clip
        // that takes ten, and it applies to each player in turn.
        if (WaitFor([&] { return GetTarvPlayerImageID(handle, &id) == 0 && id >= kSeconds * kFps; },
                    kSeconds * 1000 * 4)) {
            ++whole;
        }
    }
    // The last picture decoded as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Read before the players are destroyed, so teardown stays out of the CPU figure. The wall
    // time includes opening and the 200 ms pause above.
    rusage playing{};
    getrusage(RUSAGE_SELF, &playing);
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    for (char* handle : handles) {
        DestoryTarvPlayer(handle);
        std::free(handle);
    }
    // Closing the pipe ends the NVR process, and waitpid reaps it. Both it and the players are
    // gone before ffmpeg runs, so they do not compete with it for the processor.
    close(quitPipe[1]);
    waitpid(server, nullptr, 0);

    const double engineCpu = CpuSeconds(playing) - CpuSeconds(before);
    // ru_maxrss is a high-water mark, in KiB on Linux. The difference is how far the peak rose,
    // not what is in use now.
    const double peakGrowthKb = static_cast<double>(playing.ru_maxrss - before.ru_maxrss);
    const double ffmpegCpu = FfmpegCpuSeconds(raw, kPlayers);
    if (ffmpegCpu < 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return 1;
    }
    std::printf("players that received every frame: %d of %d (wall %.1f s)\n", whole, kPlayers,
                wall);
    // The frame total is 16 * 250 = 4000, so 6 s of CPU would print as 1.50 ms a frame.
    std::printf("engine CPU: %.2f s for %d x %d frames (%.2f ms a frame)\n", engineCpu, kPlayers,
                kSeconds * kFps, engineCpu * 1000 / (kPlayers * kSeconds * kFps));
    std::printf("ffmpeg -threads 1 CPU: %.2f s for the same frames\n", ffmpegCpu);
    std::printf("ratio engine / ffmpeg: %.3f (aim: 1.15 or less)\n", engineCpu / ffmpegCpu);
    std::printf("peak memory growth: %.1f MiB, %.1f MiB a player\n", peakGrowthKb / 1024,
                peakGrowthKb / 1024 / kPlayers);
    return whole == kPlayers ? 0 : 2;
}

// Takes a copy because it sorts. Five values give the third; an even count gives the upper of the
// middle two, and an empty list gives 0.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Each of the five rounds uses a fresh NVR and player twice, once responsive and once silent, so
// each stop median rests on five values. Returns 1 if a player does not start, and 3 if a command
// had no effect.
int Latencies() {
    tarv::test::VideoSpec spec;
    spec.codec = tarv::test::TestVideoCodec::H264;
    spec.width = 320;
    spec.height = 240;
    spec.frames = 25;
    const auto clip = ClipOf(tarv::test::EncodeVideo(spec));
    std::vector<double> first, pause, seek, scale, stop, silentStop;
    int failed = 0;  // commands that did not take effect
    for (int round = 0; round < 5; ++round) {
        for (const bool silent : {false, true}) {
            LoopbackNvr nvr;
            SetReplies(nvr);
            nvr.SetStreamClip(clip, 25, true);
            char* handle = nullptr;
            CreateTarvPlayer(&handle, 0);
            TarvPlayerInfo info = InfoFor(nvr.Host(), nvr.Port());
            RegisterTarvPlayerInfo(handle, &info, 0);
            if (!WaitFor([&] { return GetTarvPlayerStatus(handle) == TarvPlayerStatusReady; },
                         30000)) {
                return 1;
            }
            auto t = Clock::now();
            SendTarvPlayerCommand(handle, TarvPlayerCmdStart, nullptr);
            if (!WaitFor([&] { return GetTarvPlayerImageData(handle) != nullptr; }, 30000)) {
                return 1;
            }
            // Only responsive runs time the other commands. The silent run opens and shows a
            // picture normally, and the NVR falls silent just before the stop.
            if (!silent) {
                first.push_back(Ms(Clock::now() - t));
                t = Clock::now();
                SendTarvPlayerCommand(handle, TarvPlayerCmdPause, nullptr);
                // The time is stored before the status is queried, so the check does not add to
                // the figure.
                pause.push_back(Ms(Clock::now() - t));
                failed += GetTarvPlayerStatus(handle) == TarvPlayerStatusPaused ? 0 : 1;
                SendTarvPlayerCommand(handle, TarvPlayerCmdResume, nullptr);
                failed += GetTarvPlayerStatus(handle) == TarvPlayerStatusPlaying ? 0 : 1;
                // The seek target is local time like kStart, one minute into the registered half
                // hour.
                int64_t position = kStart + 60;
                t = Clock::now();
                failed += SendTarvPlayerCommand(handle, TarvPlayerCmdSeek, &position) == 0 ? 0 : 1;
                seek.push_back(Ms(Clock::now() - t));
                int32_t code = TarvPlayerSpeedX2;
                t = Clock::now();
                SendTarvPlayerCommand(handle, TarvPlayerCmdSpeed, &code);
                scale.push_back(Ms(Clock::now() - t));
                failed += GetTarvPlayerSpeed(handle) == TarvPlayerSpeedX2 ? 0 : 1;
            } else {
                nvr.SetSilent(true);
            }
            t = Clock::now();
            SendTarvPlayerCommand(handle, TarvPlayerCmdStop, nullptr);
            (silent ? silentStop : stop).push_back(Ms(Clock::now() - t));
            DestoryTarvPlayer(handle);
            std::free(handle);
        }
    }
    std::printf("command 1 to the first picture: %.1f ms (median of %zu)\n", Median(first),
                first.size());
    std::printf("round trips: pause %.2f ms, seek %.2f ms, scale %.2f ms\n", Median(pause),
                Median(seek), Median(scale));
    std::printf("command 2: responsive NVR %.1f ms, silent NVR %.1f ms\n", Median(stop),
                Median(silentStop));
    std::printf("commands that did not take effect: %d\n", failed);
    return failed == 0 ? 0 : 3;
}

}  // namespace

int main() {
    // The latency part runs even if the load part failed, but the load part's code wins: 2 and 3
    // give an exit code of 2.
    const int sixteen = SixteenPlayers();
    const int latencies = Latencies();
    return sixteen != 0 ? sixteen : latencies;
}
