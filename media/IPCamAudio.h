// Block player for 16-bit PCM and G.711 (the wave-out path): each Play queues one block on the
// audio device, keeping at most four blocks in flight.
//
// Threads and locks: every operation runs under lock_, including SetVolume. Callers that fill
// the input buffer themselves (decoder, camera session) hold Lock() while they set the codec
// kind, write InputBuffer(), set the input and output lengths and call Play. PlayData does the
// same in one call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/QOVA_CRITICAL_ZONE.h"
#include "media/IAudioInClient.h"
#include "platform/AudioOut.h"

namespace QOVA {

class IPCamAudio {
  public:
    enum Kind : int {
        kALaw = 3,
        kMuLaw = 4,
        kPcm16 = 5,
        kRaw = 6,
        kG726Code4 = 7,  // 16-bit PCM decoded from G.726 with 4-bit codes
        kG726Code3 = 8,
        kG726Code2 = 9,
        kG726Code5 = 10,
        kNone = 9999,
    };

    IPCamAudio();
    virtual ~IPCamAudio();
    IPCamAudio(const IPCamAudio&) = delete;
    IPCamAudio& operator=(const IPCamAudio&) = delete;

    bool Open(int channels, int sampleRate, int inputSize);
    bool Play();
    bool Close();
    // 0..100 from the device volume's right word; the last value read (0 before any).
    int GetVolume();
    void SetVolume(int volume);

    // Bytes per played block for an input block of inputSize bytes of the given kind.
    static int OutputLengthFor(int kind, int inputSize);
    // Device volume word for a volume (both 16-bit halves), and the volume read back from one.
    static uint32_t VolumeWordFor(int volume);
    static int VolumeFromWord(uint32_t word);

    QOVA_CRITICAL_ZONE& Lock() { return lock_; }
    // The following accessors are for callers holding Lock().
    void SetCodecKind(int kind) { kind_ = kind; }
    int CodecKind() const { return kind_; }
    uint8_t* InputBuffer() { return input_.data(); }
    int InputCapacity() const { return static_cast<int>(input_.size()); }
    void SetInputLength(int n) { inputLength_ = n; }
    void SetOutputLength(int n) { outputLength_ = n; }
    int OutputLength() const { return outputLength_; }
    int BlockSize() const { return blockSize_; }
    int Channels() const { return channels_; }
    int WaveHeaderIndex() const { return waveHeaderIndex_; }
    bool HasDevice() const { return out_ != nullptr; }

    // Copies one block into the input buffer, sets both lengths from the codec kind and plays
    // it. False when the block does not fit the buffers the player was opened for.
    bool PlayData(const uint8_t* data, int size);

    std::atomic<bool> Enabled{false};

  private:
    static constexpr int kMinOutputBytes = 192000;
    static constexpr int kBlocksInFlight = 4;

    QOVA_CRITICAL_ZONE lock_;  // guards every field below and the device
    int kind_ = kNone;
    int channels_ = 2;
    std::vector<uint8_t> input_;  // the block to play, sized by the output length
    int inputLength_ = 0;
    std::vector<int16_t> output_;  // G.711 expansion, at least 192000 bytes
    int outputLength_ = 0;
    int headerBytes_ = 0;  // largest block the device takes (output length at open)
    int blockSize_ = 0;    // input size the player was opened for
    std::unique_ptr<tarv::IAudioOut> out_;
    int waveHeaderIndex_ = 0;
    uint32_t deviceVolume_ = 0xFFFFFFFFu;  // the device's volume word, full until set
    int volumeRead_ = 0;                   // last volume GetVolume read
    // The base library's upload client, made by the installed talk factory (null without one),
    // constructed and destroyed with the player, never started.
    std::unique_ptr<IAudioInClient> audioIn_;
};

}  // namespace QOVA
