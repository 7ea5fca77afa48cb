/*
 * Builds a playlist in three layers: PlaylistText lays out the INI text as UTF-8, PlaylistBytes
 * puts that text into the chosen encoding with its leading bytes, and WritePlaylist stores the
 * result. Line ends and section names are settled before the encoding step, so one spec gives the
 * same INI text in each encoding. No state is kept between calls.
 */
#include "tests/support/PlaylistWriter.h"

#include "tests/support/TempDir.h"

namespace tarv::test {

std::string Utf16Le(const std::string& utf8) {
    std::string out;
    auto unit = [&out](uint32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>((u >> 8) & 0xFF);
    };
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // Starts as the replacement character with a length of 1. That stays in force for a stray
        // continuation byte or a sequence cut off by the end of the input, so the loop always
        // moves on and never reads past the string.
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 6 && i + 1 < utf8.size()) {
            cp = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
            len = 2;
        } else if ((c >> 4) == 14 && i + 2 < utf8.size()) {
            cp = (c & 0x0Fu) << 12 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 6 |
                 (static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu);
            len = 3;
        } else if ((c >> 3) == 30 && i + 3 < utf8.size()) {
            cp = (c & 0x07u) << 18 | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 12 |
                 (static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu) << 6 |
                 (static_cast<unsigned char>(utf8[i + 3]) & 0x3Fu);
            len = 4;
        }
        if (cp >= 0x10000) {
            // UTF-16 needs a surrogate pair above U+FFFF: U+1F600 leaves 0xF600 here, whose upper
            // bits give 0xD83D and whose low ten bits give 0xDE00.
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
        i += len;
    }
    return out;
}

std::string PlaylistText(const PlaylistSpec& spec) {
    std::string t = "[RecordingInfo]\r\n";
    // An override replaces just the number. The loops below still write one line or section per
    // actual entry, so count and entries can be made to disagree.
    t += "CameraNum=" + spec.cameraNum.value_or(std::to_string(spec.cameras.size())) + "\r\n";
    t += "Http=" + std::to_string(spec.http) + "\r\n";
    t += "StartTime=" + spec.startTime + "\r\n";
    t += "EndTime=" + spec.endTime + "\r\n";
    for (size_t i = 0; i < spec.cameras.size(); ++i)
        t += "CameraName" + std::to_string(i) + "=" + spec.cameras[i].entryName + "\r\n";
    for (const PlaylistCamera& c : spec.cameras) {
        t += "\r\n[" + c.entryName + "]\r\n";
        t += "FileNum=" + c.fileNum.value_or(std::to_string(c.files.size())) + "\r\n";
        for (size_t j = 0; j < c.files.size(); ++j)
            t += "FileName" + std::to_string(j) + "=" + c.files[j] + "\r\n";
        t += "InfoNum=" + c.infoNum.value_or(std::to_string(c.infos.size())) + "\r\n";
        for (size_t j = 0; j < c.infos.size(); ++j)
            t += "Info" + std::to_string(j) + "=" + c.infos[j] + "\r\n";
    }
    return t;
}

std::string PlaylistBytes(const PlaylistSpec& spec) {
    const std::string text = PlaylistText(spec);
    switch (spec.encoding) {
        case PlaylistEncoding::Utf16Le:
            return Utf16Le(text);
        case PlaylistEncoding::Utf16LeBom:
            return "\xFF\xFE" + Utf16Le(text);
        case PlaylistEncoding::Utf8:
            return text;
        case PlaylistEncoding::Utf8Bom:
            return "\xEF\xBB\xBF" + text;
        case PlaylistEncoding::LegacyCeD2:
            return "\xCE\xD2\r\n" + text;
    }
    return text;
}

void WritePlaylist(const std::string& path, const PlaylistSpec& spec) {
    WriteFile(path, PlaylistBytes(spec));
}

}  // namespace tarv::test
