// Live HTTP MJPEG cameras, by hand (bench/run.sh LiveCameras_bench):
// - sixteen 720p25 cameras of the fake camera (run in a child process, so its CPU does not
//   count) played for 10 s: the process's CPU against `ffmpeg -threads 1` decoding the same
//   JPEGs sixteen times, and the receive and parse cost alone (sixteen receivers without
//   sinks);
// - frame-to-picture latency p50/p95 of one player (the fake logs each picture's send time);
// - idle cost of sixteen registered, unplayed live players over 60 s;
// - resident memory and threads per playing live player;
// - time from a camera's return to its first picture over 20 outages.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/TarvPlayerLibrary.h"
#include "media/COverHttpReceiver.h"
#include "tests/support/FakeHttpCamera.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEncoder.h"

namespace {

using tarv::bench::CpuSeconds;
using tarv::bench::Seconds;
using tarv::bench::StatusField;
using tarv::bench::WaitFor;

constexpr int kCameras = 16;
// Shared by the CPU windows, the latency run and the length of the file given to ffmpeg, so
// changing it keeps the engine and ffmpeg workloads matched.
constexpr int kSeconds = 10;
using Clock = std::chrono::steady_clock;

// Encodes 25 pictures, one second at 25 a second. The camera repeats them, so a picture's marker
// identifies it only within one loop.
std::vector<std::vector<uint8_t>> Jpegs(int width, int height) {
    tarv::test::VideoSpec spec;
    spec.codec = tarv::test::TestVideoCodec::Mjpeg420;
    spec.width = width;
    spec.height = height;
    spec.frames = 25;
    std::vector<std::vector<uint8_t>> out;
    for (auto& p : tarv::test::EncodeVideo(spec).packets) {
        out.push_back(std::move(p.data));
    }
    return out;
}

// The fake camera in a child process; its port comes back through a pipe. Ends when the pipe
// to it closes.
struct ChildCamera {
    // The parent's hold on the child: keep is the write end of the pipe whose closing ends the
    // child, and port 0 means that the camera did not start.
    pid_t pid = -1;
    uint16_t port = 0;
    int keep = -1;
};

// Uses two pipes: one carries the port number back as raw bytes, the other carries no data and
// only signals the end by being closed.
ChildCamera StartChildCamera(const std::vector<std::vector<uint8_t>>& jpegs) {
    int portPipe[2];
    int keepPipe[2];
    if (pipe(portPipe) != 0 || pipe(keepPipe) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(portPipe[0]);
        // The child must drop its own copy of this write end; otherwise its read below would never
        // see end of file and the child would not stop.
        close(keepPipe[1]);
        tarv::test::FakeHttpCamera camera({}, jpegs);
        const uint16_t port = camera.Port();
        if (write(portPipe[1], &port, sizeof port) != sizeof port) {
            _exit(1);
        }
        char c;
        // Blocks until the parent closes its end, which also happens when the parent exits early,
        // so the camera does not outlive the benchmark.
        while (read(keepPipe[0], &c, 1) > 0) {
        }
        camera.Stop();
        // Leaves without flushing the stdio buffers copied at the fork, which could otherwise
        // print the parent's pending output a second time.
        _exit(0);
    }
    // Without this close, a child that died before sending its port would leave the read below
    // waiting forever; with it the read comes up short and the port becomes 0.
    close(portPipe[1]);
    close(keepPipe[0]);
    ChildCamera child;
    child.pid = pid;
    child.keep = keepPipe[1];
    if (read(portPipe[0], &child.port, sizeof child.port) != sizeof child.port) {
        child.port = 0;
    }
    close(portPipe[0]);
    return child;
}

void StopChildCamera(ChildCamera& child) {
    // The close must come before waitpid, since the child waits for it and the two processes would
    // otherwise wait for each other.
    close(child.keep);
    int status = 0;
    waitpid(child.pid, &status, 0);
}

// Runs the decodes one after another and adds up the CPU time that wait4 reports for each child. A
// run that exits with an error gives -1, which shows as a negative ratio in the printed line.
double FfmpegCpuSeconds(const std::string& file, int count) {
    double total = 0;
    for (int i = 0; i < count; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            // The null output discards the decoded pictures, so no encoding or file writing is
            // added to the decode cost.
            execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads",
                   "1", "-f", "mjpeg", "-i", file.c_str(), "-f", "null", "-",
                   static_cast<char*>(nullptr));
            // Reached only when ffmpeg could not be started; the nonzero status makes the parent
            // report failure.
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            return -1;
        }
        total += Seconds(usage);
    }
    return total;
}

// Owns one engine handle and releases it in the destructor. A copy would release the same handle
// twice, so the lists below hold players through unique_ptr.
struct Player {
    char* handle = nullptr;
    // Info stores a pointer into this string, so it must be set before Info is called and left
    // unchanged while that structure is in use.
    std::string port;
    TarvPlayerInfo Info(const std::string& path) {
        TarvPlayerInfo info{};
        info.playerKind = 1;
        info.serverHost = "127.0.0.1";
        info.serverUser = "u";
        info.serverPassword = "p";
        info.serverExtra = "";
        info.serverName = "bench";
        info.serverPort = 9;
        info.channel = 1;
        info.cameraHost = "127.0.0.1";
        info.cameraUser = "u";
        info.cameraPassword = "p";
        info.cameraName = "cam";
        info.cameraMake = "";
        info.cameraModel = "";
        info.httpPort = 80;
        info.sipPort = 5060;
        info.stream1Path = path.c_str();
        info.stream1Port = port.c_str();
        info.stream1Protocol = "HTTP";
        info.stream2Path = "";
        info.stream2Port = "";
        info.stream2Protocol = "";
        info.stream1UrlKind = 1;
        info.sourceKind = 1;
        info.recordType = -1;
        return info;
    }
    // Succeeds only if the player reaches Ready within 5 s. It does not start playback, which the
    // idle measurement relies on.
    bool Register(uint16_t cameraPort) {
        port = std::to_string(cameraPort);
        CreateTarvPlayer(&handle, 0);
        const std::string path = "video.mjpg";
        TarvPlayerInfo info = Info(path);
        return handle != nullptr && RegisterTarvPlayerInfo(handle, &info, 0) == 0 &&
               WaitFor([&] { return GetTarvPlayerStatus(handle) == TarvPlayerStatusReady; }, 5000);
    }
    // Reads the number drawn into the luma plane of the current picture, or gives -1 when there is
    // none yet. In the latency loop it is matched against the index of the JPEG that was sent.
    int Marker() {
        CTarvPlayerImageData* image = GetTarvPlayerImageData(handle);
        if (image == nullptr || image->plane[0] == nullptr) {
            return -1;
        }
        return tarv::test::ReadFrameMarker(image->plane[0], image->pitch[0], image->width,
                                           image->height);
    }
    ~Player() {
        // The engine's player is destroyed first and the handle's own memory is freed after it.
        if (handle != nullptr) {
            DestoryTarvPlayer(handle);
            std::free(handle);
        }
    }
};

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
    tarv::test::TempDir dir;
    const auto jpegs720 = Jpegs(1280, 720);
    // FFmpeg decodes what a player decodes in 10 s: 250 pictures of the camera's loop.
    const std::string mjpeg = dir.File("same-pictures.mjpeg");
    {
        // The enclosing scope closes the stream, so the whole file is on disk before ffmpeg reads
        // it.
        std::ofstream out(mjpeg, std::ios::binary);
        for (int i = 0; i < kSeconds * 25; ++i) {
            const auto& j = jpegs720[i % jpegs720.size()];
            out.write(reinterpret_cast<const char*>(j.data()),
                      static_cast<std::streamsize>(j.size()));
        }
    }
    size_t bytes = 0;
    for (const auto& j : jpegs720) {
        bytes += j.size();
    }
    std::printf("720p JPEGs: %zu bytes on average\n", bytes / jpegs720.size());

    // ---- sixteen players, camera in a child process
    {
        ChildCamera camera = StartChildCamera(jpegs720);
        if (camera.port == 0) {
            std::fprintf(stderr, "no camera\n");
            return 1;
        }
        // Taken after the JPEGs are loaded and before the first player exists, so the later
        // difference belongs to the players.
        const long rssBefore = StatusField("VmRSS:");
        const long threadsBefore = StatusField("Threads:");
        std::vector<std::unique_ptr<Player>> players;
        for (int i = 0; i < kCameras; ++i) {
            players.push_back(std::make_unique<Player>());
            if (!players.back()->Register(camera.port)) {
                std::fprintf(stderr, "register failed\n");
                return 1;
            }
        }
        for (auto& p : players) {
            SendTarvPlayerCommand(p->handle, TarvPlayerCmdStart, nullptr);
        }
        // Waiting for a first picture from each player keeps connecting and start-up work out of
        // the CPU window.
        for (auto& p : players) {
            WaitFor([&] { return p->Marker() >= 0; }, 10000);
        }
        const double cpu0 = CpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        const double engineCpu = CpuSeconds() - cpu0;
        // Memory and threads must be read while the players still run; clearing the list ends
        // them.
        const long rss = StatusField("VmRSS:");
        const long threads = StatusField("Threads:");
        players.clear();
        StopChildCamera(camera);
        const double ffmpeg = FfmpegCpuSeconds(mjpeg, kCameras);
        std::printf(
            "16 players at 720p25 for %d s: engine CPU %.2f s; ffmpeg -threads 1 %.2f s; "
            "ratio %.3f\n",
            kSeconds, engineCpu, ffmpeg, engineCpu / ffmpeg);
        // VmRSS is in kB, so a growth of 327,680 kB is 320 MiB, or 20 MiB for each of the 16
        // players.
        std::printf("per playing live player: %.1f MiB resident, %.1f threads\n",
                    static_cast<double>(rss - rssBefore) / 1024 / kCameras,
                    static_cast<double>(threads - threadsBefore) / kCameras);
    }

    // ---- receive and parse alone: sixteen receivers without sinks
    {
        ChildCamera camera = StartChildCamera(jpegs720);
        std::vector<std::unique_ptr<COverHttpReceiver>> receivers;
        for (int i = 0; i < kCameras; ++i) {
            // No sink is attached, so received pictures go nowhere and the decode cost stays out
            // of this figure.
            receivers.push_back(std::make_unique<COverHttpReceiver>(8));
            receivers.back()->OpenStream("127.0.0.1", camera.port, "video.mjpg", "", "", false, 0);
        }
        // The CPU window opens once all streams are up, leaving the connection phase out.
        WaitFor(
            [&] {
                return std::all_of(receivers.begin(), receivers.end(),
                                   [](auto& r) { return r->StreamUp(); });
            },
            10000);
        const double cpu0 = CpuSeconds();
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        const double parseCpu = CpuSeconds() - cpu0;
        for (auto& r : receivers) {
            r->Close();
        }
        receivers.clear();
        StopChildCamera(camera);
        std::printf("receive and parse alone (16 receivers, %d s): CPU %.2f s\n", kSeconds,
                    parseCpu);
    }

    // ---- latency of one player: send time of a picture to the host seeing it
    {
        // This camera runs inside the process because the test needs its send log and clock; CPU
        // is not measured here.
        tarv::test::FakeHttpCamera camera({}, jpegs720);
        Player player;
        player.Register(camera.Port());
        SendTarvPlayerCommand(player.handle, TarvPlayerCmdStart, nullptr);
        WaitFor([&] { return player.Marker() >= 0; }, 10000);
        std::vector<double> latencies;
        // The picture already on show is skipped, since it may have arrived long before the loop
        // began.
        int last = player.Marker();
        const auto until = Clock::now() + std::chrono::seconds(kSeconds);
        while (Clock::now() < until) {
            const int m = player.Marker();
            if (m >= 0 && m != last) {
                // The time is taken before the log is fetched, so fetching and searching it do not
                // add to the latency.
                const int64_t seen = camera.NowMs();
                const auto log = camera.PicturesSentLog();
                // Searches from the newest entry because markers repeat with every loop of 25
                // pictures. If marker 3 went out at 120 ms and 1120 ms and is seen at 1135 ms,
                // this gives 15 ms, where a forward search would give 1015 ms. It holds while the
                // delay is shorter than one loop.
                for (auto it = log.rbegin(); it != log.rend(); ++it) {
                    if (static_cast<int>(it->jpeg) == m) {
                        latencies.push_back(static_cast<double>(seen - it->atMs));
                        break;
                    }
                }
                last = m;
            }
            // The polling step adds up to about 1 ms to each latency.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::printf("frame to picture: p50 %.0f ms, p95 %.0f ms over %zu pictures\n",
                    Percentile(latencies, 0.5), Percentile(latencies, 0.95), latencies.size());

        // ---- outages: the camera drops and refuses for 1 s, 20 times
        std::vector<double> returns;
        for (int i = 0; i < 20; ++i) {
            // Refusal is switched on before the drop, so the player cannot reconnect in between.
            camera.SetRefuse(true);
            camera.DropConnections();
            WaitFor([&] { return GetTarvPlayerStatus(player.handle) == TarvPlayerStatusFailed; },
                    3000);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            // The count and the marker are both taken while the camera still refuses, so whatever
            // passes the check below came after its return.
            const int before = camera.PicturesSent();
            const int held = player.Marker();
            camera.SetRefuse(false);
            const auto back = Clock::now();
            // Requires both a newly sent picture and a changed marker, so the old picture still on
            // show does not count as a recovery. An outage that takes over 20 s adds no value, and
            // the printed count is then below 20.
            if (WaitFor([&] { return camera.PicturesSent() > before && player.Marker() != held; },
                        20000)) {
                returns.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - back).count());
            }
        }
        std::printf("camera return to first picture: p50 %.0f ms, max %.0f ms over %zu outages\n",
                    Percentile(returns, 0.5), Percentile(returns, 1.0), returns.size());
    }

    // ---- idle: sixteen registered players that never play
    {
        tarv::test::FakeHttpCamera camera({}, jpegs720);
        std::vector<std::unique_ptr<Player>> players;
        for (int i = 0; i < kCameras; ++i) {
            players.push_back(std::make_unique<Player>());
            // No start command follows, so the figure covers registered players at rest.
            players.back()->Register(camera.Port());
        }
        const double cpu0 = CpuSeconds();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        const double idle = CpuSeconds() - cpu0;
        // The elapsed time is measured because a sleep may overrun. As an example, 0.03 s of CPU
        // over 60 s prints as 0.050 % of a core.
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("16 registered, unplayed live players over %.0f s: %.3f %% of a core\n", wall,
                    100.0 * idle / wall);
    }
    return 0;
}
