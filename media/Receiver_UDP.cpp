/*
 * Sorts each datagram by the source filter's verdict: refused ones are only counted, candidates go
 * to Try, and the rest go to Deliver if they parse as RTP. Try holds a candidate's packets back
 * until the filter, told whether the trial completed a frame, lets that sender take over. The held
 * run then passes through Deliver as live packets do, so packet and gap counts cover it too.
 */
#include "media/Receiver_UDP.h"

#include "media/CReceiver.h"
#include "media/RtpPacket.h"

Receiver_UDP::Receiver_UDP(CReceiver* owner, bool video, int32_t mode)
    : owner_(owner), video_(video), mode_(mode), datagram_(kDatagramBytes) {}

Receiver_UDP::~Receiver_UDP() {
    // The thread has to end here and not in the base destructor, since OnReceive and OnIdle use
    // members that are destroyed right after this body.
    StopRequest();
    Stop();
}

void Receiver_UDP::OnReceive() {
    for (int i = 0; i < kDatagramsPerPass && IsRunning(); ++i) {
        const int got = socket_.RecvFrom(datagram_.data(), kDatagramBytes);
        if (got < 0) {
            return;
        }
        const sockaddr_storage from = socket_.LastSender();
        RtpPacket packet;
        const bool rtp = RtpPacket::Parse(datagram_.data(), static_cast<size_t>(got), &packet);
        size_t slot = UdpSourceFilter::kNoSlot;
        // The filter is asked before the parse result is acted on, so a malformed datagram from a
        // refused sender adds to foreign_ and not to dropped_.
        const UdpSourceFilter::Verdict verdict =
            source_.Accepts(from, rtp ? &packet : nullptr, &slot);
        if (verdict == UdpSourceFilter::Verdict::kRefused) {
            foreign_.fetch_add(1);
            continue;
        }
        if (verdict == UdpSourceFilter::Verdict::kCandidate ||
            verdict == UdpSourceFilter::Verdict::kCandidateRestart) {
            Try(from, packet, static_cast<size_t>(got), slot,
                verdict == UdpSourceFilter::Verdict::kCandidateRestart);
            continue;
        }
        if (!rtp) {
            dropped_.fetch_add(1);
            continue;
        }
        Deliver(from, packet, static_cast<uint32_t>(got));
    }
}

void Receiver_UDP::DropHeld(size_t slot) {
    // Both totals are reduced from the slot's own figures, so this must come before the slot is
    // cleared.
    heldPackets_ -= held_[slot].size();
    heldBytes_ -= slotBytes_[slot];
    held_[slot].clear();
    slotBytes_[slot] = 0;
}

void Receiver_UDP::DropAllHeld() {
    for (auto& slot : held_) {
        slot.clear();
    }
    slotBytes_ = {};
    heldPackets_ = 0;
    heldBytes_ = 0;
}

void Receiver_UDP::Try(const sockaddr_storage& from, const RtpPacket& packet, size_t bytes,
                       size_t slot, bool restart) {
    if (slot >= held_.size()) {
        return;
    }
    if (restart) {
        DropHeld(slot);
    }
    // Kept to be handed on if the candidate takes over; past the bound the oldest packets of
    // the slot that holds the most go, so a chattering sender cannot crowd out another's.
    held_[slot].emplace_back(datagram_.begin(), datagram_.begin() + static_cast<long>(bytes));
    slotBytes_[slot] += bytes;
    ++heldPackets_;
    heldBytes_ += bytes;
    // The fullest slot is judged by bytes, not packets, and a tie goes to the lower index. With 3
    // MB in slot 0 and just over 1 MB in slot 1, slot 0 loses packets even if slot 1 received the
    // new one.
    while (heldPackets_ > kMaxHeldPackets || heldBytes_ > kMaxHeldBytes) {
        size_t most = 0;
        for (size_t i = 1; i < held_.size(); ++i) {
            if (slotBytes_[i] > slotBytes_[most]) {
                most = i;
            }
        }
        const size_t front = held_[most].front().size();
        slotBytes_[most] -= front;
        heldBytes_ -= front;
        --heldPackets_;
        held_[most].pop_front();
    }
    const bool frame =
        owner_ != nullptr && owner_->OnUdpTrial(video_, mode_, packet, slot, restart);
    const UdpSourceFilter::Verdict verdict = source_.Tried(from, packet, frame);
    if (verdict != UdpSourceFilter::Verdict::kNewSender &&
        verdict != UdpSourceFilter::Verdict::kSameStream) {
        return;
    }
    // For kSameStream the sequence state stays, so packets lost while the sender moved still count
    // as a gap.
    if (verdict == UdpSourceFilter::Verdict::kNewSender) {
        // Another stream: the owner starts a new one, and the sequence numbers count from
        // this sender's.
        haveSequence_ = false;
        if (owner_ != nullptr) {
            owner_->OnUdpNewSender(video_);
        }
    }
    std::deque<std::vector<uint8_t>> held;
    // Taken out first, because DropAllHeld empties every slot. The packet that decided the
    // takeover is already the last one in this run, so it needs no separate Deliver.
    held.swap(held_[slot]);
    DropAllHeld();  // every other candidate's run ended with the takeover
    for (const std::vector<uint8_t>& datagram : held) {
        RtpPacket kept;
        if (RtpPacket::Parse(datagram.data(), datagram.size(), &kept)) {
            Deliver(from, kept, static_cast<uint32_t>(datagram.size()));
        }
    }
}

void Receiver_UDP::Deliver(const sockaddr_storage& from, const RtpPacket& packet,
                           uint32_t datagramBytes) {
    packets_.fetch_add(1);
    CountGap(packet.sequence);
    if (owner_ != nullptr && owner_->OnUdpPacket(video_, mode_, packet, datagramBytes)) {
        source_.FrameFrom(from);
    }
}

void Receiver_UDP::OnIdle() {
    if (owner_ != nullptr) {
        owner_->OnUdpIdle();
    }
}

void Receiver_UDP::CountGap(uint16_t sequence) {
    if (haveSequence_) {
        // The 16-bit difference survives wrap-around: after 65534, number 2 is 4 ahead and adds 3
        // lost packets. After 10, number 8 gives 65534 and is taken as late; the gap counted
        // earlier is not reduced.
        const uint16_t ahead = static_cast<uint16_t>(sequence - lastSequence_);
        if (ahead == 0 || ahead >= 0x8000) {
            return;  // a repeat or a late packet: the newest number stays
        }
        gaps_.fetch_add(ahead - 1u);
    }
    haveSequence_ = true;
    lastSequence_ = sequence;
}
