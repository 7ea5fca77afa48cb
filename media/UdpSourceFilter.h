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
// - One SSRC has one sender (RFC 3550 8.2): another port whose packets carry the SSRC of the
//   last packet taken, their numbers a short step ahead of it (1 to kMaxDropout, RFC 3550 A.1)
//   and their RTP time (read in network order) not behind it, is the stream moved (a NAT that
//   rebound, a camera that reopened its socket) only once the current sender fell silent: no
//   packet from it for longer than its own longest gap between packets over the last two
//   windows of kSilentMs, and a half (at least kMinQuietMs; kSilentMs while it has sent only
//   once). Until then that port is a candidate on trial whose packets the caller keeps;
//   once its run holds kMinSequential packets in sequence and the current sender fell silent,
//   it takes over as the same stream (kSameStream), from its first kept packet on, whatever
//   its rank and whether or not it completed a frame, and the frames the stream brought stay
//   its own. A packet from the current sender while such a port waits proves the two
//   interleave (a twin stream, an old session, stray packets with the SSRC): that port moves
//   nothing while the current sender brings frames, and is refused as any other sender is. So a
//   moved stream is taken about one picture late and without loss; a second sender never
//   takes the stream from one that still sends, and the latch never goes back and forth.
// - Every other sender is a candidate: refused while the current one brings frames and ranks
//   as high, else answered kCandidate with a slot of its own. The caller keeps each candidate
//   packet in its slot and tries it on a stream of that slot (the owner's trial), then tells
//   Tried whether that completed a frame. A candidate takes over once its packets ran
//   kMinSequential or more in sequence with one SSRC (RFC 3550 A.1) and completed a frame,
//   while the current sender brings no frames or ranks lower: from the first kept packet on.
//   A packet out of its own run starts that sender's run again (kCandidateRestart): the
//   caller drops what it kept in that slot. Runs are kept apart per sender, at most
//   kMaxCandidates at a time. A sender new to a full table takes a slot only from one that
//   had its trial (kTrialMs in the slot without completing a frame, which then gets no slot
//   again from a full table until the next takeover), else from one that ranks lower (a
//   port the stream may move to above any other); otherwise it is refused until a slot is
//   free to it. So senders whose packets make no picture, however many and however often
//   they send, never take over, nor keep out a sender that brings frames for more than
//   kTrialMs per kMaxCandidates of them, nor ever one that ranks above them.
// - A takeover is answered once: kSameStream when the first kept packet carries the SSRC of
//   the last packet taken before and its sequence number goes on from that one's (up to
//   kMaxDropout ahead), else kNewSender, for the caller to start a new stream there. A
//   takeover ends every run: the caller drops what it kept in every slot but the one handed
//   on.
// - Accepts, Tried and FrameFrom run on the socket's thread; Expect and WaitForServer on any
//   thread. sourceLock_ guards the whole state. Time is the injectable clock's.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "media/RtpPacket.h"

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
    // How long a candidate keeps its slot against newcomers without completing a frame.
    static constexpr uint64_t kTrialMs = 1000;
    // The least silence of the current sender that lets its stream move to another port.
    static constexpr uint64_t kMinQuietMs = 20;

    enum class Verdict {
        kRefused,
        kTaken,             // from the current sender (or the first)
        kCandidate,         // Accepts: keep this packet in its slot, try it, and tell Tried
        kCandidateRestart,  // Accepts: the same, after dropping every packet the slot kept
        kHeld,              // Tried: keep it, the candidate has not taken over
        kNewSender,         // Tried: a new stream from the first kept packet on
        kSameStream,        // Tried: the stream taken so far goes on from the first kept packet
    };

    UdpSourceFilter();
    ~UdpSourceFilter();
    UdpSourceFilter(const UdpSourceFilter&) = delete;
    UdpSourceFilter& operator=(const UdpSourceFilter&) = delete;

    void WaitForServer();
    // Addresses in network order (0: none); the port in host order (0: none announced); the
    // SSRC the reply named, if it named one.
    void Expect(uint32_t peer, uint32_t source, uint16_t announcedPort,
                std::optional<uint32_t> ssrc = std::nullopt);
    // Whether the datagram from `from` is taken; `packet` is null when the datagram is not one
    // whole RTP packet. `slot`, when given, is set to the candidate's slot for kCandidate and
    // kCandidateRestart, else kNoSlot.
    Verdict Accepts(const sockaddr_storage& from, const RtpPacket* packet, size_t* slot = nullptr);
    // The candidate packet Accepts answered kCandidate (or kCandidateRestart) for, tried:
    // `frame` when it completed a frame on the candidate's own stream.
    Verdict Tried(const sockaddr_storage& from, const RtpPacket& packet, bool frame);
    // A whole frame came from `from` (the caller's assembler completed one, or a packet of
    // sound made one): the current sender brings frames.
    void FrameFrom(const sockaddr_storage& from);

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
        // Its run goes on with the stream taken so far (the stream may move to it).
        bool moving = false;
        // The current sender sent while this sender's packets went on with the stream: the
        // two interleave, and this one moves nothing while the current one sends.
        bool interleaves = false;
        uint64_t heard = 0;    // heard_ at its last packet
        uint64_t sinceMs = 0;  // when it got its slot
    };
    // The packets of the current sender: when the last came, and the longest gaps between
    // two of them in this window of kSilentMs and the one before.
    struct Cadence {
        uint64_t lastMs = 0;
        uint64_t windowMs = 0;
        uint64_t longestNow = 0;
        uint64_t longestBefore = 0;
        bool gaps = false;  // it sent twice or more
    };

    // The sender of a datagram from a named address.
    bool Named(const sockaddr_storage& from, Sender* sender) const;
    int Rank(const Sender& sender, const RtpPacket& packet) const;
    bool BringsFrames(uint64_t now) const;
    // A packet of the stream taken so far, its number a short step ahead of the last taken.
    bool GoesOn(uint32_t ssrc, uint16_t sequence) const;
    // The same, and its time not behind the last taken: the stream may have moved there.
    bool Moves(const RtpPacket& packet) const;
    // The current sender sent nothing for longer than its cadence allows.
    bool FellSilent(uint64_t now) const;
    void NoteCurrentPacket(uint64_t now);
    // The slot of a sender's run; kNoSlot when it has none.
    size_t Find(const Sender& sender) const;
    // The slot a newcomer of `merit` gets; kNoSlot when none is free to it.
    size_t SlotFor(int merit, bool banned, uint64_t now);
    bool Banned(const Sender& sender) const;
    void Ban(const Sender& sender);
    // A new current sender: every run ends, and every sender may have a slot again.
    void TakeOver(const Sender& sender);
    // A packet that comes late changes nothing: the newest number stays.
    void NoteTaken(const RtpPacket& packet);

    std::mutex sourceLock_;  // guards every member below
    Mode mode_ = Mode::kAny;
    uint32_t peer_ = 0;
    uint32_t source_ = 0;
    uint16_t announced_ = 0;
    std::optional<uint32_t> ssrc_;
    Sender current_;  // address 0: none taken since Expect
    Cadence cadence_;
    std::array<Candidate, kMaxCandidates> candidates_{};  // the senders on trial
    uint64_t heard_ = 0;  // candidate packets heard, to find the least recent
    // The ports of each named address (peer, source) that had their trial without a frame.
    std::unique_ptr<std::array<std::bitset<65536>, 2>> spent_;
    // The last packet taken since Expect: the stream delivered so far.
    bool haveTaken_ = false;
    uint32_t takenSsrc_ = 0;
    uint16_t takenSequence_ = 0;
    uint32_t takenTime_ = 0;  // RTP time, in host order
};
