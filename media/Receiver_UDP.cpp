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
        switch (verdict) {
            case UdpSourceFilter::Verdict::kRefused:
                foreign_.fetch_add(1);
                continue;
            case UdpSourceFilter::Verdict::kHeld:
                // A sender on probation: its packet waits for the next one in sequence.
                held_.assign(datagram_.begin(), datagram_.begin() + got);
                continue;
            case UdpSourceFilter::Verdict::kTaken:
                break;
            case UdpSourceFilter::Verdict::kNewSender:
            case UdpSourceFilter::Verdict::kNewSenderAfterHeld:
                // Another sender's stream: the owner starts a new one, and the sequence
                // numbers count from this sender's.
                haveSequence_ = false;
                if (owner_ != nullptr) {
                    owner_->OnUdpNewSender(video_);
                }
                if (verdict == UdpSourceFilter::Verdict::kNewSenderAfterHeld) {
                    RtpPacket first;
                    if (RtpPacket::Parse(held_.data(), held_.size(), &first)) {
                        Deliver(from, first, static_cast<uint32_t>(held_.size()));
                    }
                }
                held_.clear();
                break;
        }
        if (!rtp) {
            dropped_.fetch_add(1);
            continue;
        }
        Deliver(from, packet, static_cast<uint32_t>(got));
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
