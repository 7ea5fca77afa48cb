// The shared part of a camera session: the stream receivers it owns, the sinks it attaches to
// its video receiver, its monitor, the loss reports that receivers send it, and the sound
// pieces it gathers (OnAudioData) into frames for its re-sender and its own sound player.
//
// Contract:
// - Threads: the owner's threads (connect, play, commands) call the sink and receiver
//   operations; receive threads call the loss reports; any thread may call OnAudioData; the
//   monitor thread runs scheduled commands; the re-sender has its own thread, started by the
//   first frame pushed while it has a sink.
// - Receivers sit behind shared ownership: VideoReceiver/AudioReceiver hand out snapshots
//   under receiversLock_, a short lock that is never held across a receiver call that joins;
//   a receiver is always closed (its threads joined) before its last owner lets it go.
// - The loss reports (OnVideoLost, OnAudioLost, OnTalkClosed) run on receive threads under
//   the receiver's callback zone: they only schedule a command on the monitor, tagged with
//   the connection generation they belong to.
// - The session remembers the sinks the player attached (sinksLock_) and attaches every one of
//   them to each video receiver it opens or reopens, so pictures move again after every
//   reconnect.
// - audioZone_ guards the pending sound frame and whether the session player is open; it is
//   held across a whole OnAudioData. Lock order: audioZone_, then the re-sender's queue zone,
//   the collector's lock and the session player's lock. Nothing else takes audioZone_.
// - Ownership: a full sound frame is copied by the re-sender and then owned by the monitor's
//   collector, which frees it two seconds after it was last in use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/QOVA_CRITICAL_ZONE.h"
#include "engine/CSystemMonitor.h"
#include "media/CCustomizedSender.h"
#include "media/CReceiver.h"
#include "media/ICameraControl.h"
#include "media/IPCamAudio.h"
#include "media/IReceiveFrame.h"

class CCameraControl : public ICameraControl, public ISchedulerTarget {
  public:
    // Bytes of 16-bit PCM gathered into one sound frame, and its buffer.
    static constexpr uint32_t kAudioFrameBytes = 8000;
    static constexpr uint32_t kAudioFrameCapacity = 16000;
    // The session player: mono 16-bit PCM at 8 kHz in blocks of up to 16000 bytes.
    static constexpr int kPlayerChannels = 1;
    static constexpr int kPlayerRate = 8000;
    static constexpr int kPlayerBlockBytes = 16000;

    // The monitor thread starts at once unless a test drives its passes itself.
    explicit CCameraControl(bool startMonitor = true);
    ~CCameraControl() override;
    CCameraControl(const CCameraControl&) = delete;
    CCameraControl& operator=(const CCameraControl&) = delete;

    void OnVideoLost() override;
    void OnAudioLost() override;
    void OnTalkClosed() override;
    // Gathers the pieces into frames of kAudioFrameBytes (time and sequence of the call whose
    // bytes begin each frame), pushes each full frame to the re-sender and hands it to the
    // monitor's collector, and plays each piece on the session player while that is marked playing
    // and the session's sound is on. A call bringing more than kAudioFrameCapacity bytes beyond the
    // frame being filled is dropped whole.
    void OnAudioData(int64_t time, int64_t sequence, const uint8_t* data, uint32_t length,
                     int32_t unused) override;

    // Adds the sink to the session's list and to the current video receiver.
    void AddSink(IReceiveFrame* sink);
    // The same; the receiver adds it under its sink zone, so a delivery under way finishes
    // before the sink joins.
    void AddSinkLocked(IReceiveFrame* sink);
    void RemoveSink(IReceiveFrame* sink);
    void SetKeyFramesOnly(bool on);

    std::shared_ptr<CReceiver> VideoReceiver();
    std::shared_ptr<CReceiver> AudioReceiver();

    void SetAudioOutput(bool on) { audioOutput_.store(on); }
    bool AudioOutput() const { return audioOutput_.load(); }
    uint64_t Generation() const { return generation_.load(); }
    CSystemMonitor& Monitor() { return *monitor_; }
    // The re-sender of gathered sound frames (nothing in the engine registers a sink with it).
    CCustomizedSender& Sender() { return *sender_; }
    // The session's own sound player; nothing in the engine marks it playing.
    QOVA::IPCamAudio& SessionPlayer() { return sessionPlayer_; }
    bool SessionPlayerOpen();
    // Bytes gathered into the frame being filled (0 when none).
    uint32_t PendingAudioBytes();

  protected:
    // Attaches every listed sink to the receiver.
    void AttachSinks(CReceiver& receiver);
    // Replaces the receivers (either may be null) and answers the old ones.
    void SwapReceivers(std::shared_ptr<CReceiver>* video, std::shared_ptr<CReceiver>* audio);
    // Stops the monitor thread; the destructor of a subclass calls it before its members go.
    void StopMonitor();
    // Frees the frame being filled (a disconnect).
    void DropPendingAudio();

    std::atomic<uint64_t> generation_{1};
    std::atomic<bool> audioOutput_{true};

  private:
    // A new frame being filled, stamped with the call's time and sequence.
    std::unique_ptr<AssembledFrame> NewAudioFrame(int64_t time, int64_t sequence);
    // Appends to the frame being filled; a frame that becomes full is pushed and handed over,
    // and a new one, stamped with this call, takes the rest; with no rest, none is left pending.
    // audioZone_ held.
    void GatherAudio(int64_t time, int64_t sequence, const uint8_t* data, uint32_t length);
    // Opens the session player when it is not open; plays the piece when it is marked playing
    // and the sound is on. audioZone_ held.
    void PlayOnSessionPlayer(const uint8_t* data, uint32_t length);

    std::mutex receiversLock_;  // guards video_ and audio_
    std::shared_ptr<CReceiver> video_;
    std::shared_ptr<CReceiver> audio_;
    std::mutex sinksLock_;  // guards sinks_
    std::vector<IReceiveFrame*> sinks_;
    std::unique_ptr<CCustomizedSender> sender_;
    std::unique_ptr<CSystemMonitor> monitor_;
    QOVA::QOVA_CRITICAL_ZONE audioZone_;  // guards pendingAudio_ and sessionPlayerOpen_
    std::unique_ptr<AssembledFrame> pendingAudio_;
    bool sessionPlayerOpen_ = false;
    QOVA::IPCamAudio sessionPlayer_;
};
