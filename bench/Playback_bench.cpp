// A host's view of playback latency on a ten-second 1080p25 H.264 recording (a key frame every
// second): from registration to the first picture, from a seek to the picture there (playing
// and paused), how long command 2 takes at 1x, at 1/16 and backward at 1/16, and how long
// command 15 takes to answer while playing forward at 1x and 16x (with the reversals after which
// a picture later than the one shown appeared), and command 15 undone at several delays after
// it, counting the pictures that are not FFmpeg's exact decode of their frame. Times are
// taken around the exported calls; pictures are polled every 0.2 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/TarvPlayerLibrary.h"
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

    bool Register() {
        TarvPlayerInfo info{};
        info.playerKind = 2;
        info.httpPort = 80;
        info.sipPort = 5060;
        info.recordType = -1;
        info.mediaPath = RecordingPath().c_str();
        return RegisterTarvPlayerInfo(handle_, &info, 0) == 0;
    }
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
    bool Play() {
        return Register() && WaitFor([&] { return Status() == TarvPlayerStatusReady; }) &&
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

}  // namespace

BENCHMARK_MAIN();
