// The point-of-sale service: one GET of
//   /remotect?function=pos&action=list&method=data&camera=<n>&start_time=<S>&end_time=<E>
// with S and E the calendar times read as UTC seconds. The times given are the session's local
// ones while the reply's are UTC, so against an NVR that selects in UTC the window lies off by
// the zone; the reply's entries are turned local by CPOSInfoParseXML. A reply is parsed only
// when it holds "<POSMARK_INFO ".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/NvrWebService.h"
#include "media/PosTextEntry.h"
#include "platform/TimeConv.h"

class POSInfoCGI : public NvrWebService {
  public:
    // offsetSeconds: the session's zone (UTC = local + offset), for replies without their own.
    POSInfoCGI(std::string host, int port, std::string user, std::string password,
               int32_t offsetSeconds, CancelToken* cancel = nullptr);

    // Empties the list and fills it with the reply's entries in time order. True when the list
    // holds an entry afterwards.
    bool Query(std::vector<PosTextEntry>* out, int32_t camera, const tarv::SystemTime& start,
               const tarv::SystemTime& end);

    static std::string RequestPath(int32_t camera, const tarv::SystemTime& start,
                                   const tarv::SystemTime& end);

  private:
    int32_t offsetSeconds_;
};
