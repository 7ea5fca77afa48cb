/*
 * Turns the player's camera record into what a session connects with: a make code, a port, a
 * stream path and a two-way-audio endpoint. FillStreamProfile picks host and port by source kind
 * and relies on PortFromText and BuildNvrStreamPath for the rest, while SelectTwoWayAudioEndpoint
 * works separately from the make, the model and the SIP port. Both write back into the shared
 * record, so upper-cased texts and a defaulted source kind stay visible to later calls.
 */
#include "engine/CameraMake.h"

#include <cstdio>

namespace {

// A prefix must be written in upper case, because only the make is folded before the comparison.
struct MakePrefix {
    const char* prefix;
    CameraMakeCode code;
};

// Tested in this order; the first prefix the upper-cased make begins with wins.
constexpr MakePrefix kMakePrefixes[] = {
    {"AXIS", 9},    {"VIVOTEK", 12},        {"CNB", 25},        {"PANASONIC", 11}, {"MOBOTIX", 30},
    {"ONVIF", 13},  {"GEOVISION", 31},      {"EVERFOCUS", 32},  {"ACTI", 10},      {"CPPLUS", 33},
    {"BOSCH", 34},  {"MESSOA", 35},         {"SONY", 23},       {"CANON", 24},     {"ELMO", 36},
    {"NEXCOM", 37}, {"GENERIC_RTSP", 26},   {"SANYO", 38},      {"AVTECH", 39},    {"ICANTEK", 40},
    {"PROBE", 41},  {"SECUBEST", 42},       {"ETROVISION", 43}, {"SHANY", 44},     {"SAMSUNG", 45},
    {"3S", 46},     {"GRUNDIG", 47},        {"AFIDUS", 48},     {"DYNACOLOR", 49}, {"LG", 50},
    {"ZAVIO", 51},  {"PROVISION", 52},      {"AIRLIVE", 53},    {"ONCAM", 55},     {"D-LINK", 56},
    {"QNVR", 29},   {"ARECONT VISION", 57}, {"FORENIX", 58},    {"SUNELL", 59},    {"TOPVIEW", 60},
    {"NAKAYO", 61}, {"ONLY", 62},           {"PINETRON", 63},   {"HITACHI", 64},   {"HANWHA", 65},
    {"TOA", 66},    {"HERTONE", 67},
};

// Matches the word anywhere, unlike the prefix table: a make of "MY AXIS" gets the AXIS audio
// endpoint although its make code is the default 8.
bool Contains(const std::string& text, const char* word) {
    return text.find(word) != std::string::npos;
}

}  // namespace

std::string UpperCaseText(const std::string& text) {
    std::string upper = text;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return upper;
}

CameraMakeCode CameraMakeCodeFromText(const std::string& make) {
    std::string upper = UpperCaseText(make);
    for (const MakePrefix& row : kMakePrefixes) {
        // Searching backwards from position 0 can match only at the very start, so "Sony x" gives
        // 23 and "x Sony" does not.
        if (upper.rfind(row.prefix, 0) == 0) {
            return row.code;
        }
    }
    return kCameraMakeDefault;
}

uint16_t PortFromText(const std::string& text) {
    // Accumulated modulo 2^16, which keeps exactly the low 16 bits of any length of digits.
    uint32_t value = 0;
    for (char c : text) {
        // Stops at the first character that is no digit: "554/tcp" gives 554, while a leading
        // space or sign gives 0.
        if (c < '0' || c > '9') {
            break;
        }
        // Masking at each step keeps the value below 65536, so the next multiplication cannot
        // overflow. "65616" ends as 80, which is 65616 less 65536.
        value = (value * 10 + static_cast<uint32_t>(c - '0')) & 0xFFFFu;
    }
    return static_cast<uint16_t>(value);
}

std::string CameraRecordHelper::BuildNvrStreamPath(int32_t index, int32_t sourceKind) const {
    // Even with two 11-character numbers the longest of these paths has 70 characters, so the
    // buffer holds it with its terminator.
    char path[128];
    int channel = record_->channel;
    // Stream numbers in the paths count from one, so index 0 asks for stream 1.
    int stream = index + 1;
    switch (sourceKind) {
        case 1:
            // Only this kind uses the index as an array subscript, hence the range check here.
            return index >= 0 && index <= 1 ? record_->streamPath[index] : std::string();
        case 2:
            std::snprintf(path, sizeof path, "NVR_streaming_request/from_nvr_proxy/ch_%d/stream_%d",
                          channel, stream);
            return path;
        case 3:
            // The index plays no part for this kind: channel 4 ends in "ch_4/stream_0" for either
            // stream.
            std::snprintf(path, sizeof path,
                          "NVR_streaming_request/from_nvr_record/ch_%d/stream_%d", channel, 0);
            return path;
        case 4:
            std::snprintf(path, sizeof path, "NVR_streaming_request/from_nvr_relay/ch_%d/stream_%d",
                          channel, stream);
            return path;
        case 5:
            // The stream comes before the channel here, the reverse of the other formats: index 1
            // on channel 3 gives "stream=2&channel=3".
            std::snprintf(path, sizeof path, "ss-Tunnel/media?stream=%d&channel=%d", stream,
                          channel);
            return path;
        default:
            return std::string();
    }
}

// Fields not assigned here, such as makeCode and rtspOption, keep what the caller put there; the
// make is passed on as text only.
bool CameraRecordHelper::FillStreamProfile(int32_t index, CameraStreamProfile* profile) {
    // A urlKind of 0 marks a missing second stream; for stream 0 the same value is accepted.
    if (profile == nullptr || index < 0 || index > 1 || (index == 1 && record_->urlKind[1] == 0)) {
        return false;
    }
    // The default has to be set before the switch and the path builder read it; kind 0 matches no
    // case in either and would leave host and path empty.
    if (record_->sourceKind == 0) {
        record_->sourceKind = 2;
    }
    std::string host;
    std::string portText;
    // Kind 1 addresses the camera itself, with a port for each stream; kinds 2 to 5 address the
    // server and differ in which of its two ports they use.
    switch (record_->sourceKind) {
        case 1:
            host = record_->cameraHost;
            portText = record_->streamPort[index];
            break;
        case 2:
        case 3:
            host = record_->serverHost;
            portText = record_->serverPort;
            break;
        case 4:
        case 5:
            host = record_->serverHost;
            portText = record_->serverPort2;
            break;
        default:
            break;
    }
    profile->host = host;
    profile->port = PortFromText(portText);
    profile->user = record_->cameraUser;
    profile->password = record_->cameraPassword;
    profile->protocol = record_->streamProtocol[index];
    profile->path = BuildNvrStreamPath(index, record_->sourceKind);
    profile->urlKind = record_->urlKind[index];
    profile->streamValue = record_->streamParam[index];
    record_->cameraMake = UpperCaseText(record_->cameraMake);
    profile->make = record_->cameraMake;
    profile->model = record_->cameraModel;
    // Set only after the index has been accepted, so a refused call leaves the earlier selection
    // in place.
    record_->selectedStream = index;
    return true;
}

bool CameraRecordHelper::SelectTwoWayAudioEndpoint(int32_t* kind, std::string* path) {
    if (kind == nullptr || path == nullptr) {
        return false;
    }
    *kind = kTwoWayAudioNone;
    // Without a SIP port there is no two-way audio, whatever the make; the record's texts are then
    // not upper-cased either.
    if (record_->sipPort.empty()) {
        return false;
    }
    record_->cameraMake = UpperCaseText(record_->cameraMake);
    record_->cameraModel = UpperCaseText(record_->cameraModel);
    const std::string& make = record_->cameraMake;
    // The first word found wins, so the order of the tests matters: a make holding both "ONLY" and
    // "SONY" takes the ONLY path.
    if (Contains(make, "TARV")) {
        // The whole model must match, its space included; letter case does not matter because the
        // model was folded above.
        if (record_->cameraModel == "SPD-200-S 30X") {
            *kind = kTwoWayAudioTarvSpeedDome;
            // This kind carries no path, and SelectOwnEndpoint passes the same string on each
            // call, so a path from an earlier choice has to be removed.
            path->clear();
        } else {
            *kind = kTwoWayAudioPath;
            *path = "/cgi-bin/instream.cgi";
        }
    } else if (Contains(make, "CANON")) {
        *kind = kTwoWayAudioPath;
        *path = "/-wvaudio-01-/info";
    } else if (Contains(make, "AXIS")) {
        *kind = kTwoWayAudioPath;
        *path = "/axis-cgi/audio/transmit.cgi";
    } else if (Contains(make, "ONLY")) {
        *kind = kTwoWayAudioPath;
        *path = "/cgi-bin/audio.fcgi";
    } else if (Contains(make, "SUNELL")) {
        *kind = kTwoWayAudioPath;
        *path = "/cgi-bin/audio.cgi?userName=" + record_->cameraUser +
                "&password=" + record_->cameraPassword +
                "&action=send&cameraID=1&EncoderType=G711_ULAW";
    } else if (Contains(make, "SONY")) {
        *kind = kTwoWayAudioPath;
        *path = "/audio-out/g711_64.cgi";
    } else if (Contains(make, "VIVOTEK")) {
        *kind = kTwoWayAudioVivotek;
    } else if (Contains(make, "HERTONE")) {
        *kind = kTwoWayAudioHertone;
        path->clear();
    } else if (Contains(make, "TOA")) {
        *kind = kTwoWayAudioPath;
        *path = "/unicast/codec1";
    } else if (Contains(make, "ONVIF")) {
        *kind = kTwoWayAudioOnvif;
        path->clear();
    }
    // A make that matches no word still has the none set at the top and so returns false.
    return *kind != kTwoWayAudioNone;
}
