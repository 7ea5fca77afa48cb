// TarvPlayerLibrary: the playback engine's exported interface.
//
// A host creates players by handle, registers what each is to show, commands it, polls its
// status and pulls its pictures:
//   CreateTarvPlayer -> optional OSD setters -> RegisterTarvPlayerInfo -> poll
//   GetTarvPlayerStatus until 5 (ready) or 4 (failed) -> SendTarvPlayerCommand(1) -> commands
//   and queries -> SendTarvPlayerCommand(2) -> DestoryTarvPlayer -> free the handle text.
//
// Conventions of every function:
// - A player is named by its handle text (narrow, upper-case hexadecimal), as handed out by
//   CreateTarvPlayer. A null or unknown handle gives the function's failure value.
// - int results: 0 success, -1 failure. Pointer results: null on failure. 64-bit, float and
//   enumeration results: 0 for an unknown handle. No exception leaves any function.
// - Texts going in are UTF-8, owned by the caller and read during the call only.
// - Texts going out come in two forms: a caller's buffer with its size (the text is copied only
//   when its length is smaller than the size, else -1 and the buffer is untouched), or char**,
//   through which the library hands out a new malloc'ed copy after free()ing the text the
//   pointer held. The host frees the last text it received with free().
// - Pictures returned by GetTarvPlayerImageData / GetTarvPlayerCImageRGBData belong to the
//   library. Each lives until the next call of the same getter (either overload; for the RGB
//   getter, any bits) on that player, or until the player is destroyed, whichever comes first;
//   the next call refills the same object. A call of the other getter leaves it alone. Preview
//   pictures belong to the host, which deletes them. A text handed out through char** lives
//   until the host frees it or passes the pointer back to a call that replaces it.
// - Memory of a player stays within a few pictures of its size: the pictures its decoder keeps
//   for reference (as many as the stream needs, commonly two to four), the newest picture, the
//   picture held while paused, and one picture for each getter the host calls (YUV 4:2:0 at
//   1.5 bytes a pixel, RGB at 3 or 4). Frames waiting to be decoded are bounded to 60 and to
//   16 MiB.
// - Windows are X11 window ids (TarvWindow, 0 = none). A player with a window paints it every
//   20 ms from a thread of its own, over an X connection of its own ($DISPLAY): the picture
//   letterboxed or filled (command 8), zoomed, with the on-screen lines, the active border
//   (command 7) and, for a stretch without pictures, a black screen with the lines. The host
//   changes the window with ResetTarvPlayerHwnd, takes it away with DestoryTarvPlayerHwnd and
//   calls ResizeTarvPlayer after it resized the window. A window that is destroyed, or an id
//   that names no window, is painted nothing and fails nothing; without a display the player
//   plays and paints nothing. A player created without a window paints nothing; the host pulls
//   its pictures (as it may from a painting player too).
// - Every call holds its own reference to the player it works on, so a player destroyed by one
//   thread while another thread is inside a call for it stays alive until that call returns;
//   later calls with its handle or pointer fail. The pointer overloads accept only a pointer
//   of a player that is still registered.
//
// - NVR playback (kind 2 without a media path): the commands of a playing NVR player change
//   status and speed only when the NVR answers them with 200; one that is refused or not
//   answered within about 5 s changes nothing. When the NVR ends the stream nothing is
//   reported: the status stays 1 and the last picture stays.
//   Preview pictures ask the NVR for the key frame at a local time: GetTarvPlayerPreviewImage
//   on the player's thumbnail connection, so only while it plays (one call at a time runs,
//   others wait), GetTarvPlayerPreviewImageByThread on a connection of the call's own from the
//   open on (calls on several threads run at once). A call that the NVR does not answer within
//   3 s gives -1. ExportPlaybackPlayingVideo asks the NVR to export the 600 s from the play
//   time and hands out the download address of the first file it prepared and that file's name
//   without its extension.
//
// Live cameras (kind 1) play over RTSP (RTP over UDP for a protocol "RTSP_UDP", else
// interleaved on the RTSP connection; a camera that refuses one with 461 gets the other) and
// over HTTP (multipart JPEG pictures with audio parts).
//
// Live cameras: registration gives status 5 without connecting; command 1 connects. The
// status then reads 1 while the stream is alive and 4 while it is lost; the engine reconnects
// by itself for as long as the player plays. "Alive" means the camera's reply was accepted and
// data came within the last 10 s, so status 1 can come before the first picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "media/CTarvPlayerImageData.h"

#define TARV_EXPORT __attribute__((visibility("default")))

// An X11 window id; 0 means no window.
using TarvWindow = uintptr_t;

// The host's list that a player appends "%d:%s" notifications (code, handle) to.
using NotificationList = std::vector<std::wstring>;

// The registration record. Callers fill it by field, so the order is fixed (the offsets are
// checked below); natural LP64 alignment.
struct TarvPlayerInfo {
    int32_t playerKind;  // 1 live camera, 2 recordings (NVR playback, or a local path)
    int32_t decoderType;
    const char* serverHost;
    const char* serverUser;
    const char* serverPassword;
    const char* serverExtra;
    const char* serverName;
    int32_t serverPort;
    int32_t serverPort2;
    int32_t channel;
    // NVR playback's side lists: 1 point of sale, 2 GPS, 4 metadata. GPS and metadata are
    // fetched one file per day, for at most the first 366 days of the range.
    int32_t options;
    const char* cameraHost;
    const char* cameraUser;
    const char* cameraPassword;
    const char* cameraName;
    const char* cameraMake;
    const char* cameraModel;
    int32_t httpPort;  // hosts put 80 here
    int32_t sipPort;   // hosts put 5060 here
    const char* stream1Path;
    const char* stream1Port;
    const char* stream1Protocol;
    const char* stream2Path;
    const char* stream2Port;
    const char* stream2Protocol;
    int32_t stream1UrlKind;
    int32_t stream2UrlKind;
    int32_t stream1Param;
    int32_t stream2Param;
    int32_t reserved[5];
    int32_t sourceKind;
    int32_t recordType;  // -1 none
    int32_t wholeDays;
    int64_t startTime;  // seconds since 1970
    int64_t endTime;
    // A non-empty path selects local playback: one ".avi" or ".nvr" file, a ".da" list of
    // recordings, or an "http:"/"https:" address of a recording. An empty or null path selects
    // NVR playback of the server fields' NVR.
    const char* mediaPath;
    int32_t reserved2;
    int32_t startPosition;  // seconds from the beginning of the recordings
};
static_assert(offsetof(TarvPlayerInfo, serverHost) == 8);
static_assert(offsetof(TarvPlayerInfo, serverPort) == 48);
static_assert(offsetof(TarvPlayerInfo, cameraHost) == 64);
static_assert(offsetof(TarvPlayerInfo, httpPort) == 112);
static_assert(offsetof(TarvPlayerInfo, stream1Path) == 120);
static_assert(offsetof(TarvPlayerInfo, stream1UrlKind) == 168);
static_assert(offsetof(TarvPlayerInfo, sourceKind) == 204);
static_assert(offsetof(TarvPlayerInfo, startTime) == 216);
static_assert(offsetof(TarvPlayerInfo, mediaPath) == 232);
static_assert(offsetof(TarvPlayerInfo, startPosition) == 244);
static_assert(sizeof(TarvPlayerInfo) == 248);
static_assert(alignof(TarvPlayerInfo) == 8);
static_assert(std::is_standard_layout_v<TarvPlayerInfo>);

enum EnumTarvPlayerStatus : int32_t {
    TarvPlayerStatusIdle = 0,
    TarvPlayerStatusPlaying = 1,
    TarvPlayerStatusPaused = 2,
    TarvPlayerStatusBackward = 3,
    TarvPlayerStatusFailed = 4,
    TarvPlayerStatusReady = 5,
};

enum EnumTarvPlayerControlCommand : int32_t {
    TarvPlayerCmdStart = 1,
    TarvPlayerCmdStop = 2,
    TarvPlayerCmdResume = 3,
    TarvPlayerCmdPauseWait = 4,
    TarvPlayerCmdPause = 5,
    TarvPlayerCmdNotify = 6,
    TarvPlayerCmdSelectView = 7,     // int32_t*: 1 selected
    TarvPlayerCmdViewRatio = 8,      // int32_t*: EnumViewRatio
    TarvPlayerCmdZoomStep = 9,       // int32_t*: > 0 in, otherwise out
    TarvPlayerCmdSelectStream = 10,  // int32_t*: 0 or 1
    TarvPlayerCmdSourceKind = 11,    // int32_t*
    // int64_t*: for NVR playback seconds since 1970 (low 32 bits used); for local recordings a
    // position in seconds on the player's own time line (0 = the beginning of the first
    // recording). Answers 0 when the stream moves there, -1 when it lies outside the recordings.
    TarvPlayerCmdSeek = 12,
    TarvPlayerCmdSpeed = 13,      // int32_t*: EnumTarvPlayerSpeed
    TarvPlayerCmdSpeedStep = 14,  // int32_t*: +1 or -1
    TarvPlayerCmdReverse = 15,
    TarvPlayerCmdFrameStep = 16,  // int32_t*: +1 or -1
    TarvPlayerCmdAudio = 17,      // uint8_t*: 0 off, other on
    TarvPlayerCmdMute = 18,       // uint8_t*: 0 unmuted, other muted
};

enum EnumTarvPlayerSpeed : int32_t {
    TarvPlayerSpeedSixteenth = -4,
    TarvPlayerSpeedEighth = -3,
    TarvPlayerSpeedQuarter = -2,
    TarvPlayerSpeedHalf = -1,
    TarvPlayerSpeedX1 = 1,
    TarvPlayerSpeedX2 = 2,
    TarvPlayerSpeedX4 = 3,
    TarvPlayerSpeedX8 = 4,
    TarvPlayerSpeedX16 = 5,
    TarvPlayerSpeedX32 = 6,
    TarvPlayerSpeedX64 = 7,
    TarvPlayerSpeedX128 = 8,
};

enum EnumViewRatio : int32_t { ViewRatioKeepAspect = 0, ViewRatioFill = 1 };

// Corner of the on-screen display lines; the renderer treats any other non-zero value as
// bottom right. The engine's display record defines the same type with its own enumerator
// names, so this header only declares it and names the four values.
enum EnumOSDPosition : int32_t;
inline constexpr EnumOSDPosition OSDPositionTopLeft = static_cast<EnumOSDPosition>(0);
inline constexpr EnumOSDPosition OSDPositionTopRight = static_cast<EnumOSDPosition>(1);
inline constexpr EnumOSDPosition OSDPositionBottomLeft = static_cast<EnumOSDPosition>(2);
inline constexpr EnumOSDPosition OSDPositionBottomRight = static_cast<EnumOSDPosition>(3);

enum EnumRecordType : int32_t {
    RecordTypeNormal = 0,
    RecordTypeEvent = 1,
    RecordTypeVideoClip = 2,
    RecordTypeTimeOverlap = 3,
    RecordTypeRecovery = 16,
};

enum EnumTarvPlayerSubtitlesData : int32_t {
    SubtitlesPos = 1,
    SubtitlesGps = 2,
    SubtitlesMetadata = 4
};

// Player life and control.
TARV_EXPORT void* CreateTarvPlayer(char** handleOut, TarvWindow window);
TARV_EXPORT int RegisterTarvPlayerInfo(const char* handle, TarvPlayerInfo* info, int autoPlay);
TARV_EXPORT void RegisterTarvPlayerCallback(const char* handle, void* notificationList);
TARV_EXPORT void DestoryTarvPlayer(const char* handle);
TARV_EXPORT void DestoryTarvPlayerHwnd(const char* handle);
TARV_EXPORT void ResetTarvPlayerHwnd(const char* handle, TarvWindow window);
TARV_EXPORT void ResizeTarvPlayer(const char* handle);
TARV_EXPORT void ResizeTarvPlayer(void* player);
TARV_EXPORT int SendTarvPlayerCommand(const char* handle, EnumTarvPlayerControlCommand command,
                                      void* argument);
TARV_EXPORT int TarvPlayerSkipDecodeFrame(const char* handle, int flag);
TARV_EXPORT int GetTarvPlayerMute(const char* handle, int* out);
TARV_EXPORT int SetTarvPlayerMute(const char* handle, int value);
TARV_EXPORT int SetTarvPlayerZoomIn(const char* handle, int step);
TARV_EXPORT int SetTarvPlayerZoomOut(const char* handle, int step);
TARV_EXPORT int SetTarvPlayerViewCenter(const char* handle, int x, int y, int flag);
TARV_EXPORT int CheckSupportHardwareDecode();
TARV_EXPORT int CheckSupportHEVCHardwareDecode();
TARV_EXPORT int CheckSupportDirectX();

// State and times.
TARV_EXPORT EnumTarvPlayerStatus GetTarvPlayerStatus(const char* handle);
TARV_EXPORT EnumTarvPlayerSpeed GetTarvPlayerSpeed(const char* handle);
TARV_EXPORT int64_t GetTarvPlayerPlayTime(const char* handle);
TARV_EXPORT int64_t GetTarvPlayerFilePlayTime(const char* handle);
TARV_EXPORT int64_t GetTarvPlayerFileTimeLength(const char* handle);
TARV_EXPORT int64_t GetTarvPlayerStartTime(const char* handle);
TARV_EXPORT int64_t GetTarvPlayerEndTime(const char* handle);
TARV_EXPORT float GetTarvPlayerServerTimeZone(const char* handle);
TARV_EXPORT int64_t GetTarvPlayerPlayTimeInfoSize(const char* handle, EnumRecordType recordType);
TARV_EXPORT int GetTarvPlayerPlayTimeInfoData(const char* handle, int index, int64_t* start,
                                              int64_t* end, EnumRecordType recordType);
TARV_EXPORT int GetTarvPlayerImageID(const char* handle, int* out);
TARV_EXPORT int GetTarvPlayerIsTarvgFormatFrameTime(const char* handle, int* out);
TARV_EXPORT int GetTarvPlayerStreamIsConnect(const char* handle, int* out);
TARV_EXPORT int GetTarvPlayerStreamByte(const char* handle, unsigned long* out);
TARV_EXPORT EnumViewRatio GetTarvPlayerViewRatio(const char* handle);

// Names and texts.
TARV_EXPORT int GetTarvPlayerServerName(const char* handle, char* buffer, int size);
TARV_EXPORT int GetTarvPlayerServerName(const char* handle, char** out);
TARV_EXPORT int GetTarvPlayerCameraName(const char* handle, char* buffer, int size);
TARV_EXPORT int GetTarvPlayerCameraName(const char* handle, char** out);
TARV_EXPORT int GetAudioDecoderInfo(const char* handle, char** out);
TARV_EXPORT int64_t GetTarvPlayerSubtitlesSize(const char* handle,
                                               EnumTarvPlayerSubtitlesData kind);
TARV_EXPORT int GetTarvPlayerSubtitlesData(const char* handle, EnumTarvPlayerSubtitlesData kind,
                                           int index, int64_t* time1, int64_t* time2, char** text);
TARV_EXPORT int GetTarvPlayerFileTimeMediaPath(const char* handle, int64_t time, char* buffer,
                                               int size);
TARV_EXPORT int GetTarvPlayerFileTimeMediaPath(const char* handle, int64_t time, char** out);

// Pictures.
TARV_EXPORT CTarvPlayerImageData* GetTarvPlayerImageData(const char* handle);
TARV_EXPORT CTarvPlayerImageData* GetTarvPlayerImageData(void* player);
TARV_EXPORT CTarvPlayerImageRGBData* GetTarvPlayerCImageRGBData(const char* handle, int bits);
TARV_EXPORT CTarvPlayerImageRGBData* GetTarvPlayerCImageRGBData(void* player, int bits);
TARV_EXPORT int GetTarvPlayerPreviewImage(const char* handle, int64_t time,
                                          CTarvPlayerImageRGBData** out);
TARV_EXPORT int GetTarvPlayerPreviewImageByThread(const char* handle, int64_t time,
                                                  CTarvPlayerImageRGBData** out);

// On-screen display.
TARV_EXPORT int GetTarvPlayerOSDSetting(const char* handle, int* serverName, int* cameraName,
                                        int* timeZone, int* dateTime, int* subtitles,
                                        int* audioTag);
TARV_EXPORT int SetTarvPlayerOSDSetting(const char* handle, int serverName, int cameraName,
                                        int timeZone, int dateTime, int subtitles, int audioTag);
TARV_EXPORT int GetTarvPlayerOSDColor(const char* handle, int* red1, int* green1, int* blue1,
                                      int* red2, int* green2, int* blue2);
TARV_EXPORT int SetTarvPlayerOSDColor(const char* handle, int red1, int green1, int blue1, int red2,
                                      int green2, int blue2);
TARV_EXPORT int GetTarvPlayerOSDFontSize(const char* handle, int* size1, int* size2);
TARV_EXPORT int SetTarvPlayerOSDFontSize(const char* handle, int size1, int size2);
TARV_EXPORT EnumOSDPosition GetTarvPlayerOSDPosition(const char* handle);
TARV_EXPORT int SetTarvPlayerOSDPosition(const char* handle, EnumOSDPosition position);

// Export.
TARV_EXPORT int ExportPlaybackPlayingVideo(const char* handle, char** address, char** name);
