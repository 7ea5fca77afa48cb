// The engine's own descriptions of what a player shows, converted from the host's registration
// record (TarvPlayerInfo), and the check that decides whether a record is acceptable.
//
// The player keeps one of each as a member; its session reads (and the playback session partly
// writes) them through a pointer for as long as the session lives. Texts are UTF-8; a null text
// pointer in the host's record becomes the empty text. Nothing keeps a pointer into the host's
// record: the conversions copy what they take.
#pragma once

#include <cstdint>
#include <string>

#include "engine/TarvPlayerLibrary.h"

// Description of a live camera (record kind 1).
struct TarvPlayerCameraRecord {
    std::string serverHost;
    std::string serverPort;   // decimal text of serverPort
    std::string serverPort2;  // decimal text of serverPort2
    std::string serverUser;
    std::string serverPassword;
    std::string serverExtra;
    std::string serverName;
    int32_t options = 0;
    std::string cameraHost;
    std::string httpPort;  // decimal text
    std::string cameraUser;
    std::string cameraPassword;
    std::string cameraName;
    std::string cameraMake;
    std::string cameraModel;
    // Index 0 is stream 1. Stream 2's texts stay empty when the record gives none.
    std::string streamProtocol[2];
    std::string streamPort[2];
    std::string streamPath[2];
    int32_t urlKind[2] = {0, 0};  // urlKind[1] == 0: the camera has no second stream
    int32_t streamParam[2] = {0, 0};
    std::string sipPort;  // decimal text
    int32_t channel = 0;
    int32_t decoderType = 0;
    int32_t viewRatio = 0;       // an EnumViewRatio
    int32_t selectedStream = 0;  // the stream the camera session last selected
    int32_t sourceKind = 0;
};

// Description of recordings (record kind 2): NVR playback, or local playback when mediaPath is
// not empty.
struct TarvPlayerPlaybackRecord {
    std::string serverHost;
    std::string serverPort;  // decimal text of serverPort
    std::string serverUser;
    std::string serverPassword;
    std::string device;  // filled by the playback session (the NVR's MAC text)
    std::string serverName;
    int32_t serverType = 1;
    std::string firmware;  // filled by the playback session
    int32_t options = 0;   // EnumTarvPlayerSubtitlesData bits
    std::string cameraName;
    int32_t channel = 0;
    int32_t recordType = -1;
    int64_t startTime = 0;  // seconds since 1970
    int64_t endTime = 0;
    int32_t startPosition = 0;  // seconds from the beginning of the recordings
    std::string mediaPath;
    int32_t wholeDays = 0;
    int32_t decoderType = 0;  // the record's decoderType is not taken for recordings
    int32_t viewRatio = 0;
};

// True when a record may be registered:
// - kind 2 with a mediaPath, empty or not (nothing else is checked: a non-empty path plays
//   locally, an empty one opens NVR playback from the other fields);
// - otherwise serverHost, serverUser, serverPassword, serverName present and serverPort and
//   channel non-zero, and further
//   - kind 1: serverExtra, cameraHost, cameraUser, cameraPassword, cameraName, stream1Path,
//     stream1Port and stream1Protocol present;
//   - kind 2 without a path (NVR playback): recordType not -1 and startTime < endTime.
// Every other kind is refused.
bool IsValidTarvPlayerInfo(const TarvPlayerInfo& info);

TarvPlayerCameraRecord MakeCameraRecord(const TarvPlayerInfo& info);
TarvPlayerPlaybackRecord MakePlaybackRecord(const TarvPlayerInfo& info);
