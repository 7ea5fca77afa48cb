#include "engine/GPSInfoCGI.h"

#include "engine/GPSInfoParseXML.h"
#include "engine/NvrDayRange.h"

bool GPSInfoCGI::Query(std::vector<TimedTextEntry>* out, const tarv::SystemTime& start,
                       const tarv::SystemTime& end) {
    if (out == nullptr) {
        return false;
    }
    out->clear();
    for (const std::string& date : NvrDayRange::DateTexts(start, end, "GPS")) {
        if (Cancelled()) {
            break;
        }
        Reply reply = Get("/GPS/GPS_" + date + ".txt", kDayFileReplyBytes);
        if (!reply.ok) {
            continue;
        }
        GPSInfoParseXML parser(std::move(reply.text));
        out->insert(out->end(), std::make_move_iterator(parser.entries.begin()),
                    std::make_move_iterator(parser.entries.end()));
    }
    return !out->empty();
}
