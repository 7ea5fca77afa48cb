// labels: slow
// shards: 3
// Reversing NVR play through the library, as a host does, against the loopback NVR: the NVR goes
// on sending forward frames for a while after it answered the rewind, then goes back from where
// it was, one key frame a second. From the moment command 15 is sent no picture later than the
// one shown appears, backward play starts at the NVR's first frame earlier than that picture, and
// every picture shown is bit for bit FFmpeg's decode of its frame (a picture decoded over frames
// that were dropped is no frame's picture).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/TarvPlayerLibrary.h"
#include "tests/support/EngineCallHold.h"
#include "tests/support/EngineLibrary.h"
#include "tests/support/LoopbackNvr.h"
#include "tests/support/NvrHostSupport.h"
#include "tests/support/NvrStreamPeer.h"
#include "tests/support/NvrWireText.h"
#include "tests/support/TestEncoder.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::EngineCall;
using tarv::test::LoopbackNvr;
using tarv::test::TestVideoCodec;
using tarv::test::WaitFor;

#define TARV_NVR_REVERSE_FUNCTIONS(X)                                                            \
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

TARV_ENGINE_API(Engine, Api, TARV_NVR_REVERSE_FUNCTIONS)

// Markers are read modulo 256: the clip stays below that.
constexpr int kFrames = 250;
// A picture that is no frame's (decoded over a hole), and no picture at all.
constexpr int kDamaged = -1;
constexpr int kNone = -2;

struct ReverseCase {
    const char* name;
    TestVideoCodec codec;
    int gop;  // a key frame every `gop` frames (MJPEG: every frame is one)
    int fps = 25;
    int bFrames = 0;   // H.264: B-frames between reference frames
    int pauseAt = 49;  // NvrStepAnswers: the picture play is paused at
    // H.264 frames padded to this many bytes (a key frame five times as many) with filler data,
    // for frames of 1080p sizes (40000: 8 Mbit/s at 25 frames a second); 0 leaves them as coded.
    size_t frameBytes = 0;
};

void PrintTo(const ReverseCase& c, std::ostream* os) {
    *os << c.name;
}

std::string Text(const std::vector<int>& pictures) {
    std::string text;
    for (int p : pictures) {
        text += p == kDamaged ? " damaged" : " " + std::to_string(p);
    }
    return text;
}

class NvrHostReverse : public ::testing::TestWithParam<ReverseCase> {
  protected:
    void SetUp() override { ASSERT_TRUE(Api().error.empty()) << Api().error; }
    void TearDown() override {
        // A case that stopped with the gate of decodes open leaves no decode waiting at it
        // (ClosePlayer closes the gate).
        ClosePlayer();
    }

    void ClosePlayer() {
        // A decode waiting at the gate would hold the close of the player up.
        tarv::test::CloseGate(EngineCall::Decode);
        if (handle_ != nullptr) {
            Api().Destroy(handle_);
            std::free(handle_);
            handle_ = nullptr;
        }
    }

    int Command(EnumTarvPlayerControlCommand command, void* argument = nullptr) const {
        return Api().Command(handle_, command, argument);
    }
    int Status() const { return Api().Status(handle_); }

    // The frame whose picture a host reads now, found by the MD5 of its planes among FFmpeg's
    // decodes of the clip: kDamaged when it is none of them, kNone without a picture.
    int Picture() const {
        CTarvPlayerImageData* image = Api().Image(handle_);
        if (image == nullptr || image->plane[0] == nullptr || oracle_.empty()) {
            return kNone;
        }
        const auto& want = oracle_.front();
        const std::string md5 = tarv::test::PlanesMd5(
            image->plane[0], image->pitch[0], image->plane[1], image->pitch[1], image->plane[2],
            image->pitch[2], image->width, image->height, want.chroma_width, want.chroma_height);
        for (size_t i = 0; i < oracle_.size(); ++i) {
            if (oracle_[i].md5 == md5) {
                return static_cast<int>(i);
            }
        }
        return kDamaged;
    }

    // The row's clip on `nvr`, which sends `framesAfterRewind` forward frames after it answered
    // a rewind; a new player opens it and plays forward until frame 20 shows.
    void OpenAndPlayNvr(const ReverseCase& c, LoopbackNvr& nvr, int framesAfterRewind,
                        bool runningIds = false) {
        tarv::test::VideoSpec spec;
        spec.codec = c.codec;
        spec.width = 160;
        spec.height = 96;
        spec.fps = c.fps;
        spec.frames = kFrames;
        spec.gop = c.gop;
        spec.b_frames = c.bFrames;
        const auto video = tarv::test::EncodeVideo(spec);
        oracle_ = tarv::test::OracleDecode(video);
        ASSERT_EQ(oracle_.size(), video.packets.size());
        // The oracle's pictures come in display order; the NVR counts its frames in file order.
        displayOf_.clear();
        keyOf_.clear();
        for (const auto& packet : video.packets) {
            displayOf_.push_back(static_cast<int>(packet.pts));
            keyOf_.push_back(packet.key);
        }
        std::vector<LoopbackNvr::ClipFrame> clip;
        for (const auto& packet : video.packets) {
            LoopbackNvr::ClipFrame f;
            std::string coded(reinterpret_cast<const char*>(packet.data.data()),
                              packet.data.size());
            const size_t bytes = packet.key ? 5 * c.frameBytes : c.frameBytes;
            if (c.codec == TestVideoCodec::H264 && coded.size() + 6 < bytes) {
                // A filler data unit: decoders skip it, the picture stays the same.
                coded += std::string("\0\0\0\1\x0c", 5);
                coded.append(bytes - coded.size() - 1, '\xff');
                coded += '\x80';
            }
            f.payload =
                tarv::test::MakeVideoPayload(c.codec == TestVideoCodec::H264 ? 0xF : 0xD, coded);
            f.key = packet.key;
            clip.push_back(std::move(f));
        }
        nvr.SetRecordInfoReply(tarv::test::RecordInfoReply(
            {{tarv::test::kNvrUtc - 600, tarv::test::kNvrUtc + 3600, 0, 3, "Door"}}));
        nvr.SetBookmarkReply("<REC></REC>");
        nvr.SetStreamClip(std::move(clip), c.fps, false);
        nvr.SetFramesAfterRewind(framesAfterRewind);
        nvr.SetRunningFrameIds(runningIds);

        ClosePlayer();
        Api().Create(&handle_, 0);
        ASSERT_NE(handle_, nullptr);
        tarv::test::NvrRegistration registration(nvr);
        TarvPlayerInfo info = registration.Info();
        ASSERT_EQ(Api().Register(handle_, &info, 0), 0);
        ASSERT_EQ(tarv::test::WaitPlayerOpened(Api().Status, handle_), TarvPlayerStatusReady);
        ASSERT_EQ(Command(TarvPlayerCmdStart), 0);
        ASSERT_TRUE(WaitFor([&] { return Status() == TarvPlayerStatusPlaying; })) << Status();
        ASSERT_TRUE(WaitFor([&] { return Picture() >= 20; }, 60000)) << Picture();
        const auto streams = nvr.RequestsOf(LoopbackNvr::Service::Stream);
        ASSERT_FALSE(streams.empty());
        threadId_ = streams.back().threadId;
    }

    // Every change of picture after `from`, until `done` holds for one (a minute at most).
    std::vector<int> Watch(int from, const std::function<bool(int)>& done) const {
        std::vector<int> seen{from};
        WaitFor(
            [&] {
                const int p = Picture();
                if (p != kNone && p != seen.back()) {
                    seen.push_back(p);
                    return done(p);
                }
                return false;
            },
            60000);
        return seen;
    }

    // As Watch, from the picture `from` read before the gate of decodes was opened (with a
    // decode held, before its release), and without missing one: each decode waits at the gate
    // until the picture the decode before it published has been looked at, so a test thread
    // that runs late (a loaded machine) still sees every picture in turn. Closes the gate.
    std::vector<int> WatchEveryPicture(int from, const std::function<bool(int)>& done) const {
        std::vector<int> seen{from};
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < end) {
            // A picture published by the decode before the one waiting, or by the last decode
            // while none comes (the NVR's next backward frame is a second away): looked at
            // either way.
            const bool waiting = tarv::test::WaitAtGate(EngineCall::Decode, 50);
            const int p = Picture();
            if (p != kNone && p != seen.back()) {
                seen.push_back(p);
                if (done(p)) {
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

    // The NVR's backward frames earlier than the picture `shown`, as display numbers, in the
    // order sent since it had sent `sentBefore` backward frames.
    std::vector<int> EarlierSent(const LoopbackNvr& nvr, size_t sentBefore, int shown) const {
        const std::vector<int> sent = nvr.PlaybackOf(threadId_).backwardOrdinals;
        std::vector<int> earlier;
        for (size_t i = sentBefore; i < sent.size(); ++i) {
            const int picture = displayOf_.at(static_cast<size_t>(sent[i]));
            if (picture < shown) {
                earlier.push_back(picture);
            }
        }
        return earlier;
    }

    // Waits as a test thread that runs late would: until the NVR has sent its second backward
    // frame earlier than the picture `shown`, and a while more for it to come through. A test
    // that only began to look then would find the first earlier picture gone.
    void LookLate(const LoopbackNvr& nvr, size_t sentBefore, int shown) const {
        ASSERT_TRUE(
            WaitFor([&] { return EarlierSent(nvr, sentBefore, shown).size() >= 2; }, 60000));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    char* handle_ = nullptr;
    std::vector<tarv::test::DecodedPicture> oracle_;  // per video frame of the clip
    std::vector<int> displayOf_;  // the display number of each frame of the clip, in file order
    std::vector<bool> keyOf_;     // whether each frame of the clip, in file order, is a key frame
    std::string threadId_;
};

// The decode of the picture after the one shown is held across command 15: neither that picture
// nor the forward frames still coming show, nor backward frames past the picture shown; the
// first picture after it is the NVR's first backward frame earlier than it. Every picture after
// the release is watched through the gate of decodes; in the second row the test looks only
// once the NVR has sent its second earlier frame, as on a loaded machine.
TEST_P(NvrHostReverse, NoLaterPictureWhileTheNvrTurns) {
    const ReverseCase& c = GetParam();
    struct Row {
        const char* name;
        bool late;  // the test looks only once the NVR has sent its second earlier frame
    };
    const Row rows[] = {{"looks at once", false}, {"looks late", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackNvr nvr;
        ASSERT_NO_FATAL_FAILURE(OpenAndPlayNvr(c, nvr, 12));

        const size_t sentBefore = nvr.PlaybackOf(threadId_).backwardOrdinals.size();
        tarv::test::ArmHold(EngineCall::Decode);
        ASSERT_TRUE(tarv::test::WaitHeld(EngineCall::Decode, 60000));
        const int shown = Picture();
        ASSERT_GE(shown, 0);
        ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
        ASSERT_EQ(Status(), TarvPlayerStatusBackward);
        const int atAnswer = Picture();
        tarv::test::OpenGate(EngineCall::Decode);
        tarv::test::ReleaseHold(EngineCall::Decode);
        // The engine waits at the gate meanwhile: the first picture after the release is still
        // seen.
        if (row.late) {
            ASSERT_NO_FATAL_FAILURE(LookLate(nvr, sentBefore, shown));
        }

        const std::vector<int> seen =
            WatchEveryPicture(atAnswer, [&](int p) { return p == kDamaged || p < shown; });
        const std::vector<int> earlier = EarlierSent(nvr, sentBefore, shown);
        const int want = earlier.empty() ? -1 : earlier.front();
        std::vector<int> all{shown};
        all.insert(all.end(), seen.begin(), seen.end());
        const std::string text = "pictures:" + Text(all) +
                                 " (the NVR's first earlier frame: " + std::to_string(want) + ")";
        EXPECT_EQ(atAnswer, shown) << text;
        ASSERT_EQ(seen.size(), 2u) << text;
        EXPECT_GE(seen.back(), 0) << text;
        EXPECT_LT(seen.back(), shown) << text;
        EXPECT_EQ(seen.back(), want) << text;
        ClosePlayer();
    }
}

// The NVR answers the rewind and never turns (as at the start of a recording, with nothing
// earlier to send): it goes on sending forward frames. Before any earlier frame came, the host
// plays forward again or seeks forward; the NVR's frames are then all later than the picture
// shown, and forward pictures show again, advancing, each a frame's own.
TEST_P(NvrHostReverse, PlayForwardOrSeekBeforeTheNvrTurnedShowsPicturesAgain) {
    const ReverseCase& c = GetParam();
    struct Row {
        const char* name;
        std::function<int()> next;  // the host's command after the reverse
    };
    const Row rows[] = {
        {"command 15 again", [this] { return Command(TarvPlayerCmdReverse); }},
        {"seek forward",
         [this] {
             int64_t time = tarv::test::kNvrStart + 300;
             return Command(TarvPlayerCmdSeek, &time);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackNvr nvr;
        ASSERT_NO_FATAL_FAILURE(OpenAndPlayNvr(c, nvr, 1 << 30));
        ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
        ASSERT_EQ(Status(), TarvPlayerStatusBackward);
        const int atReverse = Picture();
        ASSERT_EQ(row.next(), 0);
        // Two pictures after the command, the second later than the first: play goes on
        // (a fault shows none, for ever).
        std::vector<int> after;
        const std::vector<int> seen = Watch(atReverse, [&](int p) {
            after.push_back(p);
            return p == kDamaged || (after.size() >= 2 && after.back() > after[after.size() - 2]);
        });
        EXPECT_TRUE(after.size() >= 2 && after.back() > after[after.size() - 2] &&
                    after[after.size() - 2] >= 0)
            << "pictures from the reverse on:" << Text(seen);
        ClosePlayer();
    }
}

// Command 15 is undone by command 15 again (pause, then resume) while the decoder runs behind,
// and forward play goes on: every picture is a frame's own, up to two key frames on. Rows: the
// decoder held 200 ms behind and the turn undone before the NVR's next frame came, the NVR never
// turning (its frames then follow the ones the turn dropped from the decoder's queue); and the
// turn undone within the NVR's first backward period, the decode of the picture after the one
// shown held across the turn.
TEST_P(NvrHostReverse, EveryPictureIsAFramesOwnWhenATurnIsUndone) {
    const ReverseCase& c = GetParam();
    struct Row {
        const char* name;
        int framesAfterRewind;
        int rounds;
        std::function<void(LoopbackNvr&)> turnAndUndo;
    };
    const Row rows[] = {
        {"decoder 200 ms behind, undone before the next frame", 1 << 30, 4,
         [this](LoopbackNvr&) {
             tarv::test::ArmHold(EngineCall::Decode);
             ASSERT_TRUE(tarv::test::WaitHeld(EngineCall::Decode, 60000));
             std::this_thread::sleep_for(std::chrono::milliseconds(200));
             ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
             ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
             tarv::test::ReleaseHold(EngineCall::Decode);
         }},
        {"undone within the first backward period, a decode held", 2, 2,
         [this](LoopbackNvr& nvr) {
             const size_t before = nvr.PlaybackOf(threadId_).backwardOrdinals.size();
             tarv::test::ArmHold(EngineCall::Decode);
             ASSERT_TRUE(tarv::test::WaitHeld(EngineCall::Decode, 60000));
             ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
             ASSERT_TRUE(
                 WaitFor([&] { return nvr.PlaybackOf(threadId_).backwardOrdinals.size() > before; },
                         60000));
             ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
             tarv::test::ReleaseHold(EngineCall::Decode);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackNvr nvr;
        ASSERT_NO_FATAL_FAILURE(OpenAndPlayNvr(c, nvr, row.framesAfterRewind));
        std::string report;
        for (int round = 0; round < row.rounds; ++round) {
            const int from = Picture();
            ASSERT_NO_FATAL_FAILURE(row.turnAndUndo(nvr));
            ASSERT_EQ(Status(), TarvPlayerStatusPlaying);
            // Forward play goes on past two more key frames; every picture is a frame's own.
            const int until = (std::max(from, 0) / c.gop + 3) * c.gop;
            const std::vector<int> seen =
                Watch(from, [&](int p) { return p == kDamaged || p >= until; });
            if (seen.back() < until) {
                report += "\n  round " + std::to_string(round) + ":" + Text(seen);
            }
            if (Picture() > kFrames - 4 * c.gop) {
                break;  // the clip ends soon
            }
        }
        EXPECT_TRUE(report.empty()) << "pictures after the turn was undone:" << report;
        ClosePlayer();
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, NvrHostReverse,
                         ::testing::Values(ReverseCase{"H264", TestVideoCodec::H264, 5},
                                           ReverseCase{"Mjpeg", TestVideoCodec::Mjpeg420, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A recording with 0, 1 or 2 B-frames between reference frames (a key frame every 25): the NVR
// sends each key frame of backward play alone, one a second, and each key frame of a frame step
// alone. Every one shows as it comes, each earlier key frame down to the first, every picture bit
// for bit FFmpeg's; forward play after backward play or after steps goes on from the key frame
// on screen and shows only later pictures. The times from each command to its pictures are
// printed for the record.
class NvrBFrameReverse : public NvrHostReverse {
  protected:
    using Clock = std::chrono::steady_clock;
    static int64_t MsSince(Clock::time_point t0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    }
    // Waits until the picture has not changed for a while (the decoder caught up after a pause).
    void WaitStill() const {
        int last = Picture();
        auto since = Clock::now();
        WaitFor(
            [&] {
                const int p = Picture();
                if (p != last) {
                    last = p;
                    since = Clock::now();
                }
                return Clock::now() - since > std::chrono::milliseconds(500);
            },
            30000);
    }
    // Forward play from the picture `from`: the pictures that come until one is `gops` key frames
    // on, each a frame's own and later than the one before.
    std::string ForwardFaults(int from, int gops, int gop) const {
        const int until = (from / gop + gops) * gop;
        const std::vector<int> seen =
            Watch(from, [&](int p) { return p == kDamaged || p <= from || p >= until; });
        for (size_t i = 1; i < seen.size(); ++i) {
            if (seen[i] < 0 || seen[i] <= seen[i - 1]) {
                return "forward play from " + std::to_string(from) + ":" + Text(seen);
            }
        }
        if (seen.back() < until) {
            return "forward play from " + std::to_string(from) + " stopped:" + Text(seen);
        }
        return {};
    }
    // One frame step; the picture it shows ("none" when it shows none within 10 s, or when the
    // NVR's key frame was later than the picture shown on a step back) and the time it took.
    std::string Step(int direction, std::string* faults) {
        const auto before = nvr_->PlaybackOf(threadId_).stepOrdinals.size();
        const int shown = Picture();
        const auto t0 = Clock::now();
        int32_t step = direction;
        EXPECT_EQ(Command(TarvPlayerCmdFrameStep, &step), 0);
        if (!WaitFor([&] { return nvr_->PlaybackOf(threadId_).stepOrdinals.size() > before; },
                     30000)) {
            *faults += "\n  the NVR served no step";
            return "?";
        }
        const int key =
            displayOf_.at(static_cast<size_t>(nvr_->PlaybackOf(threadId_).stepOrdinals.at(before)));
        if (direction < 0 && key > shown) {
            // Later than the picture shown: never shown. The next step goes on from it.
            return "(" + std::to_string(key) + " later, dropped)";
        }
        if (!WaitFor([&] { return Picture() == key; }, 10000)) {
            *faults += "\n  step " + std::to_string(direction) + " from " + std::to_string(shown) +
                       ": the NVR sent " + std::to_string(key) + ", shown " +
                       std::to_string(Picture());
            return "none";
        }
        return std::to_string(key) + "@" + std::to_string(MsSince(t0)) + "ms";
    }

    LoopbackNvr* nvr_ = nullptr;
};

TEST_P(NvrBFrameReverse, BackwardPlayAndStepsShowEachKeyFrameAsItComes) {
    const ReverseCase& c = GetParam();
    LoopbackNvr nvr;
    nvr_ = &nvr;
    ASSERT_NO_FATAL_FAILURE(OpenAndPlayNvr(c, nvr, 2));
    std::string faults;
    std::string figures;

    // Backward play from about the fifth key frame down to the first.
    ASSERT_TRUE(WaitFor([&] { return Picture() >= 4 * c.gop + 10; }, 60000)) << Picture();
    const size_t sentBefore = nvr.PlaybackOf(threadId_).backwardOrdinals.size();
    const int shown = Picture();
    const auto t0 = Clock::now();
    ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
    ASSERT_EQ(Status(), TarvPlayerStatusBackward);
    std::vector<int> seen{shown};
    std::string times;
    WaitFor(
        [&] {
            const int p = Picture();
            if (p != kNone && p != seen.back()) {
                seen.push_back(p);
                times += " " + std::to_string(p) + "@" + std::to_string(MsSince(t0)) + "ms";
                return p == kDamaged || p == 0 || p > seen[seen.size() - 2];
            }
            return false;
        },
        30000);
    std::vector<int> want{shown};
    const std::vector<int> sent = nvr.PlaybackOf(threadId_).backwardOrdinals;
    for (size_t i = sentBefore; i < sent.size(); ++i) {
        const int key = displayOf_.at(static_cast<size_t>(sent[i]));
        if (key < want.back()) {
            want.push_back(key);
        }
    }
    if (seen != want || want.back() != 0) {
        faults += "\n  backward play:" + Text(seen) + ", want" + Text(want);
    }
    figures += "\n  backward from " + std::to_string(shown) + ":" + times;

    // Forward again from the key frame on screen.
    ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
    ASSERT_EQ(Status(), TarvPlayerStatusPlaying);
    const std::string afterBackward = ForwardFaults(Picture(), 2, c.gop);
    if (!afterBackward.empty()) {
        faults += "\n  after backward play: " + afterBackward;
    }

    // Paused, four steps back, three forward, then forward play from the step's key frame.
    ASSERT_TRUE(WaitFor([&] { return Picture() >= 5 * c.gop + 10; }, 60000)) << Picture();
    ASSERT_EQ(Command(TarvPlayerCmdPause), 0);
    ASSERT_EQ(Status(), TarvPlayerStatusPaused);
    WaitStill();
    figures += "\n  paused at " + std::to_string(Picture()) + ", steps:";
    for (const int direction : {-1, -1, -1, -1, 1, 1, 1}) {
        figures += " " + Step(direction, &faults);
    }
    const int stepped = Picture();
    ASSERT_EQ(Command(TarvPlayerCmdResume), 0);
    ASSERT_EQ(Status(), TarvPlayerStatusPlaying);
    const std::string forward = ForwardFaults(stepped, 2, c.gop);
    if (!forward.empty()) {
        faults += "\n  after the steps: " + forward;
    }
    std::printf("[ figures ] %s:%s\n", c.name, figures.c_str());
    EXPECT_TRUE(faults.empty()) << faults << "\nfigures:" << figures;
}

// Backward play, then a seek to a place later than the picture shown: the NVR goes on backward
// from there, and each key frame it sends shows as it comes, down to the first.
TEST_P(NvrBFrameReverse, ASeekInBackwardPlayGoesOnBackwardFromTheNewPlace) {
    const ReverseCase& c = GetParam();
    LoopbackNvr nvr;
    nvr_ = &nvr;
    ASSERT_NO_FATAL_FAILURE(OpenAndPlayNvr(c, nvr, 2));
    ASSERT_TRUE(WaitFor([&] { return Picture() >= 2 * c.gop + 10; }, 60000)) << Picture();
    ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
    ASSERT_EQ(Status(), TarvPlayerStatusBackward);
    ASSERT_TRUE(
        WaitFor([&] { return !nvr.PlaybackOf(threadId_).backwardOrdinals.empty(); }, 30000));
    const int shown = Picture();
    const auto t0 = Clock::now();
    int64_t time = tarv::test::kNvrStart + 4 * c.gop / c.fps;  // key frame 4 * gop
    ASSERT_EQ(Command(TarvPlayerCmdSeek, &time), 0);
    ASSERT_EQ(Status(), TarvPlayerStatusBackward);
    const int from = 4 * c.gop;
    std::string times;
    std::vector<int> seen;
    WaitFor(
        [&] {
            const int p = Picture();
            if (p == kNone || p == (seen.empty() ? shown : seen.back())) {
                return false;
            }
            if (seen.empty() && p != kDamaged && p < shown) {
                return false;  // a key frame of the old place still on its way
            }
            seen.push_back(p);
            times += " " + std::to_string(p) + "@" + std::to_string(MsSince(t0)) + "ms";
            return p == kDamaged || p == 0 || (seen.size() > 1 && p > seen[seen.size() - 2]);
        },
        30000);
    // The key frames the NVR sent from the new place on, each earlier than the one before.
    std::vector<int> want;
    for (const int ordinal : nvr.PlaybackOf(threadId_).backwardOrdinals) {
        const int key = displayOf_.at(static_cast<size_t>(ordinal));
        if (want.empty() ? key == from : key < want.back()) {
            want.push_back(key);
        }
    }
    std::printf("[ figures ] %s: backward from %d, seek to %d:%s\n", c.name, shown, from,
                times.c_str());
    EXPECT_TRUE(!want.empty() && want.back() == 0 && seen == want)
        << "shown after the seek:" << Text(seen) << ", want" << Text(want) << "\ntimes:" << times;
}

INSTANTIATE_TEST_SUITE_P(
    BFrames, NvrBFrameReverse,
    ::testing::Values(ReverseCase{"NoBFrames", TestVideoCodec::H264, 25, 25, 0},
                      ReverseCase{"OneBFrame", TestVideoCodec::H264, 25, 25, 1},
                      ReverseCase{"TwoBFrames", TestVideoCodec::H264, 25, 25, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Paused at 49 (a key frame every 50, 10 frames a second), steps +1 +1 +1 -1 -1 -1, then play
// resumed, against an NVR that answers a step with one key frame, with the key frame at or before
// the target and every frame up to it, or (a step forward) with the next frame alone, and that
// goes on after the steps from the key frame on screen (the frames up to the picture on screen
// again) or with the frame after the one it stepped to. Each step shows, bit for bit, the last
// picture in display order of what the codec has from its key frame up to the step's frame
// (without B-frames, that frame's), and no other picture on the way; play resumed shows the
// picture after the one on screen first, then each the next. From the first step on, every
// picture is watched through the gate of decodes, so none goes unseen however late the test
// thread runs. The pictures and the time of the first one after resume are printed.
class NvrStepAnswers : public NvrHostReverse {
  protected:
    using Clock = std::chrono::steady_clock;
    // A picture that came on screen, and when the test first saw it.
    struct Seen {
        int picture;
        Clock::time_point at;
    };

    // The gate of decodes, open while it lives: every decode waits at the gate until the test
    // looked at the picture the decode before it published (Look), so a test thread that runs
    // late (a loaded machine) still sees every picture in turn. Declared after the row's NVR,
    // so that the gate is closed before the NVR goes.
    class GateOfDecodes {
      public:
        explicit GateOfDecodes(NvrStepAnswers& test) : test_(test) {
            tarv::test::OpenGate(EngineCall::Decode);
            test_.seen_.clear();
            test_.Look();
        }
        ~GateOfDecodes() { tarv::test::CloseGate(EngineCall::Decode); }
        GateOfDecodes(const GateOfDecodes&) = delete;
        GateOfDecodes& operator=(const GateOfDecodes&) = delete;

      private:
        NvrStepAnswers& test_;
    };

    // One look at the picture, noted in seen_ when it changed. It waits up to 2 ms (as WaitFor
    // does between looks) for a decode to come to the gate, and lets that decode through only
    // after the look: the picture on screen stays while the decode waits, and each decode
    // publishes its picture before the decoder's next call, so no picture goes unseen. A
    // picture is timed at the first look that saw it, while the looks go on every 2 ms as
    // before the gate: a delay printed is the engine's, and the only time the gate adds is
    // each decode's wait for one look (a digest of a small picture).
    int Look() {
        const bool waiting = tarv::test::WaitAtGate(EngineCall::Decode, 2);
        const int p = Picture();
        if (p != kNone && (seen_.empty() || seen_.back().picture != p)) {
            seen_.push_back({p, Clock::now()});
        }
        if (waiting) {
            tarv::test::LetThrough(EngineCall::Decode);
        }
        return p;
    }
    // Looks until `done` holds (after a look), `limitMs` at most; false when it never held.
    bool LookUntil(const std::function<bool()>& done, int limitMs) {
        const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
        do {
            Look();
            if (done()) {
                return true;
            }
        } while (Clock::now() < end);
        return false;
    }
    // Looks for `ms`.
    void LookFor(int ms) {
        LookUntil([] { return false; }, ms);
    }
    // The picture on screen at the last look (kNone before any).
    int OnScreen() const { return seen_.empty() ? kNone : seen_.back().picture; }
    // The pictures that came on screen since seen_ held `mark` of them, in order.
    std::vector<int> SeenSince(size_t mark) const {
        std::vector<int> pictures;
        for (size_t i = mark; i < seen_.size(); ++i) {
            pictures.push_back(seen_[i].picture);
        }
        return pictures;
    }
    // Milliseconds from `t0` to the first picture seen since `mark`; -1 without one.
    int64_t FirstMs(size_t mark, Clock::time_point t0) const {
        return mark < seen_.size()
                   ? std::chrono::duration_cast<std::chrono::milliseconds>(seen_[mark].at - t0)
                         .count()
                   : -1;
    }

    // The picture a step to file-order frame `to` shows: the last in display order from the key
    // frame at or before it.
    int StepPicture(int to) const {
        int key = to;
        while (key > 0 && !keyOf_.at(static_cast<size_t>(key))) {
            --key;
        }
        int last = -1;
        for (int i = key; i <= to; ++i) {
            last = std::max(last, displayOf_.at(static_cast<size_t>(i)));
        }
        return last;
    }

    std::vector<Seen> seen_;  // every picture seen since the gate opened, in order
};

// Frames of 1080p sizes are decoded far slower than their pace under ThreadSanitizer: pictures
// then come out late and in bursts, so when each shows says nothing about the player. Those rows
// run in the other builds; the rows of small frames exercise the same paths under it.
bool SlowerThanItsPace(const ReverseCase& c) {
    const char* sanitize = std::getenv("TARV_SANITIZE");
    return c.frameBytes > 0 && sanitize != nullptr && std::string(sanitize) == "thread";
}

TEST_P(NvrStepAnswers, EveryStepShowsItsPictureAndPlayResumesFromIt) {
    const ReverseCase& c = GetParam();
    if (SlowerThanItsPace(c)) {
        GTEST_SKIP() << "1080p frames under ThreadSanitizer";
    }
    using Step = LoopbackNvr::StepAnswer;
    using Resume = LoopbackNvr::ResumeAnswer;
    struct Row {
        const char* name;
        Step step;
        Resume resume;
    };
    const Row rows[] = {
        {"one key frame, key frame on screen again", Step::OneKeyFrame,
         Resume::KeyFrameOnScreenAgain},
        {"one key frame, frame after", Step::OneKeyFrame, Resume::FrameAfter},
        {"up to the target, key frame on screen again", Step::KeyFrameUpToTarget,
         Resume::KeyFrameOnScreenAgain},
        {"up to the target, frame after", Step::KeyFrameUpToTarget, Resume::FrameAfter},
        {"next frame alone, key frame on screen again", Step::NextFrameAlone,
         Resume::KeyFrameOnScreenAgain},
        {"next frame alone, frame after", Step::NextFrameAlone, Resume::FrameAfter},
    };
    std::string faults;
    std::string figures;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.step == Step::OneKeyFrame && (c.pauseAt / c.gop + 1) * c.gop >= kFrames) {
            // The clip has no key frame after the pause for a step forward to go to.
            continue;
        }
        LoopbackNvr nvr;
        nvr.SetStepAnswer(row.step);
        nvr.SetResumeAnswer(row.resume);
        ASSERT_NO_FATAL_FAILURE(OpenAndPlayNvr(c, nvr, 2));
        // Paused as frame pauseAt shows (the NVR sends the next one a frame later).
        ASSERT_TRUE(WaitFor([&] { return Picture() >= c.pauseAt - c.bFrames; }, 60000))
            << Picture();
        ASSERT_EQ(Command(TarvPlayerCmdPause), 0);
        ASSERT_EQ(Status(), TarvPlayerStatusPaused);
        // Still: nothing more for half a second.
        int still = Picture();
        auto since = Clock::now();
        WaitFor(
            [&] {
                const int p = Picture();
                if (p != still) {
                    still = p;
                    since = Clock::now();
                }
                return Clock::now() - since > std::chrono::milliseconds(500);
            },
            30000);
        std::string line = std::string(row.name) + ": paused at " + std::to_string(Picture()) +
                           " (the NVR at " +
                           std::to_string(nvr.PlaybackOf(threadId_).standOrdinal) + "), steps";
        std::string rowFaults;
        // From here every picture is seen, however briefly it showed.
        GateOfDecodes gate(*this);
        for (const int direction : {1, 1, 1, -1, -1, -1}) {
            const size_t before = nvr.PlaybackOf(threadId_).stepFrames.size();
            const size_t mark = seen_.size();
            int32_t step = direction;
            ASSERT_EQ(Command(TarvPlayerCmdFrameStep, &step), 0);
            ASSERT_TRUE(LookUntil(
                [&] { return nvr.PlaybackOf(threadId_).stepFrames.size() > before; }, 30000));
            const int to = nvr.PlaybackOf(threadId_).stepFrames.at(before).back();
            const int want = StepPicture(to);
            const bool shown = LookUntil([&] { return OnScreen() == want; }, 10000);
            // Nothing else comes after it.
            LookFor(300);
            const int got = OnScreen();
            line += " " + std::to_string(got);
            // The step's picture is the only one that shows: none of the frames the codec
            // decodes on the way to it, none after it.
            const std::vector<int> during = SeenSince(mark);
            const bool alone =
                std::all_of(during.begin(), during.end(), [&](int p) { return p == want; });
            if (!alone) {
                line += " (shown" + Text(during) + ")";
            }
            if (!shown || got != want || !alone) {
                rowFaults += " step " + std::to_string(direction) + " to frame " +
                             std::to_string(to) + ": shown " + std::to_string(got) +
                             " (on the way" + Text(during) + "), want " + std::to_string(want) +
                             ";";
            }
        }
        const int onScreen = OnScreen();
        const size_t mark = seen_.size();
        const auto t0 = Clock::now();
        ASSERT_EQ(Command(TarvPlayerCmdResume), 0);
        ASSERT_EQ(Status(), TarvPlayerStatusPlaying);
        // Forward from the picture on screen: the next picture first, then each the next, a
        // frame's own (frames the NVR sends again up to the picture on screen show none).
        LookUntil(
            [&] {
                const std::vector<int> after = SeenSince(mark);
                if (after.empty()) {
                    return false;
                }
                const int p = after.back();
                const int before = after.size() > 1 ? after[after.size() - 2] : onScreen;
                return p == kDamaged || p <= before || after.size() > 3;
            },
            20000);
        std::vector<int> seen{onScreen};
        const std::vector<int> after = SeenSince(mark);
        seen.insert(seen.end(), after.begin(), after.end());
        line += ", after resume" + Text(after) + " (first at " + std::to_string(FirstMs(mark, t0)) +
                " ms)";
        bool forward = seen.size() > 4;
        for (size_t i = 1; i < seen.size(); ++i) {
            forward = forward && seen[i] >= 0 && seen[i] == seen[i - 1] + 1;
        }
        if (!forward) {
            rowFaults += " resumed from " + std::to_string(onScreen) + ":" + Text(seen) + ";";
        }
        if (!rowFaults.empty()) {
            faults += "\n  " + std::string(row.name) + ":" + rowFaults;
        }
        figures += "\n  " + line;
        ClosePlayer();
    }
    std::printf("[ figures ] %s:%s\n", c.name, figures.c_str());
    EXPECT_TRUE(faults.empty()) << faults << "\nfigures:" << figures;
}

// Paused, one step forward, then command 15 twice at once (a turn undone before the NVR
// answered it), for each way of answering a step and of going on after it: play goes on from
// the step's picture (the next picture first), or, where the NVR's backward key frame came
// before the undo, from that key frame; every picture is a frame's own and each is later than
// the one before.
TEST_P(NvrStepAnswers, AStepThenATurnUndoneAtOnceGoesOnFromThePictureOnScreen) {
    const ReverseCase& c = GetParam();
    if (SlowerThanItsPace(c)) {
        GTEST_SKIP() << "1080p frames under ThreadSanitizer";
    }
    using Step = LoopbackNvr::StepAnswer;
    using Resume = LoopbackNvr::ResumeAnswer;
    struct Row {
        const char* name;
        Step step;
        Resume resume;
    };
    const Row rows[] = {
        {"one key frame, key frame on screen again", Step::OneKeyFrame,
         Resume::KeyFrameOnScreenAgain},
        {"one key frame, frame after", Step::OneKeyFrame, Resume::FrameAfter},
        {"up to the target, key frame on screen again", Step::KeyFrameUpToTarget,
         Resume::KeyFrameOnScreenAgain},
        {"up to the target, frame after", Step::KeyFrameUpToTarget, Resume::FrameAfter},
        {"next frame alone, key frame on screen again", Step::NextFrameAlone,
         Resume::KeyFrameOnScreenAgain},
        {"next frame alone, frame after", Step::NextFrameAlone, Resume::FrameAfter},
    };
    std::string faults;
    std::string figures;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.step == Step::OneKeyFrame && (c.pauseAt / c.gop + 1) * c.gop >= kFrames) {
            // The clip has no key frame after the pause for a step forward to go to.
            continue;
        }
        LoopbackNvr nvr;
        nvr.SetStepAnswer(row.step);
        nvr.SetResumeAnswer(row.resume);
        ASSERT_NO_FATAL_FAILURE(OpenAndPlayNvr(c, nvr, 2));
        std::vector<int> keyPictures;
        for (size_t i = 0; i < keyOf_.size(); ++i) {
            if (keyOf_[i]) {
                keyPictures.push_back(displayOf_.at(i));
            }
        }
        ASSERT_TRUE(WaitFor([&] { return Picture() >= 19 - c.bFrames; }, 60000)) << Picture();
        ASSERT_EQ(Command(TarvPlayerCmdPause), 0);
        int still = Picture();
        auto since = Clock::now();
        WaitFor(
            [&] {
                const int p = Picture();
                if (p != still) {
                    still = p;
                    since = Clock::now();
                }
                return Clock::now() - since > std::chrono::milliseconds(500);
            },
            30000);
        // From here every picture is seen, however briefly it showed.
        GateOfDecodes gate(*this);
        const size_t stepMark = seen_.size();
        int32_t step = 1;
        ASSERT_EQ(Command(TarvPlayerCmdFrameStep, &step), 0);
        ASSERT_TRUE(
            LookUntil([&] { return !nvr.PlaybackOf(threadId_).stepFrames.empty(); }, 30000));
        const int want = StepPicture(nvr.PlaybackOf(threadId_).stepFrames.front().back());
        const bool stepShown = LookUntil([&] { return OnScreen() == want; }, 10000);
        LookFor(300);
        const int onScreen = OnScreen();
        // The step's picture is the only one that shows on the way.
        const std::vector<int> during = SeenSince(stepMark);
        const bool alone =
            std::all_of(during.begin(), during.end(), [&](int p) { return p == want; });
        const size_t mark = seen_.size();
        ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
        ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
        ASSERT_EQ(Status(), TarvPlayerStatusPlaying);
        LookUntil(
            [&] {
                const std::vector<int> after = SeenSince(mark);
                return !after.empty() && (after.back() == kDamaged || after.size() > 4);
            },
            20000);
        std::vector<int> seen{onScreen};
        const std::vector<int> after = SeenSince(mark);
        seen.insert(seen.end(), after.begin(), after.end());
        std::string rowFaults;
        if (!stepShown || onScreen != want || !alone) {
            rowFaults += " the step showed" + Text(during) + ", want " + std::to_string(want) + ";";
        }
        // The first picture: the next one, or a key frame before the one on screen (the NVR's
        // backward answer, shown before the undo); then each later than the one before.
        bool good = seen.size() > 5;
        if (seen.size() > 1) {
            const bool backwardKey =
                seen[1] >= 0 && seen[1] < onScreen &&
                std::find(keyPictures.begin(), keyPictures.end(), seen[1]) != keyPictures.end();
            good = good && (seen[1] == onScreen + 1 || backwardKey);
        }
        for (size_t i = 2; i < seen.size(); ++i) {
            good = good && seen[i] >= 0 && seen[i] > seen[i - 1];
        }
        if (!good) {
            rowFaults += " pictures after the undone turn:" + Text(seen) + ";";
        }
        if (!rowFaults.empty()) {
            faults += "\n  " + std::string(row.name) + ":" + rowFaults;
        }
        figures += "\n  " + std::string(row.name) + ": step to " + std::to_string(onScreen) +
                   (alone ? "" : " (shown" + Text(during) + ")") + ", after the undone turn" +
                   Text(after);
        ClosePlayer();
    }
    std::printf("[ figures ] %s:%s\n", c.name, figures.c_str());
    EXPECT_TRUE(faults.empty()) << faults << "\nfigures:" << figures;
}

// Paused, one step forward, and a command 0, 30 or 150 ms after the NVR served the step (before
// or after its picture shows): a resume, a turn undone at once (command 15 twice; once also with
// the decoder held at the answer's first frame until the undo, so the answer's frames still wait
// to be decoded when the turn comes, as on a busy machine), or a seek to the first frame and a
// resume. Play goes on: four more pictures come, each a frame's own and each later than the one
// before, and the first is where play goes on from, not the next key frame a frozen decoder
// waits for (after a resume it is at most the step's picture's next; after an undone turn it is
// before the key frame that follows the step's picture, and may be the NVR's backward key frame;
// after the seek it is the first frame's, the step's own picture, still on its way, only before
// it). The NVR may go on from the key frame at or before the step's picture, sending every frame up
// to it again at its pace before the next picture comes (after an undone turn it does so when it
// sent its backward key frame before the undo): the pictures are waited for as long as a group of
// pictures and four frames take, twice over for a busy machine. The step's picture and its time
// from the NVR's last frame, and the first picture after the command and its time, are printed.
TEST_P(NvrStepAnswers, ACommandRightAfterAStepGoesOnFromThePictureOnScreen) {
    const ReverseCase& c = GetParam();
    if (SlowerThanItsPace(c)) {
        GTEST_SKIP() << "1080p frames under ThreadSanitizer";
    }
    using Step = LoopbackNvr::StepAnswer;
    using Resume = LoopbackNvr::ResumeAnswer;
    // UndoneTurnWhileDecoding: the turn undone while the decoder is held at the answer's first
    // frame, so the answer's frames still wait to be decoded whether or not it has ended.
    enum class Then { Resume, UndoneTurn, UndoneTurnWhileDecoding, SeekAndResume };
    struct Row {
        const char* name;
        Step step;
        Resume resume;
        Then then;
        // The NVR answers the step's request this late (behind a late answer to a request ahead
        // of it), and takes the step then: its frames come after the call has returned.
        int stepTakenAfterMs = 0;
    };
    const Row rows[] = {
        {"one key frame, key frame again, resume", Step::OneKeyFrame, Resume::KeyFrameOnScreenAgain,
         Then::Resume},
        {"up to the target, key frame again, resume", Step::KeyFrameUpToTarget,
         Resume::KeyFrameOnScreenAgain, Then::Resume},
        {"up to the target, frame after, resume", Step::KeyFrameUpToTarget, Resume::FrameAfter,
         Then::Resume},
        {"next frame alone, key frame again, resume", Step::NextFrameAlone,
         Resume::KeyFrameOnScreenAgain, Then::Resume},
        {"next frame alone, frame after, resume", Step::NextFrameAlone, Resume::FrameAfter,
         Then::Resume},
        {"up to the target, frame after, turn undone", Step::KeyFrameUpToTarget, Resume::FrameAfter,
         Then::UndoneTurn},
        {"up to the target, frame after, turn undone while decoding", Step::KeyFrameUpToTarget,
         Resume::FrameAfter, Then::UndoneTurnWhileDecoding},
        {"next frame alone, frame after, seek and resume", Step::NextFrameAlone, Resume::FrameAfter,
         Then::SeekAndResume},
        {"up to the target, key frame again, taken late, resume", Step::KeyFrameUpToTarget,
         Resume::KeyFrameOnScreenAgain, Then::Resume, 700},
        {"next frame alone, frame after, taken late, resume", Step::NextFrameAlone,
         Resume::FrameAfter, Then::Resume, 700},
    };
    std::string faults;
    std::string figures;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.step == Step::OneKeyFrame && (c.pauseAt / c.gop + 4) * c.gop >= kFrames) {
            // The clip has no key frame for each of the steps forward to go to.
            continue;
        }
        LoopbackNvr nvr;
        nvr.SetStepAnswer(row.step);
        nvr.SetResumeAnswer(row.resume);
        if (row.stepTakenAfterMs > 0) {
            nvr.SetFault(LoopbackNvr::Service::Step,
                         LoopbackNvr::Fault::Delay(row.stepTakenAfterMs));
        }
        ASSERT_NO_FATAL_FAILURE(OpenAndPlayNvr(c, nvr, 2));
        std::string line = std::string(row.name) + ":";
        for (const int delayMs : {0, 30, 150}) {
            ASSERT_EQ(Command(TarvPlayerCmdPause), 0);
            int still = Picture();
            auto since = Clock::now();
            WaitFor(
                [&] {
                    const int p = Picture();
                    if (p != still) {
                        still = p;
                        since = Clock::now();
                    }
                    return Clock::now() - since > std::chrono::milliseconds(500);
                },
                30000);
            const size_t before = nvr.PlaybackOf(threadId_).stepFrames.size();
            const bool holdDecode = row.then == Then::UndoneTurnWhileDecoding;
            // From here every picture is seen, however briefly it showed.
            GateOfDecodes gate(*this);
            const size_t stepMark = seen_.size();
            if (holdDecode) {
                tarv::test::ArmHold(EngineCall::Decode);
            }
            int32_t step = 1;
            const int fromPicture = OnScreen();
            ASSERT_EQ(Command(TarvPlayerCmdFrameStep, &step), 0);
            // A step taken late, resumed as the call returns: before any frame of its answer.
            const bool resumeAtOnce = row.stepTakenAfterMs > 0 && delayMs == 0;
            size_t mark = seen_.size();
            auto t0 = Clock::now();
            if (resumeAtOnce) {
                ASSERT_EQ(Command(TarvPlayerCmdResume), 0);
            }
            ASSERT_TRUE(LookUntil(
                [&] { return nvr.PlaybackOf(threadId_).stepFrames.size() > before; }, 30000));
            const auto served = Clock::now();
            if (holdDecode) {
                ASSERT_TRUE(tarv::test::WaitHeld(EngineCall::Decode, 10000));
            }
            const int want = StepPicture(nvr.PlaybackOf(threadId_).stepFrames.at(before).back());
            // The step's picture while the command waits.
            if (!resumeAtOnce) {
                LookUntil(
                    [&] {
                        return OnScreen() == want ||
                               Clock::now() - served >= std::chrono::milliseconds(delayMs);
                    },
                    10000);
                LookUntil(
                    [&] { return Clock::now() >= served + std::chrono::milliseconds(delayMs); },
                    10000);
            }
            const int onScreen = resumeAtOnce ? fromPicture : OnScreen();
            // Until the command, the step's picture is the only one that shows.
            const std::vector<int> during = resumeAtOnce ? std::vector<int>{} : SeenSince(stepMark);
            // The step's picture timed from the NVR's answer, as the test first saw it (at
            // once when it was on screen already).
            const auto stepAt = std::find(during.begin(), during.end(), want);
            int64_t stepMs = onScreen == want && during.empty() ? 0 : -1;
            if (stepAt != during.end()) {
                const Clock::time_point at =
                    seen_[stepMark + static_cast<size_t>(stepAt - during.begin())].at;
                stepMs = std::max<int64_t>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(at - served).count());
            }
            const bool alone =
                std::all_of(during.begin(), during.end(), [&](int p) { return p == want; });
            if (!resumeAtOnce) {
                mark = seen_.size();
                t0 = Clock::now();
            }
            if (resumeAtOnce) {
                // Resumed already.
            } else if (row.then == Then::Resume) {
                ASSERT_EQ(Command(TarvPlayerCmdResume), 0);
            } else if (row.then == Then::UndoneTurn || holdDecode) {
                ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
                ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
                if (holdDecode) {
                    tarv::test::ReleaseHold(EngineCall::Decode);
                }
            } else {
                int64_t time = tarv::test::kNvrStart;  // the first key frame
                ASSERT_EQ(Command(TarvPlayerCmdSeek, &time), 0);
                ASSERT_EQ(Command(TarvPlayerCmdResume), 0);
            }
            LookUntil(
                [&] {
                    const std::vector<int> after = SeenSince(mark);
                    return !after.empty() && (after.back() == kDamaged || after.size() > 3);
                },
                static_cast<int>(2 * (c.gop + 4) * 1000 / c.fps));
            std::vector<int> seen{onScreen};
            std::vector<int> after = SeenSince(mark);
            if (row.then == Then::SeekAndResume && onScreen != want && after.size() > 1 &&
                after.front() == want) {
                // The step's frame was on its way to the screen as the seek came: its picture
                // shows first (the seek goes on from it; it may also replace the step), and
                // only it. The seek's pictures follow, judged below.
                after.erase(after.begin());
                seen.front() = want;
            }
            seen.insert(seen.end(), after.begin(), after.end());
            const int64_t firstMs = FirstMs(mark, t0);
            bool good = seen.size() > 4 && alone;
            for (size_t i = 1; i < seen.size(); ++i) {
                good = good && seen[i] >= 0 && (i == 1 || seen[i] > seen[i - 1]);
            }
            if (row.then == Then::Resume && seen.size() > 1) {
                // From the step's picture (or, had the step not shown, from the one before it),
                // then each the next.
                good = good && seen[1] > onScreen && seen[1] <= want + 1;
                for (size_t i = 2; i < seen.size(); ++i) {
                    good = good && seen[i] == seen[i - 1] + 1;
                }
            }
            if ((row.then == Then::UndoneTurn || holdDecode) && seen.size() > 1) {
                // From the step's picture, or backward play's key frame shown before the undo:
                // never from the key frame after the step's picture, where a frozen decoder
                // would go on.
                good = good && seen[1] < (want / c.gop + 1) * c.gop;
            }
            if (row.then == Then::SeekAndResume && seen.size() > 1) {
                // The seek replaces the step: play starts at the picture it went to.
                good = good && seen[1] == StepPicture(0);
            }
            if (!good) {
                faults += "\n  " + std::string(row.name) + ", " +
                          (resumeAtOnce ? std::string("at the call of")
                                        : std::to_string(delayMs) + " ms after") +
                          " the step to " + std::to_string(want) + ":" +
                          (alone ? "" : " the step showed" + Text(during) + ", then") + Text(seen);
            }
            line += " [" +
                    (resumeAtOnce ? std::string("at the call") : std::to_string(delayMs) + " ms") +
                    ": step " + std::to_string(want) +
                    (stepMs >= 0 ? "@" + std::to_string(stepMs) + "ms" : " not yet") + ", then" +
                    Text({seen.begin() + 1, seen.end()}) + " (first at " + std::to_string(firstMs) +
                    " ms)]";
        }
        figures += "\n  " + line;
        ClosePlayer();
    }
    std::printf("[ figures ] %s:%s\n", c.name, figures.c_str());
    EXPECT_TRUE(faults.empty()) << faults << "\nfigures:" << figures;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, NvrStepAnswers,
    ::testing::Values(ReverseCase{"NoBFrames", TestVideoCodec::H264, 50, 10, 0},
                      ReverseCase{"TwoBFrames", TestVideoCodec::H264, 50, 10, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames of 1080p sizes, in groups of pictures as long as a decoder's queue and longer: paused
// at the end of a group of 50, and deep in groups of 100 (paused at 69) and 250 (paused at 99),
// 25 frames a second.
INSTANTIATE_TEST_SUITE_P(LongGroups, NvrStepAnswers,
                         ::testing::Values(ReverseCase{"Gop50At1080pSizes", TestVideoCodec::H264,
                                                       50, 25, 0, 49, 40000},
                                           ReverseCase{"Gop100At1080pSizes", TestVideoCodec::H264,
                                                       100, 25, 0, 69, 40000},
                                           ReverseCase{"Gop250At1080pSizes", TestVideoCodec::H264,
                                                       250, 25, 0, 99, 40000}),
                         [](const auto& info) { return std::string(info.param.name); });

// An NVR whose frame times are whole seconds and whose frame ids go on counting up after the
// turn, with key frames every second or every half second, 24 frames a second: reversed at
// points spread over a second, the first picture after the one shown is the NVR's first backward
// frame that is earlier than it (a key frame of the same second when there is one), no later
// picture shows, and every picture is a frame's own. Command 15 again plays forward for the next
// reversal. Every picture after the release of the held decode is watched through the gate of
// decodes; at the last point the test looks only once the NVR has sent its second earlier frame,
// as on a loaded machine.
class NvrWholeSecondReverse : public NvrHostReverse {};

TEST_P(NvrWholeSecondReverse, FirstEarlierPictureIsTheNvrsFirstEarlierFrame) {
    const ReverseCase& c = GetParam();
    LoopbackNvr nvr;
    ASSERT_NO_FATAL_FAILURE(OpenAndPlayNvr(c, nvr, 2, true));
    std::string report;
    // Points of a second: 2, 9 and 16 frames into it (of 24), and whether the test looks late.
    const std::pair<int, bool> points[] = {
        {2 * c.fps + 2, false}, {4 * c.fps + 9, false}, {6 * c.fps + 16, true}};
    for (const auto& [target, late] : points) {
        SCOPED_TRACE("reversed at " + std::to_string(target) + ", looks " +
                     (late ? "late" : "at once"));
        ASSERT_TRUE(WaitFor([&] { return Picture() >= target; }, 60000)) << Picture();
        const size_t sentBefore = nvr.PlaybackOf(threadId_).backwardOrdinals.size();
        tarv::test::ArmHold(EngineCall::Decode);
        ASSERT_TRUE(tarv::test::WaitHeld(EngineCall::Decode, 60000));
        const int shown = Picture();
        ASSERT_GE(shown, 0);
        ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
        tarv::test::OpenGate(EngineCall::Decode);
        tarv::test::ReleaseHold(EngineCall::Decode);
        // The engine waits at the gate meanwhile: the first picture after the release is still
        // seen.
        if (late) {
            ASSERT_NO_FATAL_FAILURE(LookLate(nvr, sentBefore, shown));
        }
        const std::vector<int> seen =
            WatchEveryPicture(shown, [&](int p) { return p == kDamaged || p < shown; });
        // What the NVR sent going back, in order: the first earlier than the picture shown is
        // the one to show.
        const std::vector<int> sent = nvr.PlaybackOf(threadId_).backwardOrdinals;
        int want = -1;
        for (size_t i = sentBefore; i < sent.size() && want < 0; ++i) {
            if (sent[i] < shown) {
                want = sent[i];
            }
        }
        if (seen.size() != 2 || seen.back() != want) {
            report += "\n  shown " + std::to_string(shown) + ", then" + Text(seen) +
                      " (the NVR's first earlier frame: " + std::to_string(want) + ")";
        }
        // Forward again.
        ASSERT_EQ(Command(TarvPlayerCmdReverse), 0);
        ASSERT_EQ(Status(), TarvPlayerStatusPlaying);
    }
    EXPECT_TRUE(report.empty()) << "pictures from command 15 on:" << report;
}

INSTANTIATE_TEST_SUITE_P(
    WholeSeconds, NvrWholeSecondReverse,
    ::testing::Values(ReverseCase{"KeyFrameEverySecond", TestVideoCodec::H264, 24, 24},
                      ReverseCase{"KeyFrameEveryHalfSecond", TestVideoCodec::H264, 12, 24}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
