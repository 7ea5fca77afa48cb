// Camera makes and connection profiles: the make code that names a camera make inside the
// engine, the connection profile of one camera stream, the helper through which a live camera
// session reads the player's camera description, and the NVR connection record of a playback
// session.
//
// Plain data and pure functions; no locks. The helper writes into the camera description it is
// given (the stream in use, the upper-cased make and model), so its caller owns that record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/TarvPlayerRecords.h"

using CameraMakeCode = int32_t;

// The code of makes that none of the known prefixes starts.
constexpr CameraMakeCode kCameraMakeDefault = 8;
// The code stamped on frames that come from a recorder rather than a camera.
constexpr CameraMakeCode kCameraMakeRecorder = 28;

// Upper-cases the make and returns the code of the first known prefix it begins with; 8 when
// none matches (an empty make included).
CameraMakeCode CameraMakeCodeFromText(const std::string& make);

// ASCII upper-casing of a UTF-8 text (other characters unchanged).
std::string UpperCaseText(const std::string& text);

// Connection profile of one camera stream.
struct CameraStreamProfile {
    std::string host;
    uint16_t port = 80;
    std::string protocol;
    std::string path;
    CameraMakeCode makeCode = kCameraMakeDefault;
    uint8_t rtspOption = 0;
    std::string user;
    std::string password;
    std::string extraText1;
    uint16_t extraPort = 0;
    std::string extraText2;
    std::string extraText3;
    std::string make;
    std::string model;
    int32_t urlKind = 0;  // 3 marks an NVR media-player path
    int32_t streamValue = 0;
    int32_t secondPort = 80;
    bool flag = true;
    std::vector<std::string> list;
};

// Two-way-audio endpoint kinds chosen from the make and model.
enum TwoWayAudioEndpointKind : int32_t {
    kTwoWayAudioNone = 0,
    kTwoWayAudioPath = 1,
    kTwoWayAudioTarvSpeedDome = 2,
    kTwoWayAudioVivotek = 4,
    kTwoWayAudioHertone = 5,
    kTwoWayAudioOnvif = 6,
};

// Port of a decimal text: leading digits only (0 when there are none), low 16 bits kept.
uint16_t PortFromText(const std::string& text);

class CameraRecordHelper {
  public:
    // record is not owned and must outlive the helper.
    explicit CameraRecordHelper(TarvPlayerCameraRecord* record) : record_(record) {}

    std::string GetServerName() const { return record_->serverName; }
    std::string GetCameraName() const { return record_->cameraName; }
    // The stream path for a stream index (0 or 1) and a source kind (1 to 5); empty otherwise.
    std::string BuildNvrStreamPath(int32_t index, int32_t sourceKind) const;
    // Fills the profile of stream 0 or 1; false, profile untouched, for an index above 1 or a
    // second stream that the camera does not have. Source kind 0 becomes 2 in the record.
    bool FillStreamProfile(int32_t index, CameraStreamProfile* profile);
    // Chooses the two-way-audio endpoint from the make and model (upper-casing both in the
    // record); true when a kind other than none was chosen.
    bool SelectTwoWayAudioEndpoint(int32_t* kind, std::string* path);

    int32_t EndpointKind() const { return endpointKind_; }
    const std::string& EndpointPath() const { return endpointPath_; }
    // Runs SelectTwoWayAudioEndpoint on the helper's own kind and path.
    void SelectOwnEndpoint() { SelectTwoWayAudioEndpoint(&endpointKind_, &endpointPath_); }

  private:
    TarvPlayerCameraRecord* record_;
    int32_t endpointKind_ = kTwoWayAudioNone;
    std::string endpointPath_;
};

// The NVR connection record of a playback session.
struct DeviceConnectionProfile {
    std::string host;
    std::string hostText;
    uint16_t port = 80;
    std::string userName;
    std::string password;
    std::string mac;
    uint16_t secondPort = 80;
    std::string cgiDirectory = "cgi-bin";
    uint16_t rtspPort = 554;
    uint16_t furtherPort = 8080;
    std::string proxyHost;
    std::string proxyUser;
    std::string proxyPassword;
    std::string texts[10];
    int32_t limits[4] = {50, 50, 50, 50};
    std::string wideText;
    std::vector<uint8_t> array;
};
