// labels: dbus slow
// The real program on an X display with the real engine and a generated recording whose frames
// carry their number (a key frame at every second), driven by the pointer and the
// keyboard (xdotool) as a person would: the pane's menu opens the time-divided search in 2x2,
// 3x3 and 3x4 grids, each cell shows the frame at its start, a double click divides a cell of
// 12 s or more and does nothing on shorter ones, Back shows the earlier pictures, Snapshot
// writes its file, Export Video copies the recording, and quitting while previews load is clean.
// What the window shows is read from the screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <functional>
#include <string>
#include <vector>

#include <zlib.h>

#include "app/BrevantoSettings.h"
#include "app/CTimeDivideSearch.h"
#include "app/CTimeDivideSearchControl.h"
#include "app/CVideoManager.h"
#include "app/RemoteControl.h"
#include "tests/app/QtTestApplication.h"
#include "tests/support/ProgramUnderTest.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEncoder.h"

namespace {

using tarv::test::GrabScreen;
using tarv::test::RunTool;
using tarv::test::WindowGeometry;
using tarv::test::Xdotool;

const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new tarv::test::QtApplicationEnvironment<>);

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFps = 25;
constexpr int kSeconds = 120;
constexpr int64_t kStartUtc = 1704189600;  // 2024-01-02 10:00:00
constexpr int64_t kZone = 8 * 3600;        // the recorder headers' zone code 68

// The frame number the frame at a position carries (each second starts with a key frame).
int MarkerAt(int64_t position) {
    return static_cast<int>(position * kFps % 256);
}

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// The frame number a picture shows, -1 when it shows none.
int MarkerOf(const QImage& image) {
    if (image.isNull())
        return -1;
    std::vector<uint8_t> y(static_cast<size_t>(image.width()) * image.height());
    for (int row = 0; row < image.height(); ++row) {
        for (int col = 0; col < image.width(); ++col) {
            const QRgb p = image.pixel(col, row);
            const double v =
                16.0 + (65.481 * qRed(p) + 128.553 * qGreen(p) + 24.966 * qBlue(p)) / 255.0;
            y[static_cast<size_t>(row) * image.width() + col] = static_cast<uint8_t>(v + 0.5);
        }
    }
    return tarv::test::ReadFrameMarker(y.data(), image.width(), image.width(), image.height());
}

// A visible window whose name matches, with its place on the screen and its title.
struct ScreenWindow {
    QString id;
    QRect rect;
    QString title;
};

bool FindWindow(const QString& namePattern, ScreenWindow* out, int ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QString ids;
        if (RunTool("xdotool", {"search", "--onlyvisible", "--name", namePattern}, &ids)) {
            const QString id = ids.split('\n', Qt::SkipEmptyParts).value(0);
            QString name;
            const QMap<QString, int> g = id.isEmpty() ? QMap<QString, int>() : WindowGeometry(id);
            if (!g.isEmpty() && RunTool("xdotool", {"getwindowname", id}, &name)) {
                out->id = id;
                out->rect = QRect(g["X"], g["Y"], g["WIDTH"], g["HEIGHT"]);
                out->title = name.trimmed();
                if (out->rect.width() > 0)
                    return true;
            }
        }
        QTest::qWait(100);
    }
    return false;
}

// Seconds of a "HH:MM:SS" text.
int64_t Seconds(const QString& hms) {
    const QStringList p = hms.split(':');
    return p.size() == 3 ? p[0].toLongLong() * 3600 + p[1].toLongLong() * 60 + p[2].toLongLong()
                         : -1;
}

class TimeSearchProgram : public ::testing::Test {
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
        spec.video.width = kWidth;
        spec.video.height = kHeight;
        spec.video.fps = kFps;
        spec.video.gop = kFps;
        spec.video.frames = kSeconds * kFps;
        spec.start_utc = kStartUtc;
        // Named after the recorder's local times of its frames, as recorders name them.
        recording_ = root_.File(tarv::test::RecordingFileName(
            kStartUtc + kZone, kStartUtc + kZone + kSeconds, "", ".avi"));
        tarv::test::WriteRecording(recording_, spec);

        BrevantoSettings settings;
        SetDefaultSettings(settings);
        settings.showName = false;  // no text over the pictures: their frame numbers are read
        settings.showTime = false;
        settings.snapShotPath = Q(root_.File("shots"));
        settings.aviPath = Q(root_.File("copies"));
        ASSERT_TRUE(QDir().mkpath(settings.aviPath));
        const QString config = Q(root_.File("config")) + "/Brevanto";
        ASSERT_TRUE(QDir().mkpath(config));
        ASSERT_TRUE(WriteSettings(config + "/BrevantoInfo.ini", settings, false));

        const QProcessEnvironment env = tarv::test::ProgramEnvironment(root_.path());
        program_.setProcessEnvironment(env);
        program_.setProcessChannelMode(QProcess::ForwardedChannels);
    }
    void TearDown() override {
        if (program_.state() != QProcess::NotRunning) {
            program_.kill();
            program_.waitForFinished(5000);
        }
    }

    void Start() {
        program_.start(exe_, {Q(recording_)});
        ASSERT_TRUE(program_.waitForStarted(10000));
        // A sanitizer build on a loaded machine can take well over 20 s to show its window.
        ASSERT_TRUE(FindWindow("^Brevanto$", &main_, 120000));
        const QRect area = VideoArea(main_.rect.width(), main_.rect.height(), 315, false);
        const QRect pane = PlanSinglePane(0, area.width(), area.height()).rects[0];
        // Near the pane's top: a search window centred over the main window leaves it free.
        paneSpot_ =
            main_.rect.topLeft() + area.topLeft() + pane.topLeft() + QPoint(pane.width() / 2, 30);
    }

    // The pane's menu, "Time-Divided Search" and the grid at `item` (0 2x2, 1 3x3, 2 3x4); the
    // menu shows once the recording plays, so this tries again until the window is up.
    void OpenSearch(int item, ScreenWindow* search) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 60000) {
            ASSERT_TRUE(Xdotool({"mousemove", QString::number(paneSpot_.x()),
                                 QString::number(paneSpot_.y()), "click", "3"}));
            QTest::qWait(400);
            QStringList keys = {"key", "--delay", "120", "Down", "Down", "Right"};
            for (int i = 0; i < item; ++i)
                keys << "Down";
            keys << "Return";
            ASSERT_TRUE(Xdotool(keys));
            if (FindWindow("^Time-Divided Search", search, 3000)) {
                // The title names the level's span once the player is open.
                ASSERT_TRUE(FindWindow(R"(^Time-Divided Search \[)", search, 60000));
                return;
            }
        }
        FAIL() << "the search window did not open";
    }

    // The level's span from the window title "Time-Divided Search [HH:MM:SS~HH:MM:SS]".
    static int64_t TitleSpan(const QString& title) {
        const QRegularExpressionMatch m =
            QRegularExpression(R"(\[(\d+:\d\d:\d\d)~(\d+:\d\d:\d\d)\]$)").match(title);
        if (!m.hasMatch())
            return -1;
        return (Seconds(m.captured(2)) - Seconds(m.captured(1)) + 86400) % 86400;
    }

    // The frame numbers the cells show, read from the screen.
    std::vector<int> Markers(const ScreenWindow& w, uint32_t cells) {
        const SearchGeometry g = ComputeSearchGeometry(w.rect.size(), cells);
        const QImage shot = GrabScreen(w.rect);
        std::vector<int> out;
        for (const QRect& r : g.pictures) {
            const QRect drawn = SearchPictureRect(kWidth, kHeight, r).adjusted(1, 1, -1, -1);
            out.push_back(shot.isNull() ? -1 : MarkerOf(shot.copy(drawn)));
        }
        return out;
    }
    // Waits until the cells show the frames at the starts of the span [from, from + span].
    ::testing::AssertionResult ShowsCells(const ScreenWindow& w, uint32_t cells, int64_t from,
                                          int64_t span, int ms = 60000) {
        std::vector<int> expected;
        for (const CellSpan& c : SliceSpan(from, from + span, cells))
            expected.push_back(MarkerAt(c.start));
        std::vector<int> seen;
        QElapsedTimer timer;
        timer.start();
        do {
            seen = Markers(w, cells);
            if (seen == expected)
                return ::testing::AssertionSuccess();
            QTest::qWait(200);
        } while (timer.elapsed() < ms);
        std::string text;
        for (size_t i = 0; i < seen.size(); ++i)
            text +=
                std::to_string(seen[i]) +
                (i < expected.size() ? "/" + std::to_string(expected[i]) + " " : std::string(" "));
        return ::testing::AssertionFailure() << "seen/expected: " << text;
    }
    QPoint InWindow(const ScreenWindow& w, const QPoint& p) const { return w.rect.topLeft() + p; }
    void ClickAt(const QPoint& p, int times = 1) {
        ASSERT_TRUE(Xdotool({"mousemove", QString::number(p.x()), QString::number(p.y()), "click",
                             "--repeat", QString::number(times), "--delay", "60", "1"}));
    }
    QPoint ControlAt(const ScreenWindow& w, int id) const {
        const QRect bar(0, w.rect.height() - CTimeDivideSearchControl::kHeight, w.rect.width(),
                        CTimeDivideSearchControl::kHeight);
        return InWindow(w, SearchControlRects(bar).value(id).center());
    }

    tarv::test::TempDir root_;
    std::string recording_;
    QString exe_;
    QProcess program_;
    ScreenWindow main_;
    QPoint paneSpot_;
};

TEST_F(TimeSearchProgram, GridsZoomBackSnapshotAndExport) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ScreenWindow search;
    ASSERT_NO_FATAL_FAILURE(OpenSearch(0, &search));
    EXPECT_EQ(search.rect.size(),
              QSize(CTimeDivideSearch::kDefaultWidth, CTimeDivideSearch::kDefaultHeight));
    // Centred over the main window.
    EXPECT_LE((search.rect.center() - main_.rect.center()).manhattanLength(), 4);
    const int64_t span = TitleSpan(search.title);
    ASSERT_GE(span, kSeconds - 2) << search.title.toStdString();
    ASSERT_LE(span, kSeconds);
    EXPECT_TRUE(ShowsCells(search, 4, 0, span));

    // The grid: the first label selected (blue), the others on black, grey frames between.
    const SearchGeometry g = ComputeSearchGeometry(search.rect.size(), 4);
    const QImage shot = GrabScreen(search.rect);
    ASSERT_FALSE(shot.isNull());
    // (Right ends of the labels: the window may reach past the screen's left edge.)
    EXPECT_EQ(QColor(shot.pixel(g.labels[0].topRight() + QPoint(-3, 2))), QColor(0, 140, 255));
    EXPECT_EQ(QColor(shot.pixel(g.labels[3].topRight() + QPoint(-3, 2))), QColor(Qt::black));
    EXPECT_EQ(QColor(shot.pixel(QPoint(g.cellWidth - 1, g.cellHeight / 2))), QColor(100, 100, 100));

    // Cells of 12 s or more are divided by a double click: the second cell into four.
    const std::vector<CellSpan> first = SliceSpan(0, span, 4);
    ClickAt(InWindow(search, g.pictures[1].center()), 2);
    EXPECT_TRUE(ShowsCells(search, 4, first[1].start, first[1].end - first[1].start));
    // Those cells are under 12 s: a double click divides nothing.
    ClickAt(InWindow(search, g.pictures[0].center()), 2);
    QTest::qWait(1500);
    EXPECT_TRUE(ShowsCells(search, 4, first[1].start, first[1].end - first[1].start, 1000));

    // Back: the first level's pictures at once.
    ClickAt(ControlAt(search, kSearchBack));
    EXPECT_TRUE(ShowsCells(search, 4, 0, span, 3000));

    // A snapshot of the third cell.
    ClickAt(InWindow(search, g.pictures[2].center()));
    QTest::qWait(300);
    ClickAt(ControlAt(search, kSearchSnapshot));
    // The snapshot takes its ".jpg" name only when it is whole (it is written under a temporary
    // name first), so the name appearing is the whole file appearing.
    const QString shots = Q(root_.File("shots"));
    QStringList files;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            files = QDir(shots).entryList({QStringLiteral("*.jpg")}, QDir::Files);
            return !files.isEmpty();
        },
        10000));
    ASSERT_EQ(files.size(), 1);
    EXPECT_EQ(QDir(shots).entryList(QDir::Files), files);
    EXPECT_TRUE(files[0].startsWith("TDS_Snapshot_")) << files[0].toStdString();
    EXPECT_TRUE(files[0].endsWith(".jpg"));
    QFile file(shots + "/" + files[0]);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    ASSERT_GT(bytes.size(), 4);
    const QByteArray jpeg = bytes.left(bytes.size() - 4);
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(jpeg.data()), jpeg.size()));
    const auto* tail = reinterpret_cast<const uint8_t*>(bytes.constData() + jpeg.size());
    EXPECT_EQ(uint32_t(tail[0]) << 24 | uint32_t(tail[1]) << 16 | uint32_t(tail[2]) << 8 | tail[3],
              crc);
    QImage picture;
    ASSERT_TRUE(picture.loadFromData(jpeg, "JPG"));
    EXPECT_EQ(picture.size(), QSize(kWidth, kHeight));
    EXPECT_EQ(MarkerOf(picture), MarkerAt(first[2].start));

    // Export Video: the save dialog takes a name, and the recording is copied whole.
    const QString target = Q(root_.File("copies")) + "/exported.avi";
    ClickAt(ControlAt(search, kSearchExport));
    ScreenWindow dialog;
    ASSERT_TRUE(FindWindow("Save|save", &dialog, 10000));
    QTest::qWait(500);
    ASSERT_TRUE(Xdotool({"key", "--delay", "80", "ctrl+a"}));
    ASSERT_TRUE(Xdotool({"type", "--delay", "20", target}));
    ASSERT_TRUE(Xdotool({"key", "Return"}));
    QFile source(Q(recording_));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    const QByteArray whole = source.readAll();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            QFile copy(target);
            return copy.open(QIODevice::ReadOnly) && copy.readAll() == whole;
        },
        20000));
    EXPECT_EQ(QDir(Q(root_.File("copies"))).entryList(QDir::Files), QStringList{"exported.avi"});

    // The other grids, each opened afresh from the pane.
    for (const auto& [item, cells] : {std::pair{1, 9u}, std::pair{2, 12u}}) {
        SCOPED_TRACE(cells);
        ScreenWindow next;
        ASSERT_NO_FATAL_FAILURE(OpenSearch(item, &next));
        EXPECT_TRUE(ShowsCells(next, cells, 0, TitleSpan(next.title)));
    }

    // Quitting while a search's previews load ends the program cleanly.
    ScreenWindow last;
    ASSERT_NO_FATAL_FAILURE(OpenSearch(2, &last));
    ASSERT_TRUE(tarv::test::SendRemoteMessage(RemoteControl::kClose));
    ASSERT_TRUE(QTest::qWaitFor([&] { return program_.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program_.exitCode(), 0);
}

}  // namespace
