/*
 * Drives playback timelines through CPBCameraInfo with record ranges built from one fixed day, and
 * checks what comes out. Ranges take two paths: AddRangeToTimeline files a range straight into the
 * timeline, while AddRecordRanges stores ranges that SelectRangesOfType, ClipRanges and
 * ComputeBounds then work on in that order. BuildTimeline turns stored ranges into timeline items.
 * Merging, hour conversion and type selection are table-driven, and the tests build their own
 * cameras, so no state passes between them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/CPBCameraInfo.h"
#include "engine/PlaybackTimeline.h"

namespace {

// This is an exact multiple of 86400, so it is midnight in UTC and the hours given to At are UTC
// hours of the day.
constexpr int64_t kDay = 1704153600;  // 2024-01-02 00:00:00
constexpr int64_t kHour = 3600;

// Hours outside 0 to 23 are allowed and move to another day: At(34, 0, 0) is 10:00 the next day,
// At(-2, 0, 0) is 22:00 the day before.
int64_t At(int h, int m, int s) {
    return kDay + h * kHour + m * 60 + s;
}

// The default site 0 matches the cameras built with site 0; AddRecordRanges leaves out ranges of
// another site.
RecordTimeRange Range(int64_t start, int64_t end, int32_t type = 1, int32_t site = 0,
                      const std::string& siteName = "Cam") {
    RecordTimeRange r;
    r.start = start;
    r.end = end;
    r.recordType = type;
    r.site = site;
    r.siteName = siteName;
    return r;
}

// The second range to add after 10:00:00-10:30:00 and the items that must result, in stored order.
// The name becomes part of the test name, so it may hold only letters, digits and underscores.
struct MergeCase {
    const char* name;
    int64_t secondStart;
    int64_t secondEnd;
    std::vector<std::pair<int64_t, int64_t>> expected;  // (start, end) per item
};

class TimelineMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(TimelineMerge, SecondRangeAfterTenToHalfPast) {
    const MergeCase& c = GetParam();
    CPBCameraInfo camera(0, 0, "Cam", 0, 0, 0, 0);
    camera.BuildTimeline();
    camera.AddRangeToTimeline(Range(At(10, 0, 0), At(10, 30, 0)));
    camera.AddRangeToTimeline(Range(c.secondStart, c.secondEnd));
    const auto& items = camera.Timeline()->Items(1);
    // Fatal on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(items.size(), c.expected.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].start, c.expected[i].first) << i;
        EXPECT_EQ(items[i].end, c.expected[i].second) << i;
        EXPECT_GE(items[i].endHour, items[i].startHour) << i;
    }
    // The bounds cover the whole type, whatever the item order: with 09:00-09:30 added second, the
    // earliest start is 09:00 although the first item starts at 10:00.
    EXPECT_EQ(camera.Timeline()->EarliestStart(1), std::min(At(10, 0, 0), c.secondStart));
    EXPECT_EQ(camera.Timeline()->LatestEnd(1), std::max(At(10, 30, 0), c.secondEnd));
}

// A gap of 3 s is bridged and one of 10 s is not. A span that lies wholly before the existing item
// is added behind it, so items stay in order of arrival and are not sorted by time.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimelineMerge,
    ::testing::Values(
        MergeCase{
            "GapOfThreeSecondsMerges", At(10, 30, 3), At(11, 0, 0), {{At(10, 0, 0), At(11, 0, 0)}}},
        MergeCase{"GapOfTenSecondsStaysApart",
                  At(10, 30, 10),
                  At(11, 0, 0),
                  {{At(10, 0, 0), At(10, 30, 0)}, {At(10, 30, 10), At(11, 0, 0)}}},
        // A span inside the item must not cut the item short.
        MergeCase{"InnerSpanKeepsTheLaterEnd",
                  At(10, 10, 0),
                  At(10, 20, 0),
                  {{At(10, 0, 0), At(10, 30, 0)}}},
        MergeCase{"OverlapExtends", At(10, 20, 0), At(10, 50, 0), {{At(10, 0, 0), At(10, 50, 0)}}},
        MergeCase{"EarlierSpanIsAppended",
                  At(9, 0, 0),
                  At(9, 30, 0),
                  {{At(10, 0, 0), At(10, 30, 0)}, {At(9, 0, 0), At(9, 30, 0)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Identical times under types 1 and 2 must not merge. No BuildTimeline call comes first, so adding
// a range has to work without one.
TEST(PlaybackTimeline, TypesAreKeptApart) {
    CPBCameraInfo camera(0, 0, "Cam", 0, 0, 0, 0);
    camera.AddRangeToTimeline(Range(At(10, 0, 0), At(10, 30, 0), 1));
    camera.AddRangeToTimeline(Range(At(10, 0, 0), At(10, 30, 0), 2));
    EXPECT_EQ(camera.Timeline()->Count(1), 1u);
    EXPECT_EQ(camera.Timeline()->Count(2), 1u);
    EXPECT_EQ(camera.Timeline()->Count(0), 0u);
    // A type without items reports 0 as its start. Type 0 is an ordinary key here, not the "all
    // types" request it is for SelectRangesOfType.
    EXPECT_EQ(camera.Timeline()->EarliestStart(0), 0);
}

// Inputs for one conversion from epoch seconds to a timeline hour. The biases are in minutes and
// count as UTC minus local time, so zones east of UTC are negative.
struct HourCase {
    const char* name;
    int64_t sessionStart;
    int32_t tzid;
    int32_t bias;
    int32_t daylightBias;
    int64_t seconds;
    float hour;
};

class TimelineHours : public ::testing::TestWithParam<HourCase> {};

TEST_P(TimelineHours, Hour) {
    const HourCase& c = GetParam();
    CPBCameraInfo camera(0, 0, "Cam", c.sessionStart, c.tzid, c.bias, c.daylightBias);
    EXPECT_FLOAT_EQ(camera.TimelineHour(c.seconds), c.hour);
}

// Timeline hours run one ahead of the clock: 10:30 gives 10.5 + 1 = 11.5. With a session start,
// whole days since it add 24 each, so 10:00 on the second day gives 24 + 10 + 1 = 35. For tzid 2
// both biases apply: -480 - 60 is nine hours ahead, so 01:00 UTC becomes 10:00 local and 11.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimelineHours,
    ::testing::Values(HourCase{"TenThirty", 0, 0, 0, 0, At(10, 30, 0), 11.5f},
                      HourCase{"NoSessionStartIgnoresDays", 0, 0, 0, 0, At(24 + 10, 0, 0), 11.0f},
                      HourCase{"SecondDayOfSession", kDay, 0, 0, 0, At(24 + 10, 0, 0), 35.0f},
                      HourCase{"BeforeSessionCountsNoDays", kDay, 0, 0, 0, At(-2, 0, 0), 23.0f},
                      // Bias -480 (UTC+8): 02:00 UTC is 10:00 local.
                      HourCase{"BiasMovesToLocal", 0, 1, -480, 0, At(2, 0, 0), 11.0f},
                      HourCase{"DaylightAddsToBias", 0, 2, -480, -60, At(1, 0, 0), 11.0f},
                      HourCase{"OtherZoneIdsUseNoOffset", 0, 3, -480, 0, At(2, 0, 0), 3.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// Midnight at the end is already 00:00 of the next day, which would convert to 1.0 and put the end
// before the start at 24.0. The end is expected just below 25 instead.
TEST(PlaybackTimeline, RangeEndingAtMidnightEndsTheDay) {
    CPBCameraInfo camera(0, 0, "Cam", 0, 0, 0, 0);
    camera.AddRangeToTimeline(Range(At(23, 0, 0), At(24, 0, 0)));
    const auto& items = camera.Timeline()->Items(1);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FLOAT_EQ(static_cast<float>(items[0].startHour), 24.0f);
    // Compared as double, since the float check tolerates about 0.000008 at this size and would
    // accept 25.0 as well.
    EXPECT_DOUBLE_EQ(items[0].endHour, 24.999999);
}

// Request 0 selects all types, and some requests bring in a second type, such as 18 along with 1.
// Asking for 18 itself selects nothing, even though a range of that type is stored.
TEST(CPBCameraInfo, SelectionByRecordType) {
    const std::vector<int32_t> rangeTypes = {0, 1, 2, 3, 16, 17, 18, 19, 20, 21};
    struct Row {
        int32_t requested;
        std::vector<int32_t> selected;
    };
    const Row rows[] = {
        {0, rangeTypes}, {1, {1, 18}}, {2, {2, 19}}, {3, {3, 21}},
        {16, {16, 20}},  {17, {17}},   {18, {}},     {5, {}},
    };
    CPBCameraInfo camera(0, 0, "Cam", 0, 0, 0, 0);
    std::vector<RecordTimeRange> ranges;
    for (int32_t type : rangeTypes) {
        ranges.push_back(Range(At(1, 0, 0), At(2, 0, 0), type));
    }
    camera.AddRecordRanges(ranges);
    for (const Row& row : rows) {
        // The same camera serves all rows, so a new selection has to replace the previous one and
        // keep the order in which ranges were added.
        camera.SelectRangesOfType(row.requested);
        std::vector<int32_t> got;
        for (const auto& r : camera.SelectedRanges()) {
            got.push_back(r.recordType);
        }
        EXPECT_EQ(got, row.selected) << "requested " << row.requested;
    }
}

// Overlapping ranges are cut to the window. A range that merely touches an edge has no length
// inside it and is dropped, not kept as an empty range.
TEST(CPBCameraInfo, ClipToWindow) {
    const int64_t s = At(10, 0, 0);
    const int64_t e = At(12, 0, 0);
    struct Row {
        int64_t a, b;
        bool kept;
        int64_t clippedA, clippedB;
    };
    const Row rows[] = {
        {At(10, 30, 0), At(11, 0, 0), true, At(10, 30, 0), At(11, 0, 0)},  // inside
        {At(9, 0, 0), At(13, 0, 0), true, s, e},                           // around
        {At(9, 0, 0), At(11, 0, 0), true, s, At(11, 0, 0)},                // over the start
        {At(11, 0, 0), At(13, 0, 0), true, At(11, 0, 0), e},               // over the end
        {At(9, 0, 0), s, false, 0, 0},                                     // ends at the start
        {e, At(13, 0, 0), false, 0, 0},                                    // starts at the end
        {At(7, 0, 0), At(8, 0, 0), false, 0, 0},                           // before
    };
    for (const Row& row : rows) {
        // A fresh camera per row keeps the ranges and clipping of one row out of the next.
        CPBCameraInfo camera(0, 0, "Cam", 0, 0, 0, 0);
        camera.AddRecordRanges({Range(row.a, row.b)});
        // Clipping works on the selection, so the range has to be selected first.
        camera.SelectRangesOfType(0);
        camera.ClipRanges(s, e);
        ASSERT_EQ(camera.SelectedRanges().size(), row.kept ? 1u : 0u) << row.a;
        if (row.kept) {
            EXPECT_EQ(camera.SelectedRanges()[0].start, row.clippedA);
            EXPECT_EQ(camera.SelectedRanges()[0].end, row.clippedB);
        }
    }
}

TEST(CPBCameraInfo, BoundsOfSelection) {
    CPBCameraInfo camera(0, 0, "Cam", 0, 0, 0, 0);
    // With nothing selected, both bounds are 0.
    camera.ComputeBounds();
    EXPECT_EQ(camera.EarliestStart(), 0);
    EXPECT_EQ(camera.LatestEnd(), 0);
    // The earliest start is in the second range and the latest end in the third, so taking the
    // first or last range alone would give a wrong bound.
    camera.AddRecordRanges({Range(At(11, 0, 0), At(12, 0, 0)), Range(At(9, 0, 0), At(10, 0, 0)),
                            Range(At(10, 0, 0), At(13, 0, 0))});
    camera.SelectRangesOfType(0);
    camera.ComputeBounds();
    EXPECT_EQ(camera.EarliestStart(), At(9, 0, 0));
    EXPECT_EQ(camera.LatestEnd(), At(13, 0, 0));
}

// The camera has site 3, so the range of site 4 is dropped and three of the four remain.
TEST(CPBCameraInfo, SiteRangesAndNames) {
    CPBCameraInfo camera(0, 3, "Lobby", 0, 0, 0, 0);
    camera.AddRecordRanges({Range(At(1, 0, 0), At(2, 0, 0), 1, 3, "Lobby"),
                            Range(At(2, 0, 0), At(3, 0, 0), 1, 4, "Other site"),
                            Range(At(3, 0, 0), At(4, 0, 0), 1, 3, "Hall: \"B\"?"),
                            Range(At(4, 0, 0), At(5, 0, 0), 1, 3, "Lobby")});
    EXPECT_EQ(camera.AllRanges().size(), 3u);
    // Names come back sorted and without duplicates: "Lobby" was added first and twice, yet it is
    // listed once, after "Hall".
    EXPECT_EQ(camera.SiteNames(), (std::vector<std::string>{"Hall: \"B\"?", "Lobby"}));
    EXPECT_EQ(camera.CurrentSiteName(), "Lobby");
    camera.PushSiteName("Hall: \"B\"?");
    EXPECT_EQ(camera.CurrentSiteName(), "Hall: \"B\"?");
    camera.AddRecordRanges({Range(At(6, 0, 0), At(7, 0, 0), 1, 3, "Back/Door*")});
    // The suffix follows the range added last, not the name pushed before it, and loses the
    // characters / and *.
    EXPECT_EQ(camera.FileNameSuffix(), "_BackDoor");
}

TEST(CPBCameraInfo, TimelineNameAndRebuild) {
    // A nonzero first argument is put in brackets before the name; with 0 the name stands alone.
    CPBCameraInfo named(7, 0, "Gate", 0, 0, 0, 0);
    named.BuildTimeline();
    EXPECT_EQ(named.Timeline()->Name(), "(7)Gate");
    CPBCameraInfo plain(0, 0, "Gate", 0, 0, 0, 0);
    // The second range starts inside the first and ends later, so the two become one item from
    // 01:00 to 03:00.
    plain.AddRecordRanges({Range(At(1, 0, 0), At(2, 0, 0), 1, 0, "Gate"),
                           Range(At(1, 0, 3), At(3, 0, 0), 1, 0, "Gate")});
    plain.BuildTimeline();
    EXPECT_EQ(plain.Timeline()->Name(), "Gate");
    ASSERT_EQ(plain.Timeline()->Count(1), 1u);
    plain.BuildTimeline();  // a rebuild starts from scratch rather than adding twice
    EXPECT_EQ(plain.Timeline()->Count(1), 1u);
    EXPECT_EQ(plain.Timeline()->Items(1)[0].end, At(3, 0, 0));
}

}  // namespace
