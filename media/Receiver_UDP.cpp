#include "media/Receiver_UDP.h"

#include "media/CReceiver.h"
#include "media/RtpPacket.h"

Receiver_UDP::Receiver_UDP(CReceiver* owner, bool video, int32_t mode)
    : owner_(owner), video_(video), mode_(mode), datagram_(kDatagramBytes) {}

Receiver_UDP::~Receiver_UDP() {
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
        const UdpSourceFilter::Verdict verdict = source_.Accepts(from, rtp ? &packet : nullptr);
        if (verdict == UdpSourceFilter::Verdict::kRefused) {
            foreign_.fetch_add(1);
            continue;
        }
        if (verdict == UdpSourceFilter::Verdict::kCandidate ||
            verdict == UdpSourceFilter::Verdict::kCandidateRestart) {
            Try(from, packet, static_cast<size_t>(got),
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

void Receiver_UDP::Try(const sockaddr_storage& from, const RtpPacket& packet, size_t bytes,
                       bool restart) {
    if (restart) {
        held_.clear();
        heldBytes_ = 0;
    }
    // Kept to be handed on if the candidate takes over; past the bound the oldest go.
    held_.emplace_back(datagram_.begin(), datagram_.begin() + static_cast<long>(bytes));
    heldBytes_ += bytes;
    while (held_.size() > kMaxHeldPackets || heldBytes_ > kMaxHeldBytes) {
        heldBytes_ -= held_.front().size();
        held_.pop_front();
    }
    const bool frame = owner_ != nullptr && owner_->OnUdpTrial(video_, mode_, packet, restart);
    const UdpSourceFilter::Verdict verdict = source_.Tried(from, packet, frame);
    if (verdict != UdpSourceFilter::Verdict::kNewSender &&
        verdict != UdpSourceFilter::Verdict::kSameStream) {
        return;
    }
    if (verdict == UdpSourceFilter::Verdict::kNewSender) {
        // Another stream: the owner starts a new one, and the sequence numbers count from
        // this sender's.
        haveSequence_ = false;
        if (owner_ != nullptr) {
            owner_->OnUdpNewSender(video_);
        }
    }
    std::deque<std::vector<uint8_t>> held;
    held.swap(held_);
    heldBytes_ = 0;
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
        const uint16_t ahead = static_cast<uint16_t>(sequence - lastSequence_);
        if (ahead == 0 || ahead >= 0x8000) {
            return;  // a repeat or a late packet: the newest number stays
        }
        gaps_.fetch_add(ahead - 1u);
    }
    haveSequence_ = true;
    lastSequence_ = sequence;
}
