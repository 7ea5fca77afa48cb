// Reversing NVR play through the exported functions against the loopback NVR, which sends a
// ten-second 1080p25 H.264 clip with a key frame every second, whole-second frame times and frame
// ids that go on counting up after a turn; after it answers a rewind it sends two more forward
// frames, then goes back from where it was, one key frame a second.
//
// BM_NvrReverse: command 15 while playing forward, at a different point of the second each time
// (the decode of the next picture held until the command has answered, so the picture read
// before it is the one shown): the time from the command to the first picture earlier than that
// one (median and largest; cut at 5 s), and the reversals after which a later picture showed
// first. Command 15 again plays forward for the next reversal.
//
// BM_NvrTurnUndone/<delay ms>: the decode of a picture is held for 200 ms, so the decoder runs
// behind; command 15 is sent, and again after the delay (pause, then resume); the NVR never turns
// in these rounds. Every picture from then on up to two key frames later is checked against
// FFmpeg's own decode of the clip: the pictures that are no frame's (decoded over the frames the
// turn dropped) are counted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "engine/TarvPlayerLibrary.h"
#include "tests/support/EngineCallHold.h"
#include "tests/support/LoopbackNvr.h"
#include "tests/support/NvrStreamPeer.h"
#include "tests/support/NvrWireText.h"
#include "tests/support/TestEncoder.h"

namespace {

using tarv::test::LoopbackNvr;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 25;
constexpr int kFrames = 10 * kFps;      // markers are read modulo 256
constexpr int64_t kStart = 1704189600;  // local
constexpr int64_t kOffset = -28800;
constexpr int64_t kUtc = kStart + kOffset;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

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

struct Clip {
    std::vector<LoopbackNvr::ClipFrame> frames;
    std::set<std::string> md5s;  // FFmpeg's decode of every frame
};

// FFmpeg's decode of the clip, kept as the MD5 of each picture only.
std::set<std::string> OracleMd5s(const tarv::test::EncodedVideo& video) {
    std::set<std::string> md5s;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    if (context == nullptr || frame == nullptr || packet == nullptr ||
        avcodec_open2(context, codec, nullptr) < 0) {
        return md5s;
    }
    auto drain = [&] {
        while (avcodec_receive_frame(context, frame) == 0) {
            md5s.insert(tarv::test::PlanesMd5(frame->data[0], frame->linesize[0], frame->data[1],
                                              frame->linesize[1], frame->data[2],
                                              frame->linesize[2], frame->width, frame->height,
                                              (frame->width + 1) / 2, (frame->height + 1) / 2));
        }
    };
    for (const auto& p : video.packets) {
        std::vector<uint8_t> padded(p.data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::copy(p.data.begin(), p.data.end(), padded.begin());
        packet->data = padded.data();
        packet->size = static_cast<int>(p.data.size());
        if (avcodec_send_packet(context, packet) >= 0) {
            drain();
        }
    }
    avcodec_send_packet(context, nullptr);
    drain();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return md5s;
}

const Clip& TheClip() {
    static const Clip clip = [] {
        tarv::test::VideoSpec spec;
        spec.codec = tarv::test::TestVideoCodec::H264;
        spec.width = 1920;
        spec.height = 1080;
        spec.fps = kFps;
        spec.gop = kFps;
        spec.frames = kFrames;
        const auto video = tarv::test::EncodeVideo(spec);
        Clip c;
        for (const auto& p : video.packets) {
            LoopbackNvr::ClipFrame f;
            f.payload = tarv::test::MakeVideoPayload(
                0xF, std::string(reinterpret_cast<const char*>(p.data.data()), p.data.size()));
            f.key = p.key;
            c.frames.push_back(std::move(f));
        }
        c.md5s = OracleMd5s(video);
        return c;
    }();
    return clip;
}

class Player {
  public:
    explicit Player(int framesAfterRewind) {
        nvr_.SetRecordInfoReply(
            tarv::test::RecordInfoReply({{kUtc - 600, kUtc + 3600, 0, 3, "Door"}}));
        nvr_.SetBookmarkReply("<REC></REC>");
        nvr_.SetStreamClip(TheClip().frames, kFps, false);
        nvr_.SetFramesAfterRewind(framesAfterRewind);
        nvr_.SetRunningFrameIds(true);
        CreateTarvPlayer(&handle_, 0);
    }
    ~Player() {
        DestoryTarvPlayer(handle_);
        std::free(handle_);
    }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    bool Play() {
        host_ = nvr_.Host();
        TarvPlayerInfo info{};
        info.playerKind = 2;
        info.serverHost = host_.c_str();
        info.serverUser = "admin";
        info.serverPassword = "secret";
        info.serverName = "";
        info.serverPort = nvr_.Port();
        info.channel = 3;
        info.cameraName = "";
        info.httpPort = 80;
        info.sipPort = 5060;
        info.wholeDays = 2;
        info.startTime = kStart;
        info.endTime = kStart + 1800;
        info.mediaPath = "";
        RegisterTarvPlayerInfo(handle_, &info, 0);
        if (!WaitFor([&] { return GetTarvPlayerStatus(handle_) == TarvPlayerStatusReady; },
                     60000)) {
            return false;
        }
        Command(TarvPlayerCmdStart);
        return WaitFor([&] { return Marker() >= 0; }, 60000);
    }
    void Command(EnumTarvPlayerControlCommand command) {
        SendTarvPlayerCommand(handle_, command, nullptr);
    }
    void Restart() {
        DestoryTarvPlayer(handle_);
        std::free(handle_);
        handle_ = nullptr;
        CreateTarvPlayer(&handle_, 0);
    }
    int Marker() {
        CTarvPlayerImageData* image = GetTarvPlayerImageData(handle_);
        if (image == nullptr || image->plane[0] == nullptr || image->width < 64) {
            return -1;
        }
        return tarv::test::ReadFrameMarker(image->plane[0], image->pitch[0], image->width,
                                           image->height);
    }
    // The picture's marker, and whether it is FFmpeg's decode of a frame of the clip.
    int Picture(bool* whole, std::string* md5) {
        CTarvPlayerImageData* image = GetTarvPlayerImageData(handle_);
        if (image == nullptr || image->plane[0] == nullptr || image->width < 64) {
            return -1;
        }
        *md5 =
            tarv::test::PlanesMd5(image->plane[0], image->pitch[0], image->plane[1],
                                  image->pitch[1], image->plane[2], image->pitch[2], image->width,
                                  image->height, (image->width + 1) / 2, (image->height + 1) / 2);
        *whole = TheClip().md5s.count(*md5) > 0;
        return tarv::test::ReadFrameMarker(image->plane[0], image->pitch[0], image->width,
                                           image->height);
    }

  private:
    LoopbackNvr nvr_;
    std::string host_;
    char* handle_ = nullptr;
};

void BM_NvrReverse(benchmark::State& state) {
    Player player(2);
    if (!player.Play()) {
        state.SkipWithError("no picture");
        return;
    }
    std::vector<double> firsts;
    int later = 0;
    int round = 0;
    for (auto _ : state) {
        // Well inside the clip both ways.
        if (!WaitFor(
                [&] {
                    const int m = player.Marker();
                    return m >= 2 * kFps && m <= 8 * kFps;
                },
                20000)) {
            // The clip ran out: play it again from its start.
            player.Restart();
            if (!player.Play()) {
                state.SkipWithError("no picture");
                break;
            }
            continue;
        }
        const int before = player.Marker();
        WaitFor([&] { return player.Marker() != before; }, 5000);
        // A different point of the second each time.
        std::this_thread::sleep_for(std::chrono::milliseconds((round++ * 373) % 1000));
        // The next decode waits until the command has answered: the picture read now is the one
        // shown when command 15 goes.
        tarv::test::ArmHold(tarv::test::EngineCall::Decode);
        if (!tarv::test::WaitHeld(tarv::test::EngineCall::Decode, 60000)) {
            state.SkipWithError("no decode held");
            break;
        }
        const int shown = player.Marker();
        const auto start = Clock::now();
        player.Command(TarvPlayerCmdReverse);
        tarv::test::ReleaseHold(tarv::test::EngineCall::Decode);
        bool sawLater = false;
        WaitFor(
            [&] {
                const int m = player.Marker();
                sawLater = sawLater || m > shown;
                return m >= 0 && m < shown;
            },
            5000);
        const double first = MsSince(start);
        state.SetIterationTime(first / 1000.0);
        firsts.push_back(first);
        later += sawLater ? 1 : 0;
        player.Command(TarvPlayerCmdReverse);  // forward again
    }
    if (!firsts.empty()) {
        std::sort(firsts.begin(), firsts.end());
        state.counters["reversals"] = static_cast<double>(firsts.size());
        state.counters["first_median_ms"] = firsts[firsts.size() / 2];
        state.counters["first_max_ms"] = firsts.back();
        state.counters["later"] = later;
    }
}
BENCHMARK(BM_NvrReverse)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_NvrTurnUndone(benchmark::State& state) {
    const int delayMs = static_cast<int>(state.range(0));
    Player player(1 << 30);
    if (!player.Play()) {
        state.SkipWithError("no picture");
        return;
    }
    int rounds = 0;
    int damaged = 0;
    for (auto _ : state) {
        if (player.Marker() > 6 * kFps) {
            player.Restart();
            if (!player.Play()) {
                state.SkipWithError("no picture");
                break;
            }
        }
        WaitFor([&] { return player.Marker() >= kFps / 2; }, 20000);
        const int from = player.Marker();
        tarv::test::ArmHold(tarv::test::EngineCall::Decode);
        if (!tarv::test::WaitHeld(tarv::test::EngineCall::Decode, 60000)) {
            state.SkipWithError("no decode held");
            break;
        }
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        player.Command(TarvPlayerCmdReverse);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        player.Command(TarvPlayerCmdReverse);
        tarv::test::ReleaseHold(tarv::test::EngineCall::Decode);
        // Up to two key frames after the picture shown at the turn.
        const int until = (from / kFps + 3) * kFps;
        std::string last;
        WaitFor(
            [&] {
                bool whole = false;
                std::string md5;
                const int m = player.Picture(&whole, &md5);
                if (m < -1 || md5.empty() || md5 == last) {
                    return false;
                }
                last = md5;
                damaged += whole ? 0 : 1;
                return whole && m >= until;
            },
            10000);
        state.SetIterationTime(MsSince(start) / 1000.0);
        ++rounds;
    }
    state.counters["rounds"] = rounds;
    state.counters["damaged"] = damaged;
    state.SetLabel("undone after " + std::to_string(delayMs) + " ms");
}
BENCHMARK(BM_NvrTurnUndone)
    ->Arg(0)
    ->Arg(10)
    ->Arg(20)
    ->Arg(60)
    ->Arg(150)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
