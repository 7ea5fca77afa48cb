// The desktop program's door to the playback engine.
//
// IEngineApi has one virtual per exported engine function the program calls, in C++ form:
// handles are std::string (empty = none), texts come back as UTF-8 std::string, preview
// pictures come back owned. RealEngineApi forwards each call to libTarvPlayerLibrary; tests
// install a scriptable fake with SetEngineApiForTest.
//
// Contract:
// - Every call may come from any thread (channel workers poll status while the user-interface
//   thread pulls pictures); implementations are thread-safe.
// - Results keep the engine's meaning: 0 success, -1 failure; 0 for unknown handles in the
//   status, time and length queries.
// - GetTarvPlayerCImageRGBData returns the engine's own picture, valid until the next call for
//   the same handle; callers copy what they keep.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/TarvPlayerLibrary.h"

// The six display switches of a player, in the engine's order.
struct EngineOsdSetting {
    int serverName = 0;
    int cameraName = 0;
    int timeZone = 0;
    int dateTime = 0;
    int subtitles = 0;
    int audioTag = 0;
};

// The two display colours of a player's renderer.
struct EngineOsdColor {
    int red1 = 0, green1 = 0, blue1 = 0;
    int red2 = 0, green2 = 0, blue2 = 0;
};

class IEngineApi {
  public:
    virtual ~IEngineApi() = default;

    // Makes a window-less player; its handle text, or empty when none was made.
    virtual std::string CreateTarvPlayer() = 0;
    virtual int RegisterTarvPlayerInfo(const std::string& handle, const TarvPlayerInfo& info,
                                       int autoPlay) = 0;
    virtual void DestoryTarvPlayer(const std::string& handle) = 0;
    // argument: null, int32_t* (speed, frame step), int64_t* (seek) or uint8_t* (sound).
    virtual int SendTarvPlayerCommand(const std::string& handle,
                                      EnumTarvPlayerControlCommand command, void* argument) = 0;
    virtual int GetTarvPlayerStatus(const std::string& handle) = 0;

    virtual int SetTarvPlayerOSDSetting(const std::string& handle, const EngineOsdSetting& s) = 0;
    virtual int GetTarvPlayerOSDSetting(const std::string& handle, EngineOsdSetting* out) = 0;
    virtual int GetTarvPlayerOSDColor(const std::string& handle, EngineOsdColor* out) = 0;

    virtual int64_t GetTarvPlayerFileTimeLength(const std::string& handle) = 0;
    virtual int64_t GetTarvPlayerPlayTime(const std::string& handle) = 0;
    virtual int64_t GetTarvPlayerFilePlayTime(const std::string& handle) = 0;
    virtual int GetTarvPlayerIsTarvgFormatFrameTime(const std::string& handle, int* out) = 0;
    virtual float GetTarvPlayerServerTimeZone(const std::string& handle) = 0;

    virtual int GetTarvPlayerImageID(const std::string& handle, int* out) = 0;
    // The engine's picture at 24 or 32 bits, or null.
    virtual CTarvPlayerImageRGBData* GetTarvPlayerCImageRGBData(const std::string& handle,
                                                                int bits) = 0;
    // A new preview picture at time (seconds on the player's time line), or null.
    virtual std::unique_ptr<CTarvPlayerImageRGBData> GetTarvPlayerPreviewImageByThread(
        const std::string& handle, int64_t time) = 0;

    // Names and paths: 0 with *out filled, -1 with *out untouched.
    virtual int GetTarvPlayerServerName(const std::string& handle, std::string* out) = 0;
    virtual int GetTarvPlayerCameraName(const std::string& handle, std::string* out) = 0;
    virtual int GetTarvPlayerFileTimeMediaPath(const std::string& handle, int64_t time,
                                               std::string* out) = 0;

    virtual void ResizeTarvPlayer(const std::string& handle) = 0;
};

// Forwards every call to the engine library.
class RealEngineApi : public IEngineApi {
  public:
    std::string CreateTarvPlayer() override;
    int RegisterTarvPlayerInfo(const std::string& handle, const TarvPlayerInfo& info,
                               int autoPlay) override;
    void DestoryTarvPlayer(const std::string& handle) override;
    int SendTarvPlayerCommand(const std::string& handle, EnumTarvPlayerControlCommand command,
                              void* argument) override;
    int GetTarvPlayerStatus(const std::string& handle) override;
    int SetTarvPlayerOSDSetting(const std::string& handle, const EngineOsdSetting& s) override;
    int GetTarvPlayerOSDSetting(const std::string& handle, EngineOsdSetting* out) override;
    int GetTarvPlayerOSDColor(const std::string& handle, EngineOsdColor* out) override;
    int64_t GetTarvPlayerFileTimeLength(const std::string& handle) override;
    int64_t GetTarvPlayerPlayTime(const std::string& handle) override;
    int64_t GetTarvPlayerFilePlayTime(const std::string& handle) override;
    int GetTarvPlayerIsTarvgFormatFrameTime(const std::string& handle, int* out) override;
    float GetTarvPlayerServerTimeZone(const std::string& handle) override;
    int GetTarvPlayerImageID(const std::string& handle, int* out) override;
    CTarvPlayerImageRGBData* GetTarvPlayerCImageRGBData(const std::string& handle,
                                                        int bits) override;
    std::unique_ptr<CTarvPlayerImageRGBData> GetTarvPlayerPreviewImageByThread(
        const std::string& handle, int64_t time) override;
    int GetTarvPlayerServerName(const std::string& handle, std::string* out) override;
    int GetTarvPlayerCameraName(const std::string& handle, std::string* out) override;
    int GetTarvPlayerFileTimeMediaPath(const std::string& handle, int64_t time,
                                       std::string* out) override;
    void ResizeTarvPlayer(const std::string& handle) override;
};

// The process's engine: the real library unless a test installed another one.
IEngineApi& Engine();

// Installs api as the process's engine (null restores the real one). Tests only; call it
// while no channel worker runs.
void SetEngineApiForTest(IEngineApi* api);

// Installs an engine for the lifetime of the object (tests only).
class ScopedEngineApi {
  public:
    explicit ScopedEngineApi(IEngineApi& api) { SetEngineApiForTest(&api); }
    ~ScopedEngineApi() { SetEngineApiForTest(nullptr); }
    ScopedEngineApi(const ScopedEngineApi&) = delete;
    ScopedEngineApi& operator=(const ScopedEngineApi&) = delete;
};
