// Calendar time on 64-bit seconds, in place of SYSTEMTIME, FILETIME and the 64-bit C time
// functions. All conversions are UTC unless the name says Local; nothing reads the locale.
#pragma once

#include <cstdint>

namespace tarv {

// Field layout of the Windows calendar record (month 1-12, day of week 0 = Sunday).
struct SystemTime {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;
    uint16_t wDayOfWeek = 0;
    uint16_t wDay = 0;
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;
};

// Seconds since 1970 (UTC) to calendar time. Returns false when the year falls outside
// 1601..30827, the range the calendar record can hold.
bool UnixToSystemTime(int64_t seconds, SystemTime& out);
// Calendar time (UTC) to seconds since 1970; fields are normalised as timegm does.
int64_t SystemTimeToUnix(const SystemTime& st);
// Local calendar time with daylight saving switched off (mktime with tm_isdst = 0).
int64_t LocalNoDstToUnix(const SystemTime& st);
// Minutes west of UTC of the local zone at the given time (the Windows Bias).
int32_t LocalBiasMinutes(int64_t atSeconds);
// Local calendar time of the given seconds.
bool UnixToLocalSystemTime(int64_t seconds, SystemTime& out);

}  // namespace tarv
