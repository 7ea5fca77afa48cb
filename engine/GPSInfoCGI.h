// The GPS service: one GET of "/GPS/GPS_YYYYMMDD.txt" per day of a range (at most
// NvrDayRange::kMaxDays days), each file parsed by GPSInfoParseXML into the caller's list. A day
// whose file fails (missing, time-out, any status but 200) is skipped. The lines of all days
// together stop at the list's bound (NvrWebService::kSideListBytes for the session's list): the
// query then traces where it stopped and fetches no further day.
#pragma once

#include "engine/NvrWebService.h"
#include "media/TimedTextList.h"
#include "platform/TimeConv.h"

class GPSInfoCGI : public NvrWebService {
  public:
    using NvrWebService::NvrWebService;

    // Empties the list and appends the lines of each day's file, day by day. True when the
    // list holds a line afterwards.
    bool Query(TimedTextList* out, const tarv::SystemTime& start, const tarv::SystemTime& end);
};
