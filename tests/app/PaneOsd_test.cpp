/*
 * Checks the text drawn over a pane's video at three levels: the functions that build the lines,
 * the functions that place them, and PaneOsd, which keeps state and paints. Side-file lines are
 * parsed into records and handed over with TakeRecords. Update (asking the scripted engine) or
 * Rebuild (given the values directly) then turns them into texts for one play time, and Draw
 * paints those texts. So switches, names, fonts and records are set before the rebuild, and the
 * rebuild comes before the drawing. The paint tests look for pixels of the exact text colour in
 * bands of rows.
 */
#include "app/PaneOsd.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDate>
#include <QImage>
#include <QPainter>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "app/CMplayer.h"
#include "tests/app/FakeEngineApi.h"

namespace {

// Fonts need a GUI application; times must not follow the machine's zone.
class OsdEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // Tokyo is nine hours ahead of UTC, so a conversion to local time would turn 13:04:05 into
        // 22:04:05 and fail the time line test on any machine.
        setenv("TZ", "Asia/Tokyo", 1);
        tzset();
        // QApplication keeps referring to argc and argv for as long as it lives, so they are
        // static and outlast this method.
        static int argc = 1;
        static char name[] = "PaneOsd_test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    // Destroys the application while the test run is still active rather than during static
    // destruction. GoogleTest owns the environment object itself.
    void TearDown() override { app_.reset(); }

  private:
    std::unique_ptr<QApplication> app_;
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new OsdEnvironment);

// Parses one side-file line into a record of the given kind. EXPECT is used because ASSERT needs a
// function returning void; a line that does not parse fails the test with its text, and the record
// is still returned.
std::shared_ptr<CMediaSubtitle> Line(int32_t kind, const std::string& text) {
    auto r = std::make_shared<CMediaSubtitle>(kind);
    EXPECT_TRUE(ParseSideFileLine(*r, text)) << text;
    return r;
}

// The "/" depends on the server name and on both switches, not on the camera name: an empty camera
// still gives "NVR-1/", while an empty server gives no "/".
TEST(PaneOsdText, NameLine) {
    struct Case {
        const char* server;
        const char* camera;
        bool showServer, showCamera;
        const char* expected;
    } cases[] = {
        {"NVR-1", "Door", true, true, "NVR-1/Door"},
        {"", "Door", true, true, "Door"},  // no leading "/"
        {"NVR-1", "Door", false, true, "Door"},
        {"NVR-1", "Door", true, false, "NVR-1"},
        {"NVR-1", "", true, true, "NVR-1/"},
        {"NVR-1", "Door", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(BuildNameLine(c.server, c.camera, c.showServer, c.showCamera), c.expected);
    }
}

// With absolute 1 the value is a calendar time, with 0 a length whose hours do not wrap at 24. The
// same 1709643845 then reads as 474901 hours (1709643600 s) plus 245 s, which is 04:05.
TEST(PaneOsdText, TimeLine) {
    const QLocale locale(QLocale::German, QLocale::Germany);
    // 2024-03-05 13:04:05 UTC: shown without a shift to the machine's zone.
    const int64_t calendar = 1709643845;
    // Built with the same locale as the call under test, so the case does not depend on how the Qt
    // in use writes a short German date.
    const QString date = locale.toString(QDate(2024, 3, 5), QLocale::ShortFormat);
    struct Case {
        int64_t t;
        int absolute;
        bool showTime, hasHandle;
        QString expected;
    } cases[] = {
        {3725, 0, true, true, "01:02:05"},
        {360000, 0, true, true, "100:00:00"},
        {0, 0, true, true, "00:00:00"},
        {59, 0, true, true, "00:00:59"},
        {calendar, 1, true, true, date + " 13:04:05"},
        {calendar, 0, true, true, "474901:04:05"},
        {3725, 0, false, true, ""},
        {3725, 0, true, false, ""},
        {int64_t(1) << 62, 1, true, true, ""},  // beyond the calendar
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        EXPECT_EQ(BuildTimeLine(c.t, c.absolute, c.showTime, c.hasHandle, locale), c.expected);
    }
}

// With a display time of 3, the POS record of second 100 shows at 101 but is gone at 103, while
// the one of 101 is still there. The metadata record "100;5;motion" carries its own length: 4
// seconds after its start it still shows.
TEST(PaneOsdText, SideTextsAtAPlayTime) {
    const SubtitleList pos = {Line(kSideFilePos, "100;Total 5.00"), Line(kSideFilePos, "101;Cash")};
    const SubtitleList gps = {Line(kSideFileGps, "101;12.5,45.1")};
    const SubtitleList meta = {Line(kSideFileMetadata, "100;5;motion")};

    EXPECT_EQ(BuildPosText(pos, 101, 1, 3), "Total 5.00\r\nCash");
    EXPECT_EQ(BuildPosText(pos, 103, 1, 3), "Cash");
    EXPECT_EQ(BuildPosText(pos, 101, 1, 0), "");  // POS display off
    EXPECT_EQ(BuildPosText(pos, 101, 0, 3), "");  // a position, not a calendar time
    EXPECT_EQ(BuildGpsText(gps, 101, 1, true), "12.5,45.1");
    EXPECT_EQ(BuildGpsText(gps, 101, 1, false), "");
    EXPECT_EQ(BuildGpsText(gps, 101, 0, true), "");
    EXPECT_EQ(BuildMetadataText(meta, 104, 1, true), "motion");
    EXPECT_EQ(BuildMetadataText(meta, 104, 0, true), "");
    EXPECT_EQ(BuildMetadataText(meta, 104, 1, false), "");
}

// GPS and metadata share one entry. The line break between them stays when only the metadata is
// empty ("g\r\n") and goes when the GPS text is empty. An empty text takes no entry, so those
// after it move up.
TEST(PaneOsdText, Entries) {
    EXPECT_EQ(OsdEntries("n", "t", "g", "m"), QStringList({"n", "t", "g\r\nm"}));
    EXPECT_EQ(OsdEntries("", "t", "", "m"), QStringList({"t", "m"}));
    EXPECT_EQ(OsdEntries("n", "", "g", ""), QStringList({"n", "g\r\n"}));
    EXPECT_TRUE(OsdEntries("", "", "", "").isEmpty());
}

// Each entry above moves both top and bottom by a line height. For index 2 with height 20: top 20
// + 3 + 40 = 63, bottom 500 - 3 - 40 = 457. The right margin is 3 for a single entry (647) and 6
// for several (644).
TEST(PaneOsdLayout, EntryRectangles) {
    const QRect dest(10, 20, 640, 480);  // X, Y, W, H
    struct Case {
        int index, count, lineHeight;
        int left, top, right, bottom;  // exclusive right and bottom
    } cases[] = {
        {0, 1, 32, 13, 23, 647, 497},
        {0, 2, 32, 13, 23, 644, 497},  // name line at Y + 3
        {1, 2, 32, 13, 55, 644, 465},  // time line at Y + 3 + L1
        {2, 3, 20, 13, 63, 644, 457},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index * 10 + c.count);
        const QRect r = OsdEntryRect(dest, c.index, c.count, c.lineHeight);
        EXPECT_EQ(r.left(), c.left);
        EXPECT_EQ(r.top(), c.top);
        // QRect::right() and bottom() give the last pixel inside, one less than the exclusive
        // edge, hence the sums.
        EXPECT_EQ(r.left() + r.width(), c.right);
        EXPECT_EQ(r.top() + r.height(), c.bottom);
    }
}

// The block starts below the entries, at 20 + 3 + 2 * 32 = 87 for two of them. Its height counts
// line breaks plus one, so a trailing break adds an empty line: "a\r\n" takes 36 pixels.
TEST(PaneOsdLayout, PosBlock) {
    const QRect dest(10, 20, 640, 480);
    struct Case {
        int entries;
        const char* text;
        int top, height;
    } cases[] = {
        {0, "Total\r\nCash", 23, 2 * 18},  // two records, nothing above: starts at Y + 3
        {0, "one", 23, 18},
        {2, "a\r\nb\r\nc", 23 + 2 * 32, 3 * 18},
        {1, "a\x0d\x0a", 23 + 32, 2 * 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const QRect r = OsdPosRect(dest, c.entries, 32, 18, c.text);
        EXPECT_EQ(r.left(), 13);
        EXPECT_EQ(r.left() + r.width(), 644);
        EXPECT_EQ(r.top(), c.top);
        EXPECT_EQ(r.height(), c.height);
    }
}

// A requested height of zero or less falls back to a fifteenth of the client height, rounded down:
// 480 gives 32, 14 gives 0. The centre band leaves equal space above and below: 10 + (151 - 11) /
// 2 = 80.
TEST(PaneOsdLayout, FontHeightsAndCentreBand) {
    EXPECT_EQ(OsdFontHeight(0, 480), 32);
    EXPECT_EQ(OsdFontHeight(-4, 480), 32);
    EXPECT_EQ(OsdFontHeight(20, 480), 20);
    EXPECT_EQ(OsdFontHeight(0, 14), 0);
    EXPECT_EQ(CenterLineHeight(481), 32);
    EXPECT_EQ(CenterTextRect(QRect(0, 0, 300, 150), 10), QRect(0, 70, 300, 10));
    EXPECT_EQ(CenterTextRect(QRect(5, 10, 300, 151), 11), QRect(5, 80, 300, 11));
}

// Engine answers a test can change between ticks.
class OsdEngine : public FakeEngineApi {
  public:
    int64_t playTime = 0;
    int absolute = 1;
    std::string server, camera;
    // Counts requests for the server name, failed ones included; camera requests are not counted.
    int nameReads = 0;

    int64_t GetTarvPlayerPlayTime(const std::string&) override { return playTime; }
    int GetTarvPlayerIsTarvgFormatFrameTime(const std::string&, int* out) override {
        *out = absolute;
        return 0;
    }
    int GetTarvPlayerServerName(const std::string&, std::string* out) override {
        ++nameReads;
        // An empty name plays an engine that has none to report yet: the result is non-zero and
        // the output is left untouched.
        if (server.empty())
            return -1;
        *out = server;
        return 0;
    }
    int GetTarvPlayerCameraName(const std::string&, std::string* out) override {
        if (camera.empty())
            return -1;
        *out = camera;
        return 0;
    }
};

TEST(PaneOsdState, RebuildsOnlyWhenThePlayTimeChangesAndFetchesNamesUntilReported) {
    OsdEngine engine;
    PaneOsd osd;
    osd.SetSwitches(true, true, 3);
    SideFileRecords records;
    records.pos = {Line(kSideFilePos, "1000;Sale")};
    osd.TakeRecords(std::move(records));

    engine.playTime = 999;
    engine.absolute = 0;
    ASSERT_TRUE(osd.Update(engine, "A1"));
    EXPECT_EQ(osd.NameLine(), "");  // the engine has no names yet
    EXPECT_EQ(osd.TimeLine(), "00:16:39");
    EXPECT_EQ(osd.PosText(), "");  // not a calendar time

    engine.server = "NVR";
    engine.camera = "Gate";
    // The new play time is what makes the next update rebuild and ask for the names again; it also
    // reaches the POS record of second 1000.
    engine.playTime = 1000;
    engine.absolute = 1;
    ASSERT_TRUE(osd.Update(engine, "A1"));
    EXPECT_EQ(osd.NameLine(), "NVR/Gate");
    EXPECT_EQ(osd.PosText(), "Sale");

    // Paused: the same play time keeps the texts and asks nothing more.
    const int reads = engine.nameReads;
    // Changed while the play time stands still, so a needless fetch would show up in the text or
    // in the count.
    engine.server = "Other";
    EXPECT_FALSE(osd.Update(engine, "A1"));
    EXPECT_EQ(osd.NameLine(), "NVR/Gate");
    EXPECT_EQ(engine.nameReads, reads);

    // Once known, names are kept.
    engine.playTime = 1001;
    // This update does rebuild, as the time moved on, yet the engine's "Other" must not replace
    // the name already held.
    ASSERT_TRUE(osd.Update(engine, "A1"));
    EXPECT_EQ(osd.ServerName(), "NVR");
}

TEST(PaneOsdState, ResetRestoresEveryInitialValue) {
    PaneOsd osd;
    osd.SetSwitches(true, true, 5);
    osd.SetNames("s", "c");
    osd.lineColor = 0x123456;
    osd.CreateOsdFonts(40, 20, "Courier New", 480);
    SideFileRecords records;
    records.gps = {Line(kSideFileGps, "1;x")};
    osd.TakeRecords(std::move(records));
    // Fills the texts and the last play time, so that the checks after Reset have something to
    // find cleared.
    osd.Rebuild(1, 1, true);
    osd.Reset();
    EXPECT_FALSE(osd.ShowServerName() || osd.ShowCameraName() || osd.ShowTime());
    EXPECT_EQ(osd.PosSeconds(), 0);
    EXPECT_EQ(osd.lineColor, kOsdLineColor);
    EXPECT_EQ(osd.LastPlayTime(), -1);
    EXPECT_TRUE(osd.GpsRecords().empty());
    EXPECT_TRUE(osd.NameLine().isEmpty() && osd.TimeLine().isEmpty());
    EXPECT_TRUE(osd.ServerName().isEmpty());
    EXPECT_EQ(osd.LineHeight1(), 0);
    // After a reset the fonts follow the client height again, in the default face.
    osd.Resize(300);
    // The requested height of 40 is forgotten: 300 / 15 = 20.
    EXPECT_EQ(osd.LineHeight1(), 20);
    EXPECT_EQ(osd.LineHeight2(), 20);
}

// Rows of img (from top to bottom-exclusive) that hold at least one pixel of colour.
std::vector<int> RowsWith(const QImage& img, QRgb colour, int top, int bottom) {
    std::vector<int> rows;
    // The band is clamped to the image, and each row is listed once, in ascending order, so front
    // and back give the extent. Blended pixels at the edges of smoothed glyphs do not match the
    // colour; only fully covered ones count.
    for (int y = std::max(0, top); y < std::min(img.height(), bottom); ++y)
        for (int x = 0; x < img.width(); ++x)
            if ((img.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF)) {
                rows.push_back(y);
                break;
            }
    return rows;
}

TEST(PaneOsdPaint, NameLineInTheOverlayColourOnlyInItsRow) {
    QImage img(320, 240, QImage::Format_RGB32);
    img.fill(Qt::black);
    PaneOsd osd;
    // Leaves the name line as the only entry, so with a font height of 40 its colour may appear in
    // rows 3 to 42 and nowhere else.
    osd.SetSwitches(true, false, 0);
    osd.SetNames("MMMM", "HH");
    osd.CreateOsdFonts(40, 0, "Arial", img.height());
    osd.Rebuild(5, 0, true);
    ASSERT_EQ(osd.NameLine(), "MMMM/HH");
    const QRect dest(0, 0, 320, 240);
    {
        // The inner block ends the painter before the image's pixels are read.
        QPainter p(&img);
        osd.Draw(p, dest);
    }
    const QRgb overlay = qRgb(231, 177, 78);
    EXPECT_EQ(ColorFromRef(kOsdLineColor).rgb(), overlay);
    EXPECT_FALSE(RowsWith(img, overlay, 3, 3 + 40).empty());
    EXPECT_TRUE(RowsWith(img, overlay, 3 + 40, 240).empty());
    EXPECT_TRUE(RowsWith(img, overlay, 0, 3).empty());
}

TEST(PaneOsdPaint, PosTextWithEscapeBytesIsDrawnOnTwoLines) {
    QImage img(320, 240, QImage::Format_RGB32);
    img.fill(Qt::black);
    PaneOsd osd;
    osd.SetSwitches(false, false, 10);
    osd.posColor = MakeColorRef(0, 255, 0);
    osd.CreateOsdFonts(0, 30, "Arial", img.height());
    SideFileRecords records;
    // The byte pair 1B FF inside the record is a line break and comes out as "\r\n" in the POS
    // text.
    records.pos = {Line(kSideFilePos,
                        "7;MMM\x1B\xFF"
                        "MMM")};
    osd.TakeRecords(std::move(records));
    osd.Rebuild(7, 1, true);
    ASSERT_EQ(osd.PosText(), "MMM\r\nMMM");
    {
        QPainter p(&img);
        osd.Draw(p, QRect(0, 0, 320, 240));
    }
    const QRgb green = qRgb(0, 255, 0);
    // The block starts at Y + 3 with no entries above it; one line per 30 pixels.
    EXPECT_FALSE(RowsWith(img, green, 3, 33).empty());
    EXPECT_FALSE(RowsWith(img, green, 33, 63).empty());
    EXPECT_TRUE(RowsWith(img, green, 63, 240).empty());
}

TEST(PaneOsdPaint, CentreTextIsBlueInTheMiddleBand) {
    QImage img(600, 600, QImage::Format_RGB32);
    img.fill(Qt::black);
    PaneOsd osd;
    osd.CreateCenterFont(img.height());
    ASSERT_EQ(osd.CenterHeight(), 40);
    {
        QPainter p(&img);
        osd.DrawCenter(p, img.rect(), "No Video...");
        // An empty text must not wipe the line drawn before it: the blue rows are looked for after
        // this call.
        osd.DrawCenter(p, img.rect(), QString());
    }
    const QRgb blue = qRgb(0, 0, 255);
    EXPECT_EQ(ColorFromRef(kOsdCenterColor).rgb(), blue);
    const std::vector<int> rows = RowsWith(img, blue, 0, 600);
    ASSERT_FALSE(rows.empty());
    // The line height is 600 / 15 = 40, so the band runs from (600 - 40) / 2 = 280 up to, not
    // including, 320.
    EXPECT_GE(rows.front(), 280);
    EXPECT_LT(rows.back(), 320);
}

}  // namespace
