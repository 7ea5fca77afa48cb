/*
 * Pins down how recording names become times: a group name is rewritten in place as start and end,
 * the start alone or both times are read from a name or path, and an end that falls before its
 * start is moved to the next day. The expected values come from the same calendar conversion that
 * At wraps, so they depend on the process time zone. The environment sets that zone before a test
 * body runs, and the summer time test swaps it and puts it back.
 */
#include "app/RecordingNameTimes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Times are local calendar times; UTC keeps the expected values plain.
class UtcZone : public ::testing::Environment {
  public:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        // The C library keeps the zone it has parsed, so tzset makes it read the changed variable.
        tzset();
    }
};
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcZone);

int64_t At(int y, int mo, int d, int h, int mi, int s) {
    int64_t t = -1;
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one. The test is marked failed and goes on with the value left in t.
    EXPECT_TRUE(LocalCalendarTime(y, mo, d, h, mi, s, t));
    return t;
}

TEST(NormalizeGroupRecordingName, Table) {
    struct Case {
        const char* name;
        bool ok;
        const char* result;  // the name afterwards
    };
    // The last field is a length, not an end time: 23:59:30 plus 01m-45s is 24:01:15, which wraps
    // to 000115, and the date stays that of the start. Prefix and extension are dropped. A refused
    // name must come back unchanged.
    const Case cases[] = {
        {"Rec_Group_01_20240102-235930_01m-45s.avi", true, "20240102-235930-000115"},
        {"Rec_Group_01_2024-01-02@10-20-30_05m+40s.avi", true, "20240102-102030-102610"},
        {"Rec_Group_01_20240102-100000_00m-59s", true, "20240102-100000-100059"},
        {"Rec_Group_01.avi", false, "Rec_Group_01.avi"},
        {"Rec_Group_01_garbage", false, "Rec_Group_01_garbage"},
        {"Rec_Group_01_20240102-100000_-1m-00s", false, "Rec_Group_01_20240102-100000_-1m-00s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray name(c.name);
        EXPECT_EQ(NormalizeGroupRecordingName(name), c.ok);
        EXPECT_EQ(name, QByteArray(c.result));
    }
}

TEST(ReadRecordingNameStart, Table) {
    struct Case {
        const char* text;
        bool ok;
        int64_t start;
    };
    const Case cases[] = {
        {"20240102-100000", true, At(2024, 1, 2, 10, 0, 0)},
        {"20240102-100000-110000", true, At(2024, 1, 2, 10, 0, 0)},
        {"C:\\rec\\20240102-235959.avi", true, At(2024, 1, 2, 23, 59, 59)},
        {"/tmp/NvrPlayListTmp/CameraFileList00.da", false, 0},
        {"20240102", false, 0},
        {"2024010", false, 0},
        {"20240230-100000", false, 0},
        {"Rec_Group_1_20240102-100000_01m-00s", true, At(2024, 1, 2, 10, 0, 0)},
        {"Rec_Group_1", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at -1 so that the 0 expected in the refused rows shows that the function itself
        // clears the result on failure.
        int64_t s = -1;
        EXPECT_EQ(ReadRecordingNameStart(QString::fromUtf8(c.text), s), c.ok);
        EXPECT_EQ(s, c.start);
    }
}

TEST(ReadRecordingNameTimes, NameWithoutFolderIsReadFromItsFirstCharacter) {
    int64_t s = 0, e = 0;
    EXPECT_TRUE(ReadRecordingNameTimes("20240102-100000-100500_CH1.avi", s, e));
    EXPECT_EQ(s, At(2024, 1, 2, 10, 0, 0));
    EXPECT_EQ(e, At(2024, 1, 2, 10, 5, 0));
}

// A recording past midnight ends on the next calendar day.
TEST(EndAfterStart, MidnightTable) {
    struct Case {
        const char* name;
        int64_t end;
    };
    const Case cases[] = {
        {"20240229-235000-001000.avi", At(2024, 3, 1, 0, 10, 0)},  // leap year
        {"20240228-235000-001000.avi", At(2024, 2, 29, 0, 10, 0)},
        {"20230228-235000-001000.avi", At(2023, 3, 1, 0, 10, 0)},
        {"20231231-235000-001000.avi", At(2024, 1, 1, 0, 10, 0)},
        {"20240430-235000-001000.avi", At(2024, 5, 1, 0, 10, 0)},
        {"20240102-100000-101000.avi", At(2024, 1, 2, 10, 10, 0)},  // no midnight
        {"20240102-100000-100000.avi", At(2024, 1, 2, 10, 0, 0)},   // empty span stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t s = 0, e = 0;
        ASSERT_TRUE(ReadRecordingNameTimes(c.name, s, e));
        // The name has one date, so 235000-001000 first reads as an end 85200 seconds before the
        // start. One day of 86400 seconds makes that 1200 seconds after it. Equal times are not
        // moved.
        EXPECT_EQ(EndAfterStart(s, e), c.end);
    }
}

// In a zone with summer time the names still read as times with daylight saving off, and the
// next day is a whole day later.
TEST(EndAfterStart, SummerTimeZoneKeepsWholeDays) {
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::string old = getenv("TZ") ? getenv("TZ") : "";
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    int64_t s = 0, e = 0;
    ASSERT_TRUE(ReadRecordingNameTimes("20240630-235000-001000.avi", s, e));
    int64_t expected = 0;
    ASSERT_TRUE(LocalCalendarTime(2024, 7, 1, 0, 10, 0, expected));
    EXPECT_EQ(EndAfterStart(s, e), expected);
    // 23:50 to 00:10 is 20 minutes, so an hour of summer time applied to only one of the two ends
    // would show here.
    EXPECT_EQ(EndAfterStart(s, e) - s, 20 * 60);
    setenv("TZ", old.c_str(), 1);
    tzset();
}

}  // namespace
