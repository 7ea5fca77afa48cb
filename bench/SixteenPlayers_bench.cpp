// Sixteen players without windows play the same ten-second 1080p25 H.264 recording at once,
// as a sixteen-pane host would. The process's CPU seconds for that are set against FFmpeg's own
// command-line decoder decoding the same frames sixteen times on one thread each
// (`ffmpeg -threads 1 ... -f null -`, run as child processes whose usage is read back), and the
// peak memory growth is divided over the players.
//
// The recording is generated at start in a child process, so that the encoder's memory does not
// count as the players' peak.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/TarvPlayerLibrary.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEncoder.h"

namespace {

constexpr int kPlayers = 16;
constexpr int kSeconds = 10;
constexpr int kFps = 25;
constexpr int64_t kStartUtc = 1704189600;
constexpr int64_t kZone = 8 * 3600;  // zone code 68 of the recorder headers

double Seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double CpuSeconds(const rusage& u) {
    return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

// Encodes the recording and writes it twice: as the recorder's ".avi" for the players and as a
// raw H.264 stream of the same packets for FFmpeg. Runs in a child process.
int MakeFiles(const std::string& avi, const std::string& raw) {
    tarv::test::RecordingSpec spec;
    spec.video.codec = tarv::test::TestVideoCodec::H264;
    spec.video.width = 1920;
    spec.video.height = 1080;
    spec.video.fps = kFps;
    spec.video.gop = 2 * kFps;
    spec.video.frames = kSeconds * kFps;
    spec.start_utc = kStartUtc;
    const auto written = tarv::test::WriteRecording(avi, spec);
    std::ofstream out(raw, std::ios::binary);
    for (const auto& packet : written.video.packets) {
        out.write(reinterpret_cast<const char*>(packet.data.data()),
                  static_cast<std::streamsize>(packet.data.size()));
    }
    return written.video.packets.size() == static_cast<size_t>(kSeconds * kFps) && out.good() ? 0
                                                                                              : 1;
}

bool WaitFor(const std::function<bool()>& condition, int limitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Runs `count` ffmpeg decodes of the raw stream, one after the other or all at once (as the
// players run); their CPU seconds together, or -1 on failure.
double FfmpegCpuSeconds(const std::string& raw, int count, bool atOnce) {
    std::vector<pid_t> children;
    double total = 0;
    auto reap = [&](pid_t child) {
        int status = 0;
        rusage usage{};
        if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            return false;
        }
        total += CpuSeconds(usage);
        return true;
    };
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        const pid_t child = fork();
        if (child < 0) {
            return -1;
        }
        if (child == 0) {
            execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads",
                   "1", "-f", "h264", "-i", raw.c_str(), "-f", "null", "-",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        if (atOnce) {
            children.push_back(child);
        } else {
            ok = reap(child) && ok;
        }
    }
    for (pid_t child : children) {
        ok = reap(child) && ok;
    }
    return ok ? total : -1;
}

}  // namespace

int main() {
    tarv::test::TempDir dir;
    const int64_t local = kStartUtc + kZone;
    const std::string avi = dir.File(tarv::test::RecordingFileName(local, local + kSeconds));
    const std::string raw = dir.File("same-frames.h264");

    const auto encodeStart = std::chrono::steady_clock::now();
    const pid_t maker = fork();
    if (maker == 0) {
        _exit(MakeFiles(avi, raw));
    }
    int makerStatus = 0;
    if (maker < 0 || waitpid(maker, &makerStatus, 0) != maker || !WIFEXITED(makerStatus) ||
        WEXITSTATUS(makerStatus) != 0) {
        std::fprintf(stderr, "could not generate the recording\n");
        return 1;
    }
    std::printf(
        "recording: 1920x1080, %d fps, %d s, generated in %.1f s\n", kFps, kSeconds,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - encodeStart).count());

    // ---- the engine: sixteen players at once
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto wallStart = std::chrono::steady_clock::now();

    std::vector<char*> handles(kPlayers, nullptr);
    for (auto& handle : handles) {
        CreateTarvPlayer(&handle, 0);
        TarvPlayerInfo info{};
        info.playerKind = 2;
        info.httpPort = 80;
        info.sipPort = 5060;
        info.recordType = -1;
        info.mediaPath = avi.c_str();
        if (handle == nullptr || RegisterTarvPlayerInfo(handle, &info, 0) != 0) {
            std::fprintf(stderr, "could not register a player\n");
            return 1;
        }
    }
    for (char* handle : handles) {
        if (!WaitFor([&] { return GetTarvPlayerStatus(handle) == TarvPlayerStatusReady; }, 30000)) {
            std::fprintf(stderr, "a player did not open the recording\n");
            return 1;
        }
    }
    for (char* handle : handles) {
        SendTarvPlayerCommand(handle, TarvPlayerCmdStart, nullptr);
    }
    // Every player plays to the end of the recording, which stops it.
    int ended = 0;
    for (char* handle : handles) {
        if (WaitFor([&] { return GetTarvPlayerStatus(handle) == TarvPlayerStatusIdle; },
                    kSeconds * 1000 * 4)) {
            ++ended;
        }
    }
    rusage playing{};
    getrusage(RUSAGE_SELF, &playing);
    for (char* handle : handles) {
        DestoryTarvPlayer(handle);
        std::free(handle);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);

    const double engineCpu = CpuSeconds(after) - CpuSeconds(before);
    const double peakGrowthKb = static_cast<double>(playing.ru_maxrss - before.ru_maxrss);

    // ---- FFmpeg: the same frames decoded sixteen times on one thread
    const double ffmpegCpu = FfmpegCpuSeconds(raw, kPlayers, false);
    // The same sixteen decodes at once, competing for caches and cores as the players do.
    const double ffmpegParallelCpu = FfmpegCpuSeconds(raw, kPlayers, true);
    if (ffmpegCpu < 0 || ffmpegParallelCpu < 0) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return 1;
    }

    std::printf("players that played to the end: %d of %d (wall %.1f s)\n", ended, kPlayers, wall);
    std::printf("engine CPU: %.2f s for %d x %d frames (%.2f ms a frame)\n", engineCpu, kPlayers,
                kSeconds * kFps, engineCpu * 1000 / (kPlayers * kSeconds * kFps));
    std::printf("ffmpeg -threads 1 CPU: %.2f s for the same frames (%.2f ms a frame)\n", ffmpegCpu,
                ffmpegCpu * 1000 / (kPlayers * kSeconds * kFps));
    std::printf("ratio engine / ffmpeg: %.3f (aim: 1.15 or less)\n", engineCpu / ffmpegCpu);
    std::printf("ffmpeg, sixteen at once: %.2f s; ratio engine / that: %.3f\n", ffmpegParallelCpu,
                engineCpu / ffmpegParallelCpu);
    // Sleeps and wake-ups of the engine's threads: every one costs a context switch.
    std::printf("voluntary context switches: %.0f a second while playing\n",
                static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) / wall);
    // Minor page faults: fresh pages the engine touched, mostly from large buffers allocated
    // anew instead of reused.
    std::printf(
        "minor page faults: %ld (%.1f a frame)\n", after.ru_minflt - before.ru_minflt,
        static_cast<double>(after.ru_minflt - before.ru_minflt) / (kPlayers * kSeconds * kFps));
    std::printf("peak memory growth: %.1f MiB, %.1f MiB a player\n", peakGrowthKb / 1024,
                peakGrowthKb / 1024 / kPlayers);
    return ended == kPlayers ? 0 : 2;
}
