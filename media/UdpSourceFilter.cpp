/*
 * Sorts incoming datagrams by sender, so that one stream at a time reaches the track. Accepts
 * takes the current sender's packets, refuses others, or gives a rival a slot in candidates_; for
 * a rival's packet the caller then calls Tried, which decides whether that rival replaces
 * current_. FrameFrom stamps the time of the last frame, which shields the current sender from
 * rivals that rank no higher. The last packet taken and the cadence of arrivals tell a stream that
 * changed port from a second one. The private helpers take no lock and rely on their caller
 * holding sourceLock_.
 */
#include "media/UdpSourceFilter.h"

#include <algorithm>

#include "platform/Clock.h"

namespace {

// The RTP time of a packet as its sender counts it: bytes 4-7 in network order.
uint32_t RtpTime(const RtpPacket& packet) {
    const uint32_t v = packet.timestampAsItLies;  // byte 4 lowest
    // Bytes 12 34 56 78 lie in v as 0x78563412; the four terms give 0x12000000, 0x340000, 0x5600
    // and 0x78, together 0x12345678.
    return (v << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}

}  // namespace

// One bit per port for two addresses makes 16 KiB, kept on the heap so the filter object itself
// stays small.
UdpSourceFilter::UdpSourceFilter()
    : spent_(std::make_unique<std::array<std::bitset<65536>, 2>>()) {}

UdpSourceFilter::~UdpSourceFilter() = default;

// Only the mode changes here; the old sender and candidates stay in memory, unreachable, until
// Expect clears them.
void UdpSourceFilter::WaitForServer() {
    std::lock_guard<std::mutex> lock(sourceLock_);
    mode_ = Mode::kNone;
}

// Addresses and state change under one hold of the lock, so Accepts can't judge a packet by the
// new server's addresses and the old server's sender.
void UdpSourceFilter::Expect(uint32_t peer, uint32_t source, uint16_t announcedPort,
                             std::optional<uint32_t> ssrc) {
    std::lock_guard<std::mutex> lock(sourceLock_);
    mode_ = Mode::kServer;
    peer_ = peer;
    source_ = source;
    announced_ = announcedPort;
    ssrc_ = ssrc;
    current_ = Sender{};
    cadence_ = Cadence{};
    candidates_ = {};
    for (auto& ports : *spent_) {
        ports.reset();
    }
    // This alone makes GoesOn answer false, so the other taken fields may keep their old values.
    haveTaken_ = false;
}

UdpSourceFilter::Verdict UdpSourceFilter::Accepts(const sockaddr_storage& from,
                                                  const RtpPacket* packet, size_t* slot) {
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
    // Same is false while current_ has no address, so the very first sender is caught by the
    // separate address test below.
    const bool fromCurrent = current_.Same(sender);
    if (packet == nullptr) {
        // Garbage changes nothing; the current sender's, or the announced port's, is
        // taken (and dropped by the caller as garbage).
        return fromCurrent || (announced_ != 0 && sender.port == announced_) ? Verdict::kTaken
                                                                             : Verdict::kRefused;
    }
    const uint64_t now = tarv::Clock().NowMs();
    const int rank = Rank(sender, *packet);
    if (fromCurrent || current_.address == 0) {
        if (fromCurrent) {
            NoteCurrentPacket(now);
        } else {
            current_ = sender;  // the first sender: no change
            // With no frame yet the first sender has no shield: another sender may go on trial
            // until FrameFrom is called for this one.
            current_.lastFrameMs = 0;
            cadence_ = Cadence{};
            cadence_.lastMs = cadence_.windowMs = now;
        }
        // Rank depends on the packet's SSRC as well as the port, so it is worked out again for
        // each packet.
        current_.rank = rank;
        // The current sender still sends: a port whose packets went on with its stream
        // meanwhile interleaves with it.
        for (Candidate& candidate : candidates_) {
            candidate.interleaves = candidate.interleaves || candidate.moving;
        }
        NoteTaken(*packet);
        return Verdict::kTaken;
    }
    size_t at = Find(sender);
    if (at != kNoSlot && candidates_[at].interleaves && !BringsFrames(now)) {
        candidates_[at].interleaves = false;  // the current sender brings no frames now
    }
    const bool interleaves = at != kNoSlot && candidates_[at].interleaves;
    // Tested before the refusal below, because a port that carries the stream on must get its
    // trial even while the current sender still counts as bringing frames.
    const bool mover = !interleaves && Moves(*packet);
    if (!mover && BringsFrames(now) && rank <= current_.rank) {
        return Verdict::kRefused;
    }
    // A candidate: its packets run in sequence with one SSRC, or its run starts again.
    ++heard_;
    if (at != kNoSlot) {
        Candidate& candidate = candidates_[at];
        candidate.heard = heard_;
        if (slot != nullptr) {
            *slot = at;
        }
        // The cast wraps 65535 + 1 to 0; without it the sum would be the int 65536, which no
        // sequence number equals.
        if (packet->ssrc == candidate.ssrc &&
            packet->sequence == static_cast<uint16_t>(candidate.lastSequence + 1)) {
            candidate.lastSequence = packet->sequence;
            candidate.sender.rank = rank;
            // One packet that doesn't go on with the stream clears the flag for the rest of the
            // run; only a restart can set it again.
            candidate.moving = candidate.moving && mover;
            if (candidate.run < kMinSequential) {
                ++candidate.run;
            }
            return Verdict::kCandidate;
        }
    } else {
        at = SlotFor(rank * 2 + (mover ? 1 : 0), Banned(sender), now);
        if (at == kNoSlot) {
            return Verdict::kRefused;
        }
        if (slot != nullptr) {
            *slot = at;
        }
        candidates_[at] = Candidate{};
        candidates_[at].sinceMs = now;
    }
    // The run starts again; the slot stays the sender's, with its trial and what it showed.
    Candidate& candidate = candidates_[at];
    // Saved across the reset: a sender that keeps breaking its run would otherwise renew its trial
    // time and hold the slot against newcomers.
    const uint64_t sinceMs = candidate.sinceMs;
    const bool stillInterleaves = candidate.interleaves;
    candidate = Candidate{};
    candidate.sender = sender;
    candidate.sender.rank = rank;
    candidate.ssrc = packet->ssrc;
    candidate.firstSequence = candidate.lastSequence = packet->sequence;
    candidate.run = 1;
    candidate.moving = mover;
    candidate.interleaves = stillInterleaves;
    candidate.heard = heard_;
    candidate.sinceMs = sinceMs;
    return Verdict::kCandidateRestart;
}

UdpSourceFilter::Verdict UdpSourceFilter::Tried(const sockaddr_storage& from,
                                                const RtpPacket& packet, bool frame) {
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
    // Only the packet Accepts recorded last for this sender counts; a result for an older one
    // changes nothing.
    if (packet.ssrc != candidate.ssrc || packet.sequence != candidate.lastSequence) {
        return Verdict::kHeld;
    }
    // Latched before the run length is tested, so a frame completed by the first packet still
    // counts when the second arrives.
    candidate.framed = candidate.framed || frame;
    if (candidate.run < kMinSequential) {
        return Verdict::kHeld;
    }
    const uint64_t now = tarv::Clock().NowMs();
    // The stream moved: its run went on with it, and the current sender fell silent.
    const bool moved = candidate.moving && !candidate.interleaves && FellSilent(now);
    if (!moved &&
        (!candidate.framed || (BringsFrames(now) && candidate.sender.rank <= current_.rank))) {
        return Verdict::kHeld;
    }
    // This, the frame time and the sender are read before TakeOver, which overwrites current_ and
    // clears the table that candidate refers to.
    const bool same = GoesOn(candidate.ssrc, candidate.firstSequence);
    const uint64_t lastFrameMs = current_.lastFrameMs;
    const Sender taker = candidate.sender;
    TakeOver(taker);
    if (moved && same) {
        // The frames the stream brought, and its cadence, are still its own.
        current_.lastFrameMs = frame ? now : lastFrameMs;
    } else {
        current_.lastFrameMs = frame ? now : 0;
        cadence_ = Cadence{};
        cadence_.windowMs = now;
    }
    cadence_.lastMs = now;
    // The numbers go on from the new sender's, whatever the stream before them numbered.
    haveTaken_ = false;
    NoteTaken(packet);
    return same ? Verdict::kSameStream : Verdict::kNewSender;
}

// The port must match too, so a frame finished late from a sender already replaced doesn't shield
// its successor.
void UdpSourceFilter::FrameFrom(const sockaddr_storage& from) {
    std::lock_guard<std::mutex> lock(sourceLock_);
    Sender sender;
    if (mode_ == Mode::kServer && Named(from, &sender) && current_.Same(sender)) {
        current_.lastFrameMs = tarv::Clock().NowMs();
    }
}

bool UdpSourceFilter::Named(const sockaddr_storage& from, Sender* sender) const {
    if (from.ss_family != AF_INET) {
        return false;
    }
    const auto& in = reinterpret_cast<const sockaddr_in&>(from);
    const uint32_t address = in.sin_addr.s_addr;
    // Zero stands for an unknown peer_ or source_, so a zero address must be refused before it
    // could match one of them.
    if (address == 0 || (address != peer_ && address != source_)) {
        return false;
    }
    sender->address = address;
    sender->port = ntohs(in.sin_port);
    return true;
}

int UdpSourceFilter::Rank(const Sender& sender, const RtpPacket& packet) const {
    if (ssrc_ && packet.ssrc == *ssrc_) {
        return 2;
    }
    return announced_ != 0 && sender.port == announced_ ? 1 : 0;
}

bool UdpSourceFilter::BringsFrames(uint64_t now) const {
    // A frame at 10000 shields the sender up to 11999; at 12000 it no longer does.
    return current_.lastFrameMs != 0 && now - current_.lastFrameMs < kSilentMs;
}

bool UdpSourceFilter::GoesOn(uint32_t ssrc, uint16_t sequence) const {
    // The distance wraps: after 65535, number 0 gives 0 and goes on. A repeat of the last number
    // gives 65535 and doesn't.
    return haveTaken_ && ssrc == takenSsrc_ &&
           static_cast<uint16_t>(sequence - takenSequence_ - 1) < kMaxDropout;
}

bool UdpSourceFilter::Moves(const RtpPacket& packet) const {
    // The signed difference survives the wrap of RTP time: from 0xFFFFFF00 to 0x00000100 it is
    // 512, so not behind.
    return GoesOn(packet.ssrc, packet.sequence) &&
           static_cast<int32_t>(RtpTime(packet) - takenTime_) >= 0;
}

bool UdpSourceFilter::FellSilent(uint64_t now) const {
    // A sender heard once has no cadence to go by yet: only the silence that ends its frames.
    const uint64_t longest = std::max(cadence_.longestNow, cadence_.longestBefore);
    // A longest gap of 40 ms allows 60 ms of quiet; 10 ms would give 15 and is raised to 20; 1500
    // ms would give 2250 and is cut to 2000.
    const uint64_t quietMs =
        cadence_.gaps ? std::clamp<uint64_t>(longest + longest / 2, kMinQuietMs, kSilentMs)
                      : kSilentMs;
    return now - cadence_.lastMs > quietMs;
}

void UdpSourceFilter::NoteCurrentPacket(uint64_t now) {
    // The window rolls before the gap is noted, so a gap across the border counts in the new
    // window. With windowMs at 1000, a packet at 3100 keeps the old longest gap as longestBefore,
    // while one at 5200 sets it to 0.
    if (now - cadence_.windowMs >= kSilentMs) {
        // A window with no packet at all leaves nothing to go by.
        cadence_.longestBefore =
            now - cadence_.windowMs < 2 * kSilentMs ? cadence_.longestNow : uint64_t{0};
        cadence_.longestNow = 0;
        cadence_.windowMs = now;
    }
    cadence_.longestNow = std::max(cadence_.longestNow, now - cadence_.lastMs);
    cadence_.gaps = true;
    cadence_.lastMs = now;
}

size_t UdpSourceFilter::Find(const Sender& sender) const {
    for (size_t i = 0; i < candidates_.size(); ++i) {
        if (candidates_[i].sender.Same(sender)) {
            return i;
        }
    }
    return kNoSlot;
}

// Free slots go first, even to a banned sender. The caller must overwrite the slot returned, since
// an evicted candidate is still in it.
size_t UdpSourceFilter::SlotFor(int merit, bool banned, uint64_t now) {
    for (size_t i = 0; i < candidates_.size(); ++i) {
        if (candidates_[i].sender.address == 0) {
            return i;
        }
    }
    if (banned) {
        return kNoSlot;  // it had its trial; the others have theirs
    }
    // Must weigh candidates just as Accepts weighs the newcomer's merit, because the last step
    // compares the two.
    const auto meritOf = [](const Candidate& c) { return c.sender.rank * 2 + (c.moving ? 1 : 0); };
    // The lowest of those `fits` lets go, the least recently heard among equals.
    const auto lowest = [&](auto fits) {
        size_t best = kNoSlot;
        for (size_t i = 0; i < candidates_.size(); ++i) {
            const Candidate& c = candidates_[i];
            if (!fits(c)) {
                continue;
            }
            if (best == kNoSlot || meritOf(c) < meritOf(candidates_[best]) ||
                (meritOf(c) == meritOf(candidates_[best]) && c.heard < candidates_[best].heard)) {
                best = i;
            }
        }
        return best;
    };
    // A slot given at 5000 can be lost from 6000 on, unless its present run completed a frame.
    const size_t spent =
        lowest([&](const Candidate& c) { return !c.framed && now - c.sinceMs >= kTrialMs; });
    if (spent != kNoSlot) {
        Ban(candidates_[spent].sender);
        return spent;
    }
    // Strictly lower: a newcomer of equal merit evicts nobody, so equals can't keep pushing each
    // other out.
    return lowest([&](const Candidate& c) { return meritOf(c) < merit; });
}

bool UdpSourceFilter::Banned(const Sender& sender) const {
    // Named let only the two addresses through, so whatever isn't peer_ is source_; when both are
    // the same, index 0 serves.
    return (*spent_)[sender.address == peer_ ? 0 : 1].test(sender.port);
}

void UdpSourceFilter::Ban(const Sender& sender) {
    (*spent_)[sender.address == peer_ ? 0 : 1].set(sender.port);
}

void UdpSourceFilter::TakeOver(const Sender& sender) {
    // Copied before the table is cleared, so a reference into candidates_ would still be read in
    // time. Cadence and the last packet taken are left to Tried.
    current_ = sender;
    candidates_ = {};
    for (auto& ports : *spent_) {
        ports.reset();
    }
}

void UdpSourceFilter::NoteTaken(const RtpPacket& packet) {
    // After 100, number 98 gives 65534 and is late, while 101 gives 1 and is noted. A different
    // SSRC skips the test, as its numbers can't be compared.
    if (haveTaken_ && packet.ssrc == takenSsrc_ &&
        static_cast<uint16_t>(packet.sequence - takenSequence_) >= 0x8000) {
        return;
    }
    haveTaken_ = true;
    takenSsrc_ = packet.ssrc;
    takenSequence_ = packet.sequence;
    takenTime_ = RtpTime(packet);
}
