/*
 * Plays PCM by copying written bytes into a ring, from which a feeder thread tops the device up to
 * a fixed fill target. Open sizes the ring, opens the device and starts the feeder, but data is
 * accepted only after Start. Silence is a matter of gain: the feeder mutes when the ring runs dry
 * or writes stop for over a second, and the next accepted Write restores the stored volume. Close
 * must join the feeder before it frees the device and the ring.
 */
#include "media/CAudioStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "base/DebugTrace.h"
#include "platform/Clock.h"

namespace {

constexpr int kAacKind = 20;
constexpr uint64_t kIdleMuteMs = 1000;
constexpr int kMaxChannels = 8;
constexpr int kMaxRate = 384000;

}  // namespace

CAudioStream::CAudioStream() = default;

CAudioStream::~CAudioStream() {
    Close();
}

int CAudioStream::AttenuationFor(int volume) {
    if (volume <= 0) {
        return -10000;
    }
    if (volume >= 100) {
        return 0;
    }
    // Volume 50 gives 10000 x -0.30103, truncated to -3010; volume 5 would give -13010 and is held
    // at -10000 below.
    const int att = static_cast<int>(std::trunc(10000.0 * std::log10(volume / 100.0)));
    return std::max(att, -10000);
}

float CAudioStream::GainFor(int attenuation) {
    // The floor is returned as exact zero, since the formula would still leave a factor of
    // 0.00001.
    if (attenuation <= -10000) {
        return 0.0f;
    }
    if (attenuation >= 0) {
        return 1.0f;
    }
    // Hundredths of a decibel to an amplitude factor.
    return static_cast<float>(std::pow(10.0, attenuation / 2000.0));
}

bool CAudioStream::Open(void* /*window*/, int kind, int sampleRate, int channels, int blockBytes) {
    // Joins the feeder of an earlier Open; assigning a new thread over a joinable one in
    // CreateDevice would terminate the process.
    Close();
    // AAC defaults to 48 kHz stereo, everything else to 8 kHz mono, when not given.
    const bool aac = kind == kAacKind;
    if (sampleRate <= 0) {
        sampleRate = aac ? 48000 : 8000;
    }
    if (channels <= 0) {
        channels = aac ? 2 : 1;
    }
    // Set before anything can fail, so CDecoder, which opens only when IsOpen is false, does not
    // retry a failed device on every frame.
    open_ = true;
    // These limits cap the byte rate at 384000 x 16 = 6144000, which keeps the int arithmetic on
    // buffer sizes and periods in range.
    if (sampleRate > kMaxRate || channels > kMaxChannels) {
        DebugTrace("-----[CAudioStream] Unable to create DirectSound object.-----\r\n");
        return false;
    }
    std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(lock_);
    kind_ = kind;
    channels_ = channels;
    blockBytes_ = std::max(blockBytes, 0);
    blockAlign_ = 2 * channels;
    rate_ = sampleRate;
    // Queue capacity is the sample-rate value in bytes, kept to whole sample frames so that the
    // ring never splits a frame.
    queue_.assign(static_cast<size_t>(sampleRate - sampleRate % blockAlign_), 0);
    // At 48000 Hz stereo the ring holds 48000 bytes, a quarter of a second of sound.
    queueHead_ = 0;
    queueFill_ = 0;
    return CreateDevice();
}

// Runs under the lock Open holds, so the new feeder waits at its first lock until Open has
// returned.
bool CAudioStream::CreateDevice() {
    std::unique_ptr<tarv::IAudioOut> out = tarv::CreateAudioOut();
    if (!out->Open(rate_.load(), channels_)) {
        DebugTrace("-----[CAudioStream] Unable to create DirectSound object.-----\r\n");
        return false;
    }
    out_ = std::move(out);
    const int bytesPerSecond = blockAlign_ * rate_.load();
    // 48000 Hz stereo is 192000 bytes a second, so the target is 24000 bytes; the 1024 floor
    // counts only for very low rates.
    bufferBytes_ = std::max(bytesPerSecond / 8, 1024);
    bufferBytes_ -= bufferBytes_ % blockAlign_;
    // Must be set before the feeder starts, or its loop would end at the first test.
    run_ = true;
    ResetQueueLocked();
    // Refills move whole quarters of a decoded block. A block of fewer than four sample frames
    // still refills one frame at a time, and a block larger than the device buffer refills a
    // quarter of the buffer, so that the fill target is always reachable.
    const int bufferQuarter =
        std::max(blockAlign_, bufferBytes_ / 4 - (bufferBytes_ / 4) % blockAlign_);
    // A 4096-byte stereo block gives 1024-byte steps. A block size of 0 is raised to one frame by
    // the clamp, so Refill never divides by zero.
    quarter_ = blockBytes_ / 4;
    quarter_ -= quarter_ % blockAlign_;
    quarter_ = std::clamp(quarter_, blockAlign_, bufferQuarter);
    volume_ = 100;
    appliedVolume_ = 100;
    // The idle mute counts from the open, so a fresh stream is not muted before its first pass.
    lastDataMs_ = tarv::Clock().NowMs();
    idleMuted_ = false;
    out_->SetGain(1.0f);
    feeder_ = std::thread([this] { StreamThread(); });
    return true;
}

void CAudioStream::Start() {
    std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(lock_);
    lastDataMs_ = tarv::Clock().NowMs();
    playing_ = true;
    // Silent until data arrives; the stored volume stays.
    if (out_ && appliedVolume_ != 0) {
        ApplyAttenuation(0);
    }
}

// Resuming discards both the ring and the device's backlog, so old sound is not heard after a
// pause. Pausing leaves playing_ alone, so Write still fills the ring.
bool CAudioStream::SetPlaying(bool play) {
    std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(lock_);
    if (!out_) {
        return false;
    }
    if (play) {
        ResetQueueLocked();
        out_->Clear();
        out_->SetPaused(false);
    } else {
        out_->SetPaused(true);
    }
    return true;
}

void CAudioStream::SetVolume(int volume, bool remember) {
    volume = std::clamp(volume, 0, 100);
    std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(lock_);
    // Without a device the volume is not remembered either; a new device starts at 100.
    if (!out_) {
        return;
    }
    // The volume to restore is remembered even when it is already applied, so that a mute
    // chosen while the stream is silent is not undone by the next data.
    if (remember) {
        volume_ = volume;
    }
    if (volume != appliedVolume_) {
        ApplyAttenuation(volume);
    }
}

void CAudioStream::ApplyAttenuation(int volume) {
    out_->SetGain(GainFor(AttenuationFor(volume)));
    appliedVolume_ = volume;
}

void CAudioStream::MuteLocked() {
    if (out_ && appliedVolume_ != 0) {
        ApplyAttenuation(0);
    }
}

// Pass false only while already holding the lock, which Lock() gives to callers.
void CAudioStream::ResetQueue(bool takeLock) {
    if (takeLock) {
        std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(lock_);
        ResetQueueLocked();
    } else {
        ResetQueueLocked();
    }
}

void CAudioStream::ResetQueueLocked() {
    // A pending overflow flush is cancelled along with the bytes it was meant to drain.
    flushRequest_ = false;
    flushDone_ = true;
    std::fill(queue_.begin(), queue_.end(), 0);
    queueHead_ = 0;
    queueFill_ = 0;
}

void CAudioStream::Write(const uint8_t* data, int size) {
    if (data == nullptr || size <= 0) {
        return;
    }
    int dropped = 0;
    {
        std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(lock_);
        if (queue_.empty() || !out_) {
            return;
        }
        // Noted before the playing check, so data that is discarded while stopped still holds off
        // the idle mute.
        lastDataMs_ = tarv::Clock().NowMs();
        if (!playing_) {
            return;
        }
        // The feeder skips refills while this flag is set; clearing it is what restarts them.
        if (idleMuted_) {
            SetVolume(volume_, false);
            idleMuted_ = false;
        }
        // Also lifts the mute left by Start or an empty ring. SetVolume takes lock_ again, so the
        // lock must admit the thread that already owns it.
        SetVolume(volume_, false);
        const int capacity = static_cast<int>(queue_.size());
        if (size > capacity) {
            DebugTrace("-----[DS-Stream]Size[%d] > m_iAudioBufferSize[%d]!!-----\r\n", size,
                       capacity);
        }
        const int room = capacity - queueFill_;
        const int take = std::min(size, room);
        // With capacity 48000, head 40000 and 6000 bytes queued, a 4096-byte write puts 2000 bytes
        // at 46000 and the other 2096 at the start.
        int tail = (queueHead_ + queueFill_) % capacity;
        int first = std::min(take, capacity - tail);
        std::memcpy(queue_.data() + tail, data, static_cast<size_t>(first));
        std::memcpy(queue_.data(), data + first, static_cast<size_t>(take - first));
        queueFill_ += take;
        // On overflow the queued sound is kept and the end of the new data is lost; the flag makes
        // the next refill ignore the quarter steps.
        if (take < size) {
            flushRequest_ = true;
            flushDone_ = false;
            dropped = size - take;
        }
    }
    wake_.Set();
    if (dropped > 0) {
        DebugTrace("-----[DS-Stream]Drop > 100 Audio Data Size[%d]!!-----\r\n", dropped);
    }
}

int CAudioStream::TakeQueued(int maxBytes) {
    const int capacity = static_cast<int>(queue_.size());
    int n = std::min(maxBytes, queueFill_);
    // Only whole sample frames go to the device; a partial one waits in the ring.
    n -= n % blockAlign_;
    if (n <= 0 || capacity == 0) {
        return 0;
    }
    const int first = std::min(n, capacity - queueHead_);
    out_->Queue(queue_.data() + queueHead_, static_cast<size_t>(first));
    if (n > first) {
        out_->Queue(queue_.data(), static_cast<size_t>(n - first));
    }
    queueHead_ = (queueHead_ + n) % capacity;
    queueFill_ -= n;
    if (queueFill_ == 0) {
        queueHead_ = 0;
    }
    return n;
}

void CAudioStream::Refill() {
    // Capped at the target so that the free space cannot become negative.
    const int queued = static_cast<int>(std::min<size_t>(out_->QueuedBytes(), bufferBytes_));
    int free = bufferBytes_ - queued;
    if (flushRequest_) {
        // Drain the overflowed queue as fast as the device takes it.
        TakeQueued(free);
        flushRequest_ = false;
        flushDone_ = true;
        return;
    }
    // With a 24000-byte target, 21000 queued and 1024-byte steps, the 3000 free bytes become 2048.
    free -= free % quarter_;
    if (free <= 0) {
        return;
    }
    // Less than one frame is left, so the remainder is dropped and the next write begins on a
    // frame boundary.
    if (queueFill_ < blockAlign_) {
        ResetQueueLocked();
        MuteLocked();
        return;
    }
    SetVolume(volume_, true);
    TakeQueued(free);
}

void CAudioStream::StreamThread() {
    // Poll at a quarter of the device buffer's duration, as the device's quarter notifications
    // would; Write and Close wake the thread early.
    int periodMs;
    {
        std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(lock_);
        // A 24000-byte buffer at 192000 bytes a second gives a period of 31 ms.
        periodMs = std::max(5, bufferBytes_ * 250 / std::max(1, blockAlign_ * rate_.load()));
    }
    while (run_) {
        {
            std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(lock_);
            if (!idleMuted_ && out_) {
                if (tarv::Clock().NowMs() - lastDataMs_ > kIdleMuteMs) {
                    MuteLocked();
                    idleMuted_ = true;
                } else if (playing_) {
                    Refill();
                }
            }
        }
        // Waits outside the lock so that Write can get in.
        wake_.Wait(periodMs);
    }
    std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(lock_);
    MuteLocked();
}

void CAudioStream::Close() {
    {
        std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(lock_);
        flushRequest_ = false;
        flushDone_ = true;
    }
    playing_ = false;
    // Cleared before the wake, or the feeder could see it still set and sleep another period.
    run_ = false;
    wake_.Set();
    if (feeder_.joinable()) {
        // Joined without holding lock_, because the feeder needs it for its last mute.
        feeder_.join();
    }
    std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(lock_);
    if (out_) {
        out_->Close();
        out_.reset();
    }
    queue_.clear();
    queue_.shrink_to_fit();
    queueHead_ = 0;
    queueFill_ = 0;
    bufferBytes_ = 0;
    quarter_ = 0;
    idleMuted_ = false;
    rate_ = 0;
    open_ = false;
    // Drops a leftover signal, so the next feeder does not wake early for it.
    wake_.Reset();
}

// Can be false while IsOpen is true, after a failed Open.
bool CAudioStream::HasBuffer() {
    std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(lock_);
    return out_ != nullptr;
}

int CAudioStream::BufferBytes() {
    std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(lock_);
    return bufferBytes_;
}

int CAudioStream::QuarterBytes() {
    std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(lock_);
    return quarter_;
}

int CAudioStream::QueueCapacity() {
    std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(lock_);
    return static_cast<int>(queue_.size());
}

int CAudioStream::QueuedBytes() {
    std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(lock_);
    return queueFill_;
}

int CAudioStream::Volume() {
    std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(lock_);
    return volume_;
}

int CAudioStream::AppliedVolume() {
    std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(lock_);
    return appliedVolume_;
}

// True from an overflowing Write until a refill, reset or close clears it.
bool CAudioStream::FlushRequested() {
    std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(lock_);
    return flushRequest_;
}

bool CAudioStream::IdleMuted() {
    std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(lock_);
    return idleMuted_;
}
