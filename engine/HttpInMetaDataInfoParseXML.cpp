#include "engine/HttpInMetaDataInfoParseXML.h"

#include <algorithm>
#include <string_view>

#include "engine/SaturatingMath.h"

HttpInMetaDataInfoParseXML::HttpInMetaDataInfoParseXML(std::string text, int32_t offset)
    : CParseXML(std::move(text)), offsetSeconds(offset) {
    Load();
}

bool HttpInMetaDataInfoParseXML::ParseText(const std::string& text) {
    static constexpr std::string_view kOpen = "<tarvdata>";
    static constexpr std::string_view kClose = "</tarvdata>";
    const std::string_view all(text);
    size_t p = 0;
    size_t i = all.find(kOpen);
    while (i != std::string_view::npos && i != p) {
        const size_t j = all.find(kClose, i + kOpen.size());
        if (j == std::string_view::npos) {
            break;
        }
        TimedTextEntry entry;
        entry.channel = -1;
        entry.start = tarv::SaturatingSub(TextToInt64(all.substr(p, i - p)), offsetSeconds);
        entry.end = tarv::SaturatingAdd(entry.start, kShowSeconds);
        entry.text.assign(all.substr(i + kOpen.size(), j - i - kOpen.size()));
        entries.push_back(std::move(entry));
        p = j + kClose.size();
        i = all.find(kOpen, p);
    }
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const TimedTextEntry& a, const TimedTextEntry& b) { return a.start < b.start; });
    return true;
}
