// The metadata service: one GET of "/httpin_metadata/YYYYMMDD/metadata_CH<channel>.txt" per day
// of a range (at most NvrDayRange::kMaxDays days), each file parsed by
// HttpInMetaDataInfoParseXML with the session's zone into the caller's list. A day whose file
// fails is skipped. The records of all days together stop at the list's bound, as for GPS.
#pragma once

#include <cstdint>

#include "engine/NvrWebService.h"
#include "media/TimedTextList.h"
#include "platform/TimeConv.h"

class HttpInMetaDataInfoCGI : public NvrWebService {
  public:
    // offsetSeconds: the session's zone (UTC = local + offset).
    HttpInMetaDataInfoCGI(std::string host, int port, std::string user, std::string password,
                          int32_t offsetSeconds, CancelToken* cancel = nullptr);

    // Empties the list, makes the channel its own and appends each day's records. True when
    // the list holds a line afterwards.
    bool Query(TimedTextList* out, int32_t channel, const tarv::SystemTime& start,
               const tarv::SystemTime& end);

  private:
    int32_t offsetSeconds_;
};
