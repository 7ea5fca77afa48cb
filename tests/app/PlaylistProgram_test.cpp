// labels: dbus slow
// The real program on an X display with a generated playlist of sixteen cameras: it loads the
// playlist given on its command line, ticks the sixteen cameras, writes their list files, reports
// a corrupt recording in one message and lists it as a gap, and plays the sixteen channels in the
// 16-pane grid from their offsets; closing the window removes the temporary folder. What the
// panes show is read from the screen: before the range's start each recording is dark, after it
// every camera has a colour of its own.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTest>
#include <cmath>
#include <string>

#include "app/BrevantoSettings.h"
#include "app/CVideoManager.h"
#include "tests/app/QtTestApplication.h"
#include "tests/support/PlaylistWriter.h"
#include "tests/support/ProgramUnderTest.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"

namespace {

using tarv::test::GrabScreen;
using tarv::test::RunTool;
using tarv::test::WindowGeometry;

const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new tarv::test::QtApplicationEnvironment<>);

constexpr int kCameras = 16;
constexpr int kDarkSeconds = 60;  // each recording is dark before the range's start
constexpr int kFps = 5;

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

QStringList Windows(const QStringList& args, int timeoutMs = 20000) {
    QString out;
    RunTool("xdotool", args, &out, timeoutMs);
    return out.split('\n', Qt::SkipEmptyParts);
}

// Camera k's colour: U and V on a 4 x 4 grid, mid grey luma.
void CameraColour(int k, uint8_t* u, uint8_t* v) {
    static const uint8_t kLevels[4] = {48, 104, 152, 208};
    *u = kLevels[k % 4];
    *v = kLevels[k / 4];
}

QStringList ListLines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {"<missing " + path + ">"};
    QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

class PlaylistProgram : public ::testing::Test {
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

        // Recorder times: the names' local times, so the zone is fixed for both sides.
        setenv("TZ", "UTC", 1);
        tarv::test::PlaylistSpec spec;
        spec.startTime = "20240102-100100";  // the range starts a minute into every recording
        spec.endTime = "20240102-100300";
        spec.encoding = tarv::test::PlaylistEncoding::Utf16Le;
        const std::string folder = root_.File("export/NVR_1");
        ASSERT_TRUE(QDir().mkpath(Q(folder)));
        for (int k = 0; k < kCameras; ++k) {
            tarv::test::RecordingSpec r;
            r.video.width = 160;
            r.video.height = 120;
            r.video.fps = kFps;
            r.video.gop = kFps;
            r.video.frames = 2 * kDarkSeconds * kFps;
            r.zone_code = 100;
            r.start_utc = 1704189600;
            r.camera_name = "Cam" + std::to_string(k);
            const tarv::test::EncodedVideo frames =
                tarv::test::EncodeVideo(r.video, [k](int frame, auto& y, auto& u, auto& v) {
                    const bool dark = frame < kDarkSeconds * kFps;
                    uint8_t cu = 128, cv = 128;
                    if (!dark)
                        CameraColour(k, &cu, &cv);
                    std::fill(y.begin(), y.end(), dark ? 20 : 128);
                    std::fill(u.begin(), u.end(), cu);
                    std::fill(v.begin(), v.end(), cv);
                });
            r.frames = &frames;
            const std::string name = "20240102-100000-100200-c" + std::to_string(k) + ".avi";
            tarv::test::WriteRecording(folder + "/" + name, r);
            tarv::test::PlaylistCamera c;
            c.entryName = "NVR_1\\NVR_Cam" + std::to_string(k);
            c.files = {name};
            if (k == 0) {
                // A recording that is not one: reported, and listed as a gap.
                tarv::test::WriteFile(folder + "/20240102-100200-100300-c0.avi",
                                      std::string(4096, '\x5a'));
                c.files.push_back("20240102-100200-100300-c0.avi");
            }
            spec.cameras.push_back(c);
        }
        playlist_ = root_.File("export/site.list");
        tarv::test::WritePlaylist(playlist_, spec);

        BrevantoSettings settings;
        SetDefaultSettings(settings);
        settings.showName = false;
        settings.showTime = false;
        const QString config = Q(root_.File("config")) + "/Brevanto";
        ASSERT_TRUE(QDir().mkpath(config));
        ASSERT_TRUE(WriteSettings(config + "/BrevantoInfo.ini", settings, false));
        temp_ = Q(root_.File("cache")) + "/Brevanto/NvrPlayListTmp";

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

    tarv::test::TempDir root_;
    std::string playlist_;
    QString temp_;
    QString exe_;
    QProcess program_;
};

TEST_F(PlaylistProgram, SixteenCamerasPlayFromTheirOffsets) {
    program_.start(exe_, {Q(playlist_)});
    ASSERT_TRUE(program_.waitForStarted(10000));
    const QString pid = QString::number(program_.processId());
    // A sanitizer build on a loaded machine can take well over 20 s to show its window.
    const QString window =
        Windows({"search", "--sync", "--onlyvisible", "--name", "^Brevanto$"}, 120000).value(0);
    ASSERT_FALSE(window.isEmpty());

    // The corrupt recording is reported in one message box before the channels open; its OK
    // button sits at the box's bottom right.
    QRect box;
    QElapsedTimer timer;
    timer.start();
    while (box.isEmpty() && timer.elapsed() < 60000) {
        for (const QString& w : Windows({"search", "--onlyvisible", "--pid", pid})) {
            if (w == window)
                continue;
            const QMap<QString, int> g = WindowGeometry(w);
            if (g["WIDTH"] > 100 && g["WIDTH"] < 900 && g["HEIGHT"] > 50 && g["HEIGHT"] < 400)
                box = QRect(g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]);
        }
        if (box.isEmpty())
            QTest::qWait(200);
    }
    ASSERT_FALSE(box.isEmpty()) << "no WrongFormat message";
    QTest::qWait(500);
    const QPoint ok = box.bottomRight() - QPoint(50, 22);
    ASSERT_TRUE(RunTool("xdotool", {"mousemove", "--sync", QString::number(ok.x()),
                                    QString::number(ok.y()), "click", "1"}));

    // The list files: every camera from its recording, the corrupt one as a gap.
    const QString folder = Q(root_.File("export/NVR_1"));
    for (int k = 0; k < kCameras; ++k) {
        SCOPED_TRACE(k);
        QStringList expected = {folder + "/20240102-100000-100200-c" + QString::number(k) + ".avi"};
        if (k == 0)
            expected << folder + "/20240102-100200-100300-c0.nodata";
        EXPECT_EQ(ListLines(temp_ + QString::asprintf("/CameraFileList%02d.da", k)), expected);
    }

    // Sixteen panes, each showing its own camera's colour (never the dark lead-in): every
    // channel started at its offset, a minute into its recording.
    const QMap<QString, int> g = WindowGeometry(window);
    const QRect area = VideoArea(g["WIDTH"], g["HEIGHT"], 315, false);
    const GridPlan plan = PlanGrid(16, 0, area.width(), area.height());
    auto sample = [&](const QImage& shot, int k) {
        const QPoint c = plan.rects[static_cast<size_t>(k)].center() + area.topLeft();
        return shot.pixel(c);
    };
    std::string failure = "not checked";
    timer.restart();
    while (!failure.empty() && timer.elapsed() < 60000) {
        failure.clear();
        const QImage shot = GrabScreen(QRect(g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]));
        if (shot.isNull()) {
            failure = "the screen could not be read";
            break;
        }
        for (int k = 0; k < kCameras && failure.empty(); ++k) {
            const QRgb a = sample(shot, k);
            if (qGray(a) < 60)
                failure = "pane " + std::to_string(k) + " is dark or empty";
            for (int j = 0; j < k && failure.empty(); ++j) {
                const QRgb b = sample(shot, j);
                const int d = std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
                              std::abs(qBlue(a) - qBlue(b));
                if (d < 30)
                    failure = "panes " + std::to_string(j) + " and " + std::to_string(k) +
                              " look the same";
            }
        }
        if (!failure.empty())
            QTest::qWait(300);
        if (!failure.empty() && !qEnvironmentVariableIsEmpty("TARV_SHOT"))
            shot.save(qEnvironmentVariable("TARV_SHOT"));
    }
    EXPECT_EQ(failure, "");

    // Closing the window removes the temporary folder with its files.
    ASSERT_TRUE(QDir(temp_).exists());
    ASSERT_TRUE(RunTool("xdotool", {"windowfocus", "--sync", window}));
    ASSERT_TRUE(RunTool("xdotool", {"key", "Escape"}));
    ASSERT_TRUE(program_.waitForFinished(30000));
    EXPECT_FALSE(QDir(temp_).exists());
}

}  // namespace
