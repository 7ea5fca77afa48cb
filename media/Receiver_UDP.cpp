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
        RtpPacket packet;
        const bool rtp = RtpPacket::Parse(datagram_.data(), static_cast<size_t>(got), &packet);
        if (!source_.Accepts(socket_.LastSender(), rtp)) {
            foreign_.fetch_add(1);
            continue;
        }
        if (!rtp) {
            dropped_.fetch_add(1);
            continue;
        }
        packets_.fetch_add(1);
        CountGap(packet.sequence);
        if (owner_ != nullptr) {
            owner_->OnUdpPacket(video_, mode_, packet, static_cast<uint32_t>(got));
        }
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
