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
// - The scheduler's first target is this session for its whole life and its second target is
//   never set: a disconnect does not clear the target (the monitor may be running a command
//   that waits for lifecycleLock_), the generation makes the queued commands harmless instead.
// - flagsLock_ guards bytes A to D and their stamps; it is a leaf lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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

// The receivers a connect makes: the video receiver for HTTP, for the Sanyo handshake or for
// RTSP, and the HTTP receiver of a separate audio request.
enum class CameraReceiverKind : int32_t { kHttpVideo, kSanyoVideo, kRtspVideo, kHttpAudio };

class CCameraPlayer : public CCameraControl {
  public:
    // Makes a receiver of the kind, set up for its kind (HTTP source, RTSP time-out and option,
    // audio mode); the session sets make, model, callback and stream value and opens it.
    using ReceiverFactory = std::function<std::shared_ptr<CReceiver>(
        CameraReceiverKind kind, int32_t makeCode, uint8_t rtspOption)>;

    // The run state GetRunState answers.
    static constexpr int32_t kRunStateRunningOrNone = 4;
    static constexpr int32_t kRunStateEnded = 1;
    // How long a stamped byte C or D holds before its getter clears it.
    static constexpr uint32_t kFlagHoldMs = 10000;

    explicit CCameraPlayer(bool startMonitor = true);
    ~CCameraPlayer() override;

    // Replaces the receiver factory (tests); an empty factory restores the real receivers.
    void SetReceiverFactory(ReceiverFactory factory);
    static std::shared_ptr<CReceiver> MakeReceiver(CameraReceiverKind kind, int32_t makeCode,
                                                   uint8_t rtspOption);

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

    // --- Queries without a caller in the engine; each answers its default while disconnecting
    // or without a video receiver. ---
    // The stream-up byte of the video receiver while its data has not timed out.
    bool IsVideoConnected();
    // 4 without a video receiver or while its receive thread runs, 1 otherwise.
    int32_t GetRunState();
    // The video receiver's status; 3 (kReceiverConnectFailed) without one.
    ReceiverStatus GetReceiverStatus();
    // The video receiver's talk client: capturing the microphone, and streaming to the camera.
    bool IsAudioInCapturing();
    bool IsAudioInStreaming();
    // Not measured: traces "GetDecodeFrameRate = -1/sec" while a video receiver exists, -1.
    int32_t GetDecodeFrameRate();
    // The receiver option: with a video receiver it goes to the receiver
    // (CReceiver::SetStreamValue) and is not kept; otherwise it is kept, for the video
    // receivers later connects make, and the answer is false.
    bool SetReceiverOption(int32_t value);
    int32_t GetReceiverOption() const { return receiverOption_.load(); }
    // Whether the session's own sound player is marked playing, and its volume.
    bool IsAudioListening();
    int GetVolume();
    // The volume (0..100) of the audio decoder of the receiver UsesAudioReceiver names.
    void SetVolume(int volume);

    // Bytes A to D: A and B plain; C and D keep only a non-zero value, stamped, and read back 0
    // once more than kFlagHoldMs has passed since the stamp.
    void SetByteA(uint8_t value);
    void SetByteB(uint8_t value);
    void SetByteC(uint8_t value);
    void SetByteD(uint8_t value);
    uint8_t GetByteC();
    uint8_t GetByteD();
    bool ByteBDiffersFromA();
    uint8_t GetByteB();

    // The talk hook: forwards to the video receiver's talk switch (CReceiver::SetAudioIn);
    // false while disconnecting or without a video receiver.
    bool SetTalk(const std::string& mode, const std::string& host, uint16_t port,
                 const std::string& path, const std::string& hostText);

  private:
    void DisconnectLocked();
    void ReconnectVideo(uint64_t generation);
    void ReconnectAudio(uint64_t generation);
    void RestartTalk(uint64_t generation);
    // The periodic command target: nothing to do in a camera session.
    void RunPeriodicCommand() {}
    std::shared_ptr<CReceiver> NewReceiver(CameraReceiverKind kind, int32_t makeCode,
                                           uint8_t rtspOption);
    // Reads a stamped byte, clearing it once its hold has passed; flagsLock_ held.
    uint8_t ReadStamped(uint8_t* value, uint32_t stamp);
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
    std::atomic<int32_t> receiverOption_{0};
    ReceiverFactory factory_;  // guarded by lifecycleLock_; empty for the real receivers
    std::mutex flagsLock_;     // guards the bytes A to D and the stamps of C and D
    uint8_t byteA_ = 0;
    uint8_t byteB_ = 0;
    uint8_t byteC_ = 0;
    uint8_t byteD_ = 0;
    uint32_t stampC_ = 0;
    uint32_t stampD_ = 0;
};
