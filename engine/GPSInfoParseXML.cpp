/*
 * Cuts the text at line feeds and appends one entry per line that holds two bars, then sorts only
 * the entries this call added, so a list filled by earlier calls keeps its front part as it was.
 * ParseText runs the same static ParseInto on the object's own list.
 */
#include "engine/GPSInfoParseXML.h"

#include "engine/SaturatingMath.h"

GPSInfoParseXML::GPSInfoParseXML(std::string text) : CParseXML(std::move(text)) {
    // By now entries is constructed and virtual calls reach this class's ParseText; in the base
    // constructor neither would hold.
    Load();
}

bool GPSInfoParseXML::ParseText(const std::string& text) {
    ParseInto(text, entries);
    return true;
}

bool GPSInfoParseXML::ParseInto(std::string_view text, TimedTextList& into,
                                const CancelToken* cancel) {
    const size_t first = into.size();
    ParseProgress progress(cancel);
    std::string_view rest(text);
    std::string stripped;  // a line that held CR characters, without them
    bool whole = true;
    // Turns false with the last piece, so a final line without a line feed is still parsed.
    bool more = true;
    while (more) {
        if (!progress.Go()) {
            whole = false;
            break;
        }
        const size_t lf = rest.find('\n');
        more = lf != std::string_view::npos;
        std::string_view line = more ? rest.substr(0, lf) : rest;
        rest = more ? rest.substr(lf + 1) : std::string_view();
        if (line.find('\r') != std::string_view::npos) {
            stripped.clear();
            for (char c : line) {
                if (c != '\r') {
                    stripped.push_back(c);
                }
            }
            line = stripped;
        }
        const size_t b = line.find('|');
        if (b == std::string_view::npos) {
            continue;
        }
        const size_t d = line.find('|', b + 1);
        if (d == std::string_view::npos) {
            continue;
        }
        const int64_t seconds = TextToInt64(line.substr(0, b));
        const int32_t minutes = TextToInt32(line.substr(b + 1, d - b - 1));
        // "36000|60|A|B" gives 36000 - 60 * 60 = 32400 with the text "A|B".
        const int64_t start = tarv::SaturatingSub(seconds, int64_t{minutes} * 60);
        if (!into.Append(start, start, line.substr(d + 1))) {
            whole = false;
            break;
        }
    }
    into.SortFrom(first);
    return whole;
}
