// The camera session of a live player: connects one stream of the camera (stream 1 or 2 of
// the player's camera description), makes the receiver for its protocol and make and, for the
// makes that deliver sound on a request of their own, an audio receiver; reports whether the
// stream is alive; reconnects receivers that report a lost stream; switches their sound.
//
// Contract:
// - lifecycleLock_ serialises Connect, Disconnect, ResumeVideo, the monitor's reconnects and
//   every use of the camera description. It is held across receiver joins, so nothing a
//   receive thread calls takes it: the status queries (IsVideoLost and the rest) read
//   receiver snapshots and atomics only.
// - A reconnect scheduled before a Disconnect or a new Connect carries an older generation and
//   does nothing.
// - Every receiver the session opens or reopens gets the session's sinks and its sound switch.
// - A protocol text containing "HTTP" (any case) gets an HTTP receiver, any other an RTSP
//   receiver (RTP over UDP when "UDP" appears in the text as given, else interleaved TCP; a
//   461 reply switches between the two).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/CCameraControl.h"
#include "engine/CameraMake.h"

enum CameraPlayState : int32_t {
    kCameraReady = 0,
    kCameraPlaying = 1,
    kCameraPaused = 2,
};

class CCameraPlayer : public CCameraControl {
  public:
    CCameraPlayer();
    ~CCameraPlayer() override;

    // Takes the player's camera description (not owned; it outlives the session).
    void AttachCameraRecord(TarvPlayerCameraRecord* record);
    // Connects stream 0 or 1 of the description; false without a description, for a stream
    // the camera does not have, or when the receiver did not start.
    bool ConnectStream(int32_t index);
    bool Connect(CameraStreamProfile profile);
    // Returns when every receiver is stopped and released; play state 0.
    void Disconnect();
    // From pause: un-pauses. Otherwise reopens the video receiver (a forced reconnect) with
    // the sinks attached again; in both cases the play state becomes 1.
    void ResumeVideo();
    // Play state 2 and the video receiver paused (frames dropped, loss detection running).
    void Pause();

    // Sound: the receiver UsesAudioReceiver names takes the switch.
    void SetAudioListen(bool on);
    bool UsesAudioReceiver();
    std::shared_ptr<CReceiver> SoundReceiver();

    // True while disconnecting, without a video receiver, or when its data timed out or no
    // reply was accepted yet.
    bool IsVideoLost();
    CameraPlayState PlayState() const { return static_cast<CameraPlayState>(playState_.load()); }
    bool Disconnecting() const { return disconnecting_.load(); }
    bool Connected() const { return connected_.load(); }

    // The description's source kind and selected stream, read and written under the lifecycle
    // lock (the session's connects read the description).
    int32_t SourceKind();
    void SetSourceKind(int32_t kind);
    int32_t SelectedStream();

    void RunScheduledCommand(int32_t command, uint64_t generation) override;

    // The talk hook: forwards to the video receiver's talk switch (CReceiver::SetAudioIn);
    // false while disconnecting or without a video receiver.
    bool SetTalk(const std::string& mode, const std::string& host, uint16_t port,
                 const std::string& path, const std::string& hostText);

  private:
    void DisconnectLocked();
    void ReconnectVideo(uint64_t generation);
    void ReconnectAudio(uint64_t generation);
    void RestartTalk(uint64_t generation);
    // Applies the sound switch to the receiver that takes it.
    void ApplySound();

    std::mutex lifecycleLock_;  // guards record_, helper_ and the connect/disconnect sequence
    TarvPlayerCameraRecord* record_ = nullptr;
    std::unique_ptr<CameraRecordHelper> helper_;
    std::atomic<bool> connected_{false};
    std::atomic<int32_t> playState_{kCameraReady};
    std::atomic<bool> disconnecting_{false};
    // Make code and model of the connected stream, for UsesAudioReceiver.
    std::atomic<int32_t> makeCode_{kCameraMakeDefault};
    std::mutex modelLock_;  // guards model_
    std::string model_;
    std::atomic<bool> httpVideo_{false};
};
