#include "engine/GPSInfoParseXML.h"

#include <algorithm>
#include <string_view>

#include "engine/SaturatingMath.h"

GPSInfoParseXML::GPSInfoParseXML(std::string text) : CParseXML(std::move(text)) {
    Load();
}

bool GPSInfoParseXML::ParseText(const std::string& text) {
    std::string_view rest(text);
    std::string line;
    bool more = true;
    while (more) {
        const size_t lf = rest.find('\n');
        more = lf != std::string_view::npos;
        const std::string_view raw = more ? rest.substr(0, lf) : rest;
        rest = more ? rest.substr(lf + 1) : std::string_view();
        line.clear();
        for (char c : raw) {
            if (c != '\r') {
                line.push_back(c);
            }
        }
        const size_t b = line.find('|');
        if (b == std::string::npos) {
            continue;
        }
        const size_t d = line.find('|', b + 1);
        if (d == std::string::npos) {
            continue;
        }
        const std::string_view view(line);
        const int64_t seconds = TextToInt64(view.substr(0, b));
        const int32_t minutes = TextToInt32(view.substr(b + 1, d - b - 1));
        TimedTextEntry entry;
        entry.channel = -1;
        entry.start = tarv::SaturatingSub(seconds, int64_t{minutes} * 60);
        entry.end = entry.start;
        entry.text.assign(view.substr(d + 1));
        entries.push_back(std::move(entry));
    }
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const TimedTextEntry& a, const TimedTextEntry& b) { return a.start < b.start; });
    return true;
}
