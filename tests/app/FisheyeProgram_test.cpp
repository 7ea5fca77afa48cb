// labels: dbus slow
// The real program on an X display with a generated fisheye recording, driven by the pointer
// and the keyboard (xdotool) as a person would: a right click and the menu's "TARV Dewarp"
// show the four QUAD views, the display modes and mounts follow the menu, the greyed items do
// nothing, a drag moves only the quarter it started in, the wheel zooms within 100-800; in a
// playlist, a gap without recordings takes neither the dewarp nor the wheel. What the pane
// shows is read from the screen: the recording sees a world whose colour tells the direction,
// so each pixel says where its view looks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "app/BrevantoSettings.h"
#include "app/CVideoDlg.h"
#include "app/CVideoManager.h"
#include "app/RemoteControl.h"
#include "tests/app/QtTestApplication.h"
#include "tests/fisheye/DirectionWorld.h"
#include "tests/support/PlaylistWriter.h"
#include "tests/support/ProgramUnderTest.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"

namespace {

using fisheye_test::AngleDegrees;
using fisheye_test::Dir;
using fisheye_test::Polar;
using fisheye_test::View;
using tarv::test::GrabScreen;
using tarv::test::RunTool;
using tarv::test::SendRemoteMessage;
using tarv::test::Xdotool;

const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new tarv::test::QtApplicationEnvironment<>);

constexpr int kSide = 480;          // the recording's picture
constexpr double kTolerance = 4.0;  // degrees, after coding, scaling and drawing

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// Limited-range BT.601 of the direction-coloured fisheye picture, 4:2:0.
void DrawWorld(std::vector<uint8_t>& y, std::vector<uint8_t>& u, std::vector<uint8_t>& v) {
    static const fisheye_test::Picture world = fisheye_test::MakeFisheyeWorld(kSide, kSide);
    fisheye_test::Picture& w = const_cast<fisheye_test::Picture&>(world);
    auto clamp = [](double x) {
        return static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, x))));
    };
    for (int j = 0; j < kSide; ++j) {
        for (int i = 0; i < kSide; ++i) {
            const uint8_t* p = w.At(i, j);
            y[static_cast<size_t>(j) * kSide + i] =
                clamp(16 + (65.481 * p[2] + 128.553 * p[1] + 24.966 * p[0]) / 255);
        }
    }
    const int cw = kSide / 2;
    for (int j = 0; j < kSide / 2; ++j) {
        for (int i = 0; i < cw; ++i) {
            double r = 0, g = 0, b = 0;
            for (int k = 0; k < 4; ++k) {
                const uint8_t* p = w.At(2 * i + k % 2, 2 * j + k / 2);
                b += p[0] / 4.0, g += p[1] / 4.0, r += p[2] / 4.0;
            }
            u[static_cast<size_t>(j) * cw + i] =
                clamp(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255);
            v[static_cast<size_t>(j) * cw + i] =
                clamp(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255);
        }
    }
}

// The direction that point (fu, fv) of the fisheye picture shows, in fractions of its sides.
Dir RawFisheye(double fu, double fv) {
    const double dx = fu - 0.5;
    const double dy = fv - 0.5;
    const double r = std::hypot(dx, dy);
    if (r < 1e-9)
        return Dir{0, 0, 1};
    const double theta = r / 0.5 * M_PI / 2;
    return Dir{std::sin(theta) * dx / r, std::sin(theta) * dy / r, std::cos(theta)};
}

class FisheyeProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        exe_ = qEnvironmentVariable("BREVANTO_EXE");
        if (exe_.isEmpty())
            GTEST_SKIP() << "BREVANTO_EXE is not set (ctest sets it to the built program)";
        if (qEnvironmentVariableIsEmpty("DISPLAY") ||
            qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs an X display and a session bus (./test.sh gives both)";
        ASSERT_TRUE(RunTool("xdotool", {"version"}))
            << "xdotool is missing (scripts/install-deps.sh)";

        BrevantoSettings settings;
        SetDefaultSettings(settings);
        settings.showName = false;  // no text over the picture
        settings.showTime = false;
        const QString config = Q(root_.File("config")) + "/Brevanto";
        ASSERT_TRUE(QDir().mkpath(config));
        ASSERT_TRUE(WriteSettings(config + "/BrevantoInfo.ini", settings, false));

        // Recorder times: the names' local times, so the zone is fixed for both sides.
        setenv("TZ", "UTC", 1);
        QProcessEnvironment env = tarv::test::ProgramEnvironment(root_.path());
        env.insert("TZ", "UTC");
        program_.setProcessEnvironment(env);
        program_.setProcessChannelMode(QProcess::ForwardedChannels);
    }
    void TearDown() override {
        if (program_.state() != QProcess::NotRunning) {
            program_.kill();
            program_.waitForFinished(5000);
        }
    }

    // A recording of the fisheye picture: `seconds` long at 5 frames a second, its recorder
    // times from startUtc in zone code `zone`.
    static void WriteFisheyeRecording(const std::string& path, int seconds, int gop,
                                      int64_t startUtc, uint8_t zone) {
        tarv::test::RecordingSpec spec;
        spec.video.width = kSide;
        spec.video.height = kSide;
        spec.video.fps = 5;
        spec.video.gop = gop;
        spec.video.frames = seconds * 5;
        spec.start_utc = startUtc;
        spec.zone_code = zone;
        const tarv::test::EncodedVideo frames = tarv::test::EncodeVideo(
            spec.video, [](int, auto& y, auto& u, auto& v) { DrawWorld(y, u, v); });
        spec.frames = &frames;
        tarv::test::WriteRecording(path, spec);
    }

    // Starts the program on the file and finds where its pane draws the picture.
    void Start(const std::string& file) {
        program_.start(exe_, {Q(file)});
        ASSERT_TRUE(program_.waitForStarted(10000));
        QString out;
        // A sanitizer build on a loaded machine can take well over 20 s to show its window.
        ASSERT_TRUE(RunTool("xdotool",
                            {"search", "--sync", "--onlyvisible", "--name", "^Brevanto$"}, &out,
                            120000));
        window_ = out.split('\n', Qt::SkipEmptyParts).value(0);
        ASSERT_FALSE(window_.isEmpty());
        QMap<QString, int> g;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                g = tarv::test::WindowGeometry(window_);
                return g.contains("WIDTH");
            },
            10000));
        // One recording, or a playlist of one camera: the pane fills the video area; the picture
        // is letterboxed in it.
        const QRect area = VideoArea(g["WIDTH"], g["HEIGHT"], 315, false);
        pane_ = PlanSinglePane(0, area.width(), area.height())
                    .rects[0]
                    .translated(area.topLeft() + QPoint(g["X"], g["Y"]));
        const QRect dest = LetterboxRect(kSide, kSide, QRect(QPoint(0, 0), pane_.size()));
        picture_ = dest.translated(pane_.topLeft());
        output_ = QSize(dest.width() / 4 * 4, dest.height() / 4 * 4);
        ASSERT_GT(output_.width(), 200);
    }

    QImage Grab() {
        QImage shot = GrabScreen(picture_);
        EXPECT_FALSE(shot.isNull()) << "the screen could not be read";
        return shot.isNull() ? QImage(picture_.size(), QImage::Format_RGB32) : shot;
    }
    // The direction shown at output pixel (u, v) of the view's output, as drawn on the screen.
    static Dir At(const QImage& shot, QSize output, double u, double v) {
        const int x = static_cast<int>((u + 0.5) * shot.width() / output.width());
        const int y = static_cast<int>((v + 0.5) * shot.height() / output.height());
        const QRgb c =
            shot.pixel(std::clamp(x, 0, shot.width() - 1), std::clamp(y, 0, shot.height() - 1));
        const uint8_t bgr[3] = {static_cast<uint8_t>(qBlue(c)), static_cast<uint8_t>(qGreen(c)),
                                static_cast<uint8_t>(qRed(c))};
        return fisheye_test::Decode(bgr);
    }
    Dir Centre(const QImage& shot, int quarter) const {
        const int w = output_.width() / 2;
        const int h = output_.height() / 2;
        return At(shot, output_, (quarter % 2) * w + w / 2, (quarter / 2) * h + h / 2);
    }
    // Polls the screen until the check holds; the last failure's text otherwise.
    std::string WaitForScreen(const std::function<std::string(const QImage&)>& check,
                              int ms = 20000) {
        std::string failure;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms) {
            failure = check(Grab());
            if (failure.empty())
                return failure;
            QTest::qWait(200);
        }
        return failure;
    }
    // The four quarter centres against four directions.
    std::string QuarterCentres(const QImage& shot, const Dir (&expected)[4]) {
        std::string failure;
        for (int q = 0; q < 4; ++q) {
            const double off = AngleDegrees(Centre(shot, q), expected[q]);
            if (off > kTolerance)
                failure += "quarter " + std::to_string(q) + " off by " + std::to_string(off) + "; ";
        }
        return failure;
    }
    // Sample points of a whole-output view against the model.
    std::string Samples(const QImage& shot, const View& view) {
        std::string failure;
        const int w = output_.width();
        const int h = output_.height();
        for (const auto& [fu, fv] :
             {std::pair{0.25, 0.2}, std::pair{0.75, 0.2}, std::pair{0.5, 0.4}, std::pair{0.25, 0.7},
              std::pair{0.75, 0.8}, std::pair{0.5, 0.6}}) {
            const int u = static_cast<int>(fu * w);
            const int v = static_cast<int>(fv * h);
            const auto expected = fisheye_test::Expected(view, w, h, u, v);
            if (!expected || fisheye_test::ThetaDegrees(*expected) > 85)
                continue;
            const double off = AngleDegrees(At(shot, output_, u, v), *expected);
            if (off > kTolerance)
                failure += "(" + std::to_string(u) + "," + std::to_string(v) + ") off by " +
                           std::to_string(off) + "; ";
        }
        return failure;
    }

    // Right click in the picture, then the menu by keys: "Panorama", its submenu `group`
    // (0 method, 1 position, 2 display mode) and the item at `item` within it, counting the
    // items that can be chosen (the keys pass over greyed ones).
    void Choose(int group, int item) {
        const QPoint at = picture_.topLeft() + QPoint(20, 20);
        ASSERT_TRUE(Xdotool({"mousemove", QString::number(at.x()), QString::number(at.y())}));
        ASSERT_TRUE(Xdotool({"click", "3"}));
        QTest::qWait(400);
        QStringList keys = {"key", "--delay", "120", "Down", "Right"};
        for (int i = 0; i < group; ++i)
            keys << "Down";
        keys << "Right";
        for (int i = 0; i < item; ++i)
            keys << "Down";
        keys << "Return";
        ASSERT_TRUE(Xdotool(keys));
        QTest::qWait(300);
    }

    tarv::test::TempDir root_;
    QString exe_;
    QProcess program_;
    QString window_;  // the main window
    QRect pane_;      // on the screen
    QRect picture_;   // on the screen
    QSize output_;    // the view's output size
};

TEST_F(FisheyeProgram, MenuMouseAndWheelDriveTheDewarpedViews) {
    // Two minutes; paused once it shows.
    const std::string recording = root_.File("20240102-100000-100200.avi");
    WriteFisheyeRecording(recording, 120, 50, 1704189600, 68);
    ASSERT_NO_FATAL_FAILURE(Start(recording));
    // The recording plays, undewarped: the middle of the picture is the lens centre.
    ASSERT_EQ(WaitForScreen(
                  [&](const QImage& shot) {
                      const double off =
                          AngleDegrees(At(shot, output_, output_.width() / 2, output_.height() / 2),
                                       Dir{0, 0, 1});
                      return off < kTolerance ? "" : "centre off by " + std::to_string(off);
                  },
                  60000),  // the program's start, probe and open
              "");
    ASSERT_TRUE(SendRemoteMessage(RemoteControl::kPause));

    // "TARV Dewarp": a ceiling camera in QUAD, the quarters panned 180, 270, 0, 90 at 45 degrees.
    ASSERT_NO_FATAL_FAILURE(Choose(0, 1));
    const Dir quad[4] = {Polar(45, 180), Polar(45, 270), Polar(45, 0), Polar(45, 90)};
    EXPECT_EQ(WaitForScreen([&](const QImage& s) { return QuarterCentres(s, quad); }), "");

    // PTZ: the preset looks 20 degrees below the horizon at pan 0.
    ASSERT_NO_FATAL_FAILURE(Choose(2, 0));
    EXPECT_EQ(WaitForScreen([&](const QImage& s) {
                  return Samples(s, View{FISHEYE_POSITION_CEILING, 0, 0, 20, 0, 220, 0});
              }),
              "");
    // Perimeter on the ceiling, then on the ground.
    ASSERT_NO_FATAL_FAILURE(Choose(2, 1));
    EXPECT_EQ(WaitForScreen([&](const QImage& s) {
                  return Samples(s, View{FISHEYE_POSITION_CEILING, 2, 0, 0, 0, 220, -270});
              }),
              "");
    // "Wall" is greyed while the view is a perimeter: "Ground" is the second item that can be
    // chosen (were "Wall" not greyed, this would choose "Ceiling" and the check would fail).
    ASSERT_NO_FATAL_FAILURE(Choose(1, 1));
    EXPECT_EQ(WaitForScreen([&](const QImage& s) {
                  return Samples(s, View{FISHEYE_POSITION_GROUND, 2, 0, 0, 0, 220, -270});
              }),
              "");
    // QUAD on the ground: the same azimuths, the views upside down to the ceiling's.
    ASSERT_NO_FATAL_FAILURE(Choose(2, 2));
    const int qw = output_.width() / 2;
    const int qh = output_.height() / 2;
    auto quarterSamples = [&](const QImage& s, int position, float tilt, const float(&pans)[4],
                              float wallPan = 0) {
        std::string failure;
        for (int q = 0; q < 4; ++q) {
            const View view{position, 0, wallPan, tilt, pans[q], 100, 0};
            for (const auto& [u, v] : {std::pair{qw / 2, qh / 4}, std::pair{qw / 4, qh / 2}}) {
                const auto expected = fisheye_test::Expected(view, qw, qh, u, v);
                const double off =
                    AngleDegrees(At(s, output_, (q % 2) * qw + u, (q / 2) * qh + v), *expected);
                if (off > kTolerance)
                    failure += "quarter " + std::to_string(q) + " off by " + std::to_string(off);
            }
        }
        return failure;
    };
    const float groundPans[4] = {-180, -90, 0, 90};
    const float ceilingPans[4] = {180, 270, 0, 90};
    EXPECT_EQ(WaitForScreen([&](const QImage& s) {
                  return quarterSamples(s, FISHEYE_POSITION_GROUND, -45, groundPans);
              }),
              "");
    // Back on the ceiling the quarters look down again.
    ASSERT_NO_FATAL_FAILURE(Choose(1, 1));
    EXPECT_EQ(WaitForScreen([&](const QImage& s) {
                  return quarterSamples(s, FISHEYE_POSITION_CEILING, 45, ceilingPans);
              }),
              "");
    // On a wall the quarters keep their values: wall pan 0, up 45 degrees.
    ASSERT_NO_FATAL_FAILURE(Choose(1, 0));
    EXPECT_EQ(WaitForScreen([&](const QImage& s) {
                  return quarterSamples(s, FISHEYE_POSITION_WALL, 45, ceilingPans);
              }),
              "");
    // "Perimeter" is greyed on a wall: the item after "PTZ" that can be chosen is "QUAD" (were
    // "Perimeter" not greyed, this would show the wall's cylinder).
    ASSERT_NO_FATAL_FAILURE(Choose(2, 1));
    ASSERT_TRUE(Xdotool({"mousemove", "1279", "1023", "click", "1"}));  // closes an open menu
    QTest::qWait(600);
    EXPECT_EQ(quarterSamples(Grab(), FISHEYE_POSITION_WALL, 45, ceilingPans), "");

    // Back to a ceiling QUAD; a drag to the right in the lower right quarter turns that
    // quarter alone.
    ASSERT_NO_FATAL_FAILURE(Choose(1, 1));
    ASSERT_EQ(WaitForScreen([&](const QImage& s) { return QuarterCentres(s, quad); }), "");
    const QImage before = Grab();
    const QPoint start =
        picture_.topLeft() + QPoint(picture_.width() * 3 / 4, picture_.height() * 3 / 4);
    ASSERT_TRUE(Xdotool(
        {"mousemove", QString::number(start.x()), QString::number(start.y()), "mousedown", "1"}));
    ASSERT_TRUE(
        Xdotool({"mousemove", QString::number(start.x() + 30), QString::number(start.y())}));
    // The pane turns the view on its ticks while the button is held; on a slow machine a
    // fixed hold can end before the turn has been drawn, so hold until it shows.
    const std::string turning = WaitForScreen([&](const QImage& s) {
        return AngleDegrees(Centre(s, 3), Centre(before, 3)) > 5.0 ? "" : "quarter 3 not turned";
    });
    ASSERT_TRUE(Xdotool({"mouseup", "1"}));
    EXPECT_EQ(turning, "");
    QTest::qWait(500);
    const QImage after = Grab();
    for (int q = 0; q < 3; ++q)
        EXPECT_LT(AngleDegrees(Centre(after, q), Centre(before, q)), 1.5) << "quarter " << q;
    const Dir turned = Centre(after, 3);
    EXPECT_GT(AngleDegrees(turned, Centre(before, 3)), 5.0);
    // Still 45 degrees below the horizon: the drag was horizontal.
    EXPECT_NEAR(90 - fisheye_test::ThetaDegrees(turned), 45, kTolerance);

    // The wheel zooms the selected quarter: 60 steps in reach zoom 800 (11.25 degrees across),
    // 60 out zoom 100 (90 degrees). A step that comes before the pane has drawn the one before
    // replaces it, so on a loaded machine the wheel turns on until the limit shows.
    auto across = [&](const QImage& s) {
        return AngleDegrees(At(s, output_, qw + 2, qh + qh / 2),
                            At(s, output_, 2 * qw - 3, qh + qh / 2));
    };
    auto wheelTo = [&](const char* button, double degrees, double tolerance) {
        std::string failure;
        for (int round = 0; round < 6; ++round) {
            if (!Xdotool({"click", "--repeat", "60", "--delay", "120", button}))
                return std::string("xdotool failed");
            failure = WaitForScreen(
                [&](const QImage& s) {
                    const double a = across(s);
                    return std::fabs(a - degrees) < tolerance ? "" : "across " + std::to_string(a);
                },
                5000);
            if (failure.empty())
                break;
        }
        return failure;
    };
    ASSERT_TRUE(Xdotool({"mousemove", QString::number(start.x()), QString::number(start.y())}));
    EXPECT_EQ(wheelTo("4", 11.25, 2), "");
    EXPECT_EQ(wheelTo("5", 90, kTolerance), "");
    const QImage zoomed = Grab();
    for (int q = 0; q < 3; ++q)
        EXPECT_LT(AngleDegrees(Centre(zoomed, q), Centre(before, q)), 1.5) << "quarter " << q;

    // "Disable": the fisheye picture again.
    ASSERT_NO_FATAL_FAILURE(Choose(0, 0));
    EXPECT_EQ(WaitForScreen([&](const QImage& shot) {
                  const double off = AngleDegrees(
                      At(shot, output_, output_.width() / 2, output_.height() / 2), Dir{0, 0, 1});
                  return off < kTolerance ? "" : "centre off by " + std::to_string(off);
              }),
              "");
    ASSERT_TRUE(SendRemoteMessage(RemoteControl::kClose));
    EXPECT_TRUE(QTest::qWaitFor([&] { return program_.state() == QProcess::NotRunning; }, 20000));
}

// A playlist of one camera whose list starts with a gap: half a minute without recordings, then
// the fisheye recording. While the gap plays, "TARV Dewarp" is marked but refused and the wheel
// does nothing, so the recording after the gap shows as it came, whole; dewarping it then takes
// "Disable" and "TARV Dewarp" again.
TEST_F(FisheyeProgram, AGapInAPlaylistTakesNeitherTheDewarpNorTheWheel) {
    constexpr int64_t kStart = 1704189600;  // 2024-01-02 10:00:00, UTC and local
    constexpr int kGap = 30;
    constexpr int kLength = 60;
    const std::string folder = root_.File("export/NVR_1");
    ASSERT_TRUE(QDir().mkpath(Q(folder)));
    const std::string gap = tarv::test::NodataName(kStart, kStart + kGap);
    const std::string recording =
        tarv::test::RecordingFileName(kStart + kGap, kStart + kGap + kLength);
    WriteFisheyeRecording(folder + "/" + recording, kLength, 5, kStart + kGap, 100);
    tarv::test::PlaylistSpec spec;
    spec.startTime = "20240102-100000";
    spec.endTime = "20240102-100130";
    tarv::test::PlaylistCamera camera;
    camera.entryName = "NVR_1\\NVR_Cam0";
    camera.files = {gap, recording};
    spec.cameras.push_back(camera);
    const std::string playlist = root_.File("export/site.list");
    tarv::test::WritePlaylist(playlist, spec);

    ASSERT_NO_FATAL_FAILURE(Start(playlist));
    const QString pid = QString::number(program_.processId());
    // The gap plays once the loading box has gone and the pane writes its text in its middle.
    auto gapShown = [&] {
        QString windows;
        RunTool("xdotool", {"search", "--onlyvisible", "--pid", pid}, &windows);
        if (windows.split('\n', Qt::SkipEmptyParts) != QStringList{window_})
            return false;
        const QImage band = GrabScreen(QRect(pane_.left(), pane_.top() + pane_.height() * 2 / 5,
                                             pane_.width(), pane_.height() / 5));
        for (int y = 0; y < band.height(); ++y)
            for (int x = 0; x < band.width(); ++x) {
                const QRgb c = band.pixel(x, y);
                if (std::max({qRed(c), qGreen(c), qBlue(c)}) > 100)
                    return true;
            }
        return false;
    };
    ASSERT_TRUE(QTest::qWaitFor(gapShown, 120000)) << "the gap was not seen";
    QTest::qWait(1000);

    ASSERT_NO_FATAL_FAILURE(Choose(0, 1));  // "TARV Dewarp"
    const QPoint middle = picture_.center();
    ASSERT_TRUE(Xdotool({"mousemove", QString::number(middle.x()), QString::number(middle.y()),
                         "click", "--repeat", "3", "--delay", "120", "4"}));

    // After the gap: the whole fisheye picture, and it stays so.
    auto raw = [&](const QImage& shot) {
        std::string failure;
        for (const auto& [fu, fv] : {std::pair{0.5, 0.5}, std::pair{0.3, 0.5}, std::pair{0.5, 0.25},
                                     std::pair{0.75, 0.7}}) {
            const QRgb c =
                shot.pixel(std::clamp(static_cast<int>(fu * shot.width()), 0, shot.width() - 1),
                           std::clamp(static_cast<int>(fv * shot.height()), 0, shot.height() - 1));
            const uint8_t bgr[3] = {static_cast<uint8_t>(qBlue(c)), static_cast<uint8_t>(qGreen(c)),
                                    static_cast<uint8_t>(qRed(c))};
            const double off = AngleDegrees(fisheye_test::Decode(bgr), RawFisheye(fu, fv));
            if (off > kTolerance)
                failure += "(" + std::to_string(fu) + "," + std::to_string(fv) + ") off by " +
                           std::to_string(off) + "; ";
        }
        return failure;
    };
    ASSERT_EQ(WaitForScreen(raw, (kGap + 30) * 1000), "");
    QTest::qWait(2000);
    EXPECT_EQ(raw(Grab()), "");

    // The recording itself dewarps: the refused choice is undone, then made again.
    ASSERT_NO_FATAL_FAILURE(Choose(0, 0));
    ASSERT_NO_FATAL_FAILURE(Choose(0, 1));
    const Dir quad[4] = {Polar(45, 180), Polar(45, 270), Polar(45, 0), Polar(45, 90)};
    EXPECT_EQ(WaitForScreen([&](const QImage& s) { return QuarterCentres(s, quad); }), "");

    ASSERT_TRUE(SendRemoteMessage(RemoteControl::kClose));
    EXPECT_TRUE(QTest::qWaitFor([&] { return program_.state() == QProcess::NotRunning; }, 20000));
}

}  // namespace
