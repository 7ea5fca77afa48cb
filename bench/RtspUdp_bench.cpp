// Live RTSP cameras over UDP, by hand (bench/run.sh RtspUdp_bench): sixteen players registered
// for "RTSP_UDP" of one 1080p25 H.264 stream from the tests' RTSP server (GStreamer, a child
// process whose CPU does not count) for 30 s:
// - the process's CPU against sixteen `ffmpeg -threads 1 -rtsp_transport udp -i URL -f null -`
//   of the same URL;
// - datagram loss on loopback: the RTP sequence gaps the players' UDP tracks saw against the
//   packets they took, and the kernel's UDP receive-buffer drops (/proc/net/snmp) meanwhile;
//   then the same for a stream of key frames only, whose bursts of datagrams test the
//   sockets' receive buffers.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/CCameraPlayer.h"
#include "engine/PlayerRegistry.h"
#include "engine/TarvPlayer.h"
#include "engine/TarvPlayerLibrary.h"
#include "media/CRTPOverRTSPReceiver.h"
#include "tests/support/RtspStreams.h"

namespace {

using tarv::bench::CpuSeconds;
using tarv::bench::WaitFor;

constexpr int kPlayers = 16;
constexpr int kSeconds = 30;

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
        info.stream1Protocol = "RTSP_UDP";
        info.stream2Path = "";
        info.stream2Port = "";
        info.stream2Protocol = "RTSP_UDP";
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
    // The RTSP receiver behind the player (the engine is linked in).
    std::shared_ptr<CReceiver> Receiver() const {
        auto player = FindTarvPlayer(handle);
        auto camera = player ? player->Camera() : nullptr;
        return camera ? camera->VideoReceiver() : nullptr;
    }
    ~Player() {
        if (handle != nullptr) {
            DestoryTarvPlayer(handle);
            std::free(handle);
        }
    }
};

// The "Udp:" counters of /proc/net/snmp by name.
long UdpCounter(const std::string& name) {
    std::ifstream in("/proc/net/snmp");
    std::string names;
    std::string values;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Udp: ", 0) == 0) {
            if (names.empty()) {
                names = line;
            } else {
                values = line;
                break;
            }
        }
    }
    std::istringstream n(names);
    std::istringstream v(values);
    std::string key;
    std::string value;
    while (n >> key && v >> value) {
        if (key == name) {
            return std::atol(value.c_str());
        }
    }
    return -1;
}

double FfmpegCpuSeconds(const std::string& url, int count, int seconds) {
    const double before = CpuSeconds(RUSAGE_CHILDREN);
    std::vector<pid_t> children;
    const std::string limit = std::to_string(seconds);
    for (int i = 0; i < count; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            execlp("ffmpeg", "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads",
                   "1", "-rtsp_transport", "udp", "-i", url.c_str(), "-t", limit.c_str(), "-f",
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

// Sixteen players of the stream at port for kSeconds: the CPU they took, and the loss.
double PlayersOverUdp(uint16_t port) {
    double cpu = 0;
    const long dropsBefore = UdpCounter("RcvbufErrors");
    const double cpuBefore = CpuSeconds(RUSAGE_SELF);
    std::vector<Player> players(kPlayers);
    int playing = 0;
    for (auto& p : players) {
        playing += p.Play(port) ? 1 : 0;
    }
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    int shown = 0;
    uint64_t packets = 0;
    uint64_t lost = 0;
    for (auto& p : players) {
        shown += p.HasPicture() ? 1 : 0;
        if (auto* rtsp = dynamic_cast<CRTPOverRTSPReceiver*>(p.Receiver().get())) {
            packets += rtsp->UdpPackets();
            lost += rtsp->UdpPacketsLost();
        }
    }
    cpu = CpuSeconds(RUSAGE_SELF) - cpuBefore;
    const long drops = UdpCounter("RcvbufErrors") - dropsBefore;
    std::printf(
        "  %d of %d players playing over UDP, %d with a picture; process CPU %.1f s in %d s\n",
        playing, kPlayers, shown, cpu, kSeconds);
    std::printf(
        "  RTP packets taken %llu, lost by sequence gaps %llu (%.3f %%); kernel UDP "
        "receive-buffer drops meanwhile %ld\n",
        static_cast<unsigned long long>(packets), static_cast<unsigned long long>(lost),
        packets + lost > 0 ? 100.0 * static_cast<double>(lost) / static_cast<double>(packets + lost)
                           : 0.0,
        drops);
    return cpu;
}

struct Served {
    std::unique_ptr<tarv::test::RtspTestServer> server;
    std::string url;
};

Served Serve(const tarv::test::EncodedVideo& video) {
    Served s;
    tarv::test::RtspServerOptions options;
    options.mounts = {tarv::test::VideoMount(video, "h264")};
    s.server = std::make_unique<tarv::test::RtspTestServer>(options);
    s.url = "rtsp://127.0.0.1:" + std::to_string(s.server->Port()) + "/cam";
    size_t bytes = 0;
    for (const auto& p : video.packets) {
        bytes += p.data.size();
    }
    std::printf("1080p25 H.264, a key frame every %d, %.1f Mbit/s:\n", video.spec.gop,
                static_cast<double>(bytes) * 8 * video.spec.fps / video.spec.frames / 1e6);
    return s;
}

}  // namespace

int main() {
    tarv::test::VideoSpec spec;
    spec.codec = tarv::test::TestVideoCodec::H264;
    spec.width = 1920;
    spec.height = 1080;
    spec.frames = 50;
    spec.gop = 25;
    {
        const Served served = Serve(tarv::test::EncodeVideo(spec));
        if (served.server->Port() == 0) {
            std::printf("the RTSP server did not start\n");
            return 1;
        }
        const double cpu = PlayersOverUdp(served.server->Port());
        // The players are gone: ffmpeg alone.
        const long ffmpegDropsBefore = UdpCounter("RcvbufErrors");
        const double ffmpeg = FfmpegCpuSeconds(served.url, kPlayers, kSeconds);
        std::printf(
            "  16 x ffmpeg -threads 1 -rtsp_transport udp: CPU %.1f s; ratio engine/ffmpeg "
            "%.2f; kernel drops meanwhile %ld\n",
            ffmpeg, ffmpeg > 0 ? cpu / ffmpeg : 0.0,
            UdpCounter("RcvbufErrors") - ffmpegDropsBefore);
    }
    // Every frame a key frame: bursts of datagrams many times the first stream's.
    spec.gop = 1;
    spec.frames = 25;
    const Served served = Serve(tarv::test::EncodeVideo(spec));
    PlayersOverUdp(served.server->Port());
    return 0;
}
