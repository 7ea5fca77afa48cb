// labels: dbus slow
// The real program on an X display with a generated fisheye recording, driven by the pointer
// and the keyboard (xdotool) as a person would: a right click and the menu's "TARV Dewarp"
// show the four QUAD views, the display modes and mounts follow the menu, the greyed items do
// nothing, a drag moves only the quarter it started in, the wheel zooms within 100-800. What
// the pane shows is read from the screen: the recording sees a world whose colour tells the
// direction, so each pixel says where its view looks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QTest>
#include <cmath>
#include <functional>
#include <string>

#include <xcb/xcb.h>

#include "app/BrevantoSettings.h"
#include "app/CVideoDlg.h"
#include "app/CVideoManager.h"
#include "app/RemoteControl.h"
#include "tests/app/QtTestApplication.h"
#include "tests/fisheye/DirectionWorld.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"

namespace {

using fisheye_test::AngleDegrees;
using fisheye_test::Dir;
using fisheye_test::Polar;
using fisheye_test::View;

const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new tarv::test::QtApplicationEnvironment<>);

// A rectangle of the X screen, read from the server: depth 24, 32 bits a pixel.
QImage GrabScreen(const QRect& r) {
    QImage image;
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection) == 0) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        xcb_get_image_reply_t* reply = xcb_get_image_reply(
            connection,
            xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                          static_cast<int16_t>(r.x()), static_cast<int16_t>(r.y()),
                          static_cast<uint16_t>(r.width()), static_cast<uint16_t>(r.height()), ~0u),
            nullptr);
        const size_t bytes = static_cast<size_t>(r.width()) * r.height() * 4;
        if (reply != nullptr && reply->depth == 24 &&
            static_cast<size_t>(xcb_get_image_data_length(reply)) >= bytes) {
            image = QImage(xcb_get_image_data(reply), r.width(), r.height(), r.width() * 4,
                           QImage::Format_RGB32)
                        .copy();
        }
        free(reply);
    }
    xcb_disconnect(connection);
    return image;
}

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

bool RunTool(const QString& program, const QStringList& args, QString* output = nullptr,
             int timeoutMs = 20000) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs))
        return false;
    if (output)
        *output = QString::fromUtf8(p.readAllStandardOutput());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool Xdotool(const QStringList& args) {
    return RunTool("xdotool", args);
}

bool Send(int number) {
    return RunTool("gdbus", {"call", "--session", "--dest", RemoteControl::kService,
                             "--object-path", RemoteControl::kPath, "--method",
                             QString::fromLatin1(RemoteControl::kInterface) + ".Message",
                             QString::number(number), "0"});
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

        tarv::test::RecordingSpec spec;
        spec.video.width = kSide;
        spec.video.height = kSide;
        spec.video.fps = 5;
        spec.video.gop = 50;
        spec.video.frames = 600;  // two minutes; paused once it shows
        const tarv::test::EncodedVideo frames = tarv::test::EncodeVideo(
            spec.video, [](int, auto& y, auto& u, auto& v) { DrawWorld(y, u, v); });
        spec.frames = &frames;
        recording_ = root_.File("20240102-100000-100200.avi");
        tarv::test::WriteRecording(recording_, spec);

        BrevantoSettings settings;
        SetDefaultSettings(settings);
        settings.showName = false;  // no text over the picture
        settings.showTime = false;
        const QString config = Q(root_.File("config")) + "/Brevanto";
        ASSERT_TRUE(QDir().mkpath(config));
        ASSERT_TRUE(WriteSettings(config + "/BrevantoInfo.ini", settings, false));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", Q(root_.File("config")));
        env.insert("XDG_CACHE_HOME", Q(root_.File("cache")));
        env.insert("HOME", Q(root_.path()));
        env.insert("QT_QPA_PLATFORM", "xcb");
        // The X keyboard library copies names with strndup from buffers without a final zero,
        // which strict string checks report although nothing past them is read.
        QString asan = env.value("ASAN_OPTIONS");
        asan.replace("strict_string_checks=1", "strict_string_checks=0");
        if (!asan.isEmpty())
            env.insert("ASAN_OPTIONS", asan);
        env.insert("SDL_AUDIODRIVER", "dummy");
        program_.setProcessEnvironment(env);
        program_.setProcessChannelMode(QProcess::ForwardedChannels);
    }
    void TearDown() override {
        if (program_.state() != QProcess::NotRunning) {
            program_.kill();
            program_.waitForFinished(5000);
        }
    }

    // Starts the program on the recording and finds where its pane draws the picture.
    void Start() {
        program_.start(exe_, {Q(recording_)});
        ASSERT_TRUE(program_.waitForStarted(10000));
        QString out;
        // A sanitizer build on a loaded machine can take well over 20 s to show its window.
        ASSERT_TRUE(RunTool("xdotool",
                            {"search", "--sync", "--onlyvisible", "--name", "^Brevanto$"}, &out,
                            120000));
        const QString window = out.split('\n', Qt::SkipEmptyParts).value(0);
        ASSERT_FALSE(window.isEmpty());
        // Geometry as the X server has it: WINDOW, X, Y, WIDTH, HEIGHT, SCREEN.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                out.clear();
                return RunTool("xdotool", {"getwindowgeometry", "--shell", window}, &out) &&
                       out.contains("WIDTH=");
            },
            10000));
        QMap<QString, int> g;
        for (const QString& line : out.split('\n', Qt::SkipEmptyParts))
            g[line.section('=', 0, 0)] = line.section('=', 1).toInt();
        // The pane of a single recording fills the video area; the picture is letterboxed in it.
        const QRect area = VideoArea(g["WIDTH"], g["HEIGHT"], 315, false);
        const QRect pane = PlanSinglePane(0, area.width(), area.height()).rects[0];
        const QRect dest = LetterboxRect(kSide, kSide, QRect(QPoint(0, 0), pane.size()));
        picture_ = dest.translated(pane.topLeft() + area.topLeft() + QPoint(g["X"], g["Y"]));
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
    std::string recording_;
    QString exe_;
    QProcess program_;
    QRect picture_;  // on the screen
    QSize output_;   // the view's output size
};

TEST_F(FisheyeProgram, MenuMouseAndWheelDriveTheDewarpedViews) {
    ASSERT_NO_FATAL_FAILURE(Start());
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
    ASSERT_TRUE(Send(RemoteControl::kPause));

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
    QTest::qWait(500);
    ASSERT_TRUE(Xdotool({"mouseup", "1"}));
    QTest::qWait(500);
    const QImage after = Grab();
    for (int q = 0; q < 3; ++q)
        EXPECT_LT(AngleDegrees(Centre(after, q), Centre(before, q)), 1.5) << "quarter " << q;
    const Dir turned = Centre(after, 3);
    EXPECT_GT(AngleDegrees(turned, Centre(before, 3)), 5.0);
    // Still 45 degrees below the horizon: the drag was horizontal.
    EXPECT_NEAR(90 - fisheye_test::ThetaDegrees(turned), 45, kTolerance);

    // The wheel zooms the selected quarter: 60 steps in reach zoom 800 (11.25 degrees across),
    // 60 out zoom 100 (90 degrees).
    auto across = [&](const QImage& s) {
        return AngleDegrees(At(s, output_, qw + 2, qh + qh / 2),
                            At(s, output_, 2 * qw - 3, qh + qh / 2));
    };
    ASSERT_TRUE(Xdotool({"mousemove", QString::number(start.x()), QString::number(start.y()),
                         "click", "--repeat", "60", "--delay", "120", "4"}));
    EXPECT_EQ(WaitForScreen([&](const QImage& s) {
                  const double a = across(s);
                  return std::fabs(a - 11.25) < 2 ? "" : "across " + std::to_string(a);
              }),
              "");
    ASSERT_TRUE(Xdotool({"click", "--repeat", "60", "--delay", "120", "5"}));
    EXPECT_EQ(WaitForScreen([&](const QImage& s) {
                  const double a = across(s);
                  return std::fabs(a - 90) < kTolerance ? "" : "across " + std::to_string(a);
              }),
              "");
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
    ASSERT_TRUE(Send(RemoteControl::kClose));
    EXPECT_TRUE(QTest::qWaitFor([&] { return program_.state() == QProcess::NotRunning; }, 20000));
}

}  // namespace
