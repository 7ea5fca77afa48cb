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
//   among the ports of those addresses from one sender (address and port) at a time. A
//   datagram that is not one whole RTP packet (garbage) never makes a sender.
// - The first sender that sends a whole RTP packet is taken at once.
// - Frames keep the current sender, not datagrams: it brings frames while a whole frame came
//   from it (FrameFrom) within kSilentMs, whatever its rank. Rank (a packet carrying the SSRC
//   the reply named, "ssrc=", then the announced port, 0 when none or "0-0", then any other
//   port) decides only between senders that bring frames.
// - A sender whose packet carries the SSRC of the last packet taken, its sequence number a
//   short step ahead of that one's (1 to kMaxDropout, RFC 3550 A.1) and its timestamp not
//   behind that one's, is the stream taken so far moved to another port (a NAT that rebound,
//   a camera that reopened its socket): it takes over at that packet, whatever its rank and
//   whether or not the current sender brings frames, and the stream goes on (kMoved). The
//   frames the stream brought stay its own. A packet whose number repeats or lies behind, or
//   whose time lies behind, moves nothing: it is another stream that shares the SSRC (RFC 3550
//   8.2 keeps the first sender of an SSRC), and its sender is a candidate as any other.
// - Every other sender is a candidate: refused while the current one brings frames and ranks
//   as high, else answered kCandidate with a slot of its own. The caller keeps each candidate
//   packet in its slot and tries it on a stream of that slot (the owner's trial), then tells
//   Tried whether that completed a frame. A candidate takes over once its packets ran
//   kMinSequential or more in sequence with one SSRC (RFC 3550 A.1) and completed a frame,
//   while the current sender brings no frames or ranks lower: from the first kept packet on.
//   A packet out of its own run starts that sender's run again (kCandidateRestart): the
//   caller drops what it kept in that slot. Runs are kept apart per sender, at most
//   kMaxCandidates at a time; a sender new to a full table takes the slot of the one heard
//   from least recently. So a sender whose packets make no picture never takes over, however
//   often it sends, nor breaks another sender's run. A takeover or a move ends every run:
//   the caller drops what it kept in every slot but the one handed on.
// - A takeover is answered once: kSameStream when the first kept packet carries the SSRC of
//   the last packet taken before and its sequence number goes on from that one's (up to
//   kMaxDropout ahead), else kNewSender, for the caller to start a new stream there.
// - Accepts, Tried and FrameFrom run on the socket's thread; Expect and WaitForServer on any
//   thread. sourceLock_ guards the whole state. Time is the injectable clock's.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "media/RtpPacket.h"
#include "platform/Clock.h"

class UdpSourceFilter {
  public:
    static constexpr uint64_t kSilentMs = 2000;
    static constexpr int kMinSequential = 2;
    // How far ahead of the last packet taken another sender's packet may lie and still go on
    // with its stream (RFC 3550 A.1's MAX_DROPOUT).
    static constexpr uint16_t kMaxDropout = 3000;
    // Candidates whose runs are kept apart at a time.
    static constexpr size_t kMaxCandidates = 4;
    static constexpr size_t kNoSlot = kMaxCandidates;

    enum class Verdict {
        kRefused,
        kTaken,             // from the current sender (or the first)
        kCandidate,         // Accepts: keep this packet in its slot, try it, and tell Tried
        kCandidateRestart,  // Accepts: the same, after dropping every packet the slot kept
        kHeld,              // Tried: keep it, the candidate has not taken over
        kNewSender,         // Tried: a new stream from the first kept packet on
        kSameStream,        // Tried: the stream taken so far goes on from the first kept packet
        kMoved,             // Accepts: taken, the stream taken so far goes on from this sender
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
        candidates_ = {};
        haveTaken_ = false;
    }
    // Whether the datagram from `from` is taken; `packet` is null when the datagram is not one
    // whole RTP packet. `slot`, when given, is set to the candidate's slot for kCandidate and
    // kCandidateRestart, else kNoSlot.
    Verdict Accepts(const sockaddr_storage& from, const RtpPacket* packet, size_t* slot = nullptr) {
        std::lock_guard<std::mutex> lock(sourceLock_);
        if (slot != nullptr) {
            *slot = kNoSlot;
        }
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
        if (fromCurrent || current_.address == 0) {
            if (!fromCurrent) {
                current_ = sender;  // the first sender: no change
                current_.lastFrameMs = 0;
            }
            current_.rank = rank;
            NoteTaken(*packet);
            return Verdict::kTaken;
        }
        if (GoesOn(packet->ssrc, packet->sequence) &&
            static_cast<int32_t>(packet->timestampAsItLies - takenTime_) >= 0) {
            // The stream moved: the frames it brought are still its own.
            const uint64_t lastFrameMs = current_.lastFrameMs;
            current_ = sender;
            current_.rank = rank;
            current_.lastFrameMs = lastFrameMs;
            candidates_ = {};
            NoteTaken(*packet);
            return Verdict::kMoved;
        }
        if (BringsFrames(now) && rank <= current_.rank) {
            return Verdict::kRefused;
        }
        // A candidate: its packets run in sequence with one SSRC, or its run starts again.
        ++heard_;
        size_t at = Find(sender);
        if (at != kNoSlot) {
            Candidate& candidate = candidates_[at];
            candidate.heard = heard_;
            if (slot != nullptr) {
                *slot = at;
            }
            if (packet->ssrc == candidate.ssrc &&
                packet->sequence == static_cast<uint16_t>(candidate.lastSequence + 1)) {
                candidate.lastSequence = packet->sequence;
                candidate.sender.rank = rank;
                if (candidate.run < kMinSequential) {
                    ++candidate.run;
                }
                return Verdict::kCandidate;
            }
        } else {
            at = FreeSlot();
            if (slot != nullptr) {
                *slot = at;
            }
        }
        Candidate& candidate = candidates_[at];
        candidate = Candidate{};
        candidate.sender = sender;
        candidate.sender.rank = rank;
        candidate.ssrc = packet->ssrc;
        candidate.firstSequence = candidate.lastSequence = packet->sequence;
        candidate.run = 1;
        candidate.heard = heard_;
        return Verdict::kCandidateRestart;
    }
    // The candidate packet Accepts answered kCandidate (or kCandidateRestart) for, tried:
    // `frame` when it completed a frame on the candidate's own stream.
    Verdict Tried(const sockaddr_storage& from, const RtpPacket& packet, bool frame) {
        std::lock_guard<std::mutex> lock(sourceLock_);
        Sender sender;
        if (mode_ != Mode::kServer || !Named(from, &sender)) {
            return Verdict::kHeld;
        }
        const size_t at = Find(sender);
        if (at == kNoSlot) {
            return Verdict::kHeld;
        }
        Candidate& candidate = candidates_[at];
        if (packet.ssrc != candidate.ssrc || packet.sequence != candidate.lastSequence) {
            return Verdict::kHeld;
        }
        candidate.framed = candidate.framed || frame;
        const uint64_t now = tarv::Clock().NowMs();
        if (!candidate.framed || candidate.run < kMinSequential ||
            (BringsFrames(now) && candidate.sender.rank <= current_.rank)) {
            return Verdict::kHeld;
        }
        const bool same = GoesOn(candidate.ssrc, candidate.firstSequence);
        current_ = candidate.sender;
        current_.lastFrameMs = frame ? now : 0;
        candidates_ = {};
        // The numbers go on from the new sender's, whatever the stream before them numbered.
        haveTaken_ = false;
        NoteTaken(packet);
        return same ? Verdict::kSameStream : Verdict::kNewSender;
    }
    // A whole frame came from `from` (the caller's assembler completed one, or a packet of
    // sound made one): the current sender brings frames.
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
        uint64_t lastFrameMs = 0;  // 0: none since it was taken
        bool Same(const Sender& other) const {
            return address != 0 && address == other.address && port == other.port;
        }
    };
    struct Candidate {
        Sender sender;  // address 0: a free slot
        uint32_t ssrc = 0;
        uint16_t firstSequence = 0;
        uint16_t lastSequence = 0;
        int run = 0;          // packets in sequence, counted up to kMinSequential
        bool framed = false;  // its run completed a frame
        uint64_t heard = 0;   // heard_ at its last packet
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
    bool BringsFrames(uint64_t now) const {
        return current_.lastFrameMs != 0 && now - current_.lastFrameMs < kSilentMs;
    }
    // A packet of the stream taken so far, its number a short step ahead of the last taken.
    bool GoesOn(uint32_t ssrc, uint16_t sequence) const {
        return haveTaken_ && ssrc == takenSsrc_ &&
               static_cast<uint16_t>(sequence - takenSequence_ - 1) < kMaxDropout;
    }
    // The slot of a sender's run; kNoSlot when it has none.
    size_t Find(const Sender& sender) const {
        for (size_t i = 0; i < candidates_.size(); ++i) {
            if (candidates_[i].sender.Same(sender)) {
                return i;
            }
        }
        return kNoSlot;
    }
    // A free slot, else the one of the candidate heard from least recently.
    size_t FreeSlot() const {
        size_t oldest = 0;
        for (size_t i = 0; i < candidates_.size(); ++i) {
            if (candidates_[i].sender.address == 0) {
                return i;
            }
            if (candidates_[i].heard < candidates_[oldest].heard) {
                oldest = i;
            }
        }
        return oldest;
    }
    // A packet that comes late changes nothing: the newest number stays.
    void NoteTaken(const RtpPacket& packet) {
        if (haveTaken_ && packet.ssrc == takenSsrc_ &&
            static_cast<uint16_t>(packet.sequence - takenSequence_) >= 0x8000) {
            return;
        }
        haveTaken_ = true;
        takenSsrc_ = packet.ssrc;
        takenSequence_ = packet.sequence;
        takenTime_ = packet.timestampAsItLies;
    }

    std::mutex sourceLock_;  // guards every member below
    Mode mode_ = Mode::kAny;
    uint32_t peer_ = 0;
    uint32_t source_ = 0;
    uint16_t announced_ = 0;
    std::optional<uint32_t> ssrc_;
    Sender current_;                                      // address 0: none taken since Expect
    std::array<Candidate, kMaxCandidates> candidates_{};  // the senders on trial
    uint64_t heard_ = 0;  // candidate packets heard, to find the least recent
    // The last packet taken since Expect: the stream delivered so far.
    bool haveTaken_ = false;
    uint32_t takenSsrc_ = 0;
    uint16_t takenSequence_ = 0;
    uint32_t takenTime_ = 0;
};
