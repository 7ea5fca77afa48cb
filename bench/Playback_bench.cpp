// A host's view of playback latency on a ten-second 1080p25 H.264 recording (a key frame every
// second): from registration to the first picture, from a seek to the picture there (playing
// and paused), how long command 2 takes at 1x, at 1/16 and backward at 1/16, and how long
// command 15 takes to answer while playing forward at 1x and 16x (with the reversals after which
// a picture later than the one shown appeared), and command 15 undone at several delays after
// it, counting the pictures that are not FFmpeg's exact decode of their frame. Times are
// taken around the exported calls; pictures are polled every 0.2 ms.
//
// Recordings with B-frames (0, 1 or 2 between reference frames), each printed as a table after
// the runs: backward play from 163 and frame steps from 160 (640x360, a key frame every 50), a
// turn undone at several delays with and without a decode held across it (a key frame every
// 25), the replay after an undo at 1080p (the picture's still time against the replay's length,
// then how long each picture stayed), and command 15's answer time at 1080p.
// One group runs alone with --benchmark_filter, e.g. --benchmark_filter=BM_BFramesBackward.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "bench/BenchSupport.h"
#include "engine/TarvPlayerLibrary.h"
#include "tests/support/EngineCallHold.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEncoder.h"

namespace {

constexpr int kFps = 25;
constexpr int kSeconds = 10;
constexpr int64_t kStartUtc = 1704189600;
constexpr int64_t kZone = 8 * 3600;  // zone code 68 of the recorder headers

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool WaitFor(const std::function<bool()>& condition, int limitMs = 20000) {
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (Clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return condition();
}

// The recording's frames, encoded once per process.
const tarv::test::EncodedVideo& RecordingVideo() {
    static const tarv::test::EncodedVideo video = [] {
        tarv::test::VideoSpec spec;
        spec.codec = tarv::test::TestVideoCodec::H264;
        spec.width = 1920;
        spec.height = 1080;
        spec.fps = kFps;
        spec.gop = kFps;
        spec.frames = kSeconds * kFps;
        return tarv::test::EncodeVideo(spec);
    }();
    return video;
}

// The recording, written once per process.
const std::string& RecordingPath() {
    static tarv::test::TempDir dir;
    static const std::string path = [] {
        tarv::test::RecordingSpec spec;
        spec.frames = &RecordingVideo();
        spec.start_utc = kStartUtc;
        const int64_t local = kStartUtc + kZone;
        const std::string file =
            dir.File(tarv::test::RecordingFileName(local, local + kSeconds, "", ".avi"));
        tarv::test::WriteRecording(file, spec);
        return file;
    }();
    return path;
}

// FFmpeg's own decode of the recording: the MD5 of each picture by its marker.
const std::map<int, std::string>& OracleMd5() {
    static const std::map<int, std::string> md5 = [] {
        std::map<int, std::string> byMarker;
        for (const auto& picture : tarv::test::OracleDecode(RecordingVideo())) {
            byMarker[picture.marker] = picture.md5;
        }
        return byMarker;
    }();
    return md5;
}

class Player {
  public:
    Player() { CreateTarvPlayer(&handle_, 0); }
    ~Player() {
        DestoryTarvPlayer(handle_);
        std::free(handle_);
    }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    bool Register(const std::string& path = RecordingPath()) {
        TarvPlayerInfo info{};
        info.playerKind = 2;
        info.httpPort = 80;
        info.sipPort = 5060;
        info.recordType = -1;
        info.mediaPath = path.c_str();
        return RegisterTarvPlayerInfo(handle_, &info, 0) == 0;
    }
    const char* Handle() const { return handle_; }
    int Status() { return GetTarvPlayerStatus(handle_); }
    int Command(EnumTarvPlayerControlCommand command, void* argument = nullptr) {
        return SendTarvPlayerCommand(handle_, command, argument);
    }
    int Seek(int64_t position) { return Command(TarvPlayerCmdSeek, &position); }
    int Speed(int32_t code) { return Command(TarvPlayerCmdSpeed, &code); }
    bool HasPicture() { return GetTarvPlayerImageData(handle_) != nullptr; }
    // The picture shown now: its marker (-1 without a picture) and its planes' MD5.
    struct Look {
        int marker = -1;
        std::string md5;
    };
    Look LookNow() {
        Look look;
        CTarvPlayerImageData* image = GetTarvPlayerImageData(handle_);
        if (image == nullptr || image->plane[0] == nullptr) {
            return look;
        }
        look.marker = tarv::test::ReadFrameMarker(image->plane[0], image->pitch[0], image->width,
                                                  image->height);
        look.md5 =
            tarv::test::PlanesMd5(image->plane[0], image->pitch[0], image->plane[1],
                                  image->pitch[1], image->plane[2], image->pitch[2], image->width,
                                  image->height, (image->width + 1) / 2, (image->height + 1) / 2);
        return look;
    }
    // Marker of the picture shown; -1 without one.
    int Marker() {
        CTarvPlayerImageData* image = GetTarvPlayerImageData(handle_);
        if (image == nullptr || image->plane[0] == nullptr) {
            return -1;
        }
        return tarv::test::ReadFrameMarker(image->plane[0], image->pitch[0], image->width,
                                           image->height);
    }
    // Registers, starts and waits for the first picture; false when it does not come.
    bool Play(const std::string& path = RecordingPath()) {
        return Register(path) && WaitFor([&] { return Status() == TarvPlayerStatusReady; }) &&
               Command(TarvPlayerCmdStart) == 0 && WaitFor([&] { return HasPicture(); });
    }

  private:
    char* handle_ = nullptr;
};

void BM_OpenToFirstPicture(benchmark::State& state) {
    RecordingPath();
    for (auto _ : state) {
        Player player;
        const auto start = Clock::now();
        if (!player.Play()) {
            state.SkipWithError("no picture");
            break;
        }
        state.SetIterationTime(SecondsSince(start));
    }
}
BENCHMARK(BM_OpenToFirstPicture)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// From the seek command to the picture of the key frame there, alternating between seconds 2
// and 7. Playing, the picture shown may already be a few frames on.
void BM_Seek(benchmark::State& state) {
    const bool paused = state.range(0) != 0;
    Player player;
    if (!player.Play()) {
        state.SkipWithError("no picture");
        return;
    }
    if (paused) {
        player.Command(TarvPlayerCmdPause);
    }
    int64_t second = 2;
    for (auto _ : state) {
        second = second == 2 ? 7 : 2;
        const int want = static_cast<int>(second) * kFps;
        const int slack = paused ? 0 : kFps - 1;
        const auto start = Clock::now();
        if (player.Seek(second) != 0 || !WaitFor([&] {
                const int marker = player.Marker();
                return marker >= want && marker <= want + slack;
            })) {
            state.SkipWithError("the seek did not show its picture");
            break;
        }
        state.SetIterationTime(SecondsSince(start));
    }
    state.SetLabel(paused ? "paused" : "playing");
}
BENCHMARK(BM_Seek)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

// Command 2 while playing at a speed code (backward when the second argument is 1), 300 ms
// after the speed was set, so that the stream waits for its next picture.
void BM_Stop(benchmark::State& state) {
    const int32_t code = static_cast<int32_t>(state.range(0));
    const bool backward = state.range(1) != 0;
    for (auto _ : state) {
        Player player;
        if (!player.Play()) {
            state.SkipWithError("no picture");
            break;
        }
        if (backward) {
            player.Seek(6);
            player.Command(TarvPlayerCmdReverse);
        }
        player.Speed(code);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = Clock::now();
        player.Command(TarvPlayerCmdStop);
        state.SetIterationTime(SecondsSince(start));
    }
    state.SetLabel(std::string(backward ? "backward " : "") + (code == 1 ? "1x" : "1/16"));
}
BENCHMARK(BM_Stop)
    ->Args({1, 0})
    ->Args({-4, 0})
    ->Args({-4, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// Command 15 while playing forward at a speed code, at a different point of the frame interval
// each time: the time to its answer and to the first earlier picture (median and largest as
// counters; the latter is cut at 3 s), and the reversals after which a picture later than the
// one shown before the command appeared before backward play went back from it. Command 15
// again plays forward for the next reversal.
void BM_Reverse(benchmark::State& state) {
    const int32_t code = static_cast<int32_t>(state.range(0));
    Player player;
    if (!player.Play()) {
        state.SkipWithError("no picture");
        return;
    }
    std::vector<double> answers;
    std::vector<double> firsts;  // from the command to the first earlier picture
    int later = 0;
    int round = 0;
    for (auto _ : state) {
        if (player.Speed(code) != 0 && code != 1) {
            state.SkipWithError("speed refused");
            break;
        }
        // Well inside the recording both ways.
        if (player.Marker() > 7 * kFps || player.Marker() < 2 * kFps) {
            player.Seek(4);
        }
        WaitFor([&] {
            const int m = player.Marker();
            return m >= 2 * kFps && m <= 7 * kFps;
        });
        const int before = player.Marker();
        WaitFor([&] { return player.Marker() != before; });
        std::this_thread::sleep_for(std::chrono::microseconds((round++ * 7) % 40 * 1000));
        const int shown = player.Marker();
        const auto start = Clock::now();
        player.Command(TarvPlayerCmdReverse);
        const double answer = SecondsSince(start);
        state.SetIterationTime(answer);
        answers.push_back(answer * 1000.0);
        bool sawLater = false;
        WaitFor(
            [&] {
                const int m = player.Marker();
                sawLater = sawLater || m > shown;
                return m >= 0 && m < shown;
            },
            3000);
        firsts.push_back(SecondsSince(start) * 1000.0);
        later += sawLater ? 1 : 0;
        player.Command(TarvPlayerCmdReverse);  // forward again
    }
    std::sort(answers.begin(), answers.end());
    if (!answers.empty()) {
        state.counters["median_ms"] = answers[answers.size() / 2];
        state.counters["max_ms"] = answers.back();
        state.counters["later"] = later;
        std::sort(firsts.begin(), firsts.end());
        state.counters["first_median_ms"] = firsts[firsts.size() / 2];
        state.counters["first_max_ms"] = firsts.back();
    }
    state.SetLabel(code == 1 ? "1x" : "16x");
}
BENCHMARK(BM_Reverse)
    ->Arg(1)
    ->Arg(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

// Command 15 undone by command 15 again (which pauses and resumes forward) a set delay after
// it, from 0 ms (at once) to 900 ms (near the end of the first backward period), at a different
// point of the frame interval each round. Every picture from the command until forward play has
// passed the key frame after the picture shown is compared with FFmpeg's decode of its frame:
// the rounds with a damaged picture and the damaged pictures are counters, with command 15's
// answer time (median and largest).
void BM_ReverseUndo(benchmark::State& state) {
    const int delayMs = static_cast<int>(state.range(0));
    const std::map<int, std::string>& oracle = OracleMd5();
    Player player;
    if (!player.Play()) {
        state.SkipWithError("no picture");
        return;
    }
    std::vector<double> answers;
    int damagedPictures = 0;
    int damagedRounds = 0;
    int pictures = 0;
    int round = 0;
    for (auto _ : state) {
        if (player.Marker() > 7 * kFps || player.Marker() < 2 * kFps) {
            player.Seek(3);
        }
        WaitFor([&] {
            const int m = player.Marker();
            return m >= 2 * kFps && m <= 7 * kFps;
        });
        const int before = player.Marker();
        WaitFor([&] { return player.Marker() != before; });
        std::this_thread::sleep_for(std::chrono::microseconds((round++ * 7) % 40 * 1000));
        const Player::Look shownLook = player.LookNow();
        const int shown = shownLook.marker;
        const auto start = Clock::now();
        player.Command(TarvPlayerCmdReverse);
        const double answer = SecondsSince(start);
        state.SetIterationTime(answer);
        answers.push_back(answer * 1000.0);
        // Every picture up to the undo, then up to a frame past the next key frame.
        std::string last = shownLook.md5;
        int damaged = 0;
        auto look = [&] {
            const Player::Look now = player.LookNow();
            if (now.md5.empty() || now.md5 == last) {
                return now.marker;
            }
            last = now.md5;
            ++pictures;
            const auto it = oracle.find(now.marker);
            if (it == oracle.end() || it->second != now.md5) {
                ++damaged;
            }
            return now.marker;
        };
        const auto undoAt = start + std::chrono::milliseconds(delayMs);
        while (Clock::now() < undoAt) {
            look();
        }
        player.Command(TarvPlayerCmdReverse);
        const int past = (shown / kFps + 1) * kFps + 1;
        WaitFor([&] { return look() >= past; }, 5000);
        damagedPictures += damaged;
        damagedRounds += damaged > 0 ? 1 : 0;
    }
    std::sort(answers.begin(), answers.end());
    if (!answers.empty()) {
        state.counters["median_ms"] = answers[answers.size() / 2];
        state.counters["max_ms"] = answers.back();
        state.counters["pictures"] = pictures;
        state.counters["damaged_pictures"] = damagedPictures;
        state.counters["damaged_rounds"] = damagedRounds;
    }
    state.SetLabel("undo " + std::to_string(delayMs) + " ms after command 15");
}
BENCHMARK(BM_ReverseUndo)
    ->Arg(0)
    ->Arg(150)
    ->Arg(300)
    ->Arg(600)
    ->Arg(900)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// ---- recordings with B-frames ----
//
// The recordings below are H.264 with 0, 1 or 2 B-frames between reference frames (packets in
// decode order, as encoders write them); markers name frames in display order.

using tarv::bench::Ms;
using tarv::bench::Names;
using tarv::bench::PictureWatch;
using tarv::bench::Shown;
using tarv::bench::Table;
using tarv::bench::TableNamed;

struct BRecording {
    tarv::test::EncodedVideo video;
    std::map<int, std::string> oracle;  // FFmpeg's decode by marker (recordings up to 256 frames)
    std::unique_ptr<tarv::test::TempDir> dir;
    std::string path;
};

// A 25 fps recording of the size, key frame distance, B-frames and length, written once per
// process.
const BRecording& BFrameRecording(int width, int height, int gop, int bFrames, int frames) {
    static std::map<std::tuple<int, int, int, int, int>, std::unique_ptr<BRecording>> made;
    auto& slot = made[{width, height, gop, bFrames, frames}];
    if (!slot) {
        auto r = std::make_unique<BRecording>();
        tarv::test::VideoSpec video;
        video.codec = tarv::test::TestVideoCodec::H264;
        video.width = width;
        video.height = height;
        video.fps = kFps;
        video.gop = gop;
        video.b_frames = bFrames;
        video.frames = frames;
        r->video = tarv::test::EncodeVideo(video);
        if (frames <= 256) {
            r->oracle = tarv::bench::OracleMd5ByMarker(r->video);
        }
        r->dir = std::make_unique<tarv::test::TempDir>();
        tarv::test::RecordingSpec spec;
        spec.frames = &r->video;
        spec.start_utc = kStartUtc;
        const int64_t local = kStartUtc + kZone;
        r->path = r->dir->File(
            tarv::test::RecordingFileName(local, local + (frames + kFps - 1) / kFps, "", ".avi"));
        tarv::test::WriteRecording(r->path, spec);
        slot = std::move(r);
    }
    return *slot;
}

// The 640x360 recordings of backward play and steps: 250 frames, a key frame every 50.
const BRecording& SmallRecording(int bFrames, int gop = 50) {
    return BFrameRecording(640, 360, gop, bFrames, 250);
}

std::string At(const Shown& s) {
    return tarv::bench::Name(s) + " @ " + Ms(s.ms);
}

// Back to forward play at 1x, whatever state a round left the player in.
void PlayForward(Player& player) {
    if (player.Status() == TarvPlayerStatusBackward) {
        player.Command(TarvPlayerCmdReverse);
    }
    if (player.Status() == TarvPlayerStatusPaused) {
        player.Command(TarvPlayerCmdResume);
    }
    player.Speed(1);
}

// Backward play with B-frames: forward play from key frame 150 (a seek to 6 s), command 15 while
// 163 shows, then every picture for 5.5 s. The table gives the picture shown at the command,
// the first three earlier pictures with their time from the command (ms), and the pictures not
// earlier than the one shown that came after the command. With one key frame a second backward,
// the sound figures are 150 @ 1000, 100 @ 2000, 50 @ 3000 (and 0 @ 4000). "n!" marks a picture
// that is not FFmpeg's decode of frame n.
void BM_BFramesBackward(benchmark::State& state) {
    const int bFrames = static_cast<int>(state.range(0));
    const BRecording& rec = SmallRecording(bFrames);
    Table& table = TableNamed(
        "Backward play, file list (640x360 H.264, 25 fps, key frame every 50): command 15 at "
        "163; times in ms from the command",
        {"B-frames", "round", "shown at 15", "1st earlier", "2nd earlier", "3rd earlier",
         "later pictures after 15"});
    int round = 0;
    for (auto _ : state) {
        Player player;
        if (!player.Play(rec.path)) {
            state.SkipWithError("no picture");
            break;
        }
        player.Seek(6);
        if (!WaitFor([&] { return player.Marker() == 163; }, 10000)) {
            table.Add({std::to_string(bFrames), std::to_string(round++), "163 never showed"});
            state.SetIterationTime(1);
            continue;
        }
        PictureWatch watch(player.Handle(), &rec.oracle);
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
            row.push_back(i < earlier.size() ? At(earlier[i]) : "never");
        }
        row.push_back(Names(later));
        table.Add(row);
        state.SetIterationTime(earlier.empty() ? 5.5 : earlier.front().ms / 1000.0);
    }
    state.SetLabel(std::to_string(bFrames) + " B-frames");
}
BENCHMARK(BM_BFramesBackward)
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// Frame steps with B-frames: paused at 160 (forward play from 150, paused while 160 shows), four
// steps back, then three steps forward. Each cell is the picture that step brought and its time
// from the step (ms; all pictures when several came; "none" when the picture stood for 1.2 s).
// The sound sequence is 150 100 50 0, then 50 100 150.
void BM_BFramesSteps(benchmark::State& state) {
    const int bFrames = static_cast<int>(state.range(0));
    const BRecording& rec = SmallRecording(bFrames);
    Table& table = TableNamed(
        "Frame steps, file list (640x360 H.264, key frame every 50): paused at 160, four steps "
        "back, three forward; picture @ ms from the step",
        {"B-frames", "round", "paused at", "back 1", "back 2", "back 3", "back 4", "fwd 1", "fwd 2",
         "fwd 3"});
    int round = 0;
    for (auto _ : state) {
        Player player;
        if (!player.Play(rec.path)) {
            state.SkipWithError("no picture");
            break;
        }
        int paused = -1;
        for (int attempt = 0; attempt < 6 && paused != 160; ++attempt) {
            PlayForward(player);
            player.Seek(6);
            if (!WaitFor([&] { return player.Marker() == 160; }, 5000)) {
                continue;
            }
            player.Command(TarvPlayerCmdPause);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            paused = player.Marker();
        }
        std::vector<std::string> row{std::to_string(bFrames), std::to_string(round++),
                                     std::to_string(paused)};
        const auto start = Clock::now();
        for (int i = 0; i < 7; ++i) {
            int32_t step = i < 4 ? -1 : 1;
            PictureWatch watch(player.Handle(), &rec.oracle);
            player.Command(TarvPlayerCmdFrameStep, &step);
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
        table.Add(row);
        state.SetIterationTime(SecondsSince(start));
    }
    state.SetLabel(std::to_string(bFrames) + " B-frames");
}
BENCHMARK(BM_BFramesSteps)
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(2);

// A turn undone, with B-frames (640x360, a key frame every 25): command 15 while playing forward,
// then, after a delay, pause and resume, or command 15 again. With a held decode, the decode of
// a frame is held before command 15 and let go after it has answered (at 0 ms: after the undo
// too). The picture on screen just before the undo is S: every picture after the undo, until
// forward play has passed the key frame after S, must be later than the one before it and than
// S; a round in which one was not is counted, with the pictures of the first such round ("S:
// pictures after the undo"). Every picture from command 15 on is compared with FFmpeg's decode.
void BM_BFramesUndo(benchmark::State& state) {
    const int bFrames = static_cast<int>(state.range(0));
    const bool held = state.range(1) != 0;
    constexpr int kGop = 25;
    const BRecording& rec = SmallRecording(bFrames, kGop);
    Table& table = TableNamed(
        "Undone turn, file list (640x360 H.264, key frame every 25): rounds with an earlier or "
        "repeated picture after the undo",
        {"B-frames", "decode held", "undo", "delay ms", "rounds", "earlier/repeated",
         "damaged pictures", "first such round: S: pictures after the undo"});
    struct Cell {
        int rounds = 0;
        int faulty = 0;
        int damaged = 0;
        std::string example;
    };
    const int delays[] = {0, 300, 1200};
    std::map<std::pair<int, int>, Cell> cells;
    Player player;
    if (!player.Play(rec.path)) {
        state.SkipWithError("no picture");
        return;
    }
    int round = 0;
    for (auto _ : state) {
        const int way = round % 2;
        const int delay = delays[(round / 2) % 3];
        PlayForward(player);
        if (player.Marker() > 175 || player.Marker() < 60) {
            player.Seek(3);
        }
        WaitFor([&] {
            const int m = player.Marker();
            return m >= 60 && m <= 175;
        });
        if (held) {
            tarv::test::ArmHold(tarv::test::EngineCall::Decode);
            tarv::test::WaitHeld(tarv::test::EngineCall::Decode, 60000);
        } else {
            const int before = player.Marker();
            WaitFor([&] { return player.Marker() != before; });
            std::this_thread::sleep_for(std::chrono::microseconds((round * 7) % 40 * 1000));
        }
        ++round;
        auto undo = [&] {
            if (way == 0) {
                player.Command(TarvPlayerCmdPause);
                player.Command(TarvPlayerCmdResume);
            } else {
                player.Command(TarvPlayerCmdReverse);
            }
        };
        PictureWatch watch(player.Handle(), &rec.oracle);
        const auto start = Clock::now();
        player.Command(TarvPlayerCmdReverse);
        if (held && delay == 0) {
            undo();
            tarv::test::ReleaseHold(tarv::test::EngineCall::Decode);
        } else {
            if (held) {
                tarv::test::ReleaseHold(tarv::test::EngineCall::Decode);
            }
            watch.Until(nullptr, delay);
        }
        watch.Poll();
        const int s = watch.Current();
        const size_t from = watch.Pictures().size();
        if (!(held && delay == 0)) {
            undo();
        }
        const int past = (std::max(s, 0) / kGop + 1) * kGop + 1;
        watch.Until([&](const Shown& p) { return p.marker >= past; }, watch.MsNow() + 5000);
        state.SetIterationTime(SecondsSince(start));
        Cell& cell = cells[{way, delay}];
        ++cell.rounds;
        int previous = s;
        bool fault = false;
        const auto& pictures = watch.Pictures();
        for (size_t i = 0; i < pictures.size(); ++i) {
            cell.damaged += pictures[i].exact ? 0 : 1;
            if (i >= from) {
                fault = fault || pictures[i].marker <= previous;
                previous = std::max(previous, pictures[i].marker);
            }
        }
        if (fault) {
            ++cell.faulty;
            if (cell.example.empty()) {
                cell.example = std::to_string(s) + ": " +
                               Names(std::vector<Shown>(pictures.begin() + static_cast<long>(from),
                                                        pictures.end()),
                                     8);
            }
        }
    }
    Cell all;
    for (const auto& [key, cell] : cells) {
        all.rounds += cell.rounds;
        all.faulty += cell.faulty;
        all.damaged += cell.damaged;
        if (all.example.empty()) {
            all.example = cell.example;
        }
        table.Add({std::to_string(bFrames), held ? "yes" : "no",
                   key.first == 0 ? "pause, resume" : "command 15", std::to_string(key.second),
                   std::to_string(cell.rounds), std::to_string(cell.faulty),
                   std::to_string(cell.damaged), cell.example.empty() ? "-" : cell.example});
    }
    table.Add({std::to_string(bFrames), held ? "yes" : "no", "all", "all",
               std::to_string(all.rounds), std::to_string(all.faulty), std::to_string(all.damaged),
               all.example.empty() ? "-" : all.example});
    state.SetLabel(std::to_string(bFrames) + " B-frames" + (held ? ", decode held" : ""));
}
BENCHMARK(BM_BFramesUndo)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(12);

// FFmpeg's single-threaded decode time (ms) of a recording's packets up to the one that brings
// the picture of frame `last` out: what a replay to that frame costs the decoder at least.
double DecodeMs(const tarv::test::EncodedVideo& video, int last) {
    const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(video.av_codec_id));
    AVCodecContext* context = avcodec_alloc_context3(codec);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    double ms = -1;
    if (context != nullptr && frame != nullptr && packet != nullptr) {
        context->thread_count = 1;
        if (avcodec_open2(context, codec, nullptr) >= 0) {
            const auto start = Clock::now();
            bool done = false;
            for (const auto& p : video.packets) {
                std::vector<uint8_t> padded(p.data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
                std::copy(p.data.begin(), p.data.end(), padded.begin());
                packet->data = padded.data();
                packet->size = static_cast<int>(p.data.size());
                packet->pts = p.pts;
                packet->dts = AV_NOPTS_VALUE;
                if (avcodec_send_packet(context, packet) < 0) {
                    break;
                }
                while (avcodec_receive_frame(context, frame) == 0) {
                    done = done || frame->pts >= last;
                }
                if (done) {
                    break;
                }
            }
            ms = SecondsSince(start) * 1000.0;
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return ms;
}

// The replay after an undone turn at 1080p (H.264, 2 B-frames, 25 fps; one key frame, at 0, in
// 300 frames): forward play until frame N shows, command 15 and at once command 15 again, so
// forward play goes on from N after a replay of the N frames from the key frame. Per round: how
// long N stood still (ms from the undo to the next new picture), the time to the first picture
// after N, then, over the next two seconds of play, the shortest time a picture stayed on
// screen (ms, the last one left out) and the frames after N that never showed, and pictures
// at or before N after the undo. "decoder" is FFmpeg's own single-threaded decode of the
// replay's frames (the least of three runs), the least a replay can take. Sound figures: each
// picture stays 40 ms and none is skipped.
void BM_ReplayStill(benchmark::State& state) {
    const int replay = static_cast<int>(state.range(0));
    constexpr int kFrames = 300;
    const BRecording& rec = BFrameRecording(1920, 1080, kFrames, 2, kFrames);
    Table& table = TableNamed(
        "Replay after an undo at 1080p (H.264, 2 B-frames, 25 fps, key frame 0): the picture's "
        "still time against the replay's length, then the pacing after it",
        {"replay frames", "round", "decoder ms", "still ms", "to N+1 ms", "shortest shown ms",
         "shown < 20 ms", "skipped", "at or before N", "pictures after the undo"});
    static std::map<int, double> decoderMs;
    if (decoderMs.count(replay) == 0) {
        // The least of three: the machine may be busy with other work.
        decoderMs[replay] = std::min({DecodeMs(rec.video, replay), DecodeMs(rec.video, replay),
                                      DecodeMs(rec.video, replay)});
    }
    int round = 0;
    for (auto _ : state) {
        Player player;
        if (!player.Play(rec.path)) {
            state.SkipWithError("no picture");
            break;
        }
        if (!WaitFor([&] { return player.Marker() == replay; }, 20000)) {
            table.Add({std::to_string(replay), std::to_string(round++), "", "N never showed"});
            state.SetIterationTime(1);
            continue;
        }
        player.Command(TarvPlayerCmdReverse);
        PictureWatch watch(player.Handle(), nullptr);
        player.Command(TarvPlayerCmdReverse);
        // Markers are frame numbers modulo 256: near N they name one frame each.
        auto frame = [&](int marker) {
            if (marker < 0) {
                return marker;
            }
            while (marker + 128 < replay) {
                marker += 256;
            }
            return marker;
        };
        double firstLater = -1;
        watch.Until(
            [&](const Shown& p) {
                if (firstLater < 0 && frame(p.marker) > replay) {
                    firstLater = p.ms;
                }
                return firstLater >= 0 && (p.ms - firstLater > 2000 ||
                                           frame(p.marker) >= std::min(kFrames - 1, replay + 50));
            },
            10000);
        const auto& pictures = watch.Pictures();
        double shortest = -1;
        int brief = 0;
        int notLater = 0;
        int highest = replay;
        std::vector<bool> seen(kFrames + 256, false);
        for (size_t i = 0; i < pictures.size(); ++i) {
            const int f = frame(pictures[i].marker);
            if (f <= replay) {
                ++notLater;
                continue;
            }
            seen[static_cast<size_t>(f)] = true;
            highest = std::max(highest, f);
            if (i + 1 < pictures.size() && pictures[i].ms >= firstLater) {
                const double stayed = pictures[i + 1].ms - pictures[i].ms;
                shortest = shortest < 0 ? stayed : std::min(shortest, stayed);
                brief += stayed < 20 ? 1 : 0;
            }
        }
        int skipped = 0;
        for (int f = replay + 1; f < highest; ++f) {
            skipped += seen[static_cast<size_t>(f)] ? 0 : 1;
        }
        std::vector<Shown> named = pictures;
        for (Shown& p : named) {
            p.marker = frame(p.marker);
        }
        table.Add({std::to_string(replay), std::to_string(round++), Ms(decoderMs[replay]),
                   pictures.empty() ? "-" : Ms(pictures.front().ms),
                   firstLater < 0 ? "never" : Ms(firstLater), shortest < 0 ? "-" : Ms(shortest),
                   std::to_string(brief), std::to_string(skipped), std::to_string(notLater),
                   Names(named, 10)});
        state.SetIterationTime(pictures.empty() ? 10.0 : pictures.front().ms / 1000.0);
    }
    state.SetLabel("replay of " + std::to_string(replay) + " frames");
}
BENCHMARK(BM_ReplayStill)
    ->Arg(25)
    ->Arg(125)
    ->Arg(250)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Command 15's answer at 1080p (25 fps, a key frame every second) with 0 and 2 B-frames: while
// playing forward, at a different point of the frame interval each round, command 15 turns, and
// 0-290 ms later command 15 again undoes the turn; both calls are timed around the exported
// function (median and largest, ms with three decimals).
void BM_Reverse15Answer(benchmark::State& state) {
    const int bFrames = static_cast<int>(state.range(0));
    const std::string path =
        bFrames == 0 ? RecordingPath() : BFrameRecording(1920, 1080, kFps, bFrames, 250).path;
    Table& table =
        TableNamed("Command 15's answer at 1080p (ms): the turn and the undo, each call timed",
                   {"B-frames", "calls", "all: median", "all: largest", "turn: median",
                    "turn: largest", "undo: median", "undo: largest"});
    Player player;
    if (!player.Play(path)) {
        state.SkipWithError("no picture");
        return;
    }
    std::vector<double> turns;
    std::vector<double> undos;
    int round = 0;
    for (auto _ : state) {
        PlayForward(player);
        if (player.Marker() > 8 * kFps || player.Marker() < kFps) {
            player.Seek(2);
            WaitFor([&] {
                const int m = player.Marker();
                return m >= kFps && m <= 8 * kFps;
            });
        }
        const int before = player.Marker();
        WaitFor([&] { return player.Marker() != before; }, 2000);
        std::this_thread::sleep_for(std::chrono::microseconds((round * 7) % 40 * 1000));
        auto start = Clock::now();
        player.Command(TarvPlayerCmdReverse);
        turns.push_back(SecondsSince(start) * 1000.0);
        state.SetIterationTime(turns.back() / 1000.0);
        std::this_thread::sleep_for(std::chrono::milliseconds((round * 37) % 300));
        start = Clock::now();
        player.Command(TarvPlayerCmdReverse);
        undos.push_back(SecondsSince(start) * 1000.0);
        ++round;
    }
    auto fixed3 = [](double ms) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", ms);
        return std::string(text);
    };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    auto largest = [](const std::vector<double>& v) {
        return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
    };
    std::vector<double> all = turns;
    all.insert(all.end(), undos.begin(), undos.end());
    table.Add({std::to_string(bFrames), std::to_string(all.size()), fixed3(median(all)),
               fixed3(largest(all)), fixed3(median(turns)), fixed3(largest(turns)),
               fixed3(median(undos)), fixed3(largest(undos))});
    state.counters["median_ms"] = median(all);
    state.counters["max_ms"] = largest(all);
    state.SetLabel(std::to_string(bFrames) + " B-frames");
}
BENCHMARK(BM_Reverse15Answer)
    ->Arg(0)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);

}  // namespace

int main(int argc, char** argv) {
    return tarv::bench::RunAndPrintTables(argc, argv);
}
