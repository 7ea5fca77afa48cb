// The time-divided search window on offscreen Qt with the scripted engine: its grid geometry
// and drawing, the levels it opens and divides (previews at each cell's start, Back without new
// engine calls), the control strip, the bounded wait for its engine player, commands that
// arrive while previews load, the snapshot file and the export of the recording under a cell.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <zlib.h>

#include "app/AppPaths.h"
#include "app/CTimeDivideSearch.h"
#include "app/CTimeDivideSearchControl.h"
#include "app/CxSkinButton.h"
#include "app/EngineApi.h"
#include "app/LanguageCaptions.h"
#include "app/PaneOsd.h"
#include "app/RemoteDownload.h"
#include "tests/app/FakeEngineApi.h"
#include "tests/app/QtTestApplication.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/TempDir.h"

namespace {

const auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new tarv::test::QtApplicationEnvironment<>);

using tarv::test::HttpReply;
using tarv::test::HttpTestServer;

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// A file that cannot be opened and an empty file give the same result, so tests that care also
// check the size or the existence.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The assertions leave just this helper, not the calling test, which goes on after a failed write
// with the failure recorded.
void WriteFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// Hidden and system entries are included so that a leftover temporary file with a leading dot
// would be counted as well.
QStringList FilesIn(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// ------------------------------------------------------------------ pure parts

TEST(SearchGeometry, AreaCellsLabelsPicturesAndOverlayFont) {
    // The strip takes the lower 100 pixels and the rest is divided with truncation: 620 / 3 rows =
    // 206. A cell's label is inset by one pixel and 18 high; the picture starts 21 down and is 22
    // shorter than the cell, so 200 gives 178 and a 10-pixel cell gives 0, not a negative height.
    // The font is the cell height / 15, thus 200 / 15 = 13.
    const struct {
        QSize client;
        uint32_t cells;
        QRect area;
        int cellW, cellH, font;
        QRect firstLabel, firstPicture, lastPicture;
    } rows[] = {
        {{1200, 700},
         12,
         {0, 0, 1200, 600},
         300,
         200,
         13,
         {1, 1, 298, 18},
         {1, 21, 298, 178},
         {901, 421, 298, 178}},
        {{1200, 700},
         4,
         {0, 0, 1200, 600},
         600,
         300,
         20,
         {1, 1, 598, 18},
         {1, 21, 598, 278},
         {601, 321, 598, 278}},
        {{1200, 720},
         9,
         {0, 0, 1200, 620},
         400,
         206,
         13,
         {1, 1, 398, 18},
         {1, 21, 398, 184},
         {801, 433, 398, 184}},
        // Cells under 15 pixels still get a font one pixel high.
        {{120, 130},
         12,
         {0, 0, 120, 30},
         30,
         10,
         1,
         {1, 1, 28, 18},
         {1, 21, 28, 0},
         {91, 41, 28, 0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cells);
        const SearchGeometry g = ComputeSearchGeometry(row.client, row.cells);
        EXPECT_EQ(g.area, row.area);
        EXPECT_EQ(g.cellWidth, row.cellW);
        EXPECT_EQ(g.cellHeight, row.cellH);
        EXPECT_EQ(g.overlayFontHeight, row.font);
        // Both sizes are asserted before front() and back(), which must not be called on an empty
        // vector.
        ASSERT_EQ(g.labels.size(), row.cells);
        ASSERT_EQ(g.pictures.size(), row.cells);
        EXPECT_EQ(g.labels.front(), row.firstLabel);
        EXPECT_EQ(g.pictures.front(), row.firstPicture);
        EXPECT_EQ(g.pictures.back(), row.lastPicture);
    }
    // Five is not one of the supported divisions, so there are no rectangles at all and callers
    // must cope with empty lists.
    EXPECT_TRUE(ComputeSearchGeometry({1200, 700}, 5).labels.empty());
}

TEST(SearchPictureRect, AspectKeptAndCentred) {
    const QRect r(1, 21, 298, 178);
    // For 320 x 240 the full height of 178 gives a width of 178 * 320 / 240 = 237, and the spare
    // 61 pixels put it 30 to the right, at 31. For 1920 x 1080 the full width gives a height of
    // 167, and the spare 11 pixels move it down by 5, to 26. A picture without width gives an
    // empty rectangle instead of a division by zero.
    const struct {
        int w, h;
        QRect drawn;
    } rows[] = {
        {320, 240, {31, 21, 237, 178}},   // narrower: full height, centred across
        {1920, 1080, {1, 26, 298, 167}},  // wider: full width, centred down
        {298, 178, {1, 21, 298, 178}},
        {0, 240, {}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SearchPictureRect(row.w, row.h, r), row.drawn) << row.w << "x" << row.h;
}

TEST(SearchExportNames, NameProposedAndSourceRead) {
    const struct {
        const char* path;
        const char* name;
        const char* source;
    } rows[] = {
        {"/data/rec/cam1.avi", "cam1.avi", "/data/rec/cam1.avi"},
        {"ffmpeg:///data/rec/cam1.avi", "cam1.avi", "/data/rec/cam1.avi"},
        {"ffmpeg://http://host/rec/cam2.avi", "cam2.avi", "http://host/rec/cam2.avi"},
        {"C:\\rec\\cam3.nvr", "cam3.nvr", "C:\\rec\\cam3.nvr"},
        {"cam4.avi", "cam4.avi", "cam4.avi"},
    };
    for (const auto& row : rows) {
        QString name, source;
        SearchExportNames(QString::fromUtf8(row.path), &name, &source);
        EXPECT_EQ(name.toStdString(), row.name) << row.path;
        EXPECT_EQ(source.toStdString(), row.source) << row.path;
    }
}

TEST(SearchSnapshotTexts, LinesBySwitches) {
    const QLocale c = QLocale::c();
    const int64_t base = 1704189600;  // 2024-01-02 10:00:00, read as it is
    const struct {
        // Server and camera are joined by a slash when both are shown. An empty server is left out
        // together with its slash, while an empty camera turns into "Shot" so the line still says
        // something. The position 3725 is 1 h, 2 min and 5 s; in span mode it is added to the base
        // and shown as a date and time.
        const char* server;
        const char* camera;
        bool showServer, showCamera, showTime, spanMode;
        QString line1, line2;
    } rows[] = {
        {"", "", true, true, false, false, "Shot", ""},
        {"NVR", "", true, true, false, false, "NVR/Shot", ""},
        {"NVR", "Gate", true, false, false, false, "NVR", ""},
        {"NVR", "Gate", false, true, false, false, "Gate", ""},
        {"NVR", "Gate", false, false, true, false, "", "01:02:05"},
        {"NVR", "Gate", false, false, true, true, "", FormatOsdTime(base + 3725, true, c)},
    };
    for (const auto& row : rows) {
        const SnapshotTexts t = SearchSnapshotTexts(
            QString::fromUtf8(row.server), QString::fromUtf8(row.camera), row.showServer,
            row.showCamera, row.showTime, row.spanMode, base, 3725, c);
        EXPECT_EQ(t.line1, row.line1);
        EXPECT_EQ(t.line2, row.line2);
        EXPECT_EQ(t.color, QColor(231, 177, 78));
    }
}

TEST(SearchControlRects, PlacedAroundTheMiddle) {
    // Two widths show that the positions hang on the middle and not on the left edge.
    for (int width : {1200, 800}) {
        // Indexing a QMap with an absent key yields an empty rectangle, so a missing button fails
        // the comparison and does not crash.
        const QMap<int, QRect> r = SearchControlRects(QRect(0, 0, width, 100));
        const int cx = width / 2;
        // Back ends exactly where Next begins, at the middle. Each control is centred in the
        // 100-pixel height: (100 - 33) / 2 = 33, (100 - 28) / 2 = 36 and (100 - 30) / 2 = 35. The
        // three grid buttons are 37 wide and touch one another.
        EXPECT_EQ(r[kSearchBack], QRect(cx - 49, 33, 49, 33));
        EXPECT_EQ(r[kSearchSnapshot], QRect(cx - 123, 36, 54, 28));
        EXPECT_EQ(r[kSearchExport], QRect(cx - 187, 36, 54, 28));
        EXPECT_EQ(r[kSearchSpanText], QRect(cx - 397, 35, 200, 30));
        EXPECT_EQ(r[kSearchNext], QRect(cx, 33, 49, 33));
        EXPECT_EQ(r[kSearchGrid4], QRect(cx + 69, 36, 37, 28));
        EXPECT_EQ(r[kSearchGrid9], QRect(cx + 106, 36, 37, 28));
        EXPECT_EQ(r[kSearchGrid12], QRect(cx + 143, 36, 37, 28));
    }
}

// ------------------------------------------------------------------ the window

class Search : public ::testing::Test {
  protected:
    // Sends the program's paths to a temporary folder, fixes the language because titles are
    // compared as text, and collects messages in a list instead of letting them reach the user.
    // The script values are defaults that a test may change before it opens a search.
    void SetUp() override {
        AppPaths::SetRootForTest(Q(root_.path()));
        LanguageCaptions::SetLanguageForTest(QLocale::English);
        LanguageCaptions::SetMessageSinkForTest(
            [this](QWidget*, const QString& t) { messages_ << t; });
        script_.fileLength = 100;
        script_.imageWidth = 321;  // rows of 963 bytes: not a multiple of 4
        script_.imageHeight = 201;
        script_.serverName = "NVR";
        script_.cameraName = "Gate";
    }
    // The sink and the preview hook can refer to this fixture or to a test's locals, and the
    // message sink is set for the whole program, so both are taken out before those objects go.
    void TearDown() override {
        engine_.onPreview = nullptr;
        LanguageCaptions::SetMessageSinkForTest(nullptr);
        LanguageCaptions::SetLanguageForTest(QLocale::AnyLanguage);
    }

    // The script is handed to the engine first, since the player is created inside OpenFile.
    // OpenFile returns after the first level's previews have finished, so tests can inspect the
    // level right away. The 1200 x 700 window leaves a grid of 1200 x 600.
    std::unique_ptr<CTimeDivideSearch> Open(uint32_t cells) {
        engine_.SetDefaultScript(script_);
        auto s = std::make_unique<CTimeDivideSearch>();
        s->resize(1200, 700);
        s->SetFolders(Q(root_.File("shots")), Q(root_.File("copies")));
        s->OpenFile(cells, QStringLiteral("/rec/cam.avi"));
        return s;
    }
    // Paints the window and reads its picture.
    static QImage Paint(CTimeDivideSearch& s) { return s.grab().toImage(); }
    static void Click(CTimeDivideSearch& s, const QPoint& at, bool twice = false) {
        if (twice)
            QTest::mouseDClick(&s, Qt::LeftButton, {}, at);
        else
            QTest::mouseClick(&s, Qt::LeftButton, {}, at);
    }
    // The times in the order in which the engine was asked. The tests sort them, because that
    // order is not part of what they check.
    std::vector<int64_t> PreviewTimes() const {
        std::vector<int64_t> out;
        for (const auto& p : engine_.Previews())
            out.push_back(p.second);
        return out;
    }

    tarv::test::TempDir root_;
    FakeEngineApi engine_;
    // Declared after engine_ so that it is destroyed first, while the engine it refers to still
    // exists.
    ScopedEngineApi scoped_{engine_};
    PlayerScript script_;
    QStringList messages_;
};

TEST_F(Search, OpensTheFileWithAPreviewAtEachCellsStart) {
    const auto s = Open(12);
    ASSERT_NE(s->CurrentLevel(), nullptr);
    const TimeSearchLevel& level = *s->CurrentLevel();
    EXPECT_EQ(level.start, 0);
    EXPECT_EQ(level.end, 100);
    EXPECT_EQ(level.selected, 0);
    std::vector<int64_t> starts;
    for (const auto& cell : level.cells) {
        starts.push_back(cell->start);
        ASSERT_FALSE(cell->picture.isNull());
        EXPECT_EQ(cell->picture.size(), QSize(321, 201));
    }
    // 100 seconds over 12 cells give 8 each with 4 left over, and the last four cells take one
    // extra second each: eight cells of 8 reach 64, then 73, 82 and 91 follow and the level ends
    // at 100.
    EXPECT_EQ(starts, (std::vector<int64_t>{0, 8, 16, 24, 32, 40, 48, 56, 64, 73, 82, 91}));
    std::vector<int64_t> asked = PreviewTimes();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, starts);
    // The player is registered for the file alone and never played.
    const auto info = engine_.Registered(s->Handle());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->playerKind, 2);
    EXPECT_EQ(info->startPosition, 0);
    EXPECT_EQ(engine_.RegisteredNames(s->Handle())[0], "<null>");
    // An empty command list shows that the player serves for previews alone and was not told to
    // play.
    EXPECT_TRUE(engine_.CommandsFor(s->Handle()).empty());
    EXPECT_EQ(s->CameraName(), "Gate");
    // The title and the strip: the level's span, the first cell selected, Back off.
    EXPECT_EQ(s->windowTitle(), "Time-Divided Search [00:00:00~00:01:40]");
    EXPECT_EQ(s->Control()->TimeText(), "00:00:00~00:00:08");
    EXPECT_EQ(s->Control()->GridCount(), 12);
    EXPECT_FALSE(s->Control()->Button(kSearchBack)->isEnabled());
    EXPECT_FALSE(s->Control()->Button(kSearchNext)->isEnabled());  // 8 s cells
    EXPECT_TRUE(s->Control()->Button(kSearchSnapshot)->isEnabled());
    EXPECT_TRUE(s->Control()->Button(kSearchExport)->isEnabled());
}

TEST_F(Search, SpanModeShowsWallClockTimesFromTheStartPosition) {
    engine_.SetDefaultScript(script_);
    CTimeDivideSearch s;
    s.resize(1200, 700);
    const int64_t start = 1704189600;
    s.OpenSpan(4, start, start + 100, "/rec/list.da", 30, "Server A", "");
    // The span covers 100 seconds of wall-clock time but starts at position 30 in the recording,
    // so the level runs from 30 to 130 and its four cells of 25 seconds start at 30, 55, 80 and
    // 105.
    ASSERT_NE(s.CurrentLevel(), nullptr);
    EXPECT_EQ(s.CurrentLevel()->start, 30);
    EXPECT_EQ(s.CurrentLevel()->end, 130);
    // The timezone variable used below is filled by tzset, so the call has to come first.
    tzset();
    // The base is shifted so that base plus position gives the wall clock: at position 30 the sum
    // is the start time less the seconds west of UTC. Labels can then be formatted without another
    // time zone conversion.
    EXPECT_EQ(s.BaseTime(), start - static_cast<int64_t>(timezone) - 30);
    const auto info = engine_.Registered(s.Handle());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->startPosition, 30);
    EXPECT_EQ(engine_.RegisteredNames(s.Handle())[0], "Server A");
    // The empty camera name is registered as a null and not as an empty string. The name seen
    // further down was therefore asked from the engine, while the given server name was kept.
    EXPECT_EQ(engine_.RegisteredNames(s.Handle())[1], "<null>");
    EXPECT_EQ(s.ServerName(), "Server A");  // kept, not asked
    EXPECT_EQ(s.CameraName(), "Gate");      // asked from the engine
    std::vector<int64_t> asked = PreviewTimes();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<int64_t>{30, 55, 80, 105}));
    EXPECT_EQ(s.Control()->TimeText(), SearchSpanText(30, 55, true, s.BaseTime()));
}

TEST_F(Search, ZoomOnlyIntoCellsOfTwelveSecondsAndBackWithoutEngineCalls) {
    // Whole seconds per cell decide: 47 / 4 = 11 is too short and 48 / 4 = 12 is just enough; 100
    // / 12 = 8 is too short and 144 / 12 = 12 is enough again.
    const struct {
        int64_t length;
        uint32_t cells;
        bool zoom;
    } rows[] = {{47, 4, false}, {48, 4, true}, {100, 12, false}, {144, 12, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        script_.fileLength = row.length;
        const auto s = Open(row.cells);
        EXPECT_EQ(s->Control()->Button(kSearchNext)->isEnabled(), row.zoom);
        Paint(*s);
        Click(*s, s->PictureRects()[1].center(), true);  // a double click zooms when allowed
        EXPECT_EQ(s->LevelCount(), row.zoom ? 2u : 1u);
    }

    script_.fileLength = 100;
    const auto s = Open(4);
    Paint(*s);
    Click(*s, s->LabelRects()[2].center());
    EXPECT_EQ(s->CurrentLevel()->selected, 2);
    // Four cells over 100 seconds are 25 long, so the third one runs from 50 to 75.
    EXPECT_EQ(s->Control()->TimeText(), "00:00:50~00:01:15");
    s->Control()->Command(kSearchGrid9);  // only the next division changes
    EXPECT_EQ(s->CurrentLevel()->cells.size(), 4u);
    EXPECT_TRUE(s->Control()->Button(kSearchGrid9)->isChecked());
    EXPECT_FALSE(s->Control()->Button(kSearchGrid4)->isChecked());
    // The address is kept to prove later that Back returns to the same level object, with its
    // selection and pictures, and not to a rebuilt copy.
    TimeSearchLevel* first = s->CurrentLevel();
    const QImage firstPicture = first->cells[2]->picture;
    s->Control()->Command(kSearchNext);
    ASSERT_EQ(s->LevelCount(), 2u);
    EXPECT_EQ(s->CurrentLevel()->cells.size(), 9u);
    EXPECT_EQ(s->CurrentLevel()->start, 50);
    EXPECT_EQ(s->CurrentLevel()->end, 75);
    EXPECT_EQ(s->Control()->GridCount(), 9);  // the user's choice stays
    EXPECT_TRUE(s->Control()->Button(kSearchBack)->isEnabled());

    // The count is taken after the second level has loaded, so any request Back made would raise
    // it.
    const size_t asked = engine_.Previews().size();
    s->Control()->Command(kSearchBack);
    EXPECT_EQ(engine_.Previews().size(), asked) << "Back asks the engine for nothing";
    ASSERT_EQ(s->CurrentLevel(), first);
    EXPECT_EQ(first->selected, 2);
    EXPECT_EQ(first->cells[2]->picture, firstPicture);
    EXPECT_EQ(s->Control()->GridCount(), 4);  // follows the level returned to
    EXPECT_FALSE(s->Control()->Button(kSearchBack)->isEnabled());
}

TEST_F(Search, DrawsTheSelectedLabelBlueAndARedCrossWithoutAPicture) {
    // The second of four cells starts at 25 seconds, so this leaves exactly that cell without a
    // picture.
    script_.noPreviewAt = {25};
    const auto s = Open(4);
    ASSERT_TRUE(s->CurrentLevel()->cells[1]->picture.isNull());
    const QImage shot = Paint(*s);
    ASSERT_EQ(s->LabelRects().size(), 4u);
    auto at = [&](const QPoint& p) { return QColor(shot.pixel(p)); };
    // Two pixels in from the corner lies within the label's fill, so the colour tells whether the
    // label is selected.
    EXPECT_EQ(at(s->LabelRects()[0].topLeft() + QPoint(2, 2)), QColor(0, 140, 255));
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(at(s->LabelRects()[size_t(i)].topLeft() + QPoint(2, 2)), QColor(Qt::black));
    // One pixel to the left of a label is already outside it, on the grey that separates the
    // cells.
    EXPECT_EQ(at(s->LabelRects()[1].topLeft() + QPoint(-1, 5)), QColor(100, 100, 100));
    const QRect cross = s->PictureRects()[1];
    const QPoint mid(cross.left() + cross.width() / 2, cross.top() + cross.height() / 2);
    // Points 10 right and 10 up or down from the middle lie on the two diagonals, while 10
    // straight to the right lies between the arms. Together they tell a cross from a filled red
    // area.
    EXPECT_EQ(at(mid + QPoint(10, 10)), QColor(255, 0, 0));
    EXPECT_EQ(at(mid + QPoint(10, -10)), QColor(255, 0, 0));
    EXPECT_EQ(at(mid + QPoint(10, 0)), QColor(Qt::black));
    // Selecting the cell without a picture: no snapshot, but an export.
    Click(*s, mid);
    EXPECT_EQ(s->CurrentLevel()->selected, 1);
    EXPECT_FALSE(s->Control()->Button(kSearchSnapshot)->isEnabled());
    EXPECT_TRUE(s->Control()->Button(kSearchExport)->isEnabled());
    // The check goes past the disabled button and calls the function directly, which has to refuse
    // by itself and return an empty path.
    EXPECT_TRUE(s->TakeSnapshot().isEmpty());
    // A click on the grey frame between two cells selects nothing.
    Click(*s, QPoint(s->PictureRects()[0].right() + 1, s->PictureRects()[0].center().y()));
    EXPECT_EQ(s->CurrentLevel()->selected, 1);
}

TEST_F(Search, AnEmptySpanStartsNoWorkerAndAFailedPlayerLeavesNoLevel) {
    script_.fileLength = 0;
    {
        const auto s = Open(12);
        // A recording of no length still gives a level, but one without cells; that is different
        // from a failed player, where there is no level at all. Painting must work in this state
        // too.
        ASSERT_NE(s->CurrentLevel(), nullptr);
        EXPECT_TRUE(s->CurrentLevel()->cells.empty());
        EXPECT_TRUE(engine_.Previews().empty());
        Paint(*s);
    }
    script_ = PlayerScript::WithStatuses({0, 4});
    const auto s = Open(4);
    EXPECT_EQ(s->CurrentLevel(), nullptr);
    EXPECT_TRUE(s->Handle().empty());
    // One player belonged to the first search, which went at the end of the block above; the other
    // is the failed one, which has to be destroyed at once, although its window still exists.
    EXPECT_EQ(engine_.Destroyed().size(), 2u);
    for (int id : {kSearchBack, kSearchNext, kSearchSnapshot, kSearchExport, kSearchGrid4})
        EXPECT_FALSE(s->Control()->Button(id)->isEnabled()) << id;
}

// A player that never answers is given up; the event loop keeps running meanwhile.
TEST_F(Search, APlayerThatNeverAnswersIsGivenUpWhileTheWindowStaysLive) {
    script_ = PlayerScript::WithStatuses({0});
    engine_.SetDefaultScript(script_);
    CTimeDivideSearch s;
    // Shortens the wait for the player to 600 ms so the test ends quickly.
    s.SetOpenTimeLimitForTest(600);
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(50);
    s.OpenFile(4, "/rec/cam.avi");
    // A timer of 50 ms could fire about twelve times within the 600 ms. Five are demanded, which
    // leaves room for a slow machine and still proves that OpenFile kept the event loop running.
    EXPECT_GE(ticks, 5);
    EXPECT_EQ(s.CurrentLevel(), nullptr);
    EXPECT_EQ(engine_.Destroyed().size(), 1u);
    EXPECT_TRUE(s.Handle().empty());
}

// A search replaced while its player still opens stops waiting for it and goes.
TEST_F(Search, ASearchGoingAwayStopsWaitingForItsPlayer) {
    script_ = PlayerScript::WithStatuses({0});
    engine_.SetDefaultScript(script_);
    // QPointer turns null when the object is deleted, so the test can observe the deletion without
    // touching freed memory.
    QPointer<CTimeDivideSearch> s = new CTimeDivideSearch();
    // Fires inside OpenFile, which runs the event loop while it waits; this is how the call
    // arrives in the middle of the opening.
    QTimer::singleShot(300, s.data(), [&] { s->DeleteWhenIdle(); });
    QElapsedTimer clock;
    clock.start();
    s->OpenFile(4, "/rec/cam.avi");  // the time limit is a minute
    EXPECT_LT(clock.elapsed(), 20000);
    EXPECT_TRUE(engine_.Previews().empty());
    // A deferred deletion is carried out by an event loop, and none is running here, so the
    // pending deletion is delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(s.isNull());
    EXPECT_EQ(engine_.Destroyed().size(), 1u);
}

// Previews held by the engine: the window paints and takes clicks, the pictures that came are
// shown, and Back, Next, a double click, another open and the search's deletion wait.
TEST_F(Search, CommandsWhilePreviewsLoadAreSafe) {
    std::mutex gateLock;  // guards open
    std::condition_variable gateOpened;
    bool open = false;
    // Lets the preview at time 0 through and holds the others until the gate opens. That gives a
    // stable state with one picture present and the rest still loading, whatever the speed of the
    // machine.
    engine_.onPreview = [&](const std::string&, int64_t time) {
        if (time == 0)
            return;
        std::unique_lock<std::mutex> l(gateLock);
        // The condition is tested before and after each wake-up, so a gate that opened earlier or
        // a spurious wake-up does no harm.
        gateOpened.wait(l, [&] { return open; });
    };
    auto release = [&] {
        std::lock_guard<std::mutex> l(gateLock);
        open = true;
        gateOpened.notify_all();
    };
    // 200 seconds over four cells give 50 each, long enough to zoom. Next and the double click are
    // therefore held back by the loading alone and not by the twelve-second rule.
    script_.fileLength = 200;
    engine_.SetDefaultScript(script_);
    QPointer<CTimeDivideSearch> s = new CTimeDivideSearch();
    s->resize(1200, 700);
    bool sawFirstPicture = false;
    bool painted = false;
    // Polls from the event loop that OpenFile runs, until the first picture has arrived.
    QTimer poke;
    QObject::connect(&poke, &QTimer::timeout, [&] {
        TimeSearchLevel* level = s->CurrentLevel();
        if (level == nullptr || level->cells.empty() || level->cells[0]->picture.isNull())
            return;
        // Stopped first, so the sequence of commands below runs once.
        poke.stop();
        sawFirstPicture = true;
        EXPECT_TRUE(s->Busy());
        painted = !Paint(*s).isNull() && s->PictureRects().size() == 4;
        Click(*s, s->LabelRects()[1].center());
        s->Control()->Command(kSearchNext);
        // While loading, a double click still selects its cell but opens no level. That is why
        // cell 2 is expected as the selection at the end.
        Click(*s, s->LabelRects()[2].center(), true);
        s->Control()->Command(kSearchBack);
        s->OpenFile(9, "/rec/other.avi");
        EXPECT_EQ(s->LevelCount(), 1u);
        // The window disappears at once, but the object has to stay until the held previews have
        // returned, as their workers still use it.
        s->DeleteWhenIdle();
        EXPECT_FALSE(s->isVisible());
        // The gate opens from a timer after this handler has returned. Without it the held
        // previews would not end, and neither would OpenFile.
        QTimer::singleShot(100, release);
    });
    poke.start(10);
    s->OpenFile(4, "/rec/cam.avi");
    EXPECT_TRUE(sawFirstPicture);
    EXPECT_TRUE(painted);
    ASSERT_FALSE(s.isNull()) << "deleted only after its workers ended";
    EXPECT_EQ(s->LevelCount(), 1u);
    EXPECT_EQ(s->CurrentLevel()->selected, 2);
    // One created player shows that opening the other file while busy did not start a second one.
    EXPECT_EQ(engine_.Created().size(), 1u);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(s.isNull());
    EXPECT_EQ(engine_.Destroyed().size(), 1u);
}

// The snapshot: named after the names made safe, the picture at its size with the text band,
// the CRC-32 trailer.
TEST_F(Search, SnapshotFileOfTheSelectedCell) {
    // Both names contain a slash, which would lead the file into another folder. In the file name
    // each slash becomes an underscore while the dots stay: "../up" turns into ".._up" and "a/b"
    // into "a_b".
    script_.serverName = "../up";
    script_.cameraName = "a/b";
    const auto s = Open(4);
    s->SetDisplaySwitches(true, true, true);
    Paint(*s);  // the overlay asks the engine for the names it lacks
    const QString path = s->TakeSnapshot();
    ASSERT_FALSE(path.isEmpty());
    const QString folder = Q(root_.File("shots"));
    EXPECT_EQ(QFileInfo(path).absolutePath(), folder);
    const QString name = QFileInfo(path).fileName();
    EXPECT_TRUE(name.startsWith("TDS_Snapshot_.._up_a_b_")) << name.toStdString();
    EXPECT_TRUE(name.endsWith(".jpg"));
    // Exactly one file, so no temporary file remains beside the snapshot.
    EXPECT_EQ(FilesIn(folder).size(), 1);
    const QByteArray bytes = ReadAll(path);
    ASSERT_GT(bytes.size(), 4);
    // The last four bytes are the checksum and everything before them is the JPEG. The checksum
    // covers the JPEG alone, not itself.
    const QByteArray jpeg = bytes.left(bytes.size() - 4);
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(jpeg.data()), jpeg.size()));
    const auto* tail = reinterpret_cast<const uint8_t*>(bytes.constData() + jpeg.size());
    // The checksum is stored with its most significant byte first: 0x11223344 would be the bytes
    // 11, 22, 33, 44.
    EXPECT_EQ(uint32_t(tail[0]) << 24 | uint32_t(tail[1]) << 16 | uint32_t(tail[2]) << 8 | tail[3],
              crc);
    QImage image;
    ASSERT_TRUE(image.loadFromData(jpeg, "JPG"));
    ASSERT_EQ(image.size(), QSize(321, 201));
    // The generated preview has red 0x80 everywhere; the text band's colour shows in the top
    // rows only, and the picture below keeps its rows (blue counts columns, green rows).
    int textPixels = 0;
    // The integer division comes first: 201 / 20 = 10, times 2 gives the top 20 rows, where the
    // band's text lies.
    for (int y = 0; y < 201 / 20 * 2; ++y)
        for (int x = 0; x < 321; ++x)
            textPixels += qRed(image.pixel(x, y)) > 0xC0 ? 1 : 0;
    // The text colour has a red part of 231, well above the limit of 0xC0, while the picture's own
    // 0x80 stays below it. A few pixels are enough, since the exact shapes depend on the font.
    EXPECT_GT(textPixels, 5);
    // At column 100 and row 60 the generated picture has blue 100 and green 60, so finding them
    // there proves that the picture was neither shifted nor scaled. The tolerance of 12 allows for
    // JPEG loss.
    const QRgb below = image.pixel(100, 60);
    EXPECT_NEAR(qBlue(below), 100, 12);
    EXPECT_NEAR(qGreen(below), 60, 12);
}

class SearchExport : public Search {
  protected:
    // The media path has to be in the script before Open hands it to the engine. The chooser
    // stands in for the save dialog: it notes what was proposed and answers with target_.
    std::unique_ptr<CTimeDivideSearch> OpenOn(const std::string& mediaPath) {
        script_.mediaPath = mediaPath;
        auto s = Open(4);
        s->SetSaveChooser([this](const QString& folder, const QString& name) {
            proposed_ = name;
            folder_ = folder;
            return target_;
        });
        s->Download().SetOptions({2000, 1});
        return s;
    }
    // Runs the export and waits for its end; counts timer ticks meanwhile.
    bool Export(CTimeDivideSearch& s, int* ticks) {
        // Created before the export starts, so a signal sent from within ExportVideo is counted
        // too.
        QSignalSpy done(&s, &CTimeDivideSearch::ExportFinished);
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [ticks] { ++*ticks; });
        timer.start(20);
        s.ExportVideo();
        // The first half covers an export that has already ended; waiting for another signal would
        // then fail after 20 seconds. Otherwise wait() runs the event loop, which also lets the
        // timer tick.
        EXPECT_TRUE(done.size() == 1 || done.wait(20000));
        return done.size() == 1 && done[0][0].toBool();
    }

    // The initialiser uses root_ from the base class, which is complete before the members here
    // are built.
    QString target_ = Q(root_.File("copy.avi"));
    QString proposed_;
    QString folder_;
};

TEST_F(SearchExport, ALocalRecordingIsCopiedByteForByte) {
    QByteArray body(300 * 1024, '\0');
    // The slowly growing second term keeps the pattern from repeating every 256 bytes, so a
    // swapped, lost or doubled block changes the content.
    for (int i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7 + i / 251);
    const std::string source = root_.File("20240102-100000-100140.avi");
    WriteFile(Q(source), body);
    // The same file with and without the prefix: both must be read from the local disk and give
    // the same proposed name.
    for (const std::string& path : {source, "ffmpeg://" + source}) {
        SCOPED_TRACE(path);
        // The copy from the previous round is removed, so it cannot pass for the result of this
        // one.
        QFile::remove(target_);
        const auto s = OpenOn(path);
        int ticks = 0;
        ASSERT_TRUE(Export(*s, &ticks));
        EXPECT_EQ(proposed_, "20240102-100000-100140.avi");
        EXPECT_EQ(folder_, Q(root_.File("copies")));
        EXPECT_EQ(ReadAll(target_), body);
    }
    // A file that is gone: nothing at the target, and the user is told.
    QFile::remove(target_);
    const auto s = OpenOn(root_.File("gone.avi"));
    int ticks = 0;
    EXPECT_FALSE(Export(*s, &ticks));
    EXPECT_FALSE(QFile::exists(target_));
    // The total is counted from the start of the test, so this also shows that the two successful
    // exports reported nothing.
    EXPECT_EQ(messages_.size(), 1);
}

TEST_F(SearchExport, AnHttpRecordingIsCopiedAndABrokenTransferLeavesNoFile) {
    HttpTestServer server;
    std::string body(500 * 1024, 'x');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i % 253);
    HttpReply whole;
    whole.body = body;
    server.SetRoute("/rec/cam1.avi", whole);
    HttpReply stall;
    stall.body = body;
    stall.stallAfterHeadersMs = -1;
    server.SetRoute("/rec/stall.avi", stall);
    HttpReply cut;
    // The header announces 512000 bytes, but 256000 follow before the connection closes. The
    // receiver can notice this just by comparing what arrived with the announced length.
    cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body.substr(0, body.size() / 2);
    cut.close = true;
    server.SetRoute("/rec/cut.avi", cut);

    {
        const auto s = OpenOn("ffmpeg://" + server.Url("/rec/cam1.avi"));
        int ticks = 0;
        ASSERT_TRUE(Export(*s, &ticks));
        EXPECT_EQ(proposed_, "cam1.avi");
        EXPECT_EQ(ReadAll(target_), QByteArray::fromStdString(body));
    }
    for (const char* route : {"/rec/stall.avi", "/rec/cut.avi"}) {
        SCOPED_TRACE(route);
        QFile::remove(target_);
        // Cleared for each route, so the count of one below belongs to this transfer.
        messages_.clear();
        const auto s = OpenOn(server.Url(route));
        int ticks = 0;
        EXPECT_FALSE(Export(*s, &ticks));
        EXPECT_FALSE(QFile::exists(target_));
        // The target was checked just above; this searches the folder for a partial download under
        // a different name that still contains ".avi".
        EXPECT_EQ(FilesIn(Q(root_.path())).filter(".avi").size(), 0) << "no temporary file";
        EXPECT_EQ(messages_.size(), 1);
        if (std::string(route) == "/rec/stall.avi") {
            // More than ten ticks of 20 ms mean that the event loop ran for over 200 ms while the
            // transfer was stuck.
            EXPECT_GT(ticks, 10) << "the window kept running";
        }
    }
}

TEST_F(Search, EnterAndEscapeInTheStripLeaveBothOpen) {
    const auto s = Open(4);
    s->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(s.get()));
    for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        // The key is sent straight to the strip, so the result does not depend on which widget has
        // the focus. A dialog would by default take Escape as a request to close, and the strip
        // must not.
        QCoreApplication::sendEvent(s->Control(), &press);
        EXPECT_TRUE(s->isVisible()) << key;
        EXPECT_TRUE(s->Control()->isVisible()) << key;
    }
    // Escape in the window itself closes it; the object and its player stay.
    QTest::keyClick(s.get(), Qt::Key_Escape);
    EXPECT_FALSE(s->isVisible());
    // Closing hides the window and nothing more: the handle is still set, so the player has not
    // been given up.
    EXPECT_FALSE(s->Handle().empty());
}

}  // namespace
