// The packet queue of the stream decode player: coded pictures handed in by the NVR channel
// stream's receive thread and taken out in order by the player's decode thread.
//
// Contract:
// - Every call takes queueLock_ alone; the bytes of a packet and its description are one entry,
//   so they go in and come out together or not at all.
// - Bounded by count (kMaxPackets) and by bytes (kMaxBytes); a push past either bound is
//   refused and changes nothing.
// - WaitForPacket sleeps until a packet is queued, Interrupt is called, or the time passes; the
//   check and the sleep happen under the lock, so no push between them goes unseen.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class StreamPacketBuffer {
  public:
    // A push finds at most this many packets queued; the next one is refused.
    static constexpr size_t kMaxPackets = 61;
    static constexpr uint64_t kMaxBytes = 64u * 1024u * 1024u;
    // Zeroed bytes behind a packet taken out, which FFmpeg's readers may touch.
    static constexpr size_t kPadding = 64;

    explicit StreamPacketBuffer(std::string name) : name_(std::move(name)) {}

    enum class PushResult { Queued, Full, Refused };
    // Copies the packet in. Full: kMaxPackets are queued, or the bytes would pass kMaxBytes.
    // Refused: a null pointer with a length, or a length of 0.
    PushResult Push(const uint8_t* data, uint32_t length, int32_t kind, int32_t frameNumber);

    struct Packet {
        uint32_t length = 0;
        int32_t kind = 0;
        int32_t frameNumber = 0;
    };
    // Moves the front packet's bytes into staging (length bytes, then kPadding zero bytes) and
    // its description into *packet; false when the queue is empty.
    bool Pop(std::vector<uint8_t>& staging, Packet* packet);

    // Waits up to timeoutMs for a packet; true when one is queued. An Interrupt ends every
    // wait at once, now and later, until Resume.
    bool WaitForPacket(int timeoutMs);
    void Interrupt();
    void Resume();

    void Clear();
    size_t Count();
    uint64_t Bytes();
    const std::string& Name() const { return name_; }

  private:
    struct Entry {
        Packet packet;
        std::vector<uint8_t> bytes;
    };

    const std::string name_;
    std::mutex queueLock_;  // guards queue_, bytes_, interrupted_
    std::condition_variable queued_;
    std::deque<Entry> queue_;
    uint64_t bytes_ = 0;
    bool interrupted_ = false;
};
