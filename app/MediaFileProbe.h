// The media-file probe: examines a file or address once before it enters the media list. It
// decides the kind from the extension, tells remote sources from local files, refuses local
// files that are missing, unreadable or of the wrong inner format, reads the password and the
// camera name a recorder writes into its files, and finds the recording's time span from the
// file name when the name carries it, else from the first and last video frames.
//
// Every byte of the file is treated as hostile: reads go through a bounded reader that returns
// zeros past the end of the file, and every size read from the file is checked against it.
#pragma once

#include <QString>
#include <cstdint>

enum class MediaKind { Unknown = -1, Avi = 0, Nvr = 1, List = 2 };

// Results of ProbeMediaFile.
enum MediaProbeCode {
    kProbeAccepted = 0,
    kProbeMissing = -2,       // a local path that does not exist
    kProbeBadExtension = -3,  // none of ".avi", ".nvr", ".list"
    kProbeWrongFormat = -4,   // the codec codes do not match the extension
    kProbeUnreadable = -5,    // exists but cannot be opened for reading
};

struct MediaProbeResult {
    int code = -1;  // a MediaProbeCode
    MediaKind kind = MediaKind::Unknown;
    bool remote = false;
    QString password;    // ".nvr" only; empty when the file holds none
    QString cameraName;  // empty when the file holds none
    // Seconds since 1970 (local calendar times of the recorder, converted with the local time
    // zone, daylight saving off). Valid only when hasTimes is set; the caller keeps its own
    // times otherwise.
    bool hasTimes = false;
    bool timesFromName = false;
    int64_t startTime = 0;
    int64_t endTime = 0;
    bool unfinished = false;  // the RIFF size was never written (examined only for frame times)
};

// Probes one path. The path is never rewritten: a local file whose name holds "[" and "]" is a
// local file like any other and is checked.
MediaProbeResult ProbeMediaFile(const QString& path);

// Largest password the probe takes from a file, in bytes (the field before the next chunk).
constexpr int kMaxPasswordBytes = 82;
