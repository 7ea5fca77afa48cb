/*
 * Wraps the platform conversions between Unix seconds and the UTC calendar record, so that a
 * failure gives a zero result and a trace line. An all-zero record fails IsValid because its year
 * is below 1601, so a failed conversion turns back into 0.
 */
#include "base/TimeConversions.h"

#include "base/DebugTrace.h"

tarv::SystemTime& UnixTimeToSystemTime(tarv::SystemTime& out, int64_t seconds) {
    if (!tarv::UnixToSystemTime(seconds, out)) {
        DebugTrace("[time] seconds %lld out of calendar range\n", static_cast<long long>(seconds));
        out = tarv::SystemTime{};
    }
    return out;
}

namespace {

bool IsLeap(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool IsValid(const tarv::SystemTime& st) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12) {
        return false;
    }
    // February 1900 gets 28 days and February 2000 gets 29. The month check above keeps the table
    // index in range.
    const int days = kDays[st.wMonth - 1] + (st.wMonth == 2 && IsLeap(st.wYear) ? 1 : 0);
    return st.wDay >= 1 && st.wDay <= days && st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 &&
           st.wMilliseconds < 1000;
}

}  // namespace

int64_t SystemTimeToUnixTime(const tarv::SystemTime& st) {
    if (!IsValid(st)) {
        DebugTrace("[time] invalid calendar time %u-%u-%u %u:%u:%u\n", st.wYear, st.wMonth, st.wDay,
                   st.wHour, st.wMinute, st.wSecond);
        // Callers cannot tell this 0 from a valid 1970-01-01 00:00:00.
        return 0;
    }
    tarv::SystemTime whole = st;
    whole.wMilliseconds = 0;
    int64_t seconds = tarv::SystemTimeToUnix(whole);
    // The fraction truncates toward zero: before 1970 it moves the result up by one.
    if (seconds < 0 && st.wMilliseconds > 0) {
        ++seconds;
    }
    return seconds;
}
