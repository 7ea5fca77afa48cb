// Live RTSP cameras, by hand (bench/run.sh RtspCameras_bench):
// - sixteen players of one 1080p25 H.264 stream from the tests' RTSP server (GStreamer, a
//   child process whose CPU does not count) over interleaved TCP for 30 s: the process's CPU
//   against sixteen `ffmpeg -threads 1 -rtsp_transport tcp -i URL -f null -` of the same URL;
//   peak resident memory per player;
// - command 1 to the first picture, and a camera's return to its first new picture;
// - H.264 assembler throughput on FU-A fragments of 1400 bytes.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/TarvPlayerLibrary.h"
#include "media/CH264Assembler.h"
#include "tests/support/RtspStreams.h"

namespace {

using tarv::bench::CpuSeconds;
using tarv::bench::StatusField;
using tarv::bench::WaitFor;

constexpr int kPlayers = 16;
constexpr int kSeconds = 30;
using Clock = std::chrono::steady_clock;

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
        return handle != nullptr && RegisterTarvPlayerInfo(handle, &info, 0) == 0 &&
               WaitFor([&] { return GetTarvPlayerStatus(handle) == 5; }, 5000) &&
               SendTarvPlayerCommand(handle, TarvPlayerCmdStart, nullptr) == 0;
    }
    bool HasPicture() const {
        const CTarvPlayerImageData* image = GetTarvPlayerImageData(handle);
        return image != nullptr && image->plane[0] != nullptr && image->width > 0;
    }
    ~Player() {
        if (handle != nullptr) {
            DestoryTarvPlayer(handle);
            std::free(handle);
        }
    }
};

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

void AssemblerThroughput() {
    constexpr size_t kFrame = 60000;
    constexpr size_t kFragment = 1400;
    std::vector<std::vector<uint8_t>> fragments;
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
        Player one;
        const auto start = Clock::now();
        if (one.Play(server.Port()) && WaitFor([&] { return one.HasPicture(); }, 20000)) {
            std::printf("command 1 to first picture: %.0f ms\n",
                        std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        // The camera's return to the first new picture.
        server.Stop();
        WaitFor([&] { return GetTarvPlayerStatus(one.handle) == 4; }, 5000);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const CTarvPlayerImageData* before = GetTarvPlayerImageData(one.handle);
        const int32_t stamp = before != nullptr ? before->frameNumber : -1;
        const auto back = Clock::now();
        server.Start();
        if (WaitFor(
                [&] {
                    const CTarvPlayerImageData* image = GetTarvPlayerImageData(one.handle);
                    return image != nullptr && image->frameNumber != stamp &&
                           GetTarvPlayerStatus(one.handle) == 1;
                },
                20000)) {
            std::printf("camera return to first new picture: %.0f ms\n",
                        std::chrono::duration<double, std::milli>(Clock::now() - back).count());
        }
    }

    const long rssBefore = StatusField("VmRSS:");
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
        const long rssPeak = StatusField("VmHWM:");
        std::printf("%d of %d players playing, %d with a picture; process CPU %.1f s in %d s\n",
                    playing, kPlayers, shown, cpu, kSeconds);
        std::printf("peak RSS per player: %.1f MB\n",
                    static_cast<double>(rssPeak - rssBefore) / 1024.0 / kPlayers);
        const double ffmpeg = FfmpegCpuSeconds(url, kPlayers, kSeconds);
        std::printf("16 x ffmpeg -threads 1: CPU %.1f s; ratio engine/ffmpeg %.2f\n", ffmpeg,
                    ffmpeg > 0 ? cpu / ffmpeg : 0.0);
    }
    return 0;
}
