/*
 * Takes audio one block at a time, expands G.711 to 16-bit samples and queues the result on the
 * audio device. Open sizes the buffers for the codec kind set at that moment, so the kind belongs
 * before it. A block then arrives through PlayData, or from a caller that fills the input buffer
 * under the lock, and Play checks and queues it. PlayData calls Play with lock_ already held, so
 * the lock must let its owner enter again.
 */
#include "media/IPCamAudio.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/G711.h"
#include "media/ITalkFactory.h"
#include "media/MediaPlugIns.h"

namespace QOVA {

namespace {

// Keeps the products in OutputLengthFor within int: 16 times this size is 2^24.
constexpr int kMaxInputSize = 1 << 20;
constexpr int kMaxRate = 384000;
constexpr int kMaxChannels = 8;

// Reads the upper half of the word alone, mapping 0..65535 to a gain of 0.0..1.0.
float GainOfWord(uint32_t word) {
    return static_cast<float>(word >> 16) / 65535.0f;
}

}  // namespace

IPCamAudio::IPCamAudio() {
    if (ITalkFactory* talk = InstalledTalkFactory()) {
        audioIn_ = talk->CreateAudioInClient();
    }
}

IPCamAudio::~IPCamAudio() {
    Close();
}

// For G.726 the factor is samples per coded byte times two bytes: 4-bit codes give 2 samples, so 4
// bytes. With 3-bit codes 30 bytes become 160; a division that does not come out even rounds down.
int IPCamAudio::OutputLengthFor(int kind, int inputSize) {
    switch (kind) {
        case kPcm16:
        case kRaw:
            return inputSize;
        case kG726Code4:
            return 4 * inputSize;
        case kG726Code3:
            return 16 * inputSize / 3;
        case kG726Code2:
            return 8 * inputSize;
        case kG726Code5:
            return 16 * inputSize / 5;
        default:  // A-law, mu-law and every unlisted kind expand 1:2
            return 2 * inputSize;
    }
}

// 50 gives 32800, or 0x8020, in both halves. 100 needs its own case because 65600 does not fit in
// 16 bits and would wrap to 64, almost silence.
uint32_t IPCamAudio::VolumeWordFor(int volume) {
    volume = std::clamp(volume, 0, 100);
    if (volume == 100) {
        return 0xFFFFFFFFu;
    }
    const uint32_t half = static_cast<uint32_t>(volume * 656) & 0xFFFFu;
    return half | (half << 16);
}

// Without the special case, full volume would read back as 99, since 65535 / 656 rounds down.
int IPCamAudio::VolumeFromWord(uint32_t word) {
    const uint32_t right = word >> 16;
    return right == 0xFFFFu ? 100 : static_cast<int>(right / 656);
}

// The old device is closed before the new values are checked, so a failed open leaves the player
// without a device. Success does not touch Enabled.
bool IPCamAudio::Open(int channels, int sampleRate, int inputSize) {
    std::lock_guard<QOVA_CRITICAL_ZONE> g(lock_);
    // A second open replaces the device instead of leaking it.
    if (out_) {
        out_->Close();
        out_.reset();
    }
    channels_ = channels;
    blockSize_ = inputSize;
    if (inputSize <= 0 || inputSize > kMaxInputSize || channels <= 0 || channels > kMaxChannels ||
        sampleRate <= 0 || sampleRate > kMaxRate) {
        Enabled = false;
        return false;
    }
    const int outputLength = OutputLengthFor(kind_, inputSize);
    // Sized by the output length because for the G.726 kinds this buffer holds PCM that is already
    // decoded. For A-law, an input size of 160 gives 320 bytes.
    input_.assign(static_cast<size_t>(outputLength), 0);
    // The expansion buffer holds the expansion of a full input buffer, so that no input length
    // the buffer accepts can run past it.
    const size_t expansionBytes = std::max<size_t>(kMinOutputBytes, 2 * input_.size());
    output_.assign(expansionBytes / 2, 0);
    headerBytes_ = outputLength;

    std::unique_ptr<tarv::IAudioOut> out = tarv::CreateAudioOut();
    if (!out->Open(sampleRate, channels)) {
        Enabled = false;
        return false;
    }
    // The volume word outlives the device, so a reopened player gets its earlier volume back.
    out->SetGain(GainOfWord(deviceVolume_));
    // Stored only once opened, so a non-null out_ means a device that accepted its format.
    out_ = std::move(out);
    return true;
}

bool IPCamAudio::Play() {
    std::lock_guard<QOVA_CRITICAL_ZONE> g(lock_);
    if (input_.empty() || output_.empty() || !out_) {
        return false;
    }
    // The length setters check nothing, so values from callers are tested here before they bound a
    // read.
    if (inputLength_ < 0 || inputLength_ > static_cast<int>(input_.size()) || outputLength_ < 0) {
        return false;
    }
    const uint8_t* src = reinterpret_cast<const uint8_t*>(output_.data());
    int bytes = outputLength_;
    int available = static_cast<int>(output_.size() * 2);
    switch (kind_) {
        case kALaw:
        case kMuLaw: {
            if (inputLength_ == 0) {
                return false;
            }
            // The capacity is passed in bytes, while output_ counts 16-bit samples.
            const int n = kind_ == kALaw
                              ? ALawDecodeBuffer(input_.data(), inputLength_, output_.data(),
                                                 static_cast<int>(output_.size() * 2))
                              : MuLawDecodeBuffer(input_.data(), inputLength_, output_.data(),
                                                  static_cast<int>(output_.size() * 2));
            if (n < 0) {
                return false;
            }
            // Never play expansion left over from an earlier block.
            available = n;
            break;
        }
        case kPcm16:
        case kG726Code4:
        case kG726Code3:
        case kG726Code2:
        case kG726Code5:
            src = input_.data();
            available = static_cast<int>(input_.size());
            break;
        case kRaw:
            // Raw blocks go by the input length; the output length plays no part.
            src = input_.data();
            bytes = inputLength_;
            available = static_cast<int>(input_.size());
            break;
        default:
            break;
    }
    // A G.711 block is cut to what was just decoded, while the other kinds are refused when too
    // long.
    if (kind_ == kALaw || kind_ == kMuLaw) {
        bytes = std::min(bytes, available);
    } else if (bytes > available) {
        return false;  // the caller's length runs past the buffer
    }
    // Cuts to whole sample frames: in stereo, 322 bytes become 320. channels_ cannot be 0 here, as
    // a device exists only after Open accepted the count.
    bytes -= bytes % (2 * channels_);
    // A block larger than the device blocks the player was opened for is refused, as is one
    // that would overwrite a block still waiting at the device: the device holds at most four.
    if (bytes <= 0 || bytes > headerBytes_) {
        return false;
    }
    // With blocks of 320 bytes the limit is 1280: when 1000 are queued, another 320 are refused.
    // The block is not kept for later.
    if (out_->QueuedBytes() + static_cast<size_t>(bytes) >
        static_cast<size_t>(kBlocksInFlight) * static_cast<size_t>(headerBytes_)) {
        return false;
    }
    if (!out_->Queue(src, static_cast<size_t>(bytes))) {
        return false;
    }
    waveHeaderIndex_ = (waveHeaderIndex_ + 1) % kBlocksInFlight;
    return true;
}

// Before Open and after Close the input buffer is empty, so the size check refuses every block
// then.
bool IPCamAudio::PlayData(const uint8_t* data, int size) {
    std::lock_guard<QOVA_CRITICAL_ZONE> g(lock_);
    if (data == nullptr || size <= 0 || size > static_cast<int>(input_.size())) {
        return false;
    }
    std::memcpy(input_.data(), data, static_cast<size_t>(size));
    inputLength_ = size;
    outputLength_ = OutputLengthFor(kind_, size);
    return Play();
}

// May be called repeatedly. It frees the buffers, so a pointer from InputBuffer is invalid
// afterwards; codec kind and volume word stay for the next Open.
bool IPCamAudio::Close() {
    std::lock_guard<QOVA_CRITICAL_ZONE> g(lock_);
    if (out_) {
        out_->Close();
        out_.reset();
    }
    input_.clear();
    input_.shrink_to_fit();
    output_.clear();
    output_.shrink_to_fit();
    inputLength_ = 0;
    headerBytes_ = 0;
    return true;
}

// Without a device, the volume read last is returned again.
int IPCamAudio::GetVolume() {
    std::lock_guard<QOVA_CRITICAL_ZONE> g(lock_);
    if (out_) {
        volumeRead_ = VolumeFromWord(deviceVolume_);
    }
    return volumeRead_;
}

// Without a device the request is dropped, not remembered for the next Open.
void IPCamAudio::SetVolume(int volume) {
    std::lock_guard<QOVA_CRITICAL_ZONE> g(lock_);
    if (!out_) {
        return;
    }
    deviceVolume_ = VolumeWordFor(volume);
    out_->SetGain(GainOfWord(deviceVolume_));
}

}  // namespace QOVA
