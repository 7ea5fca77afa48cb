// labels: slow
// shards: 3
// Reversing play through the library, as a host does: from the moment command 15 is sent no
// picture later than the one shown appears, and backward play shows first the key frame before
// that picture. Every round holds a decode across the turn: the decode of the picture after the
// one shown begins before command 15 and ends only after its answer, so a picture still on its
// way at the turn is there every time. A row holds the chunk read of the frame a seek chose
// across the turn: that frame is still the first picture of backward play. Recordings: every
// picture shown is FFmpeg's own decode of the frame its marker names, also when the turn is
// undone (command 15 again, pause and resume, a step, a forward speed) at any moment of the
// first backward period.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/TarvPlayerLibrary.h"
#include "tests/support/EngineCallHold.h"
#include "tests/support/EngineLibrary.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEncoder.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::TestVideoCodec;
using tarv::test::WaitFor;

#define TARV_REVERSE_FUNCTIONS(X)                                                                \
    X(Create, CreateTarvPlayer, void* (*)(char**, TarvWindow), "_Z16CreateTarvPlayerPPcm")       \
    X(Register, RegisterTarvPlayerInfo, int (*)(const char*, TarvPlayerInfo*, int),              \
      "_Z22RegisterTarvPlayerInfoPKcP14TarvPlayerInfoi")                                         \
    X(Destroy, DestoryTarvPlayer, void (*)(const char*), "_Z17DestoryTarvPlayerPKc")             \
    X(Command, SendTarvPlayerCommand, int (*)(const char*, EnumTarvPlayerControlCommand, void*), \
      "_Z21SendTarvPlayerCommandPKc28EnumTarvPlayerControlCommandPv")                            \
    X(Status, GetTarvPlayerStatus, EnumTarvPlayerStatus (*)(const char*),                        \
      "_Z19GetTarvPlayerStatusPKc")                                                              \
    X(Image, GetTarvPlayerImageData, CTarvPlayerImageData* (*)(const char*),                     \
      "_Z22GetTarvPlayerImageDataPKc")

TARV_ENGINE_API(Engine, Api, TARV_REVERSE_FUNCTIONS)

constexpr int kFps = 25;
// Markers are read modulo 256: the recording stays below that.
constexpr int kFrames = 250;
constexpr int64_t kStartUtc = 1704189600;  // 2024-01-02 10:00:00
constexpr int64_t kZone = 8 * 3600;        // zone code 68

struct ReverseCase {
    const char* name;
    TestVideoCodec codec;
    const char* extension;
    int gop;          // a key frame every `gop` frames (MJPEG: every frame is one)
    int bFrames = 0;  // H.264, H.265, MPEG-4: B-frames between reference frames
};

void PrintTo(const ReverseCase& c, std::ostream* os) {
    *os << c.name;
}

using tarv::test::EngineCall;

class HostReverse : public ::testing::TestWithParam<ReverseCase> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(Api().error.empty()) << Api().error;
        Api().Create(&handle_, 0);
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override {
        if (handle_ != nullptr) {
            Api().Destroy(handle_);
            std::free(handle_);
        }
    }

    int Command(EnumTarvPlayerControlCommand command, void* argument = nullptr) const {
        return Api().Command(handle_, command, argument);
    }
    int Status() const { return Api().Status(handle_); }
    // Marker of the picture a host reads now; -1 without one.
    int Marker() const {
        CTarvPlayerImageData* image = Api().Image(handle_);
        if (image == nullptr || image->plane[0] == nullptr || image->width < 64) {
            return -1;
        }
        return tarv::test::ReadFrameMarker(image->plane[0], image->pitch[0], image->width,
                                           image->height);
    }

    // What a host reads now: the picture's marker (-1 without one) and whether it is, bit for
    // bit, FFmpeg's decode of the frame with that marker.
    struct Look {
        int marker = -1;
        std::string md5;  // empty without a picture
        bool exact = false;
    };
    Look LookNow() const {
        Look look;
        CTarvPlayerImageData* image = Api().Image(handle_);
        if (image == nullptr || image->plane[0] == nullptr || image->width < 64 ||
            oracle_.empty()) {
            return look;
        }
        const tarv::test::DecodedPicture& any = oracle_.begin()->second;
        look.marker = tarv::test::ReadFrameMarker(image->plane[0], image->pitch[0], image->width,
                                                  image->height);
        look.md5 = tarv::test::PlanesMd5(
            image->plane[0], image->pitch[0], image->plane[1], image->pitch[1], image->plane[2],
            image->pitch[2], image->width, image->height, any.chroma_width, any.chroma_height);
        const auto it = oracle_.find(look.marker);
        look.exact = image->width == any.width && image->height == any.height &&
                     it != oracle_.end() && it->second.md5 == look.md5;
        return look;
    }

    // Every change of picture after the one named `from`, until `done` holds for the marker of
    // one (a minute at most), as markers; a picture that is not the exact decode of its frame
    // is noted in `damaged` (as its marker, "?" when unreadable).
    std::vector<int> WatchPictures(int from, const std::function<bool(int)>& done,
                                   std::string* damaged) const {
        std::vector<int> seen{from};
        std::string last = LookNow().md5;
        WaitFor(
            [&] {
                const Look look = LookNow();
                if (look.md5.empty() || look.md5 == last) {
                    return false;
                }
                last = look.md5;
                seen.push_back(look.marker);
                if (!look.exact) {
                    *damaged += " " + (look.marker >= 0 ? std::to_string(look.marker) : "?");
                }
                return done(look.marker);
            },
            60000);
        return seen;
    }

    // As WatchPictures, from the picture `from` read while the gate of decodes was opened (with
    // a decode held, before its release), and without missing one: each decode waits at the
    // gate until the picture the decode before it published has been looked at, so a test
    // thread that runs late (a loaded machine) still sees every picture in turn. Closes the
    // gate.
    std::vector<int> WatchEveryPicture(const Look& from, const std::function<bool(int)>& done,
                                       std::string* damaged) const {
        std::vector<int> seen{from.marker};
        std::string last = from.md5;
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < end) {
            // A picture published by the decode before the one waiting, or by the last decode
            // while none comes (play paused or slow): looked at either way.
            const bool waiting = tarv::test::WaitAtGate(EngineCall::Decode, 50);
            const Look look = LookNow();
            if (!look.md5.empty() && look.md5 != last) {
                last = look.md5;
                seen.push_back(look.marker);
                if (!look.exact) {
                    *damaged += " " + (look.marker >= 0 ? std::to_string(look.marker) : "?");
                }
                if (done(look.marker)) {
                    break;
                }
            }
            if (waiting) {
                tarv::test::LetThrough(EngineCall::Decode);
            }
        }
        tarv::test::CloseGate(EngineCall::Decode);
        return seen;
    }

    // Writes the recording of the row, keeps FFmpeg's decode of it, and plays it forward.
    void OpenAndPlay(const ReverseCase& c) {
        tarv::test::RecordingSpec spec;
        spec.video.codec = c.codec;
        spec.video.width = 640;
        spec.video.height = 360;
        spec.video.fps = kFps;
        spec.video.gop = c.gop;
        spec.video.b_frames = c.bFrames;
        spec.video.frames = kFrames;
        spec.start_utc = kStartUtc;
        spec.extension = c.extension;
        const tarv::test::EncodedVideo video = tarv::test::EncodeVideo(spec.video);
        for (auto& picture : tarv::test::OracleDecode(video)) {
            oracle_[picture.marker] = std::move(picture);
        }
        keys_.clear();
        for (const auto& packet : video.packets) {
            if (packet.key) {
                keys_.insert(static_cast<int>(packet.pts));
            }
        }
        ASSERT_EQ(oracle_.size(), static_cast<size_t>(kFrames));
        spec.frames = &video;
        const int64_t local = kStartUtc + kZone;
        const auto written =
            tarv::test::WriteRecording(dir_.File(tarv::test::RecordingFileName(
                                           local, local + kFrames / kFps, "", c.extension)),
                                       spec);
        TarvPlayerInfo info{};
        info.playerKind = 2;
        info.httpPort = 80;
        info.sipPort = 5060;
        info.recordType = -1;
        info.serverName = "";
        info.cameraName = "";
        info.mediaPath = written.path.c_str();
        ASSERT_EQ(Api().Register(handle_, &info, 0), 0);
        ASSERT_TRUE(WaitFor([&] { return Status() == TarvPlayerStatusReady; })) << Status();
        ASSERT_EQ(Command(TarvPlayerCmdStart), 0);
        ASSERT_TRUE(WaitFor([&] { return Status() == TarvPlayerStatusPlaying; })) << Status();
        ASSERT_TRUE(WaitFor([&] { return Marker() >= 0; })) << "no picture while playing";
    }

    static std::string Text(const std::vector<int>& pictures) {
        std::string text;
        for (int m : pictures) {
            text += " " + std::to_string(m);
        }
        return text;
    }

    // The last key frame before the picture m, and the first after it (-1 none). MPEG-4 with
    // B-VOPs in closed GOPs has a key frame right before each GOP's as well.
    int KeyBefore(int m) const {
        auto it = keys_.lower_bound(m);
        return it == keys_.begin() ? -1 : *std::prev(it);
    }
    int KeyAfter(int m) const {
        auto it = keys_.upper_bound(m);
        return it == keys_.end() ? -1 : *it;
    }

    char* handle_ = nullptr;
    tarv::test::TempDir dir_;
    std::set<int> keys_;                                // markers of the key frames
    std::map<int, tarv::test::DecodedPicture> oracle_;  // FFmpeg's decode, by marker
};

// Each round plays forward, holds the decode of the picture after the one shown, sends command
// 15, lets the decode go on once it has answered, and watches every picture until backward play
// has gone back from the one shown.
TEST_P(HostReverse, NoLaterPictureFromTheMomentCommand15IsSent) {
    const ReverseCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenAndPlay(c));
    constexpr int kRounds = 4;
    std::string report;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Far from the end: forward play starts over near the beginning.
        if (Marker() > kFrames - 3 * kFps) {
            int64_t second = 1;
            ASSERT_EQ(Command(TarvPlayerCmdSeek, &second), 0);
            ASSERT_TRUE(WaitFor([&] {
                const int m = Marker();
                return m >= 0 && m < kFrames / 2;
            }));
        }
        // Far from the start too: backward play that ran out of key frames would end the
        // recording, which stops the player.
        ASSERT_TRUE(WaitFor([&] { return Marker() >= 3 * c.gop + 2 + round; })) << Marker();

        // The next decode waits: the picture read now is the one shown when command 15 goes.
        tarv::test::ArmHold(EngineCall::Decode);
        ASSERT_TRUE(tarv::test::WaitHeld(EngineCall::Decode, 60000));
        const int shown = Marker();
        ASSERT_GE(shown, 1);
        ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
        ASSERT_EQ(Status(), TarvPlayerStatusBackward);
        const Look atAnswer = LookNow();
        tarv::test::OpenGate(EngineCall::Decode);
        tarv::test::ReleaseHold(EngineCall::Decode);

        // Backward play shows key frames only, the first being the last one before the picture
        // shown: it comes in the first backward period, before any other picture.
        std::string damaged;
        const std::vector<int> seen = WatchEveryPicture(
            atAnswer, [&](int m) { return m >= 0 && m < shown; }, &damaged);
        const int wantFirst = KeyBefore(shown);
        std::vector<int> all{shown};
        all.insert(all.end(), seen.begin(), seen.end());
        bool fault = atAnswer.marker != shown || seen.size() != 2 || seen.back() != wantFirst ||
                     !damaged.empty();
        if (!damaged.empty()) {
            report += "\n  round " + std::to_string(round) + ": damaged" + damaged;
        }
        if (fault) {
            report += "\n  round " + std::to_string(round) + ":" + Text(all) + " (want " +
                      std::to_string(wantFirst) + " after " + std::to_string(shown) + ")";
        }

        // Command 15 while backward pauses and resumes forward.
        ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
        ASSERT_EQ(Status(), TarvPlayerStatusPlaying);
    }
    EXPECT_TRUE(report.empty()) << "pictures from the one shown at command 15 on:" << report;
}

// Paused, a seek chooses frame 100 (a key frame at 4 s), and its chunk read is held until
// command 15 has answered: the turn keeps the frame from being handed on, and backward play
// shows it first, then the key frames before it.
TEST_P(HostReverse, FrameASeekChoseIsTheFirstPictureOfBackwardPlay) {
    const ReverseCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenAndPlay(c));
    ASSERT_TRUE(WaitFor([&] { return Marker() >= 10; })) << Marker();
    ASSERT_EQ(Command(TarvPlayerCmdPause), 0);
    ASSERT_TRUE(WaitFor([&] { return Status() == TarvPlayerStatusPaused; })) << Status();
    const int paused = Marker();

    tarv::test::ArmHold(EngineCall::Read);
    int64_t second = 4;
    ASSERT_EQ(Command(TarvPlayerCmdSeek, &second), 0);
    ASSERT_TRUE(tarv::test::WaitHeld(EngineCall::Read, 60000));
    ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
    ASSERT_EQ(Status(), TarvPlayerStatusBackward);
    tarv::test::ReleaseHold(EngineCall::Read);

    const int last = KeyBefore(KeyBefore(100));
    std::string damaged;
    const std::vector<int> seen = WatchPictures(
        paused, [&](int m) { return m >= 0 && m <= last; }, &damaged);
    EXPECT_EQ(seen, (std::vector<int>{paused, 100, KeyBefore(100), last}))
        << "pictures:" << Text(seen);
    EXPECT_EQ(damaged, "") << "pictures:" << Text(seen);
}

// A turn undone within the first backward period, each way forward play comes back, at each
// moment: while the decode of the picture after the one shown is still held (at once), after
// the hold but before backward play's first picture, and after that picture. Every picture
// from command 15 on is the exact decode of its frame, until forward play has passed the key
// frame after the picture shown (damage would last up to there). Undone at once, forward play
// goes on from the frame after the picture shown.
TEST_P(HostReverse, UndoingATurnShowsEveryPictureBitExact) {
    const ReverseCase& c = GetParam();
    struct Way {
        const char* name;
        std::function<void()> undo;
    };
    const Way ways[] = {
        {"command 15 again", [this] { ASSERT_EQ(Command(TarvPlayerCmdReverse), 0); }},
        {"pause, resume",
         [this] {
             ASSERT_EQ(Command(TarvPlayerCmdPause), 0);
             ASSERT_EQ(Command(TarvPlayerCmdResume), 0);
         }},
        {"pause, step forward, resume",
         [this] {
             ASSERT_EQ(Command(TarvPlayerCmdPause), 0);
             int32_t step = 1;
             ASSERT_EQ(Command(TarvPlayerCmdFrameStep, &step), 0);
             ASSERT_EQ(Command(TarvPlayerCmdResume), 0);
         }},
        {"pause, resume, speed 2x",
         [this] {
             ASSERT_EQ(Command(TarvPlayerCmdPause), 0);
             ASSERT_EQ(Command(TarvPlayerCmdResume), 0);
             int32_t code = 2;
             ASSERT_EQ(Command(TarvPlayerCmdSpeed, &code), 0);
         }},
    };
    enum class Moment { AtOnce, BeforeFirstBackward, AfterFirstBackward };
    const std::pair<Moment, const char*> moments[] = {
        {Moment::AtOnce, "at once"},
        {Moment::BeforeFirstBackward, "before backward play's first picture"},
        {Moment::AfterFirstBackward, "after backward play's first picture"},
    };
    ASSERT_NO_FATAL_FAILURE(OpenAndPlay(c));
    std::string report;
    for (const Way& way : ways) {
        for (const auto& [moment, when] : moments) {
            const std::string row = std::string(way.name) + ", " + when;
            SCOPED_TRACE(row);
            // Back to normal speed, and well inside the recording both ways.
            int32_t normal = 1;
            ASSERT_EQ(Command(TarvPlayerCmdSpeed, &normal), 0);
            if (Marker() > kFrames - 3 * kFps || Marker() < 3 * c.gop + 2) {
                int64_t second = 2;
                ASSERT_EQ(Command(TarvPlayerCmdSeek, &second), 0);
                ASSERT_TRUE(WaitFor([&] {
                    const int m = Marker();
                    return m >= 3 * c.gop + 2 && m < kFrames / 2;
                })) << Marker();
            }

            tarv::test::ArmHold(EngineCall::Decode);
            ASSERT_TRUE(tarv::test::WaitHeld(EngineCall::Decode, 60000));
            const Look shownLook = LookNow();
            const int shown = shownLook.marker;
            ASSERT_GE(shown, 1);
            ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
            ASSERT_EQ(Status(), TarvPlayerStatusBackward);
            std::string damaged;
            std::vector<int> seen{shown};
            // Past the key frame after the picture shown, and a frame more.
            const int past = KeyAfter(shown) + 1;
            if (moment == Moment::AtOnce) {
                ASSERT_NO_FATAL_FAILURE(way.undo());
                // Which picture comes first is judged: every one is seen, however late the
                // test looks.
                tarv::test::OpenGate(EngineCall::Decode);
                tarv::test::ReleaseHold(EngineCall::Decode);
                seen = WatchEveryPicture(
                    shownLook, [&](int m) { return m >= past; }, &damaged);
            } else {
                tarv::test::ReleaseHold(EngineCall::Decode);
                if (moment == Moment::AfterFirstBackward) {
                    seen = WatchPictures(
                        shown, [&](int m) { return m >= 0 && m < shown; }, &damaged);
                }
                ASSERT_NO_FATAL_FAILURE(way.undo());
            }
            ASSERT_EQ(Status(), TarvPlayerStatusPlaying);
            if (moment != Moment::AtOnce) {
                const std::vector<int> after = WatchPictures(
                    seen.back(), [&](int m) { return m >= past; }, &damaged);
                seen.insert(seen.end(), after.begin() + 1, after.end());
            }
            bool fault = !damaged.empty() || seen.back() < past;
            const std::string name = way.name;
            if (moment == Moment::AtOnce && name.find("step") == std::string::npos) {
                // No backward picture, no step: no picture at or before the one shown comes,
                // whichever decode gives it out (with B-frames the frames after the picture
                // shown in the file come before it on screen), and each is later than the one
                // before it.
                for (size_t i = 1; i < seen.size(); ++i) {
                    fault = fault || seen[i] <= seen[i - 1];
                }
                // The next picture is the frame after the one shown. (At 2x a picture stays
                // 20 ms, less than a sanitizer build's pull of a picture may take, so that row
                // checks every picture it sees, not which comes first.)
                if (name.find("speed") == std::string::npos) {
                    fault = fault || seen.size() < 2 || seen[1] != shown + 1;
                }
            }
            if (fault) {
                report += "\n  " + row + ":" + Text(seen) +
                          (damaged.empty() ? "" : " (damaged:" + damaged + ")");
            }
        }
    }
    EXPECT_TRUE(report.empty()) << "pictures from the one shown at command 15 on:" << report;
}

// Key frames every two seconds, and play through them one key frame at a time.
class HostKeyFrames : public HostReverse {
  protected:
    // Plays from the key frame at 6 s (150) and waits for a picture well inside its period.
    void PlayInto150(const ReverseCase& c) {
        ASSERT_NO_FATAL_FAILURE(OpenAndPlay(c));
        int64_t second = 6;
        ASSERT_EQ(Command(TarvPlayerCmdSeek, &second), 0);
        ASSERT_TRUE(WaitFor([&] {
            const int m = Marker();
            return m >= 160 && m < 190;
        })) << Marker();
    }
};

// Command 15 at about frame 163: backward play shows the key frames 150, 100, 50 and 0 (and the
// extra ones of MPEG-4's closed GOPs), each within its own backward period (one second at
// speed 1) and none other.
TEST_P(HostKeyFrames, BackwardPlayShowsEachKeyFrameInItsPeriodDownToTheFirst) {
    const ReverseCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(PlayInto150(c));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
    const int shown = LookNow().marker;
    std::vector<double> seconds;  // of each picture after the one shown
    std::string damaged;
    const std::vector<int> seen = WatchPictures(
        shown,
        [&](int m) {
            seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
            return m == 0;
        },
        &damaged);
    std::string times;
    for (double t : seconds) {
        times += " " + std::to_string(t).substr(0, 4) + " s";
    }
    std::printf("[ figures  ] %s: command 15 at %d, pictures%s at%s\n", c.name, shown,
                Text({seen.begin() + 1, seen.end()}).c_str(), times.c_str());
    std::vector<int> want{shown};
    for (int k = KeyBefore(shown); k >= 0; k = KeyBefore(k)) {
        want.push_back(k);
    }
    EXPECT_EQ(seen, want) << Text(seen) << " at" << times;
    EXPECT_EQ(damaged, "");
    // Loosely: the n-th key frame shows before the n-th period is half over the next one.
    for (size_t i = 0; i < seconds.size(); ++i) {
        EXPECT_LT(seconds[i], static_cast<double>(i) + 1.5) << "picture " << seen[i + 1];
    }
}

// Paused inside the period of 150: four steps back show the four key frames before the picture
// (150, 100, 50, 0), and three steps forward then the next three (50, 100, 150), each at once
// and exact.
TEST_P(HostKeyFrames, StepsShowTheKeyFrameTheyChoose) {
    const ReverseCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(PlayInto150(c));
    ASSERT_EQ(Command(TarvPlayerCmdPause), 0);
    ASSERT_TRUE(WaitFor([&] { return Status() == TarvPlayerStatusPaused; })) << Status();
    // Whatever was on its way has shown.
    std::string last;
    int stable = 0;
    ASSERT_TRUE(WaitFor([&] {
        const std::string md5 = LookNow().md5;
        stable = md5 == last ? stable + 1 : 0;
        last = md5;
        return stable >= 100;
    }));
    const int paused = LookNow().marker;
    std::vector<int> shown;
    std::string damaged;
    for (int step : {-1, -1, -1, -1, 1, 1, 1}) {
        const std::string before = LookNow().md5;
        ASSERT_EQ(Command(TarvPlayerCmdFrameStep, &step), 0);
        Look look;
        if (WaitFor(
                [&] {
                    look = LookNow();
                    return !look.md5.empty() && look.md5 != before;
                },
                5000)) {
            shown.push_back(look.marker);
            if (!look.exact) {
                damaged += " " + std::to_string(look.marker);
            }
        } else {
            shown.push_back(-1);  // no new picture
        }
    }
    std::printf("[ figures  ] %s: paused at %d, steps back%s, forward%s\n", c.name, paused,
                Text({shown.begin(), shown.begin() + 4}).c_str(),
                Text({shown.begin() + 4, shown.end()}).c_str());
    std::vector<int> want;
    for (int k = KeyBefore(paused); want.size() < 4; k = KeyBefore(k)) {
        want.push_back(k);
    }
    for (int k = want.back(); want.size() < 7;) {
        k = KeyAfter(k);
        want.push_back(k);
    }
    EXPECT_EQ(shown, want) << "paused at " << paused << ", steps show" << Text(shown);
    EXPECT_EQ(damaged, "");
}

// A turn undone at once from outside (command 15, then pause and resume), twelve rounds each
// without and with a decode held across the turn: after the undo every picture is later than
// the one before it, none is at or before the picture shown at command 15 (S), the first is
// the one after S (with the decode held, so that S is still the picture shown when command 15
// goes), and each is the exact decode of its frame. With B-frames the frames after
// a reference picture S in the file come before it on screen. With the decode held, every
// picture after S is watched through the gate of decodes, and every third round the test looks
// only a while after the release.
TEST_P(HostKeyFrames, AnUndoneTurnGoesOnAfterThePictureShown) {
    const ReverseCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(OpenAndPlay(c));
    std::string report;
    int rounds = 0;
    int faults[2] = {0, 0};
    for (bool hold : {false, true}) {
        for (int round = 0; round < 12; ++round, ++rounds) {
            SCOPED_TRACE((hold ? "held decode, round " : "round ") + std::to_string(round));
            if (Marker() > kFrames - 2 * kFps || Marker() < 10) {
                int64_t second = 1;
                ASSERT_EQ(Command(TarvPlayerCmdSeek, &second), 0);
                ASSERT_TRUE(WaitFor([&] {
                    const int m = Marker();
                    return m >= 10 && m < kFrames / 2;
                })) << Marker();
            }
            // A different moment each round.
            std::this_thread::sleep_for(std::chrono::milliseconds(13 * round));
            if (hold) {
                tarv::test::ArmHold(EngineCall::Decode);
                ASSERT_TRUE(tarv::test::WaitHeld(EngineCall::Decode, 60000));
            }
            // Held, the picture is looked at whole: the watch after the release starts from it.
            const Look shownLook = hold ? LookNow() : Look{Marker(), "", false};
            const int shown = shownLook.marker;
            ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
            ASSERT_EQ(Command(TarvPlayerCmdPause), 0);
            ASSERT_EQ(Command(TarvPlayerCmdResume), 0);
            std::string damaged;
            std::vector<int> seen;
            const auto done = [&](int m) { return m >= shown + 8; };
            if (hold) {
                // The first picture after S is judged: every one is seen, however late the
                // test looks.
                tarv::test::OpenGate(EngineCall::Decode);
                tarv::test::ReleaseHold(EngineCall::Decode);
                if (round % 3 == 2) {
                    // The test looks late, as on a loaded machine: the engine waits at the gate
                    // meanwhile, so the picture after S is still seen.
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                }
                seen = WatchEveryPicture(shownLook, done, &damaged);
                ASSERT_EQ(Status(), TarvPlayerStatusPlaying);
            } else {
                ASSERT_EQ(Status(), TarvPlayerStatusPlaying);
                seen = WatchPictures(shown, done, &damaged);
            }
            // Without a held decode a picture may show between the read of S and command 15:
            // then the first is not S + 1, and still later than S.
            bool fault = !damaged.empty() || seen.size() < 2 || (hold && seen[1] != shown + 1);
            for (size_t i = 1; i < seen.size(); ++i) {
                fault = fault || seen[i] <= seen[i - 1];
            }
            if (fault) {
                ++faults[hold ? 1 : 0];
                report += "\n  " + std::string(hold ? "held, " : "") + "round " +
                          std::to_string(round) + ":" + Text(seen) +
                          (damaged.empty() ? "" : " (damaged:" + damaged + ")");
            }
        }
    }
    std::printf(
        "[ figures  ] %s: undone turns, %d rounds; with an earlier, repeated or skipped "
        "picture: %d of 12 without a held decode, %d of 12 with one\n",
        c.name, rounds, faults[0], faults[1]);
    EXPECT_TRUE(report.empty()) << "pictures from the one shown at command 15 on:" << report;
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, HostKeyFrames,
    ::testing::Values(ReverseCase{"H264", TestVideoCodec::H264, ".nvr", 50},
                      ReverseCase{"H264OneBFrame", TestVideoCodec::H264, ".nvr", 50, 1},
                      ReverseCase{"H264BFrames", TestVideoCodec::H264, ".nvr", 50, 2},
                      ReverseCase{"H265BFrames", TestVideoCodec::H265, ".avi", 50, 2},
                      ReverseCase{"Mpeg4BFrames", TestVideoCodec::Mpeg4, ".avi", 50, 2}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Recordings, HostReverse,
    ::testing::Values(ReverseCase{"MjpegAvi", TestVideoCodec::Mjpeg420, ".avi", 1},
                      ReverseCase{"H264Nvr", TestVideoCodec::H264, ".nvr", 5},
                      ReverseCase{"H264OneBFrameNvr", TestVideoCodec::H264, ".nvr", 5, 1},
                      ReverseCase{"H264BFramesNvr", TestVideoCodec::H264, ".nvr", 5, 2},
                      ReverseCase{"H265Avi", TestVideoCodec::H265, ".avi", 5},
                      ReverseCase{"H265BFramesAvi", TestVideoCodec::H265, ".avi", 5, 2},
                      ReverseCase{"Mpeg4BFramesAvi", TestVideoCodec::Mpeg4, ".avi", 5, 2},
                      ReverseCase{"MjpegNvr", TestVideoCodec::Mjpeg420, ".nvr", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
