// The engine's player: one object per handle. It owns one renderer (CDecoderInterface) and at
// most one session at a time (a playback session for recordings, a camera session for a live
// camera),
// opens the session on a connect thread, starts it on a play thread, carries out the control
// commands and answers the queries of the exported functions and of its renderer.
//
// Threads:
// - Host threads call the exported operations. A host sends the commands of one player from
//   one thread at a time.
// - The connect thread makes and opens a new session; the play thread starts it. Both are
//   std::thread members, always joined. Starting and reaping them is serialised under
//   threadLock_; the connect thread starts the play thread itself when auto-play is on.
// - Stopping joins the connect thread before the play thread, so a connect thread that was
//   about to start a play thread cannot leave one running on a deleted session. Before it
//   joins, it cancels the token of the connect it ends, so NVR requests in progress end at
//   once instead of waiting out their time-outs.
// - The renderer's receive-thread and paint-thread calls (the Owner interface) only read the
//   session through a reference taken under sessionLock_, so a session that a stop releases
//   stays alive until the last such call has finished.
// - A waiting pause runs the pause-wait thread and joins it on the calling thread.
//
// Locks: playerLock_ guards the window only (the renderer reads it under this lock);
// threadLock_ guards the two thread objects, their end flags and auto-play; sessionLock_ guards
// the session pointer. None is held while another of these is taken, except threadLock_ around
// reading the session status when deciding to start the play thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/QOVA_CRITICAL_ZONE.h"
#include "engine/TarvPlayerLibrary.h"
#include "engine/TarvPlayerRecords.h"
#include "media/CDecoderInterface.h"

class CancelToken;
class CCameraPlayer;
class CReceiver;
class PlaybackPlayer;
class CTarvPlayerImageRGBData;

// Player types inside the player object.
constexpr int kPlayerTypeNone = 0;
constexpr int kPlayerTypeCamera = 1;
constexpr int kPlayerTypeSip = 2;  // a live kind that nothing sets
constexpr int kPlayerTypePlayback = 3;

// True for the types that count as recordings (3, 4 and 5).
inline bool IsPlaybackType(int type) {
    return type >= 3 && type <= 5;
}

class TarvPlayer : public CDecoderInterface::Owner {
  public:
    // Makes the handle and the renderer; window 0 makes a player that only hands out pictures.
    TarvPlayer(TarvWindow window, const std::string& languageCode);
    ~TarvPlayer() override;
    TarvPlayer(const TarvPlayer&) = delete;
    TarvPlayer& operator=(const TarvPlayer&) = delete;

    // --- Registration and life ---
    // Stores the description, joins the threads of an earlier registration and starts the
    // connect thread. Type 1 takes the camera description, types 3 to 5 the playback one.
    bool RegisterInfo(int type, const TarvPlayerCameraRecord& camera, bool autoPlay);
    bool RegisterInfo(int type, const TarvPlayerPlaybackRecord& playback, bool autoPlay);
    // Joins the threads, stops and releases the session and deletes the renderer.
    void StopAll();

    // --- Commands and sound ---
    // Commands 1 to 18 of EnumTarvPlayerControlCommand; false when refused.
    bool SendCommand(int command, void* argument);
    bool ApplyAudioState(bool enabled);
    void PauseRenderer(bool plain);
    bool SetViewRatio(int mode);
    bool StartConnectThread();
    bool StartPlayThread();

    // --- Notifications ---
    void SetNotificationList(NotificationList* list) { notifications_ = list; }
    void PushNotification(const std::wstring& text);

    // --- Queries ---
    const std::string& GetHandle() const { return handle_; }
    int PlayerType() const { return type_.load(); }
    bool IsCamera();
    bool IsPlayback();
    // EnumTarvPlayerStatus, read from the session each time.
    int GetStatus() override;
    EnumTarvPlayerSpeed GetSpeed();
    bool GetImageID(int32_t* id) override;
    int64_t GetPlayTime() override;
    // UTF-8 names; empty when there is none.
    std::string GetServerName() override;
    std::string GetCameraName() override;
    bool IsTarvgFormatFrameTime() override;
    // The live zone of a camera with a session, the session's zone of a recordings player.
    bool GetTimeZone(float* hours) override;
    bool PaintsWithDirect3D() override { return d3dFound_; }
    bool GetAudioDecoderInfo(std::string* tag) override;

    // Times of a recordings player (0 for other players).
    int64_t GetFilePlayTime();
    int64_t GetFileTimeLength();
    // Local start and end: in NVR mode of the ranges selected at the open (the stream range
    // less the zone offset), in file mode the recorded start and end less the offset.
    int64_t GetStartTime();
    int64_t GetEndTime();
    float GetServerTimeZone();
    // Timeline items of the current camera record; recordType -1 stands for the registered one.
    int64_t GetPlayTimeInfoSize(int recordType);
    // False for a player that is not a recordings player; true otherwise, filling start and end
    // only for a valid index.
    bool GetPlayTimeInfoData(int index, int64_t* start, int64_t* end, int recordType);
    // Path (UTF-8) of the recording that holds a position; false when there is none.
    bool GetFileNameAtTime(int64_t time, std::string* path);
    // Side lists of NVR playback (empty in file mode): kind 1 point of sale, 2 GPS, 4 metadata.
    // A point-of-sale entry gives its one time in both outputs; an entry with an empty text
    // gives nothing.
    int64_t GetSubtitlesSize(int kind);
    bool GetSubtitlesData(int kind, int index, int64_t* time1, int64_t* time2, std::string* text);

    // On-screen display font sizes; nothing changes when both equal the stored sizes.
    bool SetOSDFontSize(int size1, int size2);
    // Export of the playing recording (NVR playback only); appends notification 11 on success.
    bool ExportPlayingVideo();
    // Export results of the last export: (download address, base name). False when none.
    bool GetExportResult(std::string* address, std::string* name);
    // Preview pictures of a position of the time line: 0 with a new host-owned 24-bit picture
    // in *out (the picture it held before deleted), else -1 with *out untouched. The second
    // decodes on a stream object of its own, so it runs on several threads beside playback.
    int GetPreviewImage(int64_t time, CTarvPlayerImageRGBData** out);
    int GetPreviewImageByThread(int64_t time, CTarvPlayerImageRGBData** out);

    // --- What the renderer and the exports read ---
    CDecoderInterface* Renderer() { return renderer_.get(); }
    TarvWindow GetWindow() override;
    void SetWindow(TarvWindow window);
    QOVA::QOVA_CRITICAL_ZONE& PlayerLock() { return playerLock_; }
    int GetRenderMode() override { return renderMode_.load(); }
    int GetPlayerType() override { return type_.load(); }
    bool HasSession() override;
    int64_t GetLiveTime() override { return liveTime_; }
    float LiveTimeZone() const { return liveTimeZone_; }
    uint16_t LanguageId() const { return languageId_; }
    bool HardwareDecodeFound() const { return hwFound_; }
    bool HevcDecodeFound() const { return hevcFound_; }
    bool Direct3DFound() const { return d3dFound_; }
    bool IsMuted() const { return mute_.load(); }
    void SetMuted(bool on) { mute_.store(on); }
    bool AudioEnabled() const { return audioEnabled_.load(); }
    bool AutoPlay();
    // The playback session, kept alive for the caller; null when there is none.
    std::shared_ptr<PlaybackPlayer> Playback();
    // The camera session, kept alive for the caller; null when there is none.
    std::shared_ptr<CCameraPlayer> Camera();
    // A live player's stream state: whether its video is alive, and the bytes its video
    // receiver received in the last whole second.
    bool IsStreamConnected();
    uint32_t StreamBytesLastSecond();
    // The descriptions (the sessions read and partly write them).
    TarvPlayerCameraRecord& CameraRecord() { return cameraRecord_; }
    TarvPlayerPlaybackRecord& PlaybackRecord() { return playbackRecord_; }

  private:
    void ConnectThreadProc(std::shared_ptr<CancelToken> cancel);
    void PlayThreadProc();
    void PauseWaitThreadProc();
    // threadLock_ held: starts the play thread unless one runs; reaps a finished one first.
    bool StartPlayThreadLocked();
    bool StartConnectThreadLocked();
    // Joins the connect thread, then the play thread (threadLock_ not held).
    void JoinThreads();
    // Takes the session out of the player, detaches the renderer, stops it and releases it.
    void ReleaseSession();
    bool RegisterCommon(int type, int decoderType, int viewRatio, bool autoPlay);
    int MakePreviewImage(int64_t time, CTarvPlayerImageRGBData** out, bool ownDecoder);
    // The receiver whose audio decoder plays the player's sound; null when there is none.
    std::shared_ptr<CReceiver> SoundSource();
    // The timeline's record type for a query's type: -1 stands for the registered type, and a
    // registration without a type (-1) for RecordTypeNormal.
    int TimelineRecordType(int recordType) const;

    std::string handle_;
    QOVA::QOVA_CRITICAL_ZONE playerLock_;  // guards window_
    TarvWindow window_ = 0;
    std::unique_ptr<CDecoderInterface> renderer_;
    uint16_t languageId_ = 0;
    uint16_t primaryLanguage_ = 0;
    std::string languageFile_;
    bool hwFound_ = false;
    bool hevcFound_ = false;
    bool d3dFound_ = false;
    std::atomic<int> renderMode_{1};
    std::atomic<int> type_{kPlayerTypeNone};
    // Written by registration on the host's thread while no connect or play thread runs; read
    // by those threads and the sessions afterwards.
    TarvPlayerCameraRecord cameraRecord_;
    TarvPlayerPlaybackRecord playbackRecord_;

    std::mutex sessionLock_;  // guards playback_ and camera_
    std::shared_ptr<PlaybackPlayer> playback_;
    std::shared_ptr<CCameraPlayer> camera_;

    std::mutex threadLock_;  // guards connectThread_, playThread_, autoPlay_, connectCancel_
    std::thread connectThread_;
    std::shared_ptr<CancelToken> connectCancel_;  // of the last connect thread started
    std::thread playThread_;
    bool autoPlay_ = false;
    std::atomic<bool> connectDone_{false};
    std::atomic<bool> playDone_{false};

    int64_t liveTime_ = -1;
    float liveTimeZone_ = -99.0f;
    std::atomic<bool> mute_{false};
    std::atomic<bool> audioEnabled_{false};
    std::atomic<bool> pauseWaiting_{false};
    NotificationList* notifications_ = nullptr;  // host-owned
};
