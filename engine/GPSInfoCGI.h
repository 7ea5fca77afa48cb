// The GPS service: one GET of "/GPS/GPS_YYYYMMDD.txt" per day of a range (at most
// NvrDayRange::kMaxDays days), each file parsed by GPSInfoParseXML. A day whose file fails
// (missing, time-out, any status but 200) is skipped.
#pragma once

#include <vector>

#include "engine/NvrWebService.h"
#include "media/TimedTextEntry.h"
#include "platform/TimeConv.h"

class GPSInfoCGI : public NvrWebService {
  public:
    using NvrWebService::NvrWebService;

    // Empties the list and appends the entries of each day's file, day by day. True when the
    // list holds an entry afterwards.
    bool Query(std::vector<TimedTextEntry>* out, const tarv::SystemTime& start,
               const tarv::SystemTime& end);
};
