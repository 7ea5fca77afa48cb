/*
 * Checks conversions between UTF-8 and wide text, small number and file name helpers, and
 * conversions between Unix seconds and a calendar record. Most tests walk a table of inputs and
 * expected results, with SCOPED_TRACE naming the failing row. Where a conversion has an inverse,
 * valid rows are also converted back.
 */
#include "base/TextConversions.h"

#include <gtest/gtest.h>

#include <string>

#include "base/TimeConversions.h"

namespace {

TEST(TextConversions, Utf8AndWideRoundTripWholeText) {
    const struct {
        const char* what;
        std::string utf8;
        std::wstring wide;
    } rows[] = {
        {"empty", "", L""},
        {"ascii", "Camera 01", L"Camera 01"},
        {"two-byte", "caf\xC3\xA9", L"caf\u00E9"},
        {"three-byte", "\xE6\x97\xA5\xE6\x9C\xAC", L"\u65E5\u672C"},
        {"outside the basic plane", "x\xF0\x9F\x98\x80y", L"x\U0001F600y"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(Utf8ToCString(r.utf8), r.wide);
        // The pointer form finds the length by the terminating zero; no row here holds an embedded
        // zero, so both forms must agree.
        EXPECT_EQ(Utf8CharsToCString(r.utf8.c_str()), r.wide);
        EXPECT_EQ(CStringToUtf8(r.wide), r.utf8);
    }
    // Long text converts whole: nothing is cut at a fixed buffer size.
    std::string longText;
    for (int i = 0; i < 3000; ++i)
        longText += "\xC3\xA9";
    // 3000 two-byte characters are 6000 bytes of input but 3000 wide characters, so the size
    // counts characters and not bytes.
    EXPECT_EQ(Utf8ToCString(longText).size(), 3000u);
    EXPECT_EQ(CStringToUtf8(Utf8ToCString(longText)), longText);
    EXPECT_EQ(Utf8CharsToCString(nullptr), L"");
}

// Each byte that is not part of a valid sequence gives its own U+FFFD: the cut-off pair E6 97
// gives two, the encoded surrogate ED A0 80 three. The row with an embedded zero needs the
// explicit length 5, or the std::string itself would end at "ab".
TEST(TextConversions, MalformedInputBecomesReplacementCharacter) {
    const struct {
        const char* what;
        std::string utf8;
        std::wstring wide;
    } rows[] = {
        {"stray continuation byte", "a\x80z", L"a\uFFFDz"},
        {"truncated sequence at the end", "a\xE6\x97", L"a\uFFFD\uFFFD"},
        {"overlong slash", "\xC0\xAF", L"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"stops at an embedded zero", std::string("ab\0cd", 5), L"ab"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(Utf8ToCString(r.utf8), r.wide);
    }
    // A lone surrogate and the value just past U+10FFFF have no UTF-8 form, so each becomes EF BF
    // BD, the encoding of U+FFFD. The second value needs a wchar_t wider than 16 bits.
    const std::wstring badWide{static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000)};
    EXPECT_EQ(CStringToUtf8(badWide), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextConversions, IntoCallerStringKeepsItWhenInputIsEmpty) {
    std::wstring wide = L"kept";
    // Empty input leaves the target as it was instead of clearing it, so a caller that reuses a
    // string sees its old text.
    Utf8ToCString("", wide);
    EXPECT_EQ(wide, L"kept");
    Utf8ToCString("new", wide);
    EXPECT_EQ(wide, L"new");
    std::string narrow = "kept";
    CStringToUtf8(L"", narrow);
    EXPECT_EQ(narrow, "kept");
    CStringToUtf8(L"\u00E9", narrow);
    EXPECT_EQ(narrow, "\xC3\xA9");
}

TEST(TextConversions, NumberAndFileNameHelpers) {
    // Padding applies to the digits after the sign (-5 gives "-05"), and longer numbers are not
    // cut. The smallest int is written as a subtraction because 2147483648 does not fit an int; it
    // also has no positive counterpart, so code that negates before formatting would overflow.
    const struct {
        int value;
        const char* decimal;
        const char* twoPlaces;
    } rows[] = {{0, "0", "00"},    {7, "7", "07"},
                {59, "59", "59"},  {123, "123", "123"},
                {-5, "-5", "-05"}, {-2147483647 - 1, "-2147483648", "-2147483648"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_EQ(IntToStdString(r.value), r.decimal);
        EXPECT_EQ(FormatTwoPlaces(r.value), r.twoPlaces);
    }
    EXPECT_EQ(RemoveInvalidFileNameChars("a\\b/c:d*e?f\"g<h>i|j"), "abcdefghij");
    EXPECT_EQ(RemoveInvalidFileNameChars("Front door \xC3\xA9 1.2"), "Front door \xC3\xA9 1.2");
}

// Days of the week count from Sunday as 0, so 1 January 1970, a Thursday, is 4. Negative seconds
// must round down to the day before: -1 is 23:59:59 on 31 December 1969, not a time on 1 January.
TEST(TimeConversions, SecondsToCalendarAndBack) {
    const struct {
        int64_t seconds;
        uint16_t year, month, day, hour, minute, second, dayOfWeek;
    } rows[] = {
        {0, 1970, 1, 1, 0, 0, 0, 4},
        {-1, 1969, 12, 31, 23, 59, 59, 3},
        {946684800, 2000, 1, 1, 0, 0, 0, 6},
        {951782400, 2000, 2, 29, 0, 0, 0, 2},
        // Beyond 2038 and below -2^31: 32-bit seconds would wrap here.
        {2147483648LL, 2038, 1, 19, 3, 14, 8, 2},
        {4102444800LL, 2100, 1, 1, 0, 0, 0, 5},
        {-2147483649LL, 1901, 12, 13, 20, 45, 51, 5},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.seconds);
        tarv::SystemTime st;
        tarv::SystemTime& ret = UnixTimeToSystemTime(st, r.seconds);
        EXPECT_EQ(&ret, &st);
        EXPECT_EQ(st.wYear, r.year);
        EXPECT_EQ(st.wMonth, r.month);
        EXPECT_EQ(st.wDay, r.day);
        EXPECT_EQ(st.wHour, r.hour);
        EXPECT_EQ(st.wMinute, r.minute);
        EXPECT_EQ(st.wSecond, r.second);
        EXPECT_EQ(st.wDayOfWeek, r.dayOfWeek);
        EXPECT_EQ(st.wMilliseconds, 0);
        EXPECT_EQ(SystemTimeToUnixTime(st), r.seconds);
    }
}

TEST(TimeConversions, EdgesOfTheCalendarRecord) {
    tarv::SystemTime st;
    // A nonzero year is set first, so the zero expected below proves that the call cleared the
    // record.
    st.wYear = 1234;
    UnixTimeToSystemTime(st, -20000000000LL);  // year 1336: the record cannot hold it
    EXPECT_EQ(st.wYear, 0);
    EXPECT_EQ(st.wMonth, 0);

    // The record's third field is the day of the week and the fourth the day of the month.
    // Impossible dates give 0, which is also the valid result for the start of 1970, so the result
    // alone cannot tell the two apart.
    const struct {
        const char* what;
        tarv::SystemTime st;
        int64_t expected;
    } rows[] = {
        {"milliseconds dropped after 1970", {2000, 1, 6, 1, 0, 0, 0, 999}, 946684800},
        {"milliseconds truncate toward zero before 1970", {1969, 12, 3, 31, 23, 59, 59, 500}, 0},
        {"month 13", {2000, 13, 0, 1, 0, 0, 0, 0}, 0},
        {"31 April", {2000, 4, 0, 31, 0, 0, 0, 0}, 0},
        {"29 February of a common year", {2001, 2, 0, 29, 0, 0, 0, 0}, 0},
        {"hour 24", {2000, 1, 0, 1, 24, 0, 0, 0}, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(SystemTimeToUnixTime(r.st), r.expected);
    }
}

}  // namespace
