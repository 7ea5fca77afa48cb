// The computer's microphone through SDL2: 8000 Hz, signed 16-bit little-endian, mono, handed
// to the owner in blocks of an exact size.
//
// Contract:
// - Open (owner's thread) opens the default capture device (or the one named by the
//   TARV_MICROPHONE environment text) and starts it. SDL resamples when the device cannot run
//   at 8000 Hz. False when no device could be opened; nothing then runs.
// - The sink runs on SDL's audio thread with one whole block at a time, in capture order. It
//   must return quickly and must never sleep or wait for long: a sink that cannot take a block
//   drops it. The chunker keeps the block boundaries exact across SDL's own period sizes.
// - Close (owner's thread, never from the sink) stops the device; once it returns the sink is
//   not called again. The destructor closes.
// - IsLost: the device was removed (SDL reports it stopped); capture has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Cuts a byte stream into blocks of exactly blockBytes; the rest waits for the next append.
class BlockChunker {
  public:
    explicit BlockChunker(size_t blockBytes = 1600);
    // Calls emit(block, blockBytes) for every block that the bytes complete.
    void Append(const uint8_t* bytes, size_t length,
                const std::function<void(const uint8_t*, size_t)>& emit);
    size_t Pending() const { return pending_; }
    size_t BlockBytes() const { return block_.size(); }

  private:
    std::vector<uint8_t> block_;
    size_t pending_ = 0;
};

class MicrophoneCapture {
  public:
    static constexpr int kRate = 8000;
    using Sink = std::function<void(const uint8_t* block, size_t length)>;

    MicrophoneCapture() = default;
    ~MicrophoneCapture();
    MicrophoneCapture(const MicrophoneCapture&) = delete;
    MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;

    bool Open(size_t blockBytes, Sink sink);
    void Close();
    bool IsOpen() const { return device_ != 0; }
    bool IsLost() const;

  private:
    static void Callback(void* self, uint8_t* stream, int length);

    uint32_t device_ = 0;   // SDL_AudioDeviceID; owner's thread only
    BlockChunker chunker_;  // SDL's audio thread only while open
    Sink sink_;             // set before the device starts, read on SDL's audio thread
};
