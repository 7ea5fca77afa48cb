/*
 * Reads the captions of a point-of-sale reply into one list of entries ordered by local time.
 * ParseText settles the zone first, then walks the POS blocks and passes each camera element to
 * ParseCamera, which converts times with that zone. The camera index travels to the entries
 * through cameraIndex_, and one progress counter covers all the nested loops.
 */
#include "engine/CPOSInfoParseXML.h"

#include <algorithm>

#include "engine/SaturatingMath.h"

CPOSInfoParseXML::CPOSInfoParseXML(std::string text, int32_t offsetSeconds,
                                   const CancelToken* cancel)
    : CParseXML(std::move(text), cancel) {
    // Set before Load, because ParseText subtracts this offset unless the reply brings a complete
    // zone.
    zone.offsetSeconds = offsetSeconds;
    Load();
}

bool CPOSInfoParseXML::ParseText(const std::string& text) {
    const std::string_view all(text);
    if (ReadTimeZone(all, zone)) {
        // Integer division drops part hours: an offset of -19800 s gives 5, not 5.5. Entry times
        // use the seconds and lose nothing.
        zoneHours = zone.offsetSeconds / -3600;
        replyZone = true;
    }
    size_t b = all.find("<POS>");
    while (b != std::string_view::npos && progress_.Go()) {
        const size_t c = all.find("</POS>", b);
        if (c == std::string_view::npos) {
            break;
        }
        ScanElements(
            all.substr(b, c - b), "<CAMERA_INFO", "</CAMERA_INFO>",
            [this](std::string_view piece) { ParseCamera(piece); }, &progress_);
        b = all.find("<POS>", c);
    }
    // Entries with equal times keep their reply order, which a plain sort would not promise. After
    // a cancel, the partial list is sorted too.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const PosTextEntry& x, const PosTextEntry& y) { return x.time < y.time; });
    return true;
}

void CPOSInfoParseXML::ParseCamera(std::string_view piece) {
    static constexpr std::string_view kMarker = "<POS_INFO";
    static constexpr std::string_view kEnd = "/>";
    cameraIndex_.clear();
    if (!Attribute(piece, "Index", &cameraIndex_) || cameraIndex_.empty()) {
        return;
    }
    // Each POS_INFO piece keeps its closing "/>": a caption ends at '" />'.
    size_t i = piece.find(kMarker);
    while (i != std::string_view::npos && progress_.Go()) {
        const size_t s = i + kMarker.size();
        const size_t e = piece.find(kEnd, s);
        if (e == std::string_view::npos) {
            break;
        }
        const std::string_view info = piece.substr(s, e + kEnd.size() - s);
        std::string time;
        std::string caption;
        if (Attribute(info, "Time", &time) &&
            FindBetween(info, "Caption=\"", "\" />", 0, &caption) == 0) {
            PosTextEntry entry;
            entry.cameraIndex = cameraIndex_;
            // TextToInt64 can return either limit of its type, where a plain subtraction could
            // overflow. With an offset of 18000, time 1000000 becomes 982000.
            entry.time = tarv::SaturatingSub(TextToInt64(time), zone.offsetSeconds);
            entry.caption = std::move(caption);
            entries.push_back(std::move(entry));
        }
        i = piece.find(kMarker, e);
    }
}
