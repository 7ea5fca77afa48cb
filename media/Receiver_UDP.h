// The UDP socket of one RTP track (video or audio): every datagram that is one whole RTP
// packet goes to the owning receiver, on this socket's own thread.
//
// Contract:
// - The owner, the track kind and the DONL mode are fixed at construction; the owner outlives
//   the thread (it stops the socket before it goes away).
// - OnReceive (socket thread) reads up to kDatagramsPerPass datagrams per readable event, each
//   on its own into a buffer that holds the largest datagram, so no datagram is ever joined
//   with another. A datagram that is not one whole RTP packet (RtpPacket::Parse) is counted
//   and dropped; a good one reaches CReceiver::OnUdpPacket with its length. A datagram from
//   a sender that Source() does not take (UdpSourceFilter.h) is counted (Foreign) and dropped
//   before that. A packet OnUdpPacket answers true for (it completed a frame) is told to
//   Source(), so the sender counts as bringing frames.
// - A packet of a candidate sender (UdpSourceFilter.h) is kept in the candidate's slot (held_,
//   at most kMaxHeldPackets and kMaxHeldBytes over every slot; past them the oldest packets of
//   the slot that holds the most go first) and tried on the owner's trial stream of that slot
//   (CReceiver::OnUdpTrial), which tells Source() whether it completed a frame. When the
//   candidate takes over, the packets its slot kept go to the owner in order and every other
//   slot's are dropped; a new stream is told to the owner once (CReceiver::OnUdpNewSender)
//   before them, the same stream going on (a stream that moved to another port) is not.
// - OnIdle (socket thread, at least every 100 ms) calls CReceiver::OnUdpIdle.
// - Forward jumps of the RTP sequence number are counted as lost packets (SequenceGaps); a
//   packet that comes late or twice counts nothing. Counters are read from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "base/QOVAUDPClient.h"
#include "media/UdpSourceFilter.h"

class CReceiver;
struct RtpPacket;

class Receiver_UDP : public QOVA::QOVAUDPClient {
  public:
    static constexpr int kDatagramBytes = 65536;
    static constexpr int kDatagramsPerPass = 64;
    static constexpr size_t kMaxHeldPackets = 2048;
    static constexpr size_t kMaxHeldBytes = 4u * 1024u * 1024u;

    Receiver_UDP(CReceiver* owner, bool video, int32_t mode);
    ~Receiver_UDP() override;

    bool Video() const { return video_; }
    uint64_t Dropped() const { return dropped_.load(); }
    uint64_t Packets() const { return packets_.load(); }
    uint64_t SequenceGaps() const { return gaps_.load(); }
    uint64_t Foreign() const { return foreign_.load(); }
    UdpSourceFilter& Source() { return source_; }

  protected:
    void OnReceive() override;
    void OnIdle() override;

  private:
    // Keeps and tries one candidate packet in its slot; hands on what the slot kept when the
    // candidate takes over. `restart`: the candidate's run starts again with this packet.
    void Try(const sockaddr_storage& from, const RtpPacket& packet, size_t bytes, size_t slot,
             bool restart);
    void DropHeld(size_t slot);
    void DropAllHeld();
    // Hands one taken packet to the owner; a frame it completed is told to Source().
    void Deliver(const sockaddr_storage& from, const RtpPacket& packet, uint32_t datagramBytes);
    void CountGap(uint16_t sequence);

    CReceiver* const owner_;
    const bool video_;
    const int32_t mode_;
    std::vector<uint8_t> datagram_;  // socket thread only
    // Socket thread only: each candidate slot's packets, and their count and bytes over every
    // slot.
    std::array<std::deque<std::vector<uint8_t>>, UdpSourceFilter::kMaxCandidates> held_;
    std::array<size_t, UdpSourceFilter::kMaxCandidates> slotBytes_{};
    size_t heldPackets_ = 0;
    size_t heldBytes_ = 0;
    bool haveSequence_ = false;  // socket thread only
    uint16_t lastSequence_ = 0;  // socket thread only
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> packets_{0};
    std::atomic<uint64_t> gaps_{0};
    std::atomic<uint64_t> foreign_{0};
    UdpSourceFilter source_;
};
