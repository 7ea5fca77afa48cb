/*
 * Converts between Unix seconds and the calendar record by way of std::tm, so the C library does
 * the calendar and time-zone arithmetic. The functions that fill a record check the year first and
 * leave the caller's record untouched when they return false; the reverse direction checks
 * nothing.
 */
#include "platform/TimeConv.h"

#include <ctime>

namespace tarv {

namespace {
void FromTm(const std::tm& t, SystemTime& out) {
    out.wYear = static_cast<uint16_t>(t.tm_year + 1900);
    out.wMonth = static_cast<uint16_t>(t.tm_mon + 1);
    out.wDayOfWeek = static_cast<uint16_t>(t.tm_wday);
    out.wDay = static_cast<uint16_t>(t.tm_mday);
    out.wHour = static_cast<uint16_t>(t.tm_hour);
    out.wMinute = static_cast<uint16_t>(t.tm_min);
    out.wSecond = static_cast<uint16_t>(t.tm_sec);
    out.wMilliseconds = 0;
}

std::tm ToTm(const SystemTime& st) {
    std::tm t{};
    // The record holds the full year and months from 1, std::tm years since 1900 and months from
    // 0: March 2024 becomes 124 and 2.
    t.tm_year = static_cast<int>(st.wYear) - 1900;
    t.tm_mon = static_cast<int>(st.wMonth) - 1;
    t.tm_mday = st.wDay;
    t.tm_hour = st.wHour;
    t.tm_min = st.wMinute;
    t.tm_sec = st.wSecond;
    return t;
}

bool InRange(const std::tm& t) {
    return t.tm_year + 1900 >= 1601 && t.tm_year + 1900 <= 30827;
}
}  // namespace

bool UnixToSystemTime(int64_t seconds, SystemTime& out) {
    std::tm t{};
    const time_t s = static_cast<time_t>(seconds);
    if (gmtime_r(&s, &t) == nullptr || !InRange(t)) {
        return false;
    }
    FromTm(t, out);
    return true;
}

bool UnixToLocalSystemTime(int64_t seconds, SystemTime& out) {
    std::tm t{};
    const time_t s = static_cast<time_t>(seconds);
    if (localtime_r(&s, &t) == nullptr || !InRange(t)) {
        return false;
    }
    FromTm(t, out);
    return true;
}

int64_t SystemTimeToUnix(const SystemTime& st) {
    std::tm t = ToTm(st);
    return static_cast<int64_t>(timegm(&t));
}

int64_t LocalNoDstToUnix(const SystemTime& st) {
    std::tm t = ToTm(st);
    t.tm_isdst = 0;
    return static_cast<int64_t>(mktime(&t));
}

// tm_gmtoff counts seconds east of UTC, hence the sign change: two hours east is 7200 and gives
// -120. A failed conversion reads as 0, the same as UTC.
int32_t LocalBiasMinutes(int64_t atSeconds) {
    std::tm t{};
    const time_t s = static_cast<time_t>(atSeconds);
    if (localtime_r(&s, &t) == nullptr) {
        return 0;
    }
    return static_cast<int32_t>(-t.tm_gmtoff / 60);
}

}  // namespace tarv
