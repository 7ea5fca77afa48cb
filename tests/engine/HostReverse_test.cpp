// labels: slow
// Reversing play through the library, as a host does: from the moment command 15 is sent no
// picture later than the one shown appears, and backward play shows first the key frame before
// that picture. Every round holds a decode across the turn: the decode of the picture after the
// one shown begins before command 15 and ends only after its answer, so a picture still on its
// way at the turn is there every time. A row holds the chunk read of the frame a seek chose
// across the turn: that frame is still the first picture of backward play.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/TarvPlayerLibrary.h"
#include "tests/support/EngineCallHold.h"
#include "tests/support/EngineLibrary.h"
#include "tests/support/LoopbackNvr.h"
#include "tests/support/NvrHostSupport.h"
#include "tests/support/NvrStreamPeer.h"
#include "tests/support/NvrWireText.h"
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
    int bFrames = 0;  // H.264: B-frames between reference frames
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

    // Writes the recording of the row and plays it forward.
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

    // Every change of picture, after `from`, until `done` holds for one (a minute at most).
    std::vector<int> Watch(int from, const std::function<bool(int)>& done) const {
        std::vector<int> seen{from};
        WaitFor(
            [&] {
                const int m = Marker();
                if (m >= 0 && m != seen.back()) {
                    seen.push_back(m);
                    return done(m);
                }
                return false;
            },
            60000);
        return seen;
    }

    static std::string Text(const std::vector<int>& pictures) {
        std::string text;
        for (int m : pictures) {
            text += " " + std::to_string(m);
        }
        return text;
    }

    char* handle_ = nullptr;
    tarv::test::TempDir dir_;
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
        const int atAnswer = Marker();
        tarv::test::ReleaseHold(EngineCall::Decode);

        // Backward play shows key frames only, the first being the last one before the picture
        // shown: it comes in the first backward period, before any other picture.
        const std::vector<int> seen = Watch(atAnswer, [&](int m) { return m < shown; });
        const int wantFirst = (shown - 1) / c.gop * c.gop;
        std::vector<int> all{shown};
        all.insert(all.end(), seen.begin(), seen.end());
        bool fault = atAnswer != shown || seen.size() != 2 || seen.back() != wantFirst;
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

    const int last = 100 - 2 * c.gop;
    const std::vector<int> seen = Watch(paused, [&](int m) { return m <= last; });
    EXPECT_EQ(seen, (std::vector<int>{paused, 100, 100 - c.gop, last}))
        << "pictures:" << Text(seen);
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, HostReverse,
    ::testing::Values(ReverseCase{"MjpegAvi", TestVideoCodec::Mjpeg420, ".avi", 1},
                      ReverseCase{"H264Nvr", TestVideoCodec::H264, ".nvr", 5},
                      ReverseCase{"H264BFramesNvr", TestVideoCodec::H264, ".nvr", 5, 2},
                      ReverseCase{"H265Avi", TestVideoCodec::H265, ".avi", 5},
                      ReverseCase{"MjpegNvr", TestVideoCodec::Mjpeg420, ".nvr", 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
