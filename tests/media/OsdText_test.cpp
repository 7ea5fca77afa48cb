/*
 * Checks the functions that turn settings, times and captions into overlay text, and those that
 * work out font heights and rectangles for it. The results build on each other: the zone text ends
 * the name line, CollectLines joins the name, time and record lines, and SubtitleBox places its
 * block from the boxes LineBoxes returns. Nearly all tests are tables of inputs and exact results
 * that share no state. The short date test is the exception, as it depends on the locale variables
 * of the process.
 */
#include "media/OsdText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using tarv::osd::LineBox;
using tarv::render::Rect;

// Hours are padded to two digits after a plus but not after a minus, so 5.75 gives +05:45 while
// -3.5 gives -3:30. The fraction becomes minutes, .75 * 60 = 45. Negative zero takes the plus
// sign, NaN counts as zero and hours stop at 99.
TEST(OsdTextTest, ZoneTexts) {
    struct Case {
        float hours;
        const char* text;
    };
    const Case cases[] = {
        {5.75f, "GMT+05:45"},
        {-3.5f, "GMT-3:30"},
        {-5.0f, "GMT-5:00"},
        {0.0f, "GMT+00:00"},
        {9.5f, "GMT+09:30"},
        {-11.0f, "GMT-11:00"},
        {13.0f, "GMT+13:00"},
        {-0.0f, "GMT+00:00"},
        // Values no clock shows stay short and defined.
        {std::nanf(""), "GMT+00:00"},
        {1e30f, "GMT+99:00"},
        {-1e30f, "GMT-99:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tarv::osd::ZoneText(c.hours), c.text) << c.hours;
    }
}

TEST(OsdTextTest, NameLineBySwitches) {
    struct Case {
        bool server, camera, zone;
        // Differs from switching the zone off: without the switch the names still show, while a
        // missing zone empties the whole line.
        bool haveZone;
        const char* line;
    };
    const Case cases[] = {
        {true, true, true, true, "NVR-1/Gate/GMT+05:45"},
        {true, false, false, true, "NVR-1"},
        {false, true, false, true, "Gate"},
        {false, false, true, true, "GMT+05:45"},
        {false, true, true, true, "Gate/GMT+05:45"},
        {true, false, true, true, "NVR-1/GMT+05:45"},
        {false, false, false, true, ""},
        // A player that knows no zone (no session) shows no name line at all.
        {true, true, true, false, ""},
    };
    for (const Case& c : cases) {
        OsdSettings osd;
        osd.showServerName = c.server;
        osd.showCameraName = c.camera;
        osd.showTimeZone = c.zone;
        const auto zone = c.haveZone ? std::optional<float>(5.75f) : std::nullopt;
        EXPECT_EQ(tarv::osd::BuildNameLine(osd, "NVR-1", "Gate", zone), c.line)
            << c.server << c.camera << c.zone << c.haveZone;
    }
    // "/" only after a non-empty start: an empty server name leaves no leading slash.
    OsdSettings osd;
    // A new record has all three name switches on, so the empty strings alone decide which parts
    // and slashes drop out.
    EXPECT_EQ(tarv::osd::BuildNameLine(osd, "", "Gate", 0.0f), "Gate/GMT+00:00");
    EXPECT_EQ(tarv::osd::BuildNameLine(osd, "", "", -3.5f), "GMT-3:30");
}

// Without the calendar flag the play time is a duration: 3725 = 1 * 3600 + 2 * 60 + 5 gives
// 01:02:05, and hours grow past two digits when needed. Zero and negative durations give an empty
// line. With the flag it is a point in time, shown by its UTC reading with no shift to the
// machine's zone; the pattern passed in covers the date, and the clock time follows it.
TEST(OsdTextTest, TimeLines) {
    struct Case {
        bool show;
        int64_t playTime;
        bool calendar;
        const char* line;
    };
    const Case cases[] = {
        {true, 3725, false, "01:02:05"},
        {true, 59, false, "00:00:59"},
        {true, 360000, false, "100:00:00"},
        {true, 0, false, ""},
        {true, -5, false, ""},
        {false, 3725, false, ""},
        // 2021-03-04 05:06:07 as seconds since 1970.
        {true, 1614834367, true, "03/04/21 05:06:07"},
        {false, 1614834367, true, ""},
        // A calendar time beyond what a date can hold gives no line rather than garbage.
        {true, std::numeric_limits<int64_t>::max(), true, ""},
        {true, std::numeric_limits<int64_t>::max(), false, "2562047788015215:30:07"},
    };
    for (const Case& c : cases) {
        OsdSettings osd;
        osd.showDateTime = c.show;
        EXPECT_EQ(tarv::osd::BuildTimeLine(osd, c.playTime, c.calendar, "%m/%d/%y"), c.line)
            << c.playTime;
    }
}

TEST(OsdTextTest, ShortDateOfTheCLocale) {
    // The environment's LC_TIME decides; tests run with the C locale or its equivalents.
    const char* lcAll = std::getenv("LC_ALL");
    const char* lcTime = std::getenv("LC_TIME");
    const char* lang = std::getenv("LANG");
    // The usual lookup order is LC_ALL, then LC_TIME, then LANG. This condition asks all three to
    // be acceptable, so a foreign LANG skips the test even where LC_ALL=C would override it.
    const bool cLocale = (lcAll == nullptr || std::string(lcAll).empty() ||
                          std::string(lcAll) == "C" || std::string(lcAll) == "C.UTF-8") &&
                         (lcTime == nullptr || std::string(lcTime) == "C") &&
                         (lang == nullptr || std::string(lang) == "C" ||
                          std::string(lang) == "C.UTF-8" || std::string(lang).empty());
    if (!cLocale) {
        GTEST_SKIP() << "a user locale is set";
    }
    EXPECT_EQ(tarv::osd::UserShortDateFormat(), "%m/%d/%y");
}

TEST(OsdTextTest, RecordTextFromExactTimesAndRanges) {
    TimedTextList exact(-1);
    // Start and end are equal here. With the exclusive end that ranges have, such an entry would
    // match nothing, so the exact list has to match on equality: 100 finds "gps 100" and 101 finds
    // none.
    for (const int64_t t : {100, 105, 110}) {
        exact.Append(t, t, "gps " + std::to_string(t));
    }
    TimedTextList ranges(3);
    // The first two ranges overlap at 102 and 103, where the one appended later wins. At 104 the
    // first has ended, and at 109 both have, with no exact entry to fall back on.
    ranges.Append(90, 104, "meta A");
    ranges.Append(102, 108, "meta B");
    ranges.Append(200, 300, "meta C");
    struct Case {
        int64_t playTime;
        const char* text;
    };
    const Case cases[] = {
        {99, "meta A"},  {100, "meta A"},  // a range match replaces the exact one
        {101, "meta A"}, {103, "meta B"},  // later range matches replace earlier ones
        {104, "meta B"},                   // the end is outside its range
        {105, "meta B"}, {109, ""},       {110, "gps 110"}, {111, ""}, {89, ""}, {250, "meta C"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tarv::osd::RecordTextAt(c.playTime, exact, ranges), c.text) << c.playTime;
    }
    // The same time gave "meta A" above; with no ranges the exact text comes through.
    EXPECT_EQ(tarv::osd::RecordTextAt(100, exact, TimedTextList()), "gps 100");
    EXPECT_EQ(tarv::osd::RecordTextAt(100, TimedTextList(), TimedTextList()), "");
}

TEST(OsdTextTest, SubtitleWindowOfThreeSeconds) {
    std::vector<PosTextEntry> list;
    // Each caption carries its own time as text, so the expected strings show which entries were
    // picked and in what order. The neighbours 96 to 101 test both edges of the window: at 100
    // going forward, 97 is just out because 97 + 3 is not above 100.
    for (int64_t t : {10, 50, 96, 97, 98, 99, 100, 101, 150}) {
        list.push_back({"1", t, "[" + std::to_string(t) + "]"});
    }
    struct Case {
        int64_t playTime;
        bool backward;
        const char* text;
    };
    const Case cases[] = {
        // Forward: t <= P < t + 3. Older captions (10, 50, 96) are gone, not piled up.
        {100, false, "[98][99][100]"},
        {101, false, "[99][100][101]"},
        {9, false, ""},
        {12, false, "[10]"},
        {13, false, ""},
        {200, false, ""},
        // Backward: P - 3 <= t < P, collected from the back.
        {100, true, "[99][98][97]"},
        {101, true, "[100][99][98]"},
        {10, true, ""},
        {153, true, "[150]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tarv::osd::SubtitleTextAt(c.playTime, c.backward, list), c.text)
            << c.playTime << (c.backward ? " backward" : " forward");
    }
    // Extreme times neither overflow nor match everything.
    const std::vector<PosTextEntry> edges = {
        {"1", std::numeric_limits<int64_t>::min(), "[min]"},
        {"1", std::numeric_limits<int64_t>::max() - 2, "[max]"}};
    // The entry lies one second before the play time and so is inside the window, but its end, t +
    // 3, is beyond the 64-bit range.
    EXPECT_EQ(tarv::osd::SubtitleTextAt(std::numeric_limits<int64_t>::max() - 1, false, edges),
              "[max]");
    // Here P - 3 would fall below the 64-bit range. A wrapped lower bound must not let entries in,
    // and the entry at the minimum is not earlier than P.
    EXPECT_EQ(tarv::osd::SubtitleTextAt(std::numeric_limits<int64_t>::min(), true, edges), "");
    // Subtracting the minimum from 0 overflows as well, so a plain signed difference P - t is no
    // way round the overflow of t + 3.
    EXPECT_EQ(tarv::osd::SubtitleTextAt(0, false, edges), "");
}

// A font size below 1 means a twentieth of the client height: 600 / 20 = 30. The line height is
// then raised to at least 20, also when the size was set, so 10 becomes 20. The subtitle height
// has a minimum of 1 only: a height of 300 gives 20 and 15, and a height of 10 gives 20 and 1.
TEST(OsdTextTest, FontHeightsForAWindow) {
    struct Case {
        int font1, font2, clientHeight;
        int line, subtitle;
    };
    const Case cases[] = {
        {0, 0, 600, 30, 30},   {0, 0, 300, 20, 15},  {0, 0, 1080, 54, 54}, {10, 10, 600, 20, 10},
        {40, 25, 300, 40, 25}, {-3, 0, 200, 20, 10}, {0, 0, 10, 20, 1},    {0, 0, 0, 20, 1},
    };
    for (const Case& c : cases) {
        const tarv::osd::FontHeights h =
            tarv::osd::ComputeFontHeights(c.font1, c.font2, c.clientHeight);
        EXPECT_EQ(h.line, c.line) << c.font1 << " " << c.font2 << " " << c.clientHeight;
        EXPECT_EQ(h.subtitle, c.subtitle) << c.font1 << " " << c.font2 << " " << c.clientHeight;
    }
}

// Boxes are inset by 3: left 10 + 3 = 13, top 20 + 3 = 23, bottom 20 + 300 - 3 = 317. The right
// edge is 407 for a single line but 404 for two or three. At the top, each further line starts 30
// lower and its bottom rises by 30. At the bottom, lines stack upwards from 317, so three of them
// start at 227, 257 and 287. Counts outside 1 to 3 give no boxes.
TEST(OsdTextTest, LineRectanglesByCountAndPosition) {
    // Picture rectangle X 10, Y 20, W 400, H 300; line height 30.
    const Rect picture{10, 20, 400, 300};
    const int L = 30;
    struct Case {
        int n, position;
        std::vector<LineBox> boxes;
    };
    const Case cases[] = {
        {1, 0, {{13, 23, 407, 317, false}}},
        {1, 1, {{13, 23, 407, 317, true}}},
        {1, 2, {{13, 287, 407, 317, false}}},
        {1, 3, {{13, 287, 407, 317, true}}},
        {2, 0, {{13, 23, 404, 317, false}, {13, 53, 404, 287, false}}},
        {2, 1, {{13, 23, 404, 317, true}, {13, 53, 404, 287, true}}},
        {2, 2, {{13, 257, 404, 287, false}, {13, 287, 404, 317, false}}},
        {2, 3, {{13, 257, 404, 287, true}, {13, 287, 404, 317, true}}},
        {3, 0, {{13, 23, 404, 317, false}, {13, 53, 404, 287, false}, {13, 83, 404, 257, false}}},
        {3, 1, {{13, 23, 404, 317, true}, {13, 53, 404, 287, true}, {13, 83, 404, 257, true}}},
        {3,
         2,
         {{13, 227, 404, 257, false}, {13, 257, 404, 287, false}, {13, 287, 404, 317, false}}},
        {3, 3, {{13, 227, 404, 257, true}, {13, 257, 404, 287, true}, {13, 287, 404, 317, true}}},
        // Any other position counts as the bottom right.
        {2, 9, {{13, 257, 404, 287, true}, {13, 287, 404, 317, true}}},
        {1, -1, {{13, 287, 407, 317, true}}},
        {0, 0, {}},
        {4, 0, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tarv::osd::LineBoxes(c.n, c.position, picture, L), c.boxes)
            << "n " << c.n << " position " << c.position;
    }
    // Sizes near the limits of 32 bits are clamped, never wrapped.
    const auto huge = tarv::osd::LineBoxes(3, 2, {0, 0, 100, 100}, INT32_MAX);
    ASSERT_EQ(huge.size(), 3u);
    // Three lines this high put the first top at 97 - 3 * INT32_MAX, far below the 32-bit range,
    // so it is held at the minimum. The last top, 97 - INT32_MAX, still fits, which keeps the
    // order checked next.
    EXPECT_EQ(huge[0].top, INT32_MIN);
    EXPECT_LE(huge[0].top, huge[2].top);
}

// With the lines at the top left, the block starts at 23 + 2 * 30 = 83. Its height is 25 for each
// text row, and a row is counted for each newline plus one: "a\nb\nc" ends at 83 + 75 = 158, and
// "a\n" takes two rows, from 23 to 73. The right edge stays 404 even beside a single line, whose
// own box ends at 407.
TEST(OsdTextTest, SubtitleBlockPlacement) {
    const Rect picture{10, 20, 400, 300};
    const auto two = tarv::osd::LineBoxes(2, 0, picture, 30);
    struct Case {
        std::vector<LineBox> lines;
        int position;
        const char* text;
        LineBox box;
    };
    const Case cases[] = {
        // Top left: right below the last line.
        {two, 0, "a", {13, 83, 404, 108, false}},
        {two, 0, "a\nb\nc", {13, 83, 404, 158, false}},
        // Every other position, and no line at all: from the picture's top.
        {tarv::osd::LineBoxes(2, 1, picture, 30), 1, "a", {13, 23, 404, 48, false}},
        {tarv::osd::LineBoxes(1, 3, picture, 30), 3, "a\n", {13, 23, 404, 73, false}},
        {{}, 0, "a", {13, 23, 404, 48, false}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tarv::osd::SubtitleBox(c.lines, c.position, picture, 30, 25, c.text), c.box)
            << c.position << " " << c.text;
    }
}

// Empty lines are left out instead of keeping their place, so the time line can come first in the
// result. The tag is a prefix of the time line and disappears with it.
TEST(OsdTextTest, CollectedLinesAndTheSoundTag) {
    struct Case {
        const char *name, *time, *record, *tag;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"N", "T", "R", "", {"N", "T", "R"}},
        {"N", "T", "R", "DXS_AAC", {"N", "(SW_RGB/DXS_AAC) T", "R"}},
        {"", "T", "", "WAVE_PCM", {"(SW_RGB/WAVE_PCM) T"}},
        // Without a time line the tag shows nowhere.
        {"N", "", "R", "DXS_AAC", {"N", "R"}},
        // Only the date-and-time switch and no known play time: nothing to draw.
        {"", "", "", "", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tarv::osd::CollectLines(c.name, c.time, c.record, c.tag), c.lines);
    }
}

}  // namespace
