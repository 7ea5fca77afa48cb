// labels: slow
// A player with a window, created while the Direct3D probe switch is on, paints its pictures
// (decoded in software here) through the pooled renderer of the hardware path into its X11
// window; the picture stands where the engine's own painting puts it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/PlayerRegistry.h"
#include "engine/TarvPlayerLibrary.h"
#include "hwdecode/CD3D9Render.h"
#include "hwdecode/CIntelHWDecoder.h"
#include "tests/support/PrivateDisplay.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEncoder.h"
#include "tests/support/WaitFor.h"
#include "tests/support/XcbWindows.h"

using tarv::test::WaitFor;

namespace {

class OwnDisplay : public ::testing::Environment {
  public:
    void SetUp() override {
        if (!display_.Start(640, 480)) {
            std::fprintf(stderr, "no display of our own; using DISPLAY as it is\n");
        }
    }

  private:
    tarv::test::PrivateDisplay display_;
};
const auto* const kOwnDisplay = ::testing::AddGlobalTestEnvironment(new OwnDisplay);

class Switches {
  public:
    explicit Switches(bool direct3D) {
        PlayerRegistry::Instance().Reset();
        PlayerRegistry::Instance().Direct3DProbeSwitch = direct3D ? 1 : 0;
    }
    ~Switches() { PlayerRegistry::Instance().Reset(); }
};

// Where the picture stands on a row of the window: its first and last column that is not black.
struct Span {
    int first = -1;
    int last = -1;
};

class Direct3DPaintHost : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "no X display";
        }
        ASSERT_TRUE(x_.Ok());
        tarv::test::VideoSpec video;
        video.width = 160;  // 5:3 in a 16:9 window: bars left and right
        video.height = 96;
        video.gop = 5;
        video.frames = 25;
        const tarv::test::EncodedVideo encoded = tarv::test::EncodeVideo(video);
        tarv::test::RecordingSpec spec;
        spec.frames = &encoded;
        path_ = tarv::test::WriteRecording(dir_.File("d3d.avi"), spec).path;
    }

    // Plays the recording in a new 320 x 180 window, pauses it and reads where the picture
    // stands on the middle row (below the on-screen lines).
    Span PlayAndMeasure(bool direct3D) {
        Switches switches(direct3D);
        const uint32_t window = x_.Create(320, 180);
        EXPECT_NE(window, 0u);
        char* handle = nullptr;
        CreateTarvPlayer(&handle, window);
        EXPECT_NE(handle, nullptr);
        EXPECT_EQ(CheckSupportDirectX(), direct3D ? 0 : -1);
        TarvPlayerInfo info{};
        info.playerKind = 2;
        info.decoderType = 1;
        info.httpPort = 80;
        info.sipPort = 5060;
        info.recordType = -1;
        info.mediaPath = path_.c_str();
        EXPECT_EQ(RegisterTarvPlayerInfo(handle, &info, 0), 0);
        EXPECT_TRUE(WaitFor([&] { return GetTarvPlayerStatus(handle) == TarvPlayerStatusReady; }));
        EXPECT_EQ(SendTarvPlayerCommand(handle, TarvPlayerCmdStart, nullptr), 0);
        // Painted: the window's grey background gone from its middle.
        Span span;
        EXPECT_TRUE(WaitFor(
            [&] {
                const auto image = x_.Read(window);
                if (image.width != 320 || image.At(160, 90) == 0x808080 || image.At(2, 90) != 0) {
                    return false;
                }
                span = {};
                for (int x = 0; x < image.width; ++x) {
                    if (image.At(x, 90) != 0) {
                        span.last = x;
                        if (span.first < 0) {
                            span.first = x;
                        }
                    }
                }
                if (span.first < 0) {
                    return false;
                }
                if (!direct3D) {
                    return true;
                }
                // The window's renderer is in the pool, made for its size (a resize of the
                // player empties the pool; the next paint makes it again).
                std::lock_guard<std::mutex> guard(hwdecode::D3D9RenderListLock());
                const size_t before = hwdecode::D3D9RenderPoolSize();
                return before == 1 && hwdecode::AcquireD3D9Render(320, 180) != nullptr &&
                       hwdecode::D3D9RenderPoolSize() == before;
            },
            120000));
        DestoryTarvPlayer(handle);
        std::free(handle);
        x_.Destroy(window);
        return span;
    }

    tarv::test::XcbWindows x_;
    tarv::test::TempDir dir_;
    std::string path_;
};

}  // namespace

TEST_F(Direct3DPaintHost, TheSwitchedOnPlayerPaintsThroughThePoolWhereTheEnginePaints) {
    const Span engine = PlayAndMeasure(false);
    const Span pooled = PlayAndMeasure(true);
    // 160 x 96 kept in aspect in 320 x 180: 300 wide from 10.
    EXPECT_NEAR(engine.first, 10, 1);
    EXPECT_NEAR(engine.last, 309, 1);
    EXPECT_NEAR(pooled.first, engine.first, 1);
    EXPECT_NEAR(pooled.last, engine.last, 1);
    {
        std::lock_guard<std::mutex> guard(hwdecode::D3D9RenderListLock());
        hwdecode::ClearD3D9RenderPool();
    }
}
