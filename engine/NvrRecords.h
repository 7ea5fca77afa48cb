// Records the NVR web services fill from their replies, besides the time ranges
// (RecordTimeRange, engine/PlaybackTimeline.h) and the timed texts (media/TimedTextList.h,
// media/PosTextEntry.h). Plain values: copies own their texts.
#pragma once

#include <cstdint>
#include <string>

// One bookmark a user set on a recording.
struct BookmarkRecord {
    uint8_t reserved1 = 0;
    uint8_t reserved2 = 0;
    int64_t start = 0;  // UTC seconds, as the NVR gives them
    int64_t end = 0;
    int32_t offsetSeconds = 0;  // the reply's zone (UTC = local + offset); 0 without one
    std::string title;
    std::string description;
    std::string serverName;
    std::string serverIp;
    std::string serverMac;  // upper case
    std::string cameraName;
    std::string cameraIndex;  // decimal text of the camera's channel
    std::string addedBy;
    int64_t reserved3 = 0;
    int32_t parsed = 0;  // 1 for a bookmark read from a reply
};

// A recording file the NVR names (a local or packaged path), with its download address.
struct RecPathEntry {
    int32_t reserved = 0;
    std::string path;
    int32_t size = 0;
    std::string tag;
    std::string url;  // set by the export
    int32_t reserved2 = 0;
    std::string fileName;
};

// A recording kept at a recording site other than the NVR itself.
struct RemoteRecordingInfo {
    std::string path;
    int64_t start = 0;
    int64_t end = 0;
    int32_t site = 0;
    std::string mac;
    std::string siteName;
    std::string channel;
    std::string fileLength;
};

// Recordings of one day of a month.
struct DayRecordCounts {
    int32_t normal = 0;
    int32_t event = 0;
};
