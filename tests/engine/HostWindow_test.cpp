// labels: slow
// Players created with a window, as a host sees them: the engine loaded with dlopen, windows
// made on the test's X display (Xvfb) and read back with libxcb. The picture letterboxed and
// advancing, the on-screen lines where the line table puts them, the border, fill and zoom,
// the marker screen of a gap, windows changed, resized, taken away and destroyed under the
// painter, and sixteen windowed players at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine/TarvPlayerLibrary.h"
#include "tests/support/EngineLibrary.h"
#include "tests/support/PrivateDisplay.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEncoder.h"
#include "tests/support/WaitFor.h"
#include "tests/support/XcbWindows.h"

namespace {

using tarv::test::TestVideoCodec;
using tarv::test::WaitFor;
using tarv::test::XcbWindows;
using Image = XcbWindows::Image;

#define TARV_WINDOW_FUNCTIONS(X)                                                                  \
    X(Create, CreateTarvPlayer, void* (*)(char**, TarvWindow), "_Z16CreateTarvPlayerPPcm")        \
    X(Register, RegisterTarvPlayerInfo, int (*)(const char*, TarvPlayerInfo*, int),               \
      "_Z22RegisterTarvPlayerInfoPKcP14TarvPlayerInfoi")                                          \
    X(Destroy, DestoryTarvPlayer, void (*)(const char*), "_Z17DestoryTarvPlayerPKc")              \
    X(DestroyHwnd, DestoryTarvPlayerHwnd, void (*)(const char*), "_Z21DestoryTarvPlayerHwndPKc")  \
    X(ResetHwnd, ResetTarvPlayerHwnd, void (*)(const char*, TarvWindow),                          \
      "_Z19ResetTarvPlayerHwndPKcm")                                                              \
    X(Resize, ResizeTarvPlayer, void (*)(const char*), "_Z16ResizeTarvPlayerPKc")                 \
    X(Command, SendTarvPlayerCommand, int (*)(const char*, EnumTarvPlayerControlCommand, void*),  \
      "_Z21SendTarvPlayerCommandPKc28EnumTarvPlayerControlCommandPv")                             \
    X(Status, GetTarvPlayerStatus, EnumTarvPlayerStatus (*)(const char*),                         \
      "_Z19GetTarvPlayerStatusPKc")                                                               \
    X(ImageID, GetTarvPlayerImageID, int (*)(const char*, int*), "_Z20GetTarvPlayerImageIDPKcPi") \
    X(Image, GetTarvPlayerImageData, CTarvPlayerImageData* (*)(const char*),                      \
      "_Z22GetTarvPlayerImageDataPKc")                                                            \
    X(Rgb, GetTarvPlayerCImageRGBData, CTarvPlayerImageRGBData* (*)(const char*, int),            \
      "_Z26GetTarvPlayerCImageRGBDataPKci")                                                       \
    X(ZoomIn, SetTarvPlayerZoomIn, int (*)(const char*, int), "_Z19SetTarvPlayerZoomInPKci")      \
    X(ZoomOut, SetTarvPlayerZoomOut, int (*)(const char*, int), "_Z20SetTarvPlayerZoomOutPKci")   \
    X(ViewCenter, SetTarvPlayerViewCenter, int (*)(const char*, int, int, int),                   \
      "_Z23SetTarvPlayerViewCenterPKciii")                                                        \
    X(SetOsdSetting, SetTarvPlayerOSDSetting, int (*)(const char*, int, int, int, int, int, int), \
      "_Z23SetTarvPlayerOSDSettingPKciiiiii")                                                     \
    X(SetOsdColor, SetTarvPlayerOSDColor, int (*)(const char*, int, int, int, int, int, int),     \
      "_Z21SetTarvPlayerOSDColorPKciiiiii")                                                       \
    X(SetOsdFontSize, SetTarvPlayerOSDFontSize, int (*)(const char*, int, int),                   \
      "_Z24SetTarvPlayerOSDFontSizePKcii")                                                        \
    X(SetOsdPosition, SetTarvPlayerOSDPosition, int (*)(const char*, EnumOSDPosition),            \
      "_Z24SetTarvPlayerOSDPositionPKc15EnumOSDPosition")

TARV_ENGINE_API(Engine, Api, TARV_WINDOW_FUNCTIONS)

class Player {
  public:
    explicit Player(TarvWindow window) { Api().Create(&handle_, window); }
    ~Player() { Destroy(); }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    void Destroy() {
        if (handle_ != nullptr) {
            Api().Destroy(handle_);
            std::free(handle_);
            handle_ = nullptr;
        }
    }
    const char* h() const { return handle_; }
    int Command(EnumTarvPlayerControlCommand command, void* argument = nullptr) const {
        return Api().Command(handle_, command, argument);
    }
    int Int(EnumTarvPlayerControlCommand command, int32_t value) const {
        return Command(command, &value);
    }
    EnumTarvPlayerStatus Status() const { return Api().Status(handle_); }
    void Play(const std::string& path, const char* serverName = "NVR-1") {
        TarvPlayerInfo info{};
        info.playerKind = 2;
        info.httpPort = 80;
        info.sipPort = 5060;
        info.recordType = -1;
        info.serverName = serverName;
        info.cameraName = "";
        info.mediaPath = path.c_str();
        ASSERT_EQ(Api().Register(handle_, &info, 0), 0);
        ASSERT_TRUE(WaitFor([&] { return Status() == TarvPlayerStatusReady; })) << Status();
        ASSERT_EQ(Command(TarvPlayerCmdStart), 0);
        ASSERT_TRUE(WaitFor([&] { return Status() == TarvPlayerStatusPlaying; })) << Status();
        // The first picture is decoded: a pause from here on holds a picture.
        ASSERT_TRUE(WaitFor([&] { return Api().Image(handle_) != nullptr; }));
    }
    // Marker of the current picture; -1 without one.
    int Marker() const {
        CTarvPlayerImageData* image = Api().Image(handle_);
        if (image == nullptr || image->plane[0] == nullptr || image->width < 64) {
            return -1;
        }
        return tarv::test::ReadFrameMarker(image->plane[0], image->pitch[0], image->width,
                                           image->height);
    }

  private:
    char* handle_ = nullptr;
};

constexpr uint32_t kGrey = 0x808080;  // the background of a window nobody painted

// True when any pixel differs from the background of a window nobody painted.
bool Painted(const Image& image) {
    for (uint32_t p : image.pixels) {
        if (p != kGrey) {
            return true;
        }
    }
    return false;
}

int Green(uint32_t p) {
    return (p >> 8) & 0xFF;
}

// Pixels that are the OSD colour of these tests (magenta) or very nearly.
bool Magenta(uint32_t p) {
    const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    return r > 200 && g < 70 && b > 200;
}

// Rows with magenta ink, and the smallest and largest column it reaches.
struct Ink {
    std::vector<int> rows;
    int minX = 1 << 30;
    int maxX = -1;
};
Ink MagentaInk(const Image& image) {
    Ink ink;
    for (int y = 0; y < image.height; ++y) {
        bool row = false;
        for (int x = 0; x < image.width; ++x) {
            if (Magenta(image.At(x, y))) {
                row = true;
                ink.minX = std::min(ink.minX, x);
                ink.maxX = std::max(ink.maxX, x);
            }
        }
        if (row) {
            ink.rows.push_back(y);
        }
    }
    return ink;
}

// Reads the window until the check passes; the last image read either way.
Image WaitForImage(XcbWindows& x, uint32_t window, const std::function<bool(const Image&)>& ok,
                   int limitMs = 20000) {
    Image image;
    WaitFor(
        [&] {
            image = x.Read(window);
            return image.width > 0 && ok(image);
        },
        limitMs);
    return image;
}

// A display of the suite's own, started before the engine connects to any: the windows read
// back here are never covered by another suite's windows on the shared display.
class OwnDisplay : public ::testing::Environment {
  public:
    void SetUp() override {
        if (!display_.Start(1600, 1200)) {
            std::fprintf(stderr, "no display of our own; using DISPLAY as it is\n");
        }
    }

  private:
    tarv::test::PrivateDisplay display_;
};
const auto* const kOwnDisplay = ::testing::AddGlobalTestEnvironment(new OwnDisplay);

class HostWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(Api().error.empty()) << Api().error;
        if (std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "no X display";
        }
        ASSERT_TRUE(x_.Ok());
    }

    // A recording of frames with the test pattern, or of what the drawer draws.
    std::string Write(int width, int height, int frames, const tarv::test::FrameDrawer& draw = {},
                      int64_t startUtc = kStartUtc, int firstMarker = 0) {
        tarv::test::VideoSpec video;
        video.codec = TestVideoCodec::H264;
        video.width = width;
        video.height = height;
        video.fps = 25;
        video.gop = 10;
        video.frames = frames;
        video.first_marker = firstMarker;
        encoded_.push_back(
            std::make_unique<tarv::test::EncodedVideo>(tarv::test::EncodeVideo(video, draw)));
        tarv::test::RecordingSpec spec;
        spec.frames = encoded_.back().get();
        spec.start_utc = startUtc;
        const int64_t local = startUtc + kZone;
        const std::string name = tarv::test::RecordingFileName(local, local + (frames + 24) / 25,
                                                               std::to_string(++written_), ".avi");
        return tarv::test::WriteRecording(dir_.File(name), spec).path;
    }

    // Grey of one luma everywhere (neutral chroma).
    static tarv::test::FrameDrawer Flat(uint8_t luma) {
        return
            [luma](int, std::vector<uint8_t>& y, std::vector<uint8_t>& u, std::vector<uint8_t>& v) {
                std::fill(y.begin(), y.end(), luma);
                std::fill(u.begin(), u.end(), 128);
                std::fill(v.begin(), v.end(), 128);
            };
    }

    static constexpr int64_t kStartUtc = 1704189600;  // 2024-01-02 10:00:00
    static constexpr int64_t kZone = 8 * 3600;
    XcbWindows x_;
    tarv::test::TempDir dir_;
    std::vector<std::unique_ptr<tarv::test::EncodedVideo>> encoded_;
    int written_ = 0;
};

TEST_F(HostWindow, LetterboxedPictureThatAdvancesWhilePlaying) {
    const std::string path = Write(1920, 1080, 50);
    const uint32_t window = x_.Create(800, 800);
    ASSERT_NE(window, 0u);
    Player player(window);
    ASSERT_NO_FATAL_FAILURE(player.Play(path));
    Api().SetOsdSetting(player.h(), 0, 0, 0, 0, 0, 0);
    // 800 x 450 at y 175, black bands above and below.
    const Image shown = WaitForImage(x_, window, [](const Image& i) {
        return i.At(400, 400) != kGrey && i.At(400, 100) == 0 && i.RowHasInk(175);
    });
    for (int y = 0; y < 800; ++y) {
        ASSERT_EQ(shown.RowHasInk(y), y >= 175 && y < 625) << "row " << y;
    }
    // The picture advances: a later read shows other pixels in the band.
    EXPECT_TRUE(WaitFor([&] { return x_.Read(window).pixels != shown.pixels; }));
}

struct OsdCase {
    int windowSize;  // square window; a 640 x 480 picture in it
    int position;
    bool twoLines;                          // name and time lines, else only the time line
    std::vector<std::pair<int, int>> rows;  // [first, last) row bands of the lines
};

TEST_F(HostWindow, OsdLinesInTheRowsAndOnTheSideOfTheLineTable) {
    const std::string path = Write(640, 480, 25, Flat(128));
    // 600 px: picture rectangle (0, 75, 600, 450), lines 30 px; 300 px: (0, 37, 300, 225),
    // lines 20 px.
    const OsdCase cases[] = {
        {600, 0, false, {{78, 108}}},
        {600, 1, false, {{78, 108}}},
        {600, 2, false, {{492, 522}}},
        {600, 3, false, {{492, 522}}},
        {600, 0, true, {{78, 108}, {108, 138}}},
        {600, 1, true, {{78, 108}, {108, 138}}},
        {600, 2, true, {{462, 492}, {492, 522}}},
        {600, 3, true, {{462, 492}, {492, 522}}},
        {300, 0, true, {{40, 60}, {60, 80}}},
        {300, 3, true, {{219, 239}, {239, 259}}},
    };
    for (const OsdCase& c : cases) {
        SCOPED_TRACE("window " + std::to_string(c.windowSize) + " position " +
                     std::to_string(c.position) + (c.twoLines ? " two lines" : " one line"));
        const uint32_t window = x_.Create(c.windowSize, c.windowSize);
        Player player(window);
        Api().SetOsdColor(player.h(), 255, 0, 255, 255, 0, 255);
        Api().SetOsdPosition(player.h(), static_cast<EnumOSDPosition>(c.position));
        Api().SetOsdSetting(player.h(), c.twoLines, c.twoLines, c.twoLines, 1, 0, 0);
        ASSERT_NO_FATAL_FAILURE(player.Play(path));
        ASSERT_EQ(player.Command(TarvPlayerCmdPause), 0);
        const Image shown = WaitForImage(x_, window, [&](const Image& i) {
            const Ink ink = MagentaInk(i);
            // Each band has ink.
            for (const auto& band : c.rows) {
                bool found = false;
                for (int y : ink.rows) {
                    found = found || (y >= band.first && y < band.second);
                }
                if (!found) {
                    return false;
                }
            }
            return true;
        });
        const Ink ink = MagentaInk(shown);
        ASSERT_FALSE(ink.rows.empty());
        for (int y : ink.rows) {
            bool inBand = false;
            for (const auto& band : c.rows) {
                inBand = inBand || (y >= band.first && y < band.second);
            }
            EXPECT_TRUE(inBand) << "magenta in row " << y;
        }
        const bool right = c.position == 1 || c.position == 3;
        // Left-aligned lines start at the left edge, right-aligned ones end at the right edge.
        if (right) {
            EXPECT_GT(ink.maxX, c.windowSize - 20);
            EXPECT_GT(ink.minX, 20);
        } else {
            EXPECT_LT(ink.minX, 20);
            EXPECT_LT(ink.maxX, c.windowSize - 20);
        }
        player.Destroy();
        x_.Destroy(window);
    }
}

TEST_F(HostWindow, BorderFillAndTheClampedZoomWindow) {
    // Quarters of different greys: top left 220, top right 160, bottom left 100, bottom right
    // 60 (luma), so every part of the picture is told apart and nothing is black.
    const int w = 640, h = 360;
    const std::string path = Write(
        w, h, 25,
        [w, h](int, std::vector<uint8_t>& y, std::vector<uint8_t>& u, std::vector<uint8_t>& v) {
            for (int row = 0; row < h; ++row) {
                for (int col = 0; col < w; ++col) {
                    const bool top = row < h / 2, left = col < w / 2;
                    y[row * w + col] = top ? (left ? 220 : 160) : (left ? 100 : 60);
                }
            }
            std::fill(u.begin(), u.end(), 128);
            std::fill(v.begin(), v.end(), 128);
        });
    const uint32_t window = x_.Create(640, 480);
    Player player(window);
    Api().SetOsdSetting(player.h(), 0, 0, 0, 0, 0, 0);
    ASSERT_NO_FATAL_FAILURE(player.Play(path));
    ASSERT_EQ(player.Command(TarvPlayerCmdPause), 0);
    // Keep aspect: 640 x 360 at y 60.
    Image shown = WaitForImage(x_, window, [](const Image& i) {
        return i.At(320, 30) == 0 && Green(i.At(160, 100)) > 200;
    });
    EXPECT_EQ(shown.At(320, 30), 0u);
    // Command 7: the 3-pixel ring of the active view.
    ASSERT_EQ(player.Int(TarvPlayerCmdSelectView, 1), 0);
    shown = WaitForImage(x_, window, [](const Image& i) { return i.At(1, 240) == 0x004EB1; });
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(shown.At(i, 240), 0x004EB1u) << i;
        EXPECT_EQ(shown.At(639 - i, 240), 0x004EB1u) << i;
        EXPECT_EQ(shown.At(320, i), 0x004EB1u) << i;
        EXPECT_EQ(shown.At(320, 479 - i), 0x004EB1u) << i;
    }
    EXPECT_NE(shown.At(3, 240), 0x004EB1u);
    ASSERT_EQ(player.Int(TarvPlayerCmdSelectView, 0), 0);
    // Command 8: fill, then keep again.
    ASSERT_EQ(player.Int(TarvPlayerCmdViewRatio, ViewRatioFill), 0);
    shown = WaitForImage(x_, window, [](const Image& i) { return Green(i.At(320, 30)) > 150; });
    EXPECT_GT(Green(shown.At(320, 30)), 150);
    ASSERT_EQ(player.Int(TarvPlayerCmdViewRatio, ViewRatioKeepAspect), 0);
    shown = WaitForImage(x_, window, [](const Image& i) { return i.At(320, 30) == 0; });
    EXPECT_EQ(shown.At(320, 30), 0u);

    // Zoom level 2 shows the middle half: all four quarters meet at the window's centre.
    ASSERT_EQ(Api().ZoomIn(player.h(), 1), 0);
    shown = WaitForImage(x_, window, [](const Image& i) {
        return Green(i.At(100, 80)) > 200 && Green(i.At(540, 400)) < 90;
    });
    EXPECT_GT(Green(shown.At(100, 80)), 200);  // top left quarter
    EXPECT_LT(Green(shown.At(540, 400)), 90);  // bottom right quarter
    // Dragged far up and left: the window is clamped to the picture's top-left corner, so the
    // whole view is the top-left quarter (rows counted from the top).
    ASSERT_EQ(Api().ViewCenter(player.h(), 1000, 1000, 0), 0);
    ASSERT_EQ(Api().ViewCenter(player.h(), 2000, 2000, 1), 0);
    shown = WaitForImage(x_, window, [](const Image& i) {
        return Green(i.At(620, 400)) > 200 && Green(i.At(20, 80)) > 200;
    });
    EXPECT_GT(Green(shown.At(620, 400)), 200);
    // Dragged down: the bottom-left quarter.
    ASSERT_EQ(Api().ViewCenter(player.h(), 0, 1000, 0), 0);
    ASSERT_EQ(Api().ViewCenter(player.h(), 0, 0, 1), 0);
    shown = WaitForImage(x_, window, [](const Image& i) {
        const int g = Green(i.At(320, 240));
        return g > 80 && g < 130 && Green(i.At(20, 80)) > 80 && Green(i.At(20, 80)) < 130;
    });
    EXPECT_NEAR(Green(shown.At(320, 240)), 105, 25);
    // Back out: the whole picture again. Negative points are refused.
    ASSERT_EQ(Api().ZoomOut(player.h(), 1), 0);
    shown = WaitForImage(x_, window, [](const Image& i) { return i.At(320, 30) == 0; });
    EXPECT_EQ(shown.At(320, 30), 0u);
    EXPECT_EQ(Api().ViewCenter(player.h(), -1, 0, 0), -1);
}

TEST_F(HostWindow, GapOfAListShowsTheMarkerScreen) {
    const std::string first = Write(320, 240, 25, Flat(150), kStartUtc);
    const std::string second = Write(320, 240, 25, Flat(150), kStartUtc + 4, 100);
    const int64_t local = kStartUtc + kZone;
    const std::string gap = dir_.File(tarv::test::NodataName(local + 1, local + 4));
    const std::string list = dir_.File(tarv::test::RecordingFileName(local, local + 5, "", ".da"));
    tarv::test::WriteDaList(list, {first, gap, second});
    const uint32_t window = x_.Create(320, 240);
    Player player(window);
    Api().SetOsdColor(player.h(), 255, 0, 255, 255, 0, 255);
    ASSERT_NO_FATAL_FAILURE(player.Play(list));
    // While the player answers 257 the window turns black with its lines: no picture.
    bool sawMarker = false;
    WaitFor([&] {
        int id = -1;
        if (Api().ImageID(player.h(), &id) != 0 || id != 257) {
            return player.Status() == TarvPlayerStatusIdle;
        }
        const Image image = x_.Read(window);
        sawMarker = image.width > 0 && image.At(160, 200) == 0 && image.At(160, 120) == 0 &&
                    !MagentaInk(image).rows.empty();
        return sawMarker;
    });
    EXPECT_TRUE(sawMarker);
}

TEST_F(HostWindow, WindowsChangedTakenAwayAndResized) {
    const std::string path = Write(320, 180, 100);
    const uint32_t a = x_.Create(320, 180);
    const uint32_t b = x_.Create(320, 180, 400, 0);
    Player player(a);
    Api().SetOsdSetting(player.h(), 0, 0, 0, 0, 0, 0);
    ASSERT_NO_FATAL_FAILURE(player.Play(path));
    ASSERT_TRUE(Painted(WaitForImage(x_, a, Painted)));
    // Moved to a second window: b is painted, a no longer changes.
    Api().ResetHwnd(player.h(), b);
    EXPECT_TRUE(Painted(WaitForImage(x_, b, Painted)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Image frozenA = x_.Read(a);
    const int markerBefore = player.Marker();
    ASSERT_TRUE(WaitFor([&] { return player.Marker() > markerBefore + 3; }));
    EXPECT_EQ(x_.Read(a).pixels, frozenA.pixels);
    // Taken away: the player keeps playing and its pictures can be pulled; b stays as it was.
    Api().DestroyHwnd(player.h());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Image frozenB = x_.Read(b);
    const int markerAfter = player.Marker();
    ASSERT_TRUE(WaitFor([&] { return player.Marker() > markerAfter + 3; }));
    EXPECT_EQ(player.Status(), TarvPlayerStatusPlaying);
    EXPECT_NE(Api().Rgb(player.h(), 24), nullptr);
    EXPECT_EQ(x_.Read(b).pixels, frozenB.pixels);

    // A player created without a window paints once it is given one; after the host resized
    // the window, ResizeTarvPlayer lays the picture out for the new size.
    const uint32_t c = x_.Create(320, 180, 0, 300);
    Player later(0);
    Api().SetOsdSetting(later.h(), 0, 0, 0, 0, 0, 0);
    ASSERT_NO_FATAL_FAILURE(later.Play(path));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(Painted(x_.Read(c)));
    Api().ResetHwnd(later.h(), c);
    EXPECT_TRUE(Painted(WaitForImage(x_, c, Painted)));
    later.Command(TarvPlayerCmdPause);
    x_.Resize(c, 640, 720);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Until the host says so, the paint keeps its old size: the new area is not painted.
    EXPECT_EQ(x_.Read(c).At(600, 700), kGrey);
    Api().Resize(later.h());
    // 640 x 360 at y 180: black bands now reach the new bottom.
    const Image resized = WaitForImage(x_, c, [](const Image& i) {
        return i.At(600, 700) == 0 && i.At(320, 100) == 0 && i.At(320, 360) != 0;
    });
    EXPECT_EQ(resized.At(600, 700), 0u);
    EXPECT_NE(resized.At(320, 360), 0u);
}

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

TEST_F(HostWindow, WindowDestroyedUnderThePainterAndABogusWindow) {
    const std::string path = Write(320, 180, 50);
    const uint32_t window = x_.Create(320, 180);
    Player player(window);
    ASSERT_NO_FATAL_FAILURE(player.Play(path));
    ASSERT_TRUE(Painted(WaitForImage(x_, window, Painted)));
    ASSERT_EQ(player.Command(TarvPlayerCmdPause), 0);

    // stderr is caught for the rest of the test: nothing may flood it.
    std::fflush(stderr);
    char errPath[] = "/tmp/tarv_paint_stderrXXXXXX";
    const int errFile = mkstemp(errPath);
    ASSERT_GE(errFile, 0);
    const int savedErr = dup(2);
    dup2(errFile, 2);

    x_.Destroy(window);
    // The painter keeps ticking against a window that is gone for 10 s: memory stays flat.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long before = ResidentKiB();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long after = ResidentKiB();
    const auto start = std::chrono::steady_clock::now();
    player.Destroy();
    const auto destroyMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();

    // A window id that names no window: the player plays, pictures come, nothing fails.
    Player bogus(static_cast<TarvWindow>(0x1ffff00));
    ASSERT_NO_FATAL_FAILURE(bogus.Play(path));
    EXPECT_TRUE(WaitFor([&] { return bogus.Marker() >= 0; }));
    EXPECT_NE(Api().Rgb(bogus.h(), 32), nullptr);
    bogus.Destroy();

    std::fflush(stderr);
    dup2(savedErr, 2);
    close(savedErr);
    const off_t errBytes = lseek(errFile, 0, SEEK_END);
    close(errFile);
    unlink(errPath);
    EXPECT_LT(errBytes, 4096) << "stderr got " << errBytes << " bytes";
    EXPECT_LT(after - before, 8 * 1024) << before << " KiB -> " << after << " KiB";
    EXPECT_LT(destroyMs, 5000);
}

TEST_F(HostWindow, PulledPicturesAreNotChangedByPainting) {
    const std::string path = Write(320, 180, 25);
    const uint32_t window = x_.Create(320, 180);
    Player player(window);
    ASSERT_NO_FATAL_FAILURE(player.Play(path));
    ASSERT_TRUE(WaitFor([&] { return player.Marker() >= 5; }));
    ASSERT_EQ(player.Command(TarvPlayerCmdPause), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CTarvPlayerImageRGBData* rgb = Api().Rgb(player.h(), 24);
    ASSERT_NE(rgb, nullptr);
    const std::vector<uint8_t> pulled(rgb->pixels, rgb->pixels + rgb->length);
    const BITMAPINFOHEADER header = rgb->header;
    // The painter draws the same picture many times meanwhile.
    const Image first = x_.Read(window);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(std::vector<uint8_t>(rgb->pixels, rgb->pixels + rgb->length), pulled);
    EXPECT_EQ(std::memcmp(&rgb->header, &header, sizeof header), 0);
    EXPECT_TRUE(Painted(first));
}

TEST_F(HostWindow, SixteenWindowedPlayersFromSeveralThreads) {
    const std::string path = Write(160, 96, 50);
    std::vector<uint32_t> windows;
    for (int i = 0; i < 16; ++i) {
        windows.push_back(x_.Create(160, 96, (i % 4) * 170, (i / 4) * 110));
        ASSERT_NE(windows.back(), 0u);
    }
    std::atomic<int> painted{0};
    std::mutex readLock;  // guards x_ reads from several threads
    std::vector<std::thread> owners;
    for (int t = 0; t < 4; ++t) {
        owners.emplace_back([&, t] {
            std::vector<std::unique_ptr<Player>> players;
            for (int i = 0; i < 4; ++i) {
                players.push_back(std::make_unique<Player>(windows[t * 4 + i]));
                Api().SetOsdSetting(players.back()->h(), 1, 1, 1, 1, 0, 1);
            }
            for (auto& p : players) {
                p->Play(path);
            }
            for (size_t i = 0; i < players.size(); ++i) {
                const uint32_t window = windows[t * 4 + i];
                if (WaitFor([&] {
                        std::lock_guard<std::mutex> lock(readLock);
                        return Painted(x_.Read(window));
                    })) {
                    ++painted;
                }
                players[i]->Command(TarvPlayerCmdPause);
                players[i]->Int(TarvPlayerCmdSelectView, 1);
                Api().ZoomIn(players[i]->h(), 1);
                Api().SetOsdFontSize(players[i]->h(), 24, 18);
                players[i]->Command(TarvPlayerCmdResume);
                Api().Resize(players[i]->h());
            }
            // Half lose their window first, half are destroyed while they paint.
            for (size_t i = 0; i < players.size(); i += 2) {
                Api().DestroyHwnd(players[i]->h());
            }
            players.clear();
        });
    }
    for (auto& o : owners) {
        o.join();
    }
    EXPECT_EQ(painted.load(), 16);
}

}  // namespace
