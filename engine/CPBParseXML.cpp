/*
 * Turns a record-information reply into ranges, paths, day counts and a time zone, all by text
 * search. The constructor runs ParseText, which cuts out the first REC block and scans it once per
 * element kind, handing pieces to ParseTimeRange and ParseRecInfo, which append to the public
 * result members. The scans share one progress counter, so a cancel seen in one scan also stops
 * the later ones. The time zone is looked up in the whole reply, with or without a REC block.
 */
#include "engine/CPBParseXML.h"

namespace {

constexpr std::string_view kRangeMarker = "<PBTIMEINFO";

// A path names a recording made by one of our tools when the tool's word stands in it after
// its first character.
bool HasToolWord(std::string_view path) {
    // Only the first occurrence of each word is looked at: a path that begins with a word does not
    // match through it, even if the same word comes again later. The other word still gets its own
    // try.
    for (std::string_view word : {std::string_view("Brevanto"), std::string_view("Quillmar")}) {
        const size_t at = path.find(word);
        if (at != std::string_view::npos && at > 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

CPBParseXML::CPBParseXML(std::string text, const CancelToken* cancel)
    : CParseXML(std::move(text), cancel) {
    // Load stays in this body because the virtual ParseText cannot be reached from the base
    // constructor, and the member initialisers, such as rangeStart = 0, have to run before results
    // are stored.
    Load();
}

bool CPBParseXML::ParseText(const std::string& text) {
    const std::string_view all(text);
    const size_t b = all.find("<REC");
    const size_t c = b == std::string_view::npos ? b : all.find("</REC>", b);
    if (b != std::string_view::npos && c != std::string_view::npos && b < c) {
        const std::string_view block = all.substr(b, c - b);

        // The block begins with the marker, so s is 4. A bare "<REC>" puts g at 4 too, and the
        // bounds keep their zeros.
        const size_t s = block.find("<REC") + 4;
        const size_t g = block.find('>', s);
        if (g != std::string_view::npos && g > s) {
            const std::string_view tag = block.substr(s, g - s);
            std::string value;
            if (Attribute(tag, "sTime", &value) && !value.empty()) {
                rangeStart = TextToInt64(value);
            }
            if (Attribute(tag, "eTime", &value) && !value.empty()) {
                rangeEnd = TextToInt64(value);
            }
        }

        ScanElements(
            block, kRangeMarker, "/>",
            [this](std::string_view piece) {
                // An element left without its "/>" runs into the next one: each marker inside the
                // piece starts an element of its own, and counts as one for the cancel.
                size_t inner = piece.find(kRangeMarker);
                while (inner != std::string_view::npos) {
                    // Cutting here keeps attributes apart: Attribute takes the first match in its
                    // piece, so an uncut piece would give the second element's values to nobody.
                    ParseTimeRange(piece.substr(0, inner));
                    piece.remove_prefix(inner + kRangeMarker.size());
                    // This return leaves only the handler, but the stop is permanent, so the
                    // enclosing scan ends at its next check.
                    if (!progress_.Go()) {
                        return;
                    }
                    inner = piece.find(kRangeMarker);
                }
                ParseTimeRange(piece);
            },
            &progress_);
        ScanElements(
            block, "<RECINFO", "/>", [this](std::string_view piece) { ParseRecInfo(piece); },
            &progress_);
        ScanElements(
            block, "<DaysOfMonth", "/DaysOfMonth>",
            [this](std::string_view piece) {
                std::string normal;
                std::string event;
                if (Attribute(piece, "NormalCounts", &normal) &&
                    Attribute(piece, "EventCounts", &event)) {
                    dayCounts.push_back({TextToInt32(normal), TextToInt32(event)});
                }
            },
            &progress_);
    }
    if (ReadTimeZone(all, zone)) {
        // The sign flips because the offset is UTC minus local. Bias 300 with StandardBias 0 gives
        // 18000 s and -5.0 hours; Bias -330 gives 5.5, which needs the float.
        zoneHours = static_cast<float>(zone.offsetSeconds) / -3600.0f;
    }
    // Load ignores this result; a parse cut short is told by Cancelled().
    return true;
}

void CPBParseXML::ParseTimeRange(std::string_view piece) {
    std::string start, end, type, site, siteName, mac;
    // Presence is what counts: an attribute that is there but empty passes, and an empty number
    // becomes 0.
    if (!Attribute(piece, "StartTime", &start) || !Attribute(piece, "EndTime", &end) ||
        !Attribute(piece, "type", &type) || !Attribute(piece, "site", &site) ||
        !Attribute(piece, "SiteName", &siteName) || !Attribute(piece, "MAC", &mac)) {
        return;
    }
    RecordTimeRange range;
    range.start = TextToInt64(start);
    range.end = TextToInt64(end);
    range.recordType = TextToInt32(type);
    range.site = TextToInt32(site);
    range.siteName = std::move(siteName);
    range.mac = std::move(mac);
    Attribute(piece, "BackUpSource", &range.backupSource);
    Attribute(piece, "BackUpSourceMAC", &range.backupSourceMac);
    ranges.push_back(std::move(range));
}

void CPBParseXML::ParseRecInfo(std::string_view piece) {
    RecPathEntry entry;
    std::string size;
    Attribute(piece, "RecPath", &entry.path);
    if (Attribute(piece, "Size", &size)) {
        entry.size = TextToInt32(size);
    }
    // Such a path is kept whatever other attributes it has, and returning here leaves mac and
    // recEncryption untouched.
    if (HasToolWord(entry.path)) {
        recPaths.push_back(std::move(entry));
        return;
    }
    std::string site, siteName, recMac, encryption, channel, fileLength, start, end;
    Attribute(piece, "site", &site);
    Attribute(piece, "SiteName", &siteName);
    Attribute(piece, "MAC", &recMac);
    Attribute(piece, "RecEncryption", &encryption);
    Attribute(piece, "Channel", &channel);
    Attribute(piece, "FileLength", &fileLength);
    Attribute(piece, "StartTime", &start);
    Attribute(piece, "EndTime", &end);
    if (!recMac.empty()) {
        // Copied, not moved, since the remote entry below still takes recMac. This comes before
        // the path check, so an element without a path still updates mac.
        mac = recMac;
    }
    if (!encryption.empty()) {
        recEncryption = encryption;
    }
    if (entry.path.empty()) {
        return;
    }
    // A non-empty site makes the recording a remote one. The parsed Size goes only into recPaths
    // entries.
    if (!site.empty()) {
        RemoteRecordingInfo remote;
        remote.path = std::move(entry.path);
        remote.start = TextToInt64(start);
        remote.end = TextToInt64(end);
        remote.site = TextToInt32(site);
        remote.mac = std::move(recMac);
        remote.siteName = std::move(siteName);
        remote.channel = std::move(channel);
        remote.fileLength = std::move(fileLength);
        remoteRecordings.push_back(std::move(remote));
    } else {
        recPaths.push_back(std::move(entry));
    }
}
