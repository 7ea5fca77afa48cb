// Which datagrams the RTP socket of a track takes: the stream of the server its SETUP reply
// named, from whichever port of that server it comes, so that no other sender (a session the
// server still holds for ports we gave up, a stranger on the network) feeds packets into it.
//
// A SETUP reply's "server_port=" names where the server receives, not where it sends from
// (RFC 2326 12.39): servers that send from another socket, and NATs that rewrite the source
// port, send from elsewhere, and a camera behind NAT names its private address in "source=".
// The socket is therefore never connected to the server, and the filter works by address,
// preferring the SSRC the reply named and the announced port:
//
// Contract:
// - A new filter takes every sender (a socket used on its own). WaitForServer makes it take
//   none until Expect names the server: datagrams are then taken only from the addresses
//   named (the RTSP connection's peer and the "source=" address; 0 for one not known), and
//   among the ports of those addresses from one sender (address and port) at a time.
// - Senders rank: one whose packet carries the SSRC the reply named ("ssrc="), then the
//   announced port (0 when the reply named none, or "0-0"), then any other port. The first
//   sender that sends a whole RTP packet is taken at once; a datagram that is not one
//   (garbage) never makes a sender. A sender of a higher rank than the current one takes over
//   at once.
// - Otherwise the current sender keeps the stream while it is alive: a ranked one while an RTP
//   packet came from it within kSilentMs, any other while a whole frame came from it within
//   kSilentMs of it being taken (FrameFrom): frames keep a stream alive, datagrams do not, so a
//   port that sends packets that never make a picture cannot hold the stream. Once the current
//   sender is not alive, another sender takes over after kMinSequential (2) RTP packets in
//   sequence with one SSRC (RFC 3550 A.1); the packet before the one that completes that run
//   is answered kHeld, for the caller to keep and hand on first.
// - Every change of sender after the first is answered kNewSender (or kNewSenderAfterHeld)
//   once, at the first packet the new sender has taken: the caller starts a new stream there.
// - Accepts and FrameFrom run on the socket's thread; Expect and WaitForServer on any thread.
//   sourceLock_ guards the whole state. Time is the injectable clock's.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

#include "media/RtpPacket.h"
#include "platform/Clock.h"

class UdpSourceFilter {
  public:
    static constexpr uint64_t kSilentMs = 2000;
    static constexpr int kMinSequential = 2;

    enum class Verdict {
        kRefused,
        kTaken,               // from the current sender (or the first)
        kHeld,                // a sender on probation: keep this datagram, hand it on later
        kNewSender,           // a new sender from this packet on
        kNewSenderAfterHeld,  // a new sender from the held packet on, then this one
    };

    void WaitForServer() {
        std::lock_guard<std::mutex> lock(sourceLock_);
        mode_ = Mode::kNone;
    }
    // Addresses in network order (0: none); the port in host order (0: none announced); the
    // SSRC the reply named, if it named one.
    void Expect(uint32_t peer, uint32_t source, uint16_t announcedPort,
                std::optional<uint32_t> ssrc = std::nullopt) {
        std::lock_guard<std::mutex> lock(sourceLock_);
        mode_ = Mode::kServer;
        peer_ = peer;
        source_ = source;
        announced_ = announcedPort;
        ssrc_ = ssrc;
        current_ = Sender{};
        candidate_ = Sender{};
    }
    // Whether the datagram from `from` is taken; `packet` is null when the datagram is not one
    // whole RTP packet.
    Verdict Accepts(const sockaddr_storage& from, const RtpPacket* packet) {
        std::lock_guard<std::mutex> lock(sourceLock_);
        if (mode_ == Mode::kAny) {
            return Verdict::kTaken;
        }
        Sender sender;
        if (mode_ == Mode::kNone || !Named(from, &sender)) {
            return Verdict::kRefused;
        }
        const bool fromCurrent = current_.Same(sender);
        if (packet == nullptr) {
            // Garbage changes nothing; the current sender's, or the announced port's, is
            // taken (and dropped by the caller as garbage).
            return fromCurrent || (announced_ != 0 && sender.port == announced_)
                       ? Verdict::kTaken
                       : Verdict::kRefused;
        }
        const uint64_t now = tarv::Clock().NowMs();
        const int rank = Rank(sender, *packet);
        if (fromCurrent) {
            current_.rank = rank;
            current_.lastPacketMs = now;
            return Verdict::kTaken;
        }
        if (current_.address == 0) {
            Take(sender, rank, now);
            return Verdict::kTaken;  // the first sender: no change
        }
        if (rank > current_.rank) {
            Take(sender, rank, now);
            return Verdict::kNewSender;
        }
        if (Alive(now)) {
            return Verdict::kRefused;
        }
        // The current sender is gone (or brings no frames): a stream in sequence takes over.
        if (candidate_.Same(sender) && packet->ssrc == candidateSsrc_ &&
            packet->sequence == static_cast<uint16_t>(candidateSequence_ + 1)) {
            Take(sender, rank, now);
            return Verdict::kNewSenderAfterHeld;
        }
        candidate_ = sender;
        candidateSsrc_ = packet->ssrc;
        candidateSequence_ = packet->sequence;
        return Verdict::kHeld;
    }
    // A whole frame came from `from` (the caller's assembler completed one, or a packet of
    // sound): the current sender's stream is alive.
    void FrameFrom(const sockaddr_storage& from) {
        std::lock_guard<std::mutex> lock(sourceLock_);
        Sender sender;
        if (mode_ == Mode::kServer && Named(from, &sender) && current_.Same(sender)) {
            current_.lastFrameMs = tarv::Clock().NowMs();
        }
    }

  private:
    enum class Mode { kAny, kNone, kServer };
    struct Sender {
        uint32_t address = 0;  // network order; 0: none
        uint16_t port = 0;
        int rank = 0;
        uint64_t takenMs = 0;
        uint64_t lastPacketMs = 0;
        uint64_t lastFrameMs = 0;
        bool Same(const Sender& other) const {
            return address != 0 && address == other.address && port == other.port;
        }
    };

    // The sender of a datagram from a named address.
    bool Named(const sockaddr_storage& from, Sender* sender) const {
        if (from.ss_family != AF_INET) {
            return false;
        }
        const auto& in = reinterpret_cast<const sockaddr_in&>(from);
        const uint32_t address = in.sin_addr.s_addr;
        if (address == 0 || (address != peer_ && address != source_)) {
            return false;
        }
        sender->address = address;
        sender->port = ntohs(in.sin_port);
        return true;
    }
    int Rank(const Sender& sender, const RtpPacket& packet) const {
        if (ssrc_ && packet.ssrc == *ssrc_) {
            return 2;
        }
        return announced_ != 0 && sender.port == announced_ ? 1 : 0;
    }
    bool Alive(uint64_t now) const {
        if (current_.rank > 0) {
            return now - current_.lastPacketMs < kSilentMs;
        }
        return now - std::max(current_.takenMs, current_.lastFrameMs) < kSilentMs;
    }
    void Take(const Sender& sender, int rank, uint64_t now) {
        current_ = sender;
        current_.rank = rank;
        current_.takenMs = current_.lastPacketMs = now;
        current_.lastFrameMs = 0;
        candidate_ = Sender{};
    }

    std::mutex sourceLock_;  // guards every member below
    Mode mode_ = Mode::kAny;
    uint32_t peer_ = 0;
    uint32_t source_ = 0;
    uint16_t announced_ = 0;
    std::optional<uint32_t> ssrc_;
    Sender current_;    // address 0: none taken since Expect
    Sender candidate_;  // address 0: none on probation
    uint32_t candidateSsrc_ = 0;
    uint16_t candidateSequence_ = 0;
};
