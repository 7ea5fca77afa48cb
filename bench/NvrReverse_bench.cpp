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
//
// BM_NvrBFramesBackward/<B-frames> and BM_NvrBFramesSteps/<B-frames>: clips with 0, 1 or 2
// B-frames: backward play from 163 (640x360) and frame steps from 160 (1080p), printed as tables
// after the runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "bench/BenchSupport.h"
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
    std::set<std::string> md5s;           // FFmpeg's decode of every frame
    std::map<int, std::string> byMarker;  // the same by marker (clips with B-frames)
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

// A 640x360 clip of ten seconds with a key frame every second and 0, 1 or 2 B-frames between
// reference frames (frames sent in decode order, as an NVR records them), made once per process.
const Clip& BFrameClip(int bFrames, int width = 640, int height = 360) {
    static std::map<std::tuple<int, int, int>, std::unique_ptr<Clip>> made;
    auto& slot = made[{bFrames, width, height}];
    if (!slot) {
        tarv::test::VideoSpec spec;
        spec.codec = tarv::test::TestVideoCodec::H264;
        spec.width = width;
        spec.height = height;
        spec.fps = kFps;
        spec.gop = kFps;
        spec.frames = kFrames;
        spec.b_frames = bFrames;
        const auto video = tarv::test::EncodeVideo(spec);
        auto c = std::make_unique<Clip>();
        for (const auto& p : video.packets) {
            LoopbackNvr::ClipFrame f;
            f.payload = tarv::test::MakeVideoPayload(
                0xF, std::string(reinterpret_cast<const char*>(p.data.data()), p.data.size()));
            f.key = p.key;
            c->frames.push_back(std::move(f));
        }
        c->byMarker = tarv::bench::OracleMd5ByMarker(video);
        for (const auto& [marker, md5] : c->byMarker) {
            c->md5s.insert(md5);
        }
        slot = std::move(c);
    }
    return *slot;
}

class Player {
  public:
    explicit Player(int framesAfterRewind, const Clip& clip = TheClip()) : clip_(clip) {
        nvr_.SetRecordInfoReply(
            tarv::test::RecordInfoReply({{kUtc - 600, kUtc + 3600, 0, 3, "Door"}}));
        nvr_.SetBookmarkReply("<REC></REC>");
        nvr_.SetStreamClip(clip_.frames, kFps, false);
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
        *whole = clip_.md5s.count(*md5) > 0;
        return tarv::test::ReadFrameMarker(image->plane[0], image->pitch[0], image->width,
                                           image->height);
    }

    const char* Handle() const { return handle_; }
    // Video frames the NVR sent on the player's stream so far, and the steps it was asked for.
    std::pair<int, int> SentAndSteps() const {
        const auto streams = nvr_.RequestsOf(LoopbackNvr::Service::Stream);
        if (streams.empty()) {
            return {0, 0};
        }
        const LoopbackNvr::Playback p = nvr_.PlaybackOf(streams.back().threadId);
        return {p.videoFramesSent, nvr_.Count(LoopbackNvr::Service::Step)};
    }

  private:
    const Clip& clip_;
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

// ---- clips with B-frames ----

using tarv::bench::Ms;
using tarv::bench::Names;
using tarv::bench::PictureWatch;
using tarv::bench::Shown;
using tarv::bench::Table;
using tarv::bench::TableNamed;

// Backward NVR play with B-frames (640x360, a key frame every second, running frame ids, two
// forward frames after the rewind): command 15 while 163 shows, then every picture for 5.5 s.
// The table gives the picture shown at the command, the first three earlier pictures with their
// time from the command (ms), and the pictures not earlier than the one shown that came after
// the command. The NVR sends one key frame a second backward: the sound figures are 150, 125
// and 100, a second apart, the first within the first second. "n!" marks a picture that is not
// FFmpeg's decode of frame n.
void BM_NvrBFramesBackward(benchmark::State& state) {
    const int bFrames = static_cast<int>(state.range(0));
    const Clip& clip = BFrameClip(bFrames);
    Table& table = TableNamed(
        "Backward play, NVR (loopback, 640x360 H.264, 25 fps, key frame every 25): command 15 "
        "at 163; times in ms from the command",
        {"B-frames", "round", "shown at 15", "1st earlier", "2nd earlier", "3rd earlier",
         "later pictures after 15"});
    int round = 0;
    for (auto _ : state) {
        Player player(2, clip);
        if (!player.Play()) {
            state.SkipWithError("no picture");
            break;
        }
        // Pictures may flash by with B-frames: the first of 163-166 counts.
        if (!WaitFor(
                [&] {
                    const int m = player.Marker();
                    return m >= 163 && m <= 166;
                },
                20000)) {
            table.Add({std::to_string(bFrames), std::to_string(round++), "163 never showed"});
            state.SetIterationTime(1);
            continue;
        }
        PictureWatch watch(player.Handle(), &clip.byMarker);
        const int shown = watch.Current();
        player.Command(TarvPlayerCmdReverse);
        watch.Until(nullptr, 5500);
        std::vector<Shown> earlier;
        std::vector<Shown> later;
        for (const Shown& p : watch.Pictures()) {
            (p.marker >= 0 && p.marker < shown ? earlier : later).push_back(p);
        }
        std::vector<std::string> row{std::to_string(bFrames), std::to_string(round++),
                                     std::to_string(shown)};
        for (size_t i = 0; i < 3; ++i) {
            row.push_back(i < earlier.size()
                              ? tarv::bench::Name(earlier[i]) + " @ " + Ms(earlier[i].ms)
                              : "never");
        }
        row.push_back(Names(later));
        table.Add(row);
        state.SetIterationTime(earlier.empty() ? 5.5 : earlier.front().ms / 1000.0);
    }
    state.SetLabel(std::to_string(bFrames) + " B-frames");
}
BENCHMARK(BM_NvrBFramesBackward)
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// NVR frame steps with B-frames at 1080p (the receiver parses a frame once a few hundred bytes
// wait, which the small frames of a 640x360 clip sent one a step never reach): paused while 160
// shows, four steps back, then three forward. Each step asks the NVR for one frame; the loopback
// NVR answers every step, back or forward, with the next frame of its forward run (decode
// order). Each cell is the picture the step
// brought and its time from the step (ms; all pictures when several came; "none" when the
// picture stood for 1.2 s). Without B-frames every step shows the frame the NVR sent at once.
void BM_NvrBFramesSteps(benchmark::State& state) {
    const int bFrames = static_cast<int>(state.range(0));
    const Clip& clip = BFrameClip(bFrames, 1920, 1080);
    Table& table = TableNamed(
        "Frame steps, NVR (loopback, 1920x1080 H.264, key frame every 25; each step answered "
        "with one key frame in the step's direction): paused at 160, four steps back, three "
        "forward; "
        "picture @ ms from the step",
        {"B-frames", "round", "paused at", "back 1", "back 2", "back 3", "back 4", "fwd 1", "fwd 2",
         "fwd 3", "steps asked / frames sent"});
    int round = 0;
    for (auto _ : state) {
        Player player(2, clip);
        if (!player.Play()) {
            state.SkipWithError("no picture");
            break;
        }
        if (!WaitFor([&] { return player.Marker() == 160; }, 20000)) {
            table.Add({std::to_string(bFrames), std::to_string(round++), "160 never showed"});
            state.SetIterationTime(1);
            continue;
        }
        player.Command(TarvPlayerCmdPause);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<std::string> row{std::to_string(bFrames), std::to_string(round++),
                                     std::to_string(player.Marker())};
        const auto start = Clock::now();
        const auto before = player.SentAndSteps();
        for (int i = 0; i < 7; ++i) {
            int32_t step = i < 4 ? -1 : 1;
            PictureWatch watch(player.Handle(), &clip.byMarker);
            SendTarvPlayerCommand(player.Handle(), TarvPlayerCmdFrameStep, &step);
            // Until 1.2 s passed, or 250 ms after the last new picture.
            double lastNew = -1;
            while (watch.MsNow() < 1200 && (lastNew < 0 || watch.MsNow() - lastNew < 250)) {
                if (watch.Poll()) {
                    lastNew = watch.Pictures().back().ms;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            const auto& got = watch.Pictures();
            row.push_back(got.empty() ? "none" : Names(got, 4) + " @ " + Ms(got.back().ms));
        }
        const auto after = player.SentAndSteps();
        row.push_back(std::to_string(after.second - before.second) + " / " +
                      std::to_string(after.first - before.first));
        table.Add(row);
        state.SetIterationTime(MsSince(start) / 1000.0);
    }
    state.SetLabel(std::to_string(bFrames) + " B-frames");
}
BENCHMARK(BM_NvrBFramesSteps)
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return tarv::bench::RunAndPrintTables(argc, argv);
}
