/*
 * Holds what a camera session shares whatever its camera: the two receivers, the list of sinks,
 * the monitor and the gathering of sound. Loss reports become monitor commands tagged with the
 * current generation, so a subclass can tell those of an earlier connection. Sound pieces collect
 * in one pending frame; a full frame goes to the re-sender and then to the monitor, while the
 * piece itself may also be played. Receivers are read as shared snapshots and used after the lock
 * is released.
 */
#include "engine/CCameraControl.h"

#include <algorithm>
#include <cstring>

#include "media/CodecType.h"

CCameraControl::CCameraControl(bool startMonitor) {
    sender_ = std::make_unique<CCustomizedSender>();
    monitor_ = std::make_unique<CSystemMonitor>(this, startMonitor);
}

CCameraControl::~CCameraControl() {
    sessionPlayer_.Enabled = false;
    sessionPlayer_.Close();
    // The monitor stops before the receivers are taken away, so that no scheduled command works on
    // them during the teardown.
    StopMonitor();
    std::shared_ptr<CReceiver> video;
    std::shared_ptr<CReceiver> audio;
    SwapReceivers(&video, &audio);
    for (auto* receiver : {audio.get(), video.get()}) {
        if (receiver != nullptr) {
            // The callback goes first, so that closing the receiver cannot send a loss report to
            // an object being destroyed.
            receiver->ClearCallback();
            receiver->Close();
        }
    }
    // Follows the closes, because a receive thread still delivering sound could begin a new frame.
    DropPendingAudio();
}

// Runs twice for a CCameraPlayer, once from its own destructor and once from the base destructor,
// so it must stand being repeated.
void CCameraControl::StopMonitor() {
    if (monitor_) {
        monitor_->StopMonitor();
        monitor_->SetTargets(nullptr, nullptr);
    }
}

void CCameraControl::OnVideoLost() {
    monitor_->Schedule(CScheduler::kReconnectVideo, generation_.load());
}

void CCameraControl::OnTalkClosed() {
    monitor_->Schedule(CScheduler::kRestartTalk, generation_.load());
}

void CCameraControl::OnAudioLost() {
    monitor_->Schedule(CScheduler::kReconnectAudio, generation_.load());
}

std::unique_ptr<AssembledFrame> CCameraControl::NewAudioFrame(int64_t time, int64_t sequence) {
    auto frame = std::make_unique<AssembledFrame>();
    if (!frame->Reserve(kAudioFrameCapacity)) {
        return nullptr;
    }
    frame->codec = CODEC_PCM;
    frame->fillPosition = 0;
    // Set to the full 8000 bytes from the start; fillPosition tells how many are really there.
    // GatherAudio sends a frame on only when the two agree.
    frame->length = kAudioFrameBytes;
    frame->time = time;
    frame->sequence = sequence;
    return frame;
}

void CCameraControl::OnAudioData(int64_t time, int64_t sequence, const uint8_t* data,
                                 uint32_t length, int32_t /*unused*/) {
    if (data == nullptr || length == 0) {
        return;
    }
    QOVA::ZoneGuard guard(audioZone_);
    const uint64_t fill = pendingAudio_ ? static_cast<uint64_t>(pendingAudio_->fillPosition) : 0;
    // The sum is made in 64 bits so that a huge length cannot wrap round and pass. The limit is
    // 24000: with 5000 bytes pending, a piece of 19000 is taken and one of 19001 is dropped.
    if (fill + length > uint64_t{kAudioFrameBytes} + kAudioFrameCapacity) {
        return;  // more than a frame buffer beyond this frame: dropped; the frame keeps its bytes
    }
    if (!pendingAudio_) {
        pendingAudio_ = NewAudioFrame(time, sequence);
        if (!pendingAudio_) {
            return;
        }
    }
    // Zero counts as not yet stamped, so a frame begun with time 0 takes the time of a later
    // piece. The sequence is treated the same way.
    if (pendingAudio_->time == 0) {
        pendingAudio_->time = time;
    }
    if (pendingAudio_->sequence == 0) {
        pendingAudio_->sequence = sequence;
    }
    GatherAudio(time, sequence, data, length);
    PlayOnSessionPlayer(data, length);
}

void CCameraControl::GatherAudio(int64_t time, int64_t sequence, const uint8_t* data,
                                 uint32_t length) {
    // A piece may fill several frames: each full one goes out, so the frame being filled never
    // holds a whole frame and a later piece always finds room.
    while (length > 0 && pendingAudio_) {
        const auto fill = static_cast<uint32_t>(pendingAudio_->fillPosition);
        // With 3000 bytes pending, a piece of 10000 first gives 5000 to complete the frame; the
        // other 5000 begin the next frame and the loop ends there.
        const uint32_t n = std::min(length, kAudioFrameBytes - fill);
        std::memcpy(pendingAudio_->payload + fill, data, n);
        pendingAudio_->fillPosition = static_cast<int32_t>(fill + n);
        data += n;
        length -= n;
        if (fill + n < kAudioFrameBytes) {
            break;
        }
        // Push must come before the hand-over: release() leaves pendingAudio_ null, and from then
        // on the frame belongs to the monitor's collector.
        sender_->Push(*pendingAudio_);
        monitor_->AddFrame(pendingAudio_.release());
        // The next frame is begun by whichever piece brings its first bytes: this one when bytes
        // are left over, else the next piece taken, which creates it.
        if (length > 0) {
            // If no buffer can be had this stays null, which ends the loop and drops the remaining
            // bytes.
            pendingAudio_ = NewAudioFrame(time, sequence);
        }
    }
}

void CCameraControl::PlayOnSessionPlayer(const uint8_t* data, uint32_t length) {
    if (!sessionPlayerOpen_) {
        sessionPlayer_.Close();
        {
            QOVA::ZoneGuard playerGuard(sessionPlayer_.Lock());
            sessionPlayer_.SetCodecKind(QOVA::IPCamAudio::kPcm16);
        }
        // A failed open leaves the flag false, so the next piece tries again.
        sessionPlayerOpen_ = sessionPlayer_.Open(kPlayerChannels, kPlayerRate, kPlayerBlockBytes);
    }
    if (sessionPlayerOpen_ && sessionPlayer_.Enabled.load() && audioOutput_.load()) {
        // One piece is one block; a longer piece is cut to the player's block.
        const auto n = static_cast<int>(std::min<uint32_t>(length, kPlayerBlockBytes));
        sessionPlayer_.PlayData(data, n);
    }
}

bool CCameraControl::SessionPlayerOpen() {
    QOVA::ZoneGuard guard(audioZone_);
    return sessionPlayerOpen_;
}

uint32_t CCameraControl::PendingAudioBytes() {
    QOVA::ZoneGuard guard(audioZone_);
    return pendingAudio_ ? static_cast<uint32_t>(pendingAudio_->fillPosition) : 0;
}

void CCameraControl::DropPendingAudio() {
    QOVA::ZoneGuard guard(audioZone_);
    pendingAudio_.reset();
}

std::shared_ptr<CReceiver> CCameraControl::VideoReceiver() {
    std::lock_guard<std::mutex> lock(receiversLock_);
    return video_;
}

std::shared_ptr<CReceiver> CCameraControl::AudioReceiver() {
    std::lock_guard<std::mutex> lock(receiversLock_);
    return audio_;
}

void CCameraControl::SwapReceivers(std::shared_ptr<CReceiver>* video,
                                   std::shared_ptr<CReceiver>* audio) {
    std::lock_guard<std::mutex> lock(receiversLock_);
    // The caller's pointers go in and the old ones come out, so the old receivers can be closed
    // after receiversLock_ is released.
    std::swap(video_, *video);
    std::swap(audio_, *audio);
}

void CCameraControl::AttachSinks(CReceiver& receiver) {
    std::vector<IReceiveFrame*> sinks;
    {
        std::lock_guard<std::mutex> lock(sinksLock_);
        // Copied so that sinksLock_ is not held while the receiver takes its own sink zone.
        sinks = sinks_;
    }
    for (IReceiveFrame* sink : sinks) {
        receiver.AddSink(sink);
    }
}

void CCameraControl::AddSink(IReceiveFrame* sink) {
    if (sink == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(sinksLock_);
        // A sink already listed is not listed twice, but it is still passed to the current
        // receiver below.
        if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) {
            sinks_.push_back(sink);
        }
    }
    if (auto video = VideoReceiver()) {
        video->AddSink(sink);
    }
}

void CCameraControl::AddSinkLocked(IReceiveFrame* sink) {
    // CReceiver::AddSink holds the receiver's sink zone for the whole check and add.
    AddSink(sink);
}

void CCameraControl::RemoveSink(IReceiveFrame* sink) {
    {
        std::lock_guard<std::mutex> lock(sinksLock_);
        sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
    }
    if (auto video = VideoReceiver()) {
        video->RemoveSink(sink);
    }
}

void CCameraControl::SetKeyFramesOnly(bool on) {
    // Reaches only the receiver present now; without one the call does nothing.
    if (auto video = VideoReceiver()) {
        video->SetKeyFramesOnly(on);
    }
}
