// The days of a range, for the services that fetch one file per day.
//
// A query walks from the start's date through the end's date (UTC calendar dates, 64-bit
// seconds), one day at a time, and fetches at most kMaxDays days: a registration spanning
// years would otherwise send thousands of requests while its player opens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/TimeConv.h"

class NvrDayRange {
  public:
    static constexpr int kMaxDays = 366;

    // The first kMaxDays dates from the start's date through the end's date, as "YYYYMMDD"
    // texts; empty when the end's date is before the start's. Traces when the range is cut.
    static std::vector<std::string> DateTexts(const tarv::SystemTime& start,
                                              const tarv::SystemTime& end, const char* service);
};
