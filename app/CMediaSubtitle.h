// Side-file subtitles: the point-of-sale (".sub"), GPS (".gps") and metadata (".metadata") texts
// that come with a recording. Each file line ties a text to a second of the recording's clock:
//   ".sub", ".gps":   seconds;text
//   ".metadata":      seconds;duration;text
// Numbers are read like _wtoi64 (leading blanks and a sign, digits up to the first other
// character, saturated at the 64-bit limits). Within a text the byte 0x1B stands for a carriage
// return and 0xFF for a line feed, so one file line can carry several display lines.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CMplayer;
struct SideFileRecords;

enum SideFileKind : int32_t {
    kSideFilePos = 1,
    kSideFileGps = 2,
    kSideFileMetadata = 3,
};

// One accepted side-file line.
class CMediaSubtitle {
  public:
    explicit CMediaSubtitle(int32_t kind = 0) : kind(kind) {}
    virtual ~CMediaSubtitle() = default;

    int32_t kind = 0;   // SideFileKind
    int64_t start = 0;  // the line's second
    int64_t end = 0;    // POS and GPS: start; metadata: start + duration (saturated)
    QString text;
};

using SubtitleList = std::vector<std::shared_ptr<CMediaSubtitle>>;

// Parses one line (without its line end) into record by record.kind. True when the record got a
// non-empty text; start, end and text are only written then.
bool ParseSideFileLine(CMediaSubtitle& record, const std::string& line);

// Reads a side file of the given kind: one record per accepted line, in file order. Lines end at
// LF with an optional CR before it; a line longer than 1023 bytes is read in pieces of 1023
// bytes, each a line of its own. An empty path or a file that cannot be opened gives nothing.
SubtitleList LoadSideFile(const QString& path, int32_t kind);
SubtitleList LoadSubFile(const QString& path);
SubtitleList LoadGpsFile(const QString& path);
SubtitleList LoadMetadataFile(const QString& path);

// The three side files of a channel, POS first, then GPS, then metadata.
SideFileRecords LoadSideFiles(const QString& posPath, const QString& gpsPath,
                              const QString& metadataPath);
// The side files named by a channel's paths; fits CMplayer::SetSideFileLoader (runs on the
// channel's worker, reads files only).
SideFileRecords LoadChannelSideFiles(const CMplayer& channel);

// Whether a line is on screen at play time t (all signed 64-bit, no overflow):
// a POS line from its second for posSeconds seconds (start <= t < end + posSeconds), never when
// posSeconds is 0 or less; a GPS line only at its own second (start <= t <= end); a metadata line
// for its duration (start <= t < end).
bool PosLineShownAt(const CMediaSubtitle& record, int64_t t, int32_t posSeconds);
bool GpsLineShownAt(const CMediaSubtitle& record, int64_t t);
bool MetadataLineShownAt(const CMediaSubtitle& record, int64_t t);
