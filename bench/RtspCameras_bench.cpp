// Live RTSP cameras, by hand (bench/run.sh RtspCameras_bench):
// - sixteen players of one 1080p25 H.264 stream from the tests' RTSP server (GStreamer, a
//   child process whose CPU does not count) over interleaved TCP for 30 s: the process's CPU
//   against sixteen `ffmpeg -threads 1 -rtsp_transport tcp -i URL -f null -` of the same URL;
//   peak resident memory per player;
// - command 1 to the first picture, and a camera's return (the server killed for 2 s and for
//   15 s, then started again) to its first new picture;
// - latency: a camera in this process sends the 1080p (and a 320x240) stream at 25 fps and notes
// when each
//   frame went out; the time from that to the player's picture of the frame, against
//   `ffmpeg -fflags nobuffer -flags low_delay -rtsp_transport tcp` writing raw pictures to a
//   pipe (the time each picture arrives there);
// - H.264 assembler throughput on FU-A fragments of 1400 bytes.
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/TarvPlayerLibrary.h"
#include "media/CH264Assembler.h"
#include "tests/support/RtspStreams.h"
#include "tests/support/ScriptedRtspPeer.h"

namespace {

using tarv::bench::CpuSeconds;
using tarv::bench::StatusField;
using tarv::bench::WaitFor;

constexpr int kPlayers = 16;
constexpr int kSeconds = 30;
using Clock = std::chrono::steady_clock;

// Owns the player behind handle and the handle's own memory. A copy would destroy and free the
// same handle twice, so keep players in place, as the vector in main does by being built at its
// full size.
struct Player {
    char* handle = nullptr;
    bool Play(uint16_t port) {
        CreateTarvPlayer(&handle, 0);
        TarvPlayerInfo info{};
        info.playerKind = 1;
        info.serverHost = "127.0.0.1";
        info.serverUser = "";
        info.serverPassword = "";
        info.serverExtra = "";
        info.serverName = "bench";
        info.serverPort = 9;
        info.serverPort2 = 9;
        info.channel = 1;
        info.cameraHost = "127.0.0.1";
        info.cameraUser = "";
        info.cameraPassword = "";
        info.cameraName = "cam";
        info.cameraMake = "GENERIC_RTSP";
        info.cameraModel = "";
        // info takes only a pointer to this text, so the string must stay alive until
        // RegisterTarvPlayerInfo has returned.
        const std::string portText = std::to_string(port);
        info.stream1Path = "cam";
        info.stream1Port = portText.c_str();
        info.stream1Protocol = "RTSP";
        info.stream2Path = "";
        info.stream2Port = "";
        info.stream2Protocol = "RTSP";
        info.stream1UrlKind = 1;
        info.sourceKind = 1;
        info.recordType = -1;
        // The steps run in this order and stop at the first failure: the start command goes out
        // only after registration returned 0 and the status reached 5 within the 5000 limit. False
        // therefore means that no start was accepted.
        return handle != nullptr && RegisterTarvPlayerInfo(handle, &info, 0) == 0 &&
               WaitFor([&] { return GetTarvPlayerStatus(handle) == 5; }, 5000) &&
               SendTarvPlayerCommand(handle, TarvPlayerCmdStart, nullptr) == 0;
    }
    // The marker of the picture shown; -1 without one.
    int Marker() const {
        const CTarvPlayerImageData* image = GetTarvPlayerImageData(handle);
        // Callers compare markers to spot a new picture, so no picture, an empty plane or a width
        // under 64 all give -1, which no caller takes for a frame.
        if (image == nullptr || image->plane[0] == nullptr || image->width < 64) {
            return -1;
        }
        return tarv::test::ReadFrameMarker(image->plane[0], image->pitch[0], image->width,
                                           image->height);
    }
    bool HasPicture() const {
        const CTarvPlayerImageData* image = GetTarvPlayerImageData(handle);
        return image != nullptr && image->plane[0] != nullptr && image->width > 0;
    }
    ~Player() {
        if (handle != nullptr) {
            // The destroy call still needs the handle, so its memory is freed second. A player
            // whose Play never ran has a null handle and skips both.
            DestoryTarvPlayer(handle);
            std::free(handle);
        }
    }
};

// Starts all children before waiting for any, so they run side by side like the players.
// RUSAGE_CHILDREN counts a child only once it has been waited for, so the second reading must
// follow the waitpid loop.
double FfmpegCpuSeconds(const std::string& url, int count, int seconds) {
    const double before = CpuSeconds(RUSAGE_CHILDREN);
    std::vector<pid_t> children;
    const std::string limit = std::to_string(seconds);
    for (int i = 0; i < count; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads",
                   "1", "-rtsp_transport", "tcp", "-i", url.c_str(), "-t", limit.c_str(), "-f",
                   "null", "-", static_cast<char*>(nullptr));
            // Reached only when execlp fails. _exit leaves without running the exit handlers or
            // flushing the output buffers that fork copied from the benchmark.
            _exit(127);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
    }
    return CpuSeconds(RUSAGE_CHILDREN) - before;
}

// A camera in this process: sends the frames of a stream at 25 fps to its one client over
// interleaved TCP and notes, by each frame's marker, when its last byte went out.
class TimedCamera {
  public:
    // Only a reference to video is kept, so the caller's video must outlive the camera. The thread
    // starts here and waits in Run for its client.
    explicit TimedCamera(const tarv::test::EncodedVideo& video)
        : video_(video), thread_([this] { Run(); }) {}
    ~TimedCamera() {
        // Run tests the flag once per frame, so a sending thread ends within about one 40 ms step.
        // The join must finish before the members that Run uses are destroyed.
        stop_.store(true);
        thread_.join();
    }
    TimedCamera(const TimedCamera&) = delete;
    TimedCamera& operator=(const TimedCamera&) = delete;
    uint16_t Port() const { return port_; }
    // Gives the latest send of a marker, or nothing if it is outside the table or was not sent
    // yet. The stream repeats, so a later pass overwrites the time: with 50 frames at 25 fps, a
    // picture has to be looked up within 2 s of its sending.
    std::optional<Clock::time_point> SentAt(int marker) {
        std::lock_guard<std::mutex> lock(sentLock_);
        if (marker < 0 || marker >= static_cast<int>(sent_.size())) {
            return std::nullopt;
        }
        return sent_[static_cast<size_t>(marker)];
    }

  private:
    void Run() {
        if (!peer_.Accept(20000) ||
            !peer_.Handshake("v=0\r\ns=Timed\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                             "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
                             "a=control:trackID=1\r\n")) {
            return;
        }
        uint16_t sequence = 1;
        const auto start = Clock::now();
        // n counts on over the repeats while index wraps, so timestamps keep rising: 3600 is one
        // frame of the 90000 Hz clock at 25 fps. For n = 51 and 50 packets, index is 1 and the
        // timestamp 183600.
        for (size_t n = 0; !stop_.load(); ++n) {
            const size_t index = n % video_.packets.size();
            const int marker = video_.spec.first_marker + static_cast<int>(index);
            if (!peer_.Send(tarv::test::ScriptedRtspPeer::RtpH264(
                    0, &sequence, static_cast<uint32_t>(n * 3600), video_.packets[index].data))) {
                return;
            }
            {
                // The lock is taken only after Send has returned, so a slow connection does not
                // hold up SentAt.
                std::lock_guard<std::mutex> lock(sentLock_);
                if (marker < static_cast<int>(sent_.size())) {
                    sent_[static_cast<size_t>(marker)] = Clock::now();
                }
            }
            // Sleeps to a point counted from start, not for a fixed 40 ms, so the time spent
            // sending does not add up to drift. Frame 3 is due at start + 120 ms however long the
            // earlier sends took.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(40) * (n + 1));
        }
    }

    const tarv::test::EncodedVideo& video_;
    tarv::test::ScriptedRtspPeer peer_;
    // Initialised from peer_, so it must stay declared below it.
    const uint16_t port_ = peer_.Port();
    std::atomic<bool> stop_{false};
    std::mutex sentLock_;  // guards sent_
    // Indexed by marker; a slot is empty until its frame has been sent once. Markers of 256 and
    // above are neither stored nor found.
    std::array<std::optional<Clock::time_point>, 256> sent_;
    // Must stay the last member: members are initialised in declaration order, and Run uses the
    // ones above as soon as the thread starts.
    std::thread thread_;
};

constexpr int kLatencySeconds = 15;
constexpr int kLatencyWarmUpSeconds = 3;

double MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Frame-to-picture times of our player, past the warm-up.
std::vector<double> EngineLatencies(const tarv::test::EncodedVideo& video) {
    TimedCamera camera(video);
    // Declared after camera, so it is destroyed first and the player closes while the camera still
    // exists.
    Player player;
    std::vector<double> out;
    if (!player.Play(camera.Port())) {
        return out;
    }
    const auto start = Clock::now();
    int last = -1;
    while (Clock::now() < start + std::chrono::seconds(kLatencySeconds)) {
        const int marker = player.Marker();
        const auto now = Clock::now();
        // Counts a picture only when it is first seen, as the loop looks about every 0.5 ms and
        // meets the same one many times. That polling step can add about as much to each time.
        if (marker >= 0 && marker != last) {
            last = marker;
            const auto sent = camera.SentAt(marker);
            if (sent && now > start + std::chrono::seconds(kLatencyWarmUpSeconds)) {
                out.push_back(MsBetween(*sent, now));
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return out;
}

// Frame-to-picture times of ffmpeg decoding the same camera with its low-delay flags into a
// pipe of raw grey pictures, past the warm-up; with its own thread choice or with one thread.
std::vector<double> FfmpegLatencies(const tarv::test::EncodedVideo& video, bool oneThread) {
    TimedCamera camera(video);
    std::vector<double> out;
    int fds[2];
    if (pipe(fds) != 0) {
        return out;
    }
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(camera.Port()) + "/cam";
    const pid_t child = fork();
    if (child == 0) {
        // ffmpeg writes its pictures to pipe:1, its standard output, which becomes the pipe's
        // write end here. The two original descriptors are then no longer needed.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        // Quiet: the broken pipe at the end is ours.
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "quiet", "-threads",
               oneThread ? "1" : "0", "-fflags", "nobuffer", "-flags", "low_delay",
               "-rtsp_transport", "tcp", "-i", url.c_str(), "-f", "rawvideo", "-pix_fmt", "gray",
               "-flush_packets", "1", "pipe:1", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must drop its own write end, or read would never report the end of the data once
    // ffmpeg exits.
    close(fds[1]);
    const int width = video.spec.width;
    const int height = video.spec.height;
    // Grey pictures take one byte per pixel without padding, so one picture is width * height
    // bytes: 76800 for 320x240.
    std::vector<uint8_t> picture(static_cast<size_t>(width) * height);
    size_t filled = 0;
    const auto start = Clock::now();
    while (Clock::now() < start + std::chrono::seconds(kLatencySeconds)) {
        pollfd p{fds[0], POLLIN, 0};
        // The 100 ms limit brings the loop back to its deadline test even when ffmpeg sends
        // nothing.
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        // A pipe hands over a picture in pieces. Asking for no more than the rest of the current
        // picture keeps the next one out of the buffer, so filled can simply return to 0 when a
        // picture is complete.
        const ssize_t got = read(fds[0], picture.data() + filled, picture.size() - filled);
        if (got <= 0) {
            break;
        }
        filled += static_cast<size_t>(got);
        if (filled < picture.size()) {
            continue;
        }
        filled = 0;
        const auto now = Clock::now();
        const int marker = tarv::test::ReadFrameMarker(picture.data(), width, width, height);
        const auto sent = camera.SentAt(marker);
        if (sent && now > start + std::chrono::seconds(kLatencyWarmUpSeconds)) {
            out.push_back(MsBetween(*sent, now));
        }
    }
    kill(child, SIGTERM);
    // Closed before the wait, so an ffmpeg blocked on a full pipe gets a write error instead of
    // holding up waitpid.
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return out;
}

// Takes a copy so that sorting leaves the caller's values alone. The index is rounded down: for
// 300 values, 0.95 * 299 = 284.05 picks element 284. An empty list gives -1, which shows in the
// output as no measurement.
double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// Each run gets its own camera, one after the other, so the measurements do not load each other. A
// negative "behind" means the engine's median was the shorter one.
void Latency(const tarv::test::EncodedVideo& video) {
    const auto engine = EngineLatencies(video);
    std::printf("frame to picture, %dx%d: engine p50 %.1f ms p95 %.1f ms (%zu pictures)\n",
                video.spec.width, video.spec.height, Percentile(engine, 0.5),
                Percentile(engine, 0.95), engine.size());
    for (const bool oneThread : {false, true}) {
        const auto ffmpeg = FfmpegLatencies(video, oneThread);
        std::printf(
            "  ffmpeg low delay%s: p50 %.1f ms p95 %.1f ms (%zu); engine behind by %.1f "
            "ms (p50)\n",
            oneThread ? ", -threads 1" : "", Percentile(ffmpeg, 0.5), Percentile(ffmpeg, 0.95),
            ffmpeg.size(), Percentile(engine, 0.5) - Percentile(ffmpeg, 0.5));
    }
}

void AssemblerThroughput() {
    constexpr size_t kFrame = 60000;
    constexpr size_t kFragment = 1400;
    std::vector<std::vector<uint8_t>> fragments;
    // Cuts the frame into 43 fragments, from 0 to 58800. The second byte holds the start bit 0x80,
    // the end bit 0x40 and NAL type 5: 0x85 for the first, 0x05 between, 0x45 for the last. Each
    // carries a full 1400 bytes after its two header bytes.
    for (size_t at = 0; at < kFrame; at += kFragment) {
        std::vector<uint8_t> f = {
            0x7C,
            static_cast<uint8_t>((at == 0 ? 0x80 : 0) | (at + kFragment >= kFrame ? 0x40 : 0) | 5)};
        f.resize(2 + kFragment, 0x5A);
        fragments.push_back(std::move(f));
    }
    CH264Assembler assembler;
    const auto start = Clock::now();
    size_t bytes = 0;
    int frames = 0;
    for (int i = 0; i < 4000; ++i) {
        for (size_t k = 0; k < fragments.size(); ++k) {
            const auto& f = fragments[k];
            assembler.AddData(i, i, f.data(), static_cast<uint32_t>(f.size()),
                              k + 1 == fragments.size() ? 1 : 0, 0, 0);
            bytes += f.size();
        }
        AssembledFrame* frame = assembler.Frame();
        if (frame != nullptr && frame->length > 0) {
            ++frames;
            // Clearing the length keeps this frame from being counted again in a later round.
            frame->length = 0;
        }
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("H.264 assembler, FU-A of 1400 bytes: %.0f MB/s (%d frames of %zu bytes)\n",
                static_cast<double>(bytes) / s / 1e6, frames, kFrame);
}

}  // namespace

int main() {
    AssemblerThroughput();
    tarv::test::VideoSpec spec;
    spec.codec = tarv::test::TestVideoCodec::H264;
    spec.width = 1920;
    spec.height = 1080;
    spec.frames = 50;
    spec.gop = 25;
    const auto video = tarv::test::EncodeVideo(spec);
    tarv::test::RtspServerOptions options;
    options.mounts = {tarv::test::VideoMount(video, "h264")};
    tarv::test::RtspTestServer server(options);
    if (server.Port() == 0) {
        std::printf("the RTSP server did not start\n");
        return 1;
    }
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/cam";

    // Command 1 to the first picture, one player alone.
    {
        // The block ends this player before the CPU and memory of the sixteen are measured.
        Player one;
        const auto start = Clock::now();
        if (one.Play(server.Port()) && WaitFor([&] { return one.HasPicture(); }, 20000)) {
            std::printf("command 1 to first picture: %.0f ms\n",
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        // The camera's return to the first new picture, after a short and a long outage.
        for (const int outage : {2, 15}) {
            server.Stop();
            // The outage is counted from when the player shows status 4, or after 5000 without it,
            // so the server is away somewhat longer than the printed seconds.
            WaitFor([&] { return GetTarvPlayerStatus(one.handle) == 4; }, 5000);
            std::this_thread::sleep_for(std::chrono::seconds(outage));
            // The last picture can stay up during the outage. Its marker is kept so that only a
            // different one, together with status 1, counts as new.
            const int frozen = one.Marker();
            // Taken before Start, so the server's own start-up is part of the reported time.
            const auto back = Clock::now();
            server.Start();
            if (WaitFor(
                    [&] {
                        const int marker = one.Marker();
                        return marker >= 0 && marker != frozen &&
                               GetTarvPlayerStatus(one.handle) == 1;
                    },
                    20000)) {
                std::printf("camera back after %d s away: first new picture in %.0f ms\n", outage,
                            MsBetween(back, Clock::now()));
            } else {
                std::printf("camera back after %d s away: no new picture within 20 s\n", outage);
            }
        }
    }
    Latency(video);
    {
        tarv::test::VideoSpec small = spec;
        small.width = 320;
        small.height = 240;
        Latency(tarv::test::EncodeVideo(small));
    }

    const long rssBefore = StatusField("VmRSS:");
    // Read before the players are created, so their start-up counts as well as the 30 s of play.
    const double cpuBefore = CpuSeconds(RUSAGE_SELF);
    {
        std::vector<Player> players(kPlayers);
        int playing = 0;
        for (auto& p : players) {
            playing += p.Play(server.Port()) ? 1 : 0;
        }
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        int shown = 0;
        for (auto& p : players) {
            shown += p.HasPicture() ? 1 : 0;
        }
        const double cpu = CpuSeconds(RUSAGE_SELF) - cpuBefore;
        // VmHWM is the highest resident size of the process so far, in kB. A rise of 819200 kB
        // over rssBefore would print as 800 MB / 16 = 50 MB per player.
        const long rssPeak = StatusField("VmHWM:");
        std::printf("%d of %d players playing, %d with a picture; process CPU %.1f s in %d s\n",
                    playing, kPlayers, shown, cpu, kSeconds);
        std::printf("peak RSS per player: %.1f MB\n",
                    static_cast<double>(rssPeak - rssBefore) / 1024.0 / kPlayers);
        // Runs after the engine's CPU was read. The children's time is counted apart from
        // RUSAGE_SELF, so neither figure contains the other.
        const double ffmpeg = FfmpegCpuSeconds(url, kPlayers, kSeconds);
        std::printf("16 x ffmpeg -threads 1: CPU %.1f s; ratio engine/ffmpeg %.2f\n", ffmpeg,
                    ffmpeg > 0 ? cpu / ffmpeg : 0.0);
    }
    return 0;
}
