// The metadata service: one GET of "/httpin_metadata/YYYYMMDD/metadata_CH<channel>.txt" per day
// of a range (at most NvrDayRange::kMaxDays days), each file parsed by
// HttpInMetaDataInfoParseXML with the session's zone. A day whose file fails is skipped.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/NvrWebService.h"
#include "media/TimedTextEntry.h"
#include "platform/TimeConv.h"

class HttpInMetaDataInfoCGI : public NvrWebService {
  public:
    // offsetSeconds: the session's zone (UTC = local + offset).
    HttpInMetaDataInfoCGI(std::string host, int port, std::string user, std::string password,
                          int32_t offsetSeconds, CancelToken* cancel = nullptr);

    // Empties the list and appends each day's entries with their channel set. True when the
    // list holds an entry afterwards.
    bool Query(std::vector<TimedTextEntry>* out, int32_t channel, const tarv::SystemTime& start,
               const tarv::SystemTime& end);

  private:
    int32_t offsetSeconds_;
};
