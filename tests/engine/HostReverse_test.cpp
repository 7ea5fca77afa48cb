// labels: slow
// Reversing forward play through the library, as a host does: once command 15 has answered, no
// picture later than the one shown appears, and backward play goes back from that picture, for
// recordings whose every frame is a key frame (MJPEG) and for ones with a key frame every few.
// The reversal meets forward play at many points of its frame interval, so a picture still on
// its way to the screen at that moment shows up in some of the rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/TarvPlayerLibrary.h"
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
    int gop;     // a key frame every `gop` frames (MJPEG: every frame is one)
    int rounds;  // reversals in one run (H.264's small P frames decode fast, which narrows
                 // the window for a picture in flight, so it gets more)
};

void PrintTo(const ReverseCase& c, std::ostream* os) {
    *os << c.name;
}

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

    char* handle_ = nullptr;
    tarv::test::TempDir dir_;
};

// Each round plays forward for a while (a different share of the frame interval each time),
// reverses, reads the picture shown at once and then watches every picture until backward
// play has gone back from it.
TEST_P(HostReverse, NoLaterPictureOnceCommand15HasAnswered) {
    const ReverseCase& c = GetParam();
    tarv::test::RecordingSpec spec;
    spec.video.codec = c.codec;
    spec.video.width = 1280;
    spec.video.height = 720;
    spec.video.fps = kFps;
    spec.video.gop = c.gop;
    spec.video.frames = kFrames;
    spec.start_utc = kStartUtc;
    const int64_t local = kStartUtc + kZone;
    const auto written = tarv::test::WriteRecording(
        dir_.File(tarv::test::RecordingFileName(local, local + kFrames / kFps, "", ".avi")), spec);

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

    int faults = 0;
    std::string report;
    std::vector<double> answerMs;  // how long each command 15 took to answer (shown, not judged)
    for (int round = 0; round < c.rounds; ++round) {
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
        ASSERT_TRUE(WaitFor([&] { return Marker() >= 3 * c.gop + 2; })) << Marker();
        // Reversal at a different point of the frame interval each round, most of them in its
        // last third, when the next picture is being delivered and decoded: the rounds spread
        // over 24 to 42 ms after a change of picture (frames come every 40 ms).
        const int before = Marker();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Marker() == before && std::chrono::steady_clock::now() < end) {
            std::this_thread::yield();
        }
        ASSERT_NE(Marker(), before);
        std::this_thread::sleep_for(std::chrono::microseconds(24000 + (round * 7) % 30 * 600));

        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
        answerMs.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked)
                .count());
        const int shown = Marker();
        ASSERT_EQ(Status(), TarvPlayerStatusBackward);
        ASSERT_GE(shown, 1) << "no picture, or one without an earlier key frame";
        int32_t fourTimes = 3;  // a key frame every 250 ms backward
        ASSERT_EQ(Command(TarvPlayerCmdSpeed, &fourTimes), 0);

        // Every picture until the first earlier one: none may be later than the one before it.
        std::vector<int> seen{shown};
        const bool back = WaitFor(
            [&] {
                const int m = Marker();
                if (m >= 0 && m != seen.back()) {
                    seen.push_back(m);
                }
                return m >= 0 && m < shown;
            },
            20000);
        ASSERT_TRUE(back) << "backward play never left picture " << shown;
        bool later = false;
        for (size_t i = 1; i < seen.size(); ++i) {
            later = later || seen[i] > seen[i - 1];
        }
        // Backward play shows key frames only, the first being the last one before the picture
        // shown at the reversal.
        const int wantFirst = (shown - 1) / c.gop * c.gop;
        const bool fault = later || seen.back() != wantFirst;
        if (fault) {
            ++faults;
            report += "\n  round " + std::to_string(round) + ":";
            for (int m : seen) {
                report += " " + std::to_string(m);
            }
            report +=
                " (want " + std::to_string(wantFirst) + " after " + std::to_string(shown) + ")";
        }

        // Command 15 while backward pauses and resumes forward.
        ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
        ASSERT_EQ(Status(), TarvPlayerStatusPlaying);
    }
    std::sort(answerMs.begin(), answerMs.end());
    if (!answerMs.empty()) {
        std::cout << "[ reversal ] " << answerMs.size() << " reversals answered in "
                  << answerMs.front() << " to " << answerMs.back() << " ms, median "
                  << answerMs[answerMs.size() / 2] << " ms\n";
    }
    EXPECT_EQ(faults, 0) << faults << " of " << c.rounds
                         << " reversals showed a later picture or did not go back from the "
                            "picture shown:"
                         << report;
}

INSTANTIATE_TEST_SUITE_P(Codecs, HostReverse,
                         ::testing::Values(ReverseCase{"Mjpeg", TestVideoCodec::Mjpeg420, 1, 30},
                                           ReverseCase{"H264", TestVideoCodec::H264, 5, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
