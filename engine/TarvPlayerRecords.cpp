/*
 * Checks a host's registration record and copies it into the engine's own camera or playback
 * description. The check looks only at presence and a few values, so the two conversions do not
 * lean on it: a null text they meet becomes an empty one. Neither conversion looks at playerKind,
 * so the caller must pick the one that fits the record.
 */
#include "engine/TarvPlayerRecords.h"

namespace {

// Building a std::string from a null pointer is undefined, hence the test.
std::string Text(const char* text) {
    return text ? std::string(text) : std::string();
}

std::string Decimal(int32_t value) {
    return std::to_string(value);
}

// Tells null from empty: a serverPassword of "" counts as present, a null one does not.
bool Present(const char* text) {
    return text != nullptr;
}

}  // namespace

bool IsValidTarvPlayerInfo(const TarvPlayerInfo& info) {
    // A path, even an empty one, decides alone. An empty path opens NVR playback from the
    // other fields; one that lacks them fails its login (status 4).
    if (info.playerKind == 2 && info.mediaPath != nullptr) {
        return true;
    }
    if (info.playerKind != 1 && info.playerKind != 2) {
        return false;
    }
    if (!Present(info.serverHost) || !Present(info.serverUser) || !Present(info.serverPassword) ||
        !Present(info.serverName) || info.serverPort == 0 || info.channel == 0) {
        return false;
    }
    // The second stream's fields, cameraMake and cameraModel are not required; a record that lacks
    // them is accepted and those texts end up empty.
    if (info.playerKind == 1) {
        return Present(info.serverExtra) && Present(info.cameraHost) && Present(info.cameraUser) &&
               Present(info.cameraPassword) && Present(info.cameraName) &&
               Present(info.stream1Path) && Present(info.stream1Port) &&
               Present(info.stream1Protocol);
    }
    // The comparison is strict, so a span of no length is refused: 100 to 101 passes, 100 to 100
    // does not.
    return info.recordType != -1 && info.startTime < info.endTime;
}

TarvPlayerCameraRecord MakeCameraRecord(const TarvPlayerInfo& info) {
    TarvPlayerCameraRecord r;
    r.serverHost = Text(info.serverHost);
    r.serverPort = Decimal(info.serverPort);
    r.serverPort2 = Decimal(info.serverPort2);
    r.serverUser = Text(info.serverUser);
    r.serverPassword = Text(info.serverPassword);
    r.serverExtra = Text(info.serverExtra);
    r.serverName = Text(info.serverName);
    r.options = info.options;
    r.cameraHost = Text(info.cameraHost);
    r.httpPort = Decimal(info.httpPort);
    r.cameraUser = Text(info.cameraUser);
    r.cameraPassword = Text(info.cameraPassword);
    r.cameraName = Text(info.cameraName);
    r.cameraMake = Text(info.cameraMake);
    r.cameraModel = Text(info.cameraModel);
    r.streamProtocol[0] = Text(info.stream1Protocol);
    r.streamPort[0] = Text(info.stream1Port);
    r.streamPath[0] = Text(info.stream1Path);
    r.streamProtocol[1] = Text(info.stream2Protocol);
    r.streamPort[1] = Text(info.stream2Port);
    r.streamPath[1] = Text(info.stream2Path);
    r.urlKind[0] = info.stream1UrlKind;
    r.urlKind[1] = info.stream2UrlKind;
    r.streamParam[0] = info.stream1Param;
    r.streamParam[1] = info.stream2Param;
    r.sipPort = Decimal(info.sipPort);
    r.channel = info.channel;
    r.decoderType = info.decoderType;
    // Not read from the record: a new description starts with both at zero.
    r.viewRatio = 0;
    r.selectedStream = 0;
    r.sourceKind = info.sourceKind;
    return r;
}

TarvPlayerPlaybackRecord MakePlaybackRecord(const TarvPlayerInfo& info) {
    TarvPlayerPlaybackRecord r;
    r.serverHost = Text(info.serverHost);
    r.serverPort = Decimal(info.serverPort);
    r.serverUser = Text(info.serverUser);
    r.serverPassword = Text(info.serverPassword);
    r.serverName = Text(info.serverName);
    // Fixed, not read from the record. device and firmware stay empty here, for the playback
    // session to fill.
    r.serverType = 1;
    r.options = info.options;
    r.cameraName = Text(info.cameraName);
    r.channel = info.channel;
    r.recordType = info.recordType;
    r.startTime = info.startTime;
    r.endTime = info.endTime;
    r.startPosition = info.startPosition;
    // A null and an empty path look the same from here on, although IsValidTarvPlayerInfo tells
    // them apart.
    r.mediaPath = Text(info.mediaPath);
    r.wholeDays = info.wholeDays;
    r.decoderType = 0;
    r.viewRatio = 0;
    return r;
}
