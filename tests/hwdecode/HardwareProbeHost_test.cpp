// labels: slow
// The hardware path as a player reaches it: the probe runs only for a player with a window and
// only while the registry's switch is on (nothing exported turns it on); the capability queries
// answer what the probe found; without an Intel GPU a player that asks for hardware decoding
// decodes in software, with FFmpeg's pictures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "engine/PlayerRegistry.h"
#include "engine/TarvPlayerLibrary.h"
#include "hwdecode/CIntelHWDecoder.h"
#include "hwdecode/GpuDetection.h"
#include "hwdecode/MfxApi.h"
#include "media/CDecoder.h"
#include "media/CTarvPlayerImageData.h"
#include "tests/hwdecode/FakeMfx.h"
#include "tests/support/PrivateDisplay.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEncoder.h"
#include "tests/support/WaitFor.h"
#include "tests/support/XcbWindows.h"

using namespace hwdecode;
using tarv::test::WaitFor;

namespace {

// A display of the suite's own, so the suites beside it on the shared display cannot crowd it.
class OwnDisplay : public ::testing::Environment {
  public:
    // A failed start is not an error: the tests then use the DISPLAY that is set, and the fixture
    // skips them if there is none.
    void SetUp() override {
        if (!display_.Start(640, 480)) {
            std::fprintf(stderr, "no display of our own; using DISPLAY as it is\n");
        }
    }

  private:
    tarv::test::PrivateDisplay display_;
};
// The variable exists only to make the call while statics are set up, before the tests run.
// GoogleTest owns the environment and deletes it.
const auto* const kOwnDisplay = ::testing::AddGlobalTestEnvironment(new OwnDisplay);

// Leaves the registry's switches and flags and the hardware test as the library's start does.
class Switches {
  public:
    // Reset comes before the switches are set, because it is also what puts them back in the
    // destructor. The hardware answer is cleared as well, so one found by an earlier case cannot
    // pass for this case's.
    Switches(bool hardware, bool direct3D) {
        PlayerRegistry::Instance().Reset();
        CIntelHWDecoder::ResetCapabilityForTest();
        PlayerRegistry::Instance().HardwareProbeSwitch = hardware ? 1 : 0;
        PlayerRegistry::Instance().Direct3DProbeSwitch = direct3D ? 1 : 0;
    }
    ~Switches() {
        PlayerRegistry::Instance().Reset();
        CIntelHWDecoder::ResetCapabilityForTest();
    }
};

// Holds a player for the length of a scope. The library allocates the handle's text and the caller
// frees it, only after DestoryTarvPlayer, which still needs it. A handle that stayed null is left
// alone.
class Player {
  public:
    explicit Player(TarvWindow window) { CreateTarvPlayer(&handle_, window); }
    ~Player() {
        if (handle_ != nullptr) {
            DestoryTarvPlayer(handle_);
            std::free(handle_);
        }
    }
    const char* handle() const { return handle_; }

  private:
    char* handle_ = nullptr;
};

class HardwareProbeHost : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            // The skip returns from SetUp with window_ still 0. TearDown runs all the same and
            // then has nothing to destroy.
            GTEST_SKIP() << "no X display";
        }
        ASSERT_TRUE(x_.Ok());
        window_ = x_.Create(320, 180);
    }
    void TearDown() override {
        if (window_ != 0) {
            x_.Destroy(window_);
        }
    }
    tarv::test::XcbWindows x_;
    uint32_t window_ = 0;
};

// The three public queries' answers: 0 for supported, -1 for not.
struct CheckAnswers {
    int hardware;
    int hevc;
    int directX;
};
CheckAnswers Answers() {
    return {CheckSupportHardwareDecode(), CheckSupportHEVCHardwareDecode(), CheckSupportDirectX()};
}

}  // namespace

// Each case sets the switches, creates and destroys one player, then looks at two things: whether
// the SDK was initialised at all, and what the queries say. With the hardware switch off or no
// window, the SDK must not be touched, though it would have answered.
TEST_F(HardwareProbeHost, TheProbeRunsOnlyWithItsSwitchAndAWindow) {
    // An SDK that answers: any probe that runs finds hardware decoding.
    FakeHardware hw;
    // Replaces the environment the probe uses by default, so a player created through the public
    // calls reaches the fake SDK.
    CIntelHWDecoder::SetDefaultEnvironmentForTest(&hw.environment);
    const struct {
        const char* name;
        bool hardwareSwitch;
        bool direct3DSwitch;
        bool window;
        bool probed;
        CheckAnswers answers;
    } cases[] = {
        {"switches off, as the library starts", false, false, true, false, {-1, -1, -1}},
        {"switches on, no window", true, true, false, false, {-1, -1, -1}},
        // The pooled software renderer answers the Direct3D probe.
        {"Direct3D switch only", false, true, true, false, {-1, -1, 0}},
        {"hardware switch with a window", true, false, true, true, {0, -1, -1}},
    };
    for (const auto& c : cases) {
        Switches switches(c.hardwareSwitch, c.direct3DSwitch);
        // Emptied for each case, so an entry found afterwards comes from this case's player.
        hw.sdk.initImpls.clear();
        {
            // The player is gone before the queries are made, so their answers must outlast the
            // player that caused the probe.
            Player player(c.window ? window_ : 0);
            ASSERT_NE(player.handle(), nullptr) << c.name;
        }
        EXPECT_EQ(!hw.sdk.initImpls.empty(), c.probed) << c.name;
        // Read before the end of the loop body, where the destructor of Switches resets the
        // answers.
        const CheckAnswers answers = Answers();
        EXPECT_EQ(answers.hardware, c.answers.hardware) << c.name;
        EXPECT_EQ(answers.hevc, c.answers.hevc) << c.name;
        EXPECT_EQ(answers.directX, c.answers.directX) << c.name;
    }
    // The environment belongs to hw, a local, so the pointer to it is taken back before hw goes.
    CIntelHWDecoder::SetDefaultEnvironmentForTest(nullptr);
}

TEST_F(HardwareProbeHost, WithTheRealLibmfxAndNoIntelGpuAPlayerDecodesInSoftware) {
    // With an Intel GPU the probe could succeed, and the answers of -1 below would not hold.
    if (IntelAdapterIndex() >= 0) {
        GTEST_SKIP() << "an Intel GPU is present";
    }
    Switches switches(true, true);
    tarv::test::TempDir dir;
    tarv::test::VideoSpec video;
    video.codec = tarv::test::TestVideoCodec::H264;
    video.width = 160;
    video.height = 96;
    video.gop = 5;
    video.frames = 50;
    const tarv::test::EncodedVideo encoded = tarv::test::EncodeVideo(video);
    // The reference pictures, one per frame. Their number is checked because a frame number read
    // from the screen picture is used as an index into them.
    const auto oracle = tarv::test::OracleDecode(encoded);
    ASSERT_EQ(oracle.size(), 50u);
    tarv::test::RecordingSpec spec;
    spec.frames = &encoded;
    const std::string path = tarv::test::WriteRecording(dir.File("hw.avi"), spec).path;

    // Declared after the switches, the directory and the path, so it is destroyed before the
    // registry is reset and the recording is removed.
    Player player(window_);
    ASSERT_NE(player.handle(), nullptr);
    // The hardware probe ran and found nothing; the Direct3D probe found the pooled renderer.
    const CheckAnswers answers = Answers();
    EXPECT_EQ(answers.hardware, -1);
    EXPECT_EQ(answers.hevc, -1);
    EXPECT_EQ(answers.directX, 0);

    TarvPlayerInfo info{};
    info.playerKind = 2;
    info.decoderType = DECODER_HARDWARE;  // asks for hardware decoding
    info.httpPort = 80;
    info.sipPort = 5060;
    info.recordType = -1;
    // Points into path, which outlives the player.
    info.mediaPath = path.c_str();
    ASSERT_EQ(RegisterTarvPlayerInfo(player.handle(), &info, 0), 0);
    // Registering returns before the player is ready, so the start command waits for that state.
    ASSERT_TRUE(
        WaitFor([&] { return GetTarvPlayerStatus(player.handle()) == TarvPlayerStatusReady; }));
    ASSERT_EQ(SendTarvPlayerCommand(player.handle(), TarvPlayerCmdStart, nullptr), 0);
    // The number stamped into the luma of the picture now shown, or -1 while there is no picture
    // or it does not yet have the video's width.
    auto marker = [&] {
        CTarvPlayerImageData* image = GetTarvPlayerImageData(player.handle());
        if (image == nullptr || image->plane[0] == nullptr || image->width != 160) {
            return -1;
        }
        return tarv::test::ReadFrameMarker(image->plane[0], image->pitch[0], image->width,
                                           image->height);
    };
    ASSERT_TRUE(WaitFor([&] { return marker() >= 0; })) << "no picture";
    ASSERT_EQ(SendTarvPlayerCommand(player.handle(), TarvPlayerCmdPause, nullptr), 0);
    int shown = -1;
    // A picture already on its way may still appear after the pause. The number is read twice, 60
    // ms apart, and taken only when both readings agree; shown keeps the second.
    ASSERT_TRUE(WaitFor([&] {
        const int a = marker();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        shown = marker();
        return a >= 0 && a == shown;
    }));
    // Guards the index into the 50 reference pictures; the wait above has ruled out -1.
    ASSERT_LT(shown, 50);
    CTarvPlayerImageData* image = GetTarvPlayerImageData(player.handle());
    ASSERT_NE(image, nullptr);
    const auto& want = oracle[shown];
    // The marker tells only which frame this is. The MD5 over all three planes shows that the
    // whole picture equals the reference.
    EXPECT_EQ(tarv::test::PlanesMd5(image->plane[0], image->pitch[0], image->plane[1],
                                    image->pitch[1], image->plane[2], image->pitch[2], image->width,
                                    image->height, want.chroma_width, want.chroma_height),
              want.md5)
        << "frame " << shown;
}

// Uses the decoder directly, without a player, a window or the registry's switches. It asks for
// hardware decoding, must get the FFmpeg software decoder instead, and checks each of the 12
// pictures.
TEST(HardwareDecoderFallback, ADecoderAskedForHardwareGivesFFmpegsPictures) {
    if (IntelAdapterIndex() >= 0) {
        GTEST_SKIP() << "an Intel GPU is present";
    }
    CIntelHWDecoder::ResetCapabilityForTest();
    tarv::test::VideoSpec video;
    video.codec = tarv::test::TestVideoCodec::H264;
    video.width = 96;
    video.height = 64;
    video.gop = 4;
    video.frames = 12;
    const tarv::test::EncodedVideo encoded = tarv::test::EncodeVideo(video);
    const auto oracle = tarv::test::OracleDecode(encoded);
    ASSERT_EQ(oracle.size(), 12u);

    CDecoder decoder;
    ASSERT_TRUE(decoder.SetDecoderType(DECODER_HARDWARE));
    ASSERT_TRUE(decoder.OpenCodec(CODEC_H264));
    {
        // The lock keeps the decoder object in place while it is looked at. The block ends before
        // the first frame is pushed, so the lock does not hold up decoding.
        QOVA::ZoneGuard guard(decoder.DecoderObjectLock());
        ASSERT_NE(decoder.DecoderObject(), nullptr);
        // Opening succeeds although hardware was asked for; only the type of the object made shows
        // the fallback.
        EXPECT_EQ(decoder.DecoderObject()->GetDecoderType(), DECODER_FFMPEG_SW);
    }
    AssembledFrame frame;
    // One packet goes in and its picture must come out before the next is pushed. A decoder that
    // held a picture back for later input would make the wait fail.
    for (size_t i = 0; i < encoded.packets.size(); ++i) {
        const auto& packet = encoded.packets[i];
        ASSERT_TRUE(frame.Assign(packet.data.data(), static_cast<uint32_t>(packet.data.size())));
        frame.codec = CODEC_H264;
        // Tells key frames from the others and no more: every other frame gets 1, whatever its
        // place in the group.
        frame.gopIndex = packet.key ? 0 : 1;
        decoder.PushFrame(frame);
        // Each picture as it comes out.
        ASSERT_TRUE(WaitFor([&] {
            // Nothing is locked in this case, so the wait tries again without an unlock.
            if (!decoder.LockPicture()) {
                return false;
            }
            CTarvPlayerImageData* image = decoder.GetPicture();
            const bool ok =
                image != nullptr && image->plane[0] != nullptr &&
                tarv::test::ReadFrameMarker(image->plane[0], image->pitch[0], image->width,
                                            image->height) == static_cast<int>(i);
            std::string md5;
            if (ok) {
                // Taken under the lock, since the picture may be replaced as soon as it is
                // released. The comparison can wait until after the unlock, as it needs only the
                // text.
                md5 = tarv::test::PlanesMd5(image->plane[0], image->pitch[0], image->plane[1],
                                            image->pitch[1], image->plane[2], image->pitch[2],
                                            image->width, image->height, oracle[i].chroma_width,
                                            oracle[i].chroma_height);
            }
            decoder.UnlockPicture();
            if (ok) {
                // Whether the wait ends depends on the marker alone, so a right frame with wrong
                // pixels is reported once here and not as a timeout.
                EXPECT_EQ(md5, oracle[i].md5) << "frame " << i;
            }
            return ok;
        })) << "frame "
            << i;
    }
    decoder.Stop();
}
