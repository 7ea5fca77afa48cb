// The bookmark service: one bookmark_info request (POST, CGI form) for a day range.
//
// Body after THREADID (a thread id made for this request):
//   <BOOKMARK_DATE Version="0.1" Date="Y/M/D" StartTime="Y/M/D/0/0/0"
//                  EndTime="Y/M/D/23/59/59" Username="user"/>
// with the start date's day, the start date and the end date (no zero padding), and the
// service's user name, which the page loader URL-encodes.
#pragma once

#include <string>
#include <vector>

#include "engine/NvrRecords.h"
#include "engine/NvrWebService.h"
#include "platform/TimeConv.h"

class BookmarkCGI : public NvrWebService {
  public:
    using NvrWebService::NvrWebService;

    // Empties the list, then fills it with the reply's bookmarks in reply order. Only year,
    // month and day of the dates are used. True when a 200 reply was parsed (also without
    // bookmarks), false on a failed request.
    bool Query(std::vector<BookmarkRecord>* out, const tarv::SystemTime& startDate,
               const tarv::SystemTime& endDate);

    // The request body (REQUESTNO of the current second).
    std::string RequestBody(const std::string& threadId, const tarv::SystemTime& startDate,
                            const tarv::SystemTime& endDate) const;
};
