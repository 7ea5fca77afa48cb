// Seconds since 1970 (UTC) to and from the calendar record, with no time-zone conversion.
#pragma once

#include <cstdint>

#include "platform/TimeConv.h"

// Fills the record with the UTC calendar time of the 64-bit seconds and returns it. Seconds
// whose year lies outside 1601..30827 (what the record can hold) leave an all-zero record.
tarv::SystemTime& UnixTimeToSystemTime(tarv::SystemTime& out, int64_t seconds);

// Seconds since 1970 of the calendar time, taken as UTC; milliseconds are dropped with
// truncation toward zero (so 1969-12-31 23:59:59.500 gives 0). A record that is not a valid
// date and time (month 13, 31 April, hour 24, a year outside 1601..30827) gives 0.
int64_t SystemTimeToUnixTime(const tarv::SystemTime& st);
