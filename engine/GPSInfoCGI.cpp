/*
 * Gathers the GPS lines of a range of days into one list, fetching and parsing one file after
 * another until the days run out, the list is full or the query is cancelled.
 */
#include "engine/GPSInfoCGI.h"

#include "engine/GPSInfoParseXML.h"
#include "engine/NvrDayRange.h"

bool GPSInfoCGI::Query(TimedTextList* out, const tarv::SystemTime& start,
                       const tarv::SystemTime& end) {
    if (out == nullptr) {
        return false;
    }
    out->Clear();
    for (const std::string& date : NvrDayRange::DateTexts(start, end, "GPS")) {
        if (Cancelled()) {
            break;
        }
        Reply reply = Get("/GPS/GPS_" + date + ".txt", kDayFileReplyBytes);
        if (!reply.ok) {
            continue;
        }
        GPSInfoParseXML::ParseInto(reply.text, *out, cancel_);
        if (out->Full()) {
            TraceSideListBound("GPS", *out, date);
            break;
        }
    }
    // A cancelled or cut-off query still returns true when earlier days left lines, so true does
    // not mean the range is complete.
    return !out->empty();
}
