/*
 * Walks the text from tag to tag, taking what stands before an opening tag as the time and what
 * stands between the tags as the content. ParseText runs this same static walk on the object's own
 * list.
 */
#include "engine/HttpInMetaDataInfoParseXML.h"

#include "engine/SaturatingMath.h"

HttpInMetaDataInfoParseXML::HttpInMetaDataInfoParseXML(std::string text, int32_t offset)
    : CParseXML(std::move(text)), offsetSeconds(offset) {
    Load();
}

bool HttpInMetaDataInfoParseXML::ParseText(const std::string& text) {
    ParseInto(text, offsetSeconds, entries);
    return true;
}

bool HttpInMetaDataInfoParseXML::ParseInto(std::string_view all, int32_t offsetSeconds,
                                           TimedTextList& into, const CancelToken* cancel) {
    static constexpr std::string_view kOpen = "<tarvdata>";
    static constexpr std::string_view kClose = "</tarvdata>";
    const size_t first = into.size();
    ParseProgress progress(cancel);
    bool whole = true;
    size_t p = 0;
    size_t i = all.find(kOpen);
    // p is where the time text begins and i where it ends, so i equal to p means an empty time.
    while (i != std::string_view::npos && i != p) {
        if (!progress.Go()) {
            whole = false;
            break;
        }
        const size_t j = all.find(kClose, i + kOpen.size());
        if (j == std::string_view::npos) {
            break;
        }
        // With an offset of -3600, "5000<tarvdata>AB</tarvdata>" gives an entry "AB" from 8600 to
        // 8620.
        const int64_t start = tarv::SaturatingSub(TextToInt64(all.substr(p, i - p)), offsetSeconds);
        if (!into.Append(start, tarv::SaturatingAdd(start, kShowSeconds),
                         all.substr(i + kOpen.size(), j - i - kOpen.size()))) {
            whole = false;
            break;
        }
        p = j + kClose.size();
        i = all.find(kOpen, p);
    }
    // Runs after an early end too, so the records already taken are in order.
    into.SortFrom(first);
    return whole;
}
