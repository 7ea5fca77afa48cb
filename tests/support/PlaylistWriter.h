// Writes ".list" playlists the way the recorders' export tools do: an INI text with the section
// "RecordingInfo" (camera count, "Http", start and end, one "CameraName<i>" per camera) and one
// section per camera ("FileNum", "FileName<j>", "InfoNum", "Info<j>"), CR LF line ends, in any
// of the encodings a playlist arrives in. Counts can be overridden to write damaged or hostile
// playlists.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarv::test {

enum class PlaylistEncoding {
    Utf16Le,     // UTF-16LE without a byte-order mark (starts "[" 00)
    Utf16LeBom,  // FF FE, then UTF-16LE
    Utf8,        // UTF-8 without a mark
    Utf8Bom,     // EF BB BF, then UTF-8
    LegacyCeD2,  // a first line in a legacy code page (bytes CE D2), then the text as UTF-8
};

struct PlaylistCamera {
    std::string entryName;               // UTF-8; also the name of the camera's section
    std::vector<std::string> files;      // "FileName<j>"
    std::vector<std::string> infos;      // "Info<j>", e.g. "100;200;1"
    std::optional<std::string> fileNum;  // written instead of the number of files
    std::optional<std::string> infoNum;  // written instead of the number of infos
};

struct PlaylistSpec {
    std::vector<PlaylistCamera> cameras;
    std::optional<std::string> cameraNum;  // written instead of the number of cameras
    int http = 0;
    std::string startTime;  // e.g. "20240102-100000"
    std::string endTime;
    PlaylistEncoding encoding = PlaylistEncoding::Utf16Le;
};

// The playlist's text (UTF-8, CR LF).
std::string PlaylistText(const PlaylistSpec& spec);
// The playlist's bytes, encoded as its description asks.
std::string PlaylistBytes(const PlaylistSpec& spec);
// Writes the playlist; fails the current test when the file cannot be written.
void WritePlaylist(const std::string& path, const PlaylistSpec& spec);
// UTF-8 to UTF-16LE bytes (no mark); malformed input bytes become U+FFFD.
std::string Utf16Le(const std::string& utf8);

}  // namespace tarv::test
