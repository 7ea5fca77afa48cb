// Closing live RTSP cameras, by hand (bench/run.sh RtspCameraClose_bench): sixteen players of
// one H.264 stream from the tests' RTSP server (GStreamer, a child process), registered for
// "RTSP_UDP" and then for "RTSP" (interleaved TCP); once every one shows pictures, each gets
// command 2 (stop) and DestoryTarvPlayer in turn, as the desktop program closes its panes.
// Reported per transport and round: the whole time for the sixteen, and the slowest one.
// Streams: 1080p25 and 320x240 at 25 fps.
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
#include "tests/support/RtspStreams.h"

namespace {

using tarv::bench::WaitFor;
using Clock = std::chrono::steady_clock;

constexpr int kPlayers = 16;
constexpr int kRounds = 3;

struct Player {
    char* handle = nullptr;
    bool Play(uint16_t port, const char* protocol) {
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
        info.stream1Protocol = protocol;
        info.stream2Path = "";
        info.stream2Port = "";
        info.stream2Protocol = protocol;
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
    // Command 2, then the destroy; milliseconds taken.
    double Close() {
        const auto start = Clock::now();
        SendTarvPlayerCommand(handle, TarvPlayerCmdStop, nullptr);
        DestoryTarvPlayer(handle);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        std::free(handle);
        handle = nullptr;
        return ms;
    }
    ~Player() {
        if (handle != nullptr) {
            DestoryTarvPlayer(handle);
            std::free(handle);
        }
    }
};

void CloseSixteen(uint16_t port, const char* protocol, const char* label) {
    std::vector<Player> players(kPlayers);
    int playing = 0;
    for (auto& p : players) {
        playing += p.Play(port, protocol) ? 1 : 0;
    }
    int shown = 0;
    for (auto& p : players) {
        shown += WaitFor([&] { return p.HasPicture(); }, 20000) ? 1 : 0;
    }
    // A few seconds of play, so every thread of every player is in its steady state.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double slowest = 0;
    const auto start = Clock::now();
    for (auto& p : players) {
        slowest = std::max(slowest, p.Close());
    }
    const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf(
        "  %-4s %2d playing, %2d with pictures: stop and destroy of %d cameras %7.1f ms "
        "(slowest %6.1f ms, mean %5.1f ms)\n",
        label, playing, shown, kPlayers, total, slowest, total / kPlayers);
}

}  // namespace

int main() {
    struct Size {
        int width;
        int height;
    };
    for (const Size size : {Size{1920, 1080}, Size{320, 240}}) {
        tarv::test::VideoSpec spec;
        spec.codec = tarv::test::TestVideoCodec::H264;
        spec.width = size.width;
        spec.height = size.height;
        spec.frames = 50;
        spec.gop = 25;
        tarv::test::RtspServerOptions options;
        options.mounts = {tarv::test::VideoMount(tarv::test::EncodeVideo(spec), "h264")};
        tarv::test::RtspTestServer server(options);
        if (server.Port() == 0) {
            std::printf("the RTSP server did not start\n");
            return 1;
        }
        std::printf("%dx%d H.264 at 25 fps:\n", size.width, size.height);
        for (int round = 0; round < kRounds; ++round) {
            CloseSixteen(server.Port(), "RTSP_UDP", "UDP");
            CloseSixteen(server.Port(), "RTSP", "TCP");
        }
    }
    return 0;
}
