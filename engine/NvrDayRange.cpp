/*
 * Turns a time range into one "YYYYMMDD" text per calendar day, both end days included, by
 * stepping through Unix time and converting each step back to a date.
 */
#include "engine/NvrDayRange.h"

#include <cstdio>

#include "base/DebugTrace.h"
#include "base/TimeConversions.h"

std::vector<std::string> NvrDayRange::DateTexts(const tarv::SystemTime& start,
                                                const tarv::SystemTime& end, const char* service) {
    tarv::SystemTime s = start;
    tarv::SystemTime e = end;
    // With the time of day cleared, the difference of the two ends is whole days, and the + 1
    // below counts the end's own day: 23:50 to 00:10 the next day gives 86400 / 86400 + 1 = 2
    // dates.
    s.wHour = s.wMinute = s.wSecond = 0;
    e.wHour = e.wMinute = e.wSecond = 0;
    const int64_t first = SystemTimeToUnixTime(s);
    const int64_t last = SystemTimeToUnixTime(e);
    std::vector<std::string> dates;
    constexpr int64_t kDay = 86400;
    if (last < first) {
        return dates;
    }
    const int64_t days = (last - first) / kDay + 1;
    if (days > kMaxDays) {
        DebugTrace("[nvr] %s: %lld days asked, the first %d fetched\n", service,
                   static_cast<long long>(days), kMaxDays);
    }
    const int64_t count = days > kMaxDays ? kMaxDays : days;
    dates.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
        tarv::SystemTime day;
        UnixTimeToSystemTime(day, first + i * kDay);
        char text[16];
        std::snprintf(text, sizeof text, "%04d%02d%02d", day.wYear, day.wMonth, day.wDay);
        dates.push_back(text);
    }
    return dates;
}
