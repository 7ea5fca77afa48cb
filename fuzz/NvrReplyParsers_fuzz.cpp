// Feeds bytes, as a reply body, to the six NVR reply parsers and checks what they promise: the
// timed lists come sorted, a metadata entry lasts its 20 seconds, every bookmark carries the
// reply's one zone offset, and a zone is never further than a day from UTC.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/CBookmarkParseXML.h"
#include "engine/CPBParseXML.h"
#include "engine/CPOSInfoParseXML.h"
#include "engine/CParseXML.h"
#include "engine/GPSInfoParseXML.h"
#include "engine/HttpInMetaDataInfoParseXML.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

bool ZoneWithinADay(const CParseXML::TimeZone& zone) {
    return zone.offsetSeconds >= -CParseXML::kMaxZoneOffsetSeconds &&
           zone.offsetSeconds <= CParseXML::kMaxZoneOffsetSeconds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text =
        CParseXML::ReplyText(std::string(reinterpret_cast<const char*>(data), size));

    CPBParseXML record(text);
    Check(ZoneWithinADay(record.zone));

    CBookmarkParseXML bookmarks(text);
    Check(ZoneWithinADay(bookmarks.zone));
    for (const BookmarkRecord& b : bookmarks.bookmarks) {
        Check(b.offsetSeconds == bookmarks.zone.offsetSeconds && b.parsed == 1);
    }

    GPSInfoParseXML gps(text);
    Check(std::is_sorted(gps.entries.begin(), gps.entries.end(),
                         [](const auto& a, const auto& b) { return a.start < b.start; }));
    for (const TimedTextList::Line e : gps.entries) {
        Check(e.start == e.end && e.channel == -1);
    }

    HttpInMetaDataInfoParseXML metadata(text, -28800);
    Check(std::is_sorted(metadata.entries.begin(), metadata.entries.end(),
                         [](const auto& a, const auto& b) { return a.start < b.start; }));
    for (const TimedTextList::Line e : metadata.entries) {
        Check(e.end - e.start == 20 || e.end == INT64_MAX);
    }

    CPOSInfoParseXML pos(text, 3600);
    Check(ZoneWithinADay(pos.zone));
    Check(std::is_sorted(pos.entries.begin(), pos.entries.end(),
                         [](const auto& a, const auto& b) { return a.time < b.time; }));
    for (const PosTextEntry& e : pos.entries) {
        Check(!e.cameraIndex.empty());
    }
    return 0;
}
