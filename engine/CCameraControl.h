// The shared part of a camera session: the stream receivers it owns, the sinks it attaches to
// its video receiver, its monitor, and the loss reports that receivers send it.
//
// Contract:
// - Receivers sit behind shared ownership: VideoReceiver/AudioReceiver hand out snapshots
//   under receiversLock_, a short lock that is never held across a receiver call that joins;
//   a receiver is always closed (its threads joined) before its last owner lets it go.
// - The loss reports (OnVideoLost, OnAudioLost, OnTalkClosed) run on receive threads under
//   the receiver's callback zone: they only schedule a command on the monitor, tagged with
//   the connection generation they belong to.
// - The session remembers the sinks the player attached (sinksLock_) and attaches every one of
//   them to each video receiver it opens or reopens, so pictures move again after every
//   reconnect.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/CSystemMonitor.h"
#include "media/CReceiver.h"
#include "media/ICameraControl.h"
#include "media/IReceiveFrame.h"

class CCameraControl : public ICameraControl, public ISchedulerTarget {
  public:
    CCameraControl();
    ~CCameraControl() override;
    CCameraControl(const CCameraControl&) = delete;
    CCameraControl& operator=(const CCameraControl&) = delete;

    void OnVideoLost() override;
    void OnAudioLost() override;
    void OnTalkClosed() override;

    // Adds the sink to the session's list and to the current video receiver.
    void AddSink(IReceiveFrame* sink);
    void RemoveSink(IReceiveFrame* sink);
    void SetKeyFramesOnly(bool on);

    std::shared_ptr<CReceiver> VideoReceiver();
    std::shared_ptr<CReceiver> AudioReceiver();

    void SetAudioOutput(bool on) { audioOutput_.store(on); }
    bool AudioOutput() const { return audioOutput_.load(); }
    uint64_t Generation() const { return generation_.load(); }
    CSystemMonitor& Monitor() { return *monitor_; }

  protected:
    // Attaches every listed sink to the receiver.
    void AttachSinks(CReceiver& receiver);
    // Replaces the receivers (either may be null) and answers the old ones.
    void SwapReceivers(std::shared_ptr<CReceiver>* video, std::shared_ptr<CReceiver>* audio);
    // Stops the monitor thread; the destructor of a subclass calls it before its members go.
    void StopMonitor();

    std::atomic<uint64_t> generation_{1};
    std::atomic<bool> audioOutput_{true};

  private:
    std::mutex receiversLock_;  // guards video_ and audio_
    std::shared_ptr<CReceiver> video_;
    std::shared_ptr<CReceiver> audio_;
    std::mutex sinksLock_;  // guards sinks_
    std::vector<IReceiveFrame*> sinks_;
    std::unique_ptr<CSystemMonitor> monitor_;
};
