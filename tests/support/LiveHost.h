// What the live-camera host suites share: the engine's exported functions loaded with dlopen
// (as an integrator's program does), a player of kind 1 registered against a fake HTTP
// camera, and the camera's pictures with FFmpeg's own decode of each.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/TarvPlayerLibrary.h"
#include "tests/support/EngineLibrary.h"
#include "tests/support/FakeHttpCamera.h"
#include "tests/support/TestEncoder.h"
#include "tests/support/WaitFor.h"

namespace tarv::test {

// Each row gives a member name, the exported function, its pointer type and its mangled symbol.
// The symbol carries the length of the name and the parameter types: in _Z16CreateTarvPlayerPPcm,
// 16 is the length, PPc a char** and m an unsigned long. A changed parameter therefore needs a new
// symbol and a new pointer type together. The return type is not part of the symbol, so a wrong
// one is not noticed by the lookup.
#define LIVE_HOST_FUNCTIONS(X)                                                                    \
    X(Create, CreateTarvPlayer, void* (*)(char**, TarvWindow), "_Z16CreateTarvPlayerPPcm")        \
    X(Register, RegisterTarvPlayerInfo, int (*)(const char*, TarvPlayerInfo*, int),               \
      "_Z22RegisterTarvPlayerInfoPKcP14TarvPlayerInfoi")                                          \
    X(Destroy, DestoryTarvPlayer, void (*)(const char*), "_Z17DestoryTarvPlayerPKc")              \
    X(Command, SendTarvPlayerCommand, int (*)(const char*, EnumTarvPlayerControlCommand, void*),  \
      "_Z21SendTarvPlayerCommandPKc28EnumTarvPlayerControlCommandPv")                             \
    X(Status, GetTarvPlayerStatus, EnumTarvPlayerStatus (*)(const char*),                         \
      "_Z19GetTarvPlayerStatusPKc")                                                               \
    X(Speed, GetTarvPlayerSpeed, EnumTarvPlayerSpeed (*)(const char*),                            \
      "_Z18GetTarvPlayerSpeedPKc")                                                                \
    X(FilePlayTime, GetTarvPlayerFilePlayTime, int64_t (*)(const char*),                          \
      "_Z25GetTarvPlayerFilePlayTimePKc")                                                         \
    X(FileLength, GetTarvPlayerFileTimeLength, int64_t (*)(const char*),                          \
      "_Z27GetTarvPlayerFileTimeLengthPKc")                                                       \
    X(StartTime, GetTarvPlayerStartTime, int64_t (*)(const char*),                                \
      "_Z22GetTarvPlayerStartTimePKc")                                                            \
    X(EndTime, GetTarvPlayerEndTime, int64_t (*)(const char*), "_Z20GetTarvPlayerEndTimePKc")     \
    X(TimeInfoSize, GetTarvPlayerPlayTimeInfoSize, int64_t (*)(const char*, EnumRecordType),      \
      "_Z29GetTarvPlayerPlayTimeInfoSizePKc14EnumRecordType")                                     \
    X(ImageID, GetTarvPlayerImageID, int (*)(const char*, int*), "_Z20GetTarvPlayerImageIDPKcPi") \
    X(IsTarvgTime, GetTarvPlayerIsTarvgFormatFrameTime, int (*)(const char*, int*),               \
      "_Z35GetTarvPlayerIsTarvgFormatFrameTimePKcPi")                                             \
    X(StreamIsConnect, GetTarvPlayerStreamIsConnect, int (*)(const char*, int*),                  \
      "_Z28GetTarvPlayerStreamIsConnectPKcPi")                                                    \
    X(StreamByte, GetTarvPlayerStreamByte, int (*)(const char*, unsigned long*),                  \
      "_Z23GetTarvPlayerStreamBytePKcPm")                                                         \
    X(ServerName, GetTarvPlayerServerName, int (*)(const char*, char**),                          \
      "_Z23GetTarvPlayerServerNamePKcPPc")                                                        \
    X(CameraName, GetTarvPlayerCameraName, int (*)(const char*, char**),                          \
      "_Z23GetTarvPlayerCameraNamePKcPPc")                                                        \
    X(AudioInfo, GetAudioDecoderInfo, int (*)(const char*, char**),                               \
      "_Z19GetAudioDecoderInfoPKcPPc")                                                            \
    X(Image, GetTarvPlayerImageData, CTarvPlayerImageData* (*)(const char*),                      \
      "_Z22GetTarvPlayerImageDataPKc")                                                            \
    X(Preview, GetTarvPlayerPreviewImage,                                                         \
      int (*)(const char*, int64_t, CTarvPlayerImageRGBData**),                                   \
      "_Z25GetTarvPlayerPreviewImagePKclPP23CTarvPlayerImageRGBData")                             \
    X(Export, ExportPlaybackPlayingVideo, int (*)(const char*, char**, char**),                   \
      "_Z26ExportPlaybackPlayingVideoPKcPPcS2_")

// The first column becomes the member called on LiveApi(), as in LiveApi().Create or
// LiveApi().Status in LivePlayer.
TARV_ENGINE_API(LiveEngine, LiveApi, LIVE_HOST_FUNCTIONS)

// The camera's pictures: 160x96 JPEGs of FFmpeg's encoder, each carrying its frame marker,
// and FFmpeg's decode of each (by marker).
struct CameraPictures {
    // Entry i is the encoder's packet i, one whole JPEG. MakeCamera hands this list to the fake
    // camera.
    std::vector<std::vector<uint8_t>> jpegs;
    // PictureMatches uses the marker read from a picture as the index here, so this order must
    // stay that of the encoded frames.
    std::vector<DecodedPicture> decoded;
};

// The pictures are encoded and decoded on the first call and kept until the program ends. A
// function-local static is initialised once even when several threads call at the same time, so
// references into it stay valid for the tests.
inline const CameraPictures& Pictures() {
    static const CameraPictures pictures = [] {
        CameraPictures p;
        VideoSpec spec;
        spec.codec = TestVideoCodec::Mjpeg420;
        spec.width = 160;
        spec.height = 96;
        spec.frames = 25;
        const EncodedVideo video = EncodeVideo(spec);
        for (const auto& packet : video.packets) {
            p.jpegs.push_back(packet.data);
        }
        // The decode runs on the same EncodedVideo the JPEGs were copied from, so both lists
        // describe the same frames.
        p.decoded = OracleDecode(video);
        return p;
    }();
    return pictures;
}

// The registration of a live camera: stream 1 (and, with a second path, stream 2) on the
// camera itself (source kind 1), or on the server for the other source kinds.
struct LiveRegistration {
    std::string make;
    std::string model;
    std::string protocol = "HTTP";
    std::string path1 = "video1.mjpg";
    std::string path2;
    std::string cameraHost = "127.0.0.1";
    std::string port1;
    std::string port2;
    std::string user = "admin";
    std::string password = "secret";
    std::string serverHost = "127.0.0.1";
    int32_t serverPort = 9;
    int32_t serverPort2 = 9;
    int32_t sourceKind = 1;

    // The result points into this object's strings through c_str(). The registration must outlive
    // the returned struct, and none of its strings may be changed while the struct is in use.
    TarvPlayerInfo Info() const {
        // The braces zero the whole struct first, so a field not set below is 0 or null.
        TarvPlayerInfo info{};
        info.playerKind = 1;
        info.serverHost = serverHost.c_str();
        info.serverUser = "nvr";
        info.serverPassword = "nvrpass";
        info.serverExtra = "";
        info.serverName = "Lobby NVR";
        info.serverPort = serverPort;
        info.serverPort2 = serverPort2;
        info.channel = 3;
        info.cameraHost = cameraHost.c_str();
        info.cameraUser = user.c_str();
        info.cameraPassword = password.c_str();
        info.cameraName = "Front door";
        info.cameraMake = make.c_str();
        info.cameraModel = model.c_str();
        info.httpPort = 80;
        info.sipPort = 5060;
        info.stream1Path = path1.c_str();
        info.stream1Port = port1.c_str();
        info.stream1Protocol = protocol.c_str();
        info.stream2Path = path2.c_str();
        info.stream2Port = port2.c_str();
        info.stream2Protocol = protocol.c_str();
        info.stream1UrlKind = 1;
        // Stream 2 counts as given only when path2 has text. Its port and protocol are filled in
        // either way.
        info.stream2UrlKind = path2.empty() ? 0 : 1;
        info.sourceKind = sourceKind;
        info.recordType = -1;
        info.mediaPath = nullptr;
        return info;
    }
};

// Owns one player handle of the engine from construction to destruction. The usual order is
// construct, Register, then commands and polling. Copying is deleted because two owners would
// destroy and free the same handle.
class LivePlayer {
  public:
    // The engine writes the new handle through the char** argument. The window passed is 0, so no
    // window is given to draw in.
    LivePlayer() { LiveApi().Create(&handle_, 0); }
    ~LivePlayer() { Destroy(); }
    LivePlayer(const LivePlayer&) = delete;
    LivePlayer& operator=(const LivePlayer&) = delete;

    const char* handle() const { return handle_; }
    // The engine gets the handle before its text is freed, since the call still reads it. Setting
    // it to null makes a second call do nothing, so a test may destroy the player early and the
    // destructor can still run.
    void Destroy() {
        if (handle_ != nullptr) {
            LiveApi().Destroy(handle_);
            std::free(handle_);
            handle_ = nullptr;
        }
    }
    // Both info and the strings of r need to last for the length of this call. info is a local and
    // is gone when it returns.
    int Register(const LiveRegistration& r, int autoPlay = 0) {
        TarvPlayerInfo info = r.Info();
        return LiveApi().Register(handle_, &info, autoPlay);
    }
    int Status() const { return LiveApi().Status(handle_); }
    // Polls Status through WaitFor and gives false when the status was not reached within the
    // limit, 20 seconds by default.
    bool WaitStatus(int status, int limitMs = 20000) const {
        return WaitFor([&] { return Status() == status; }, limitMs);
    }
    int Command(EnumTarvPlayerControlCommand command, void* argument = nullptr) const {
        return LiveApi().Command(handle_, command, argument);
    }
    // Sends the address of the by-value parameter, which is valid only during the call. A literal
    // 0 picks this overload, because int is an exact match, while nullptr picks the one above.
    int Command(EnumTarvPlayerControlCommand command, int32_t value) const {
        return Command(command, &value);
    }
    // Marker of the current picture; -1 without one.
    int Marker() const {
        // The image is asked for anew on each call, so two calls may see different pictures. A
        // picture narrower than 64 pixels gives -1 without its marker being read.
        const CTarvPlayerImageData* image = LiveApi().Image(handle_);
        if (image == nullptr || image->plane[0] == nullptr || image->width < 64) {
            return -1;
        }
        return ReadFrameMarker(image->plane[0], image->pitch[0], image->width, image->height);
    }
    // True when the current picture equals FFmpeg's decode of the JPEG it shows.
    bool PictureMatchesItsJpeg() const { return PictureMatches(Pictures().decoded); }
    // True when the current picture equals FFmpeg's decode of the picture with its marker.
    bool PictureMatches(const std::vector<DecodedPicture>& decoded) const {
        // The marker read from the luma plane picks the reference: marker 7 is compared with
        // decoded[7]. The size is compared next, and last the MD5 over all three planes. Any
        // mismatch on the way gives false.
        const CTarvPlayerImageData* image = LiveApi().Image(handle_);
        if (image == nullptr || image->plane[0] == nullptr) {
            return false;
        }
        const int marker =
            ReadFrameMarker(image->plane[0], image->pitch[0], image->width, image->height);
        // With the 25 pictures of Pictures(), markers 0 to 24 pass. Anything else would index
        // outside the list.
        if (marker < 0 || marker >= static_cast<int>(decoded.size())) {
            return false;
        }
        const auto& want = decoded[marker];
        if (image->width != want.width || image->height != want.height) {
            return false;
        }
        // The chroma plane size comes from the reference decode, and each plane is passed with its
        // own pitch.
        return PlanesMd5(image->plane[0], image->pitch[0], image->plane[1], image->pitch[1],
                         image->plane[2], image->pitch[2], image->width, image->height,
                         want.chroma_width, want.chroma_height) == want.md5;
    }
    // True when the picture changes within the limit (the stream moves).
    bool PicturesMove(int limitMs = 5000) const {
        // There are two waits, first for any marker and then for a different one. Each may take
        // limitMs, so the default can last about 10 seconds. Losing the picture (-1) does not
        // count as movement.
        int first = -1;
        if (!WaitFor([&] { return (first = Marker()) >= 0; }, limitMs)) {
            return false;
        }
        return WaitFor([&] { return Marker() >= 0 && Marker() != first; }, limitMs);
    }
    // Works for the getters that hand back a text through a char** and return 0 on success. A
    // failure becomes readable text, so a result of 3 gives "(3)" and a result of 0 with no text
    // gives "(0)". The returned text belongs to the caller and is freed here after the copy.
    std::string Text(int (*get)(const char*, char**)) const {
        char* text = nullptr;
        const int result = get(handle_, &text);
        if (result != 0 || text == nullptr) {
            return "(" + std::to_string(result) + ")";
        }
        std::string out = text;
        std::free(text);
        return out;
    }

  private:
    char* handle_ = nullptr;
};

// The first call also encodes the pictures, through Pictures(). The row is moved into the camera,
// and its default is a value-initialised one.
inline std::unique_ptr<FakeHttpCamera> MakeCamera(FakeCameraRow row = {}) {
    return std::make_unique<FakeHttpCamera>(std::move(row), Pictures().jpegs);
}

}  // namespace tarv::test
