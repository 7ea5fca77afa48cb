/*
 * Opens, runs and tears down the RTP and RTCP socket pair of one track. Open builds both sockets
 * as locals and moves them into the members only once both are bound and started, so a failed
 * attempt leaves the track empty. CloseLocked is the shared teardown, used by Close and at the
 * start of Open, and it expects socketsLock_ to be held. That lock stays held while the socket
 * threads are joined, so a counter read from another thread can wait that long.
 */
#include "media/RtpUdpTrack.h"

#include <utility>
#include <vector>

bool RtpUdpTrack::Open(CReceiver* owner, bool video, int32_t mode, int32_t* rtpPort,
                       int32_t* rtcpPort) {
    std::lock_guard<std::mutex> lock(socketsLock_);
    CloseLocked();
    std::vector<int32_t> unbound;
    bool opened = false;
    for (int attempt = 0; attempt < kMaxBindAttempts && !opened; ++attempt) {
        int32_t p = 0;
        int32_t q = 0;
        if (!allocator_.Allocate(&p, &q)) {
            break;
        }
        auto rtp = std::make_unique<Receiver_UDP>(owner, video, mode);
        auto rtcp = std::make_unique<CRTSP_UDP>();
        // Set before the socket's thread exists, so the thread never runs without the filter
        // waiting.
        rtp->Source().WaitForServer();
        if (!rtp->Bind(static_cast<uint16_t>(p)) || !rtcp->Bind(static_cast<uint16_t>(q))) {
            unbound.push_back(p);  // kept until the search ends, so it is not offered again
            continue;
        }
        // Both sockets are bound: Open only starts their threads.
        if (!rtp->Open("", static_cast<uint16_t>(p)) || !rtcp->Open("", static_cast<uint16_t>(q))) {
            // The sockets go before their numbers, so the pair is not offered again while still
            // bound.
            rtp.reset();
            rtcp.reset();
            allocator_.GiveBackUnbound(p, q);
            break;
        }
        rtp_ = std::move(rtp);
        rtcp_ = std::move(rtcp);
        port_ = p;
        opened = true;
    }
    // Only p was kept, so this relies on the allocator handing out q as p + 1.
    for (const int32_t p : unbound) {
        allocator_.GiveBackUnbound(p, p + 1);
    }
    if (opened) {
        if (rtpPort != nullptr) {
            *rtpPort = port_;
        }
        if (rtcpPort != nullptr) {
            *rtcpPort = port_ + 1;
        }
    }
    return opened;
}

void RtpUdpTrack::Close() {
    std::lock_guard<std::mutex> lock(socketsLock_);
    CloseLocked();
}

void RtpUdpTrack::RequestStop() {
    std::lock_guard<std::mutex> lock(socketsLock_);
    if (rtp_) {
        rtp_->StopRequest();
    }
    if (rtcp_) {
        rtcp_->StopRequest();
    }
}

void RtpUdpTrack::CloseLocked() {
    // Both threads are asked to stop before either is joined, so their waits overlap.
    if (rtp_) {
        rtp_->StopRequest();
    }
    if (rtcp_) {
        rtcp_->StopRequest();
    }
    // Destroying a socket object stops and joins its thread, which closes the socket.
    rtp_.reset();
    rtcp_.reset();
    // Runs after the sockets are gone; port_ 0 means no pair is held, so a second close releases
    // nothing.
    if (port_ != 0) {
        allocator_.Release(port_, port_ + 1, restMs_);
        port_ = 0;
    }
    restMs_ = 0;
}

bool RtpUdpTrack::StartReports(const std::string& host, int32_t port) {
    std::lock_guard<std::mutex> lock(socketsLock_);
    return rtcp_ != nullptr && rtcp_->StartReports(host, port);
}

bool RtpUdpTrack::ExpectServer(uint32_t peer, uint32_t source, int32_t announcedRtpPort,
                               std::optional<uint32_t> ssrc) {
    // Checked before narrowing: 70000 would otherwise wrap to 4464 and name a wrong port.
    const auto port = static_cast<uint16_t>(
        announcedRtpPort >= 1 && announcedRtpPort <= 65535 ? announcedRtpPort : 0);
    std::lock_guard<std::mutex> lock(socketsLock_);
    if (!rtp_ || !rtcp_) {
        return false;
    }
    rtp_->Source().Expect(peer, source, port, ssrc);
    return true;
}

void RtpUdpTrack::SetRest(uint64_t ms) {
    std::lock_guard<std::mutex> lock(socketsLock_);
    if (port_ != 0) {
        restMs_ = ms;
    }
}

int32_t RtpUdpTrack::RtpPort() {
    std::lock_guard<std::mutex> lock(socketsLock_);
    return port_;
}

uint64_t RtpUdpTrack::SequenceGaps() {
    std::lock_guard<std::mutex> lock(socketsLock_);
    // The count lives in the socket object, so it reads 0 once the track is closed.
    return rtp_ ? rtp_->SequenceGaps() : 0;
}

uint64_t RtpUdpTrack::Packets() {
    std::lock_guard<std::mutex> lock(socketsLock_);
    return rtp_ ? rtp_->Packets() : 0;
}

uint64_t RtpUdpTrack::Dropped() {
    std::lock_guard<std::mutex> lock(socketsLock_);
    return rtp_ ? rtp_->Dropped() : 0;
}

uint64_t RtpUdpTrack::Foreign() {
    std::lock_guard<std::mutex> lock(socketsLock_);
    return rtp_ ? rtp_->Foreign() : 0;
}

uint32_t RtpUdpTrack::ReportsSent() {
    std::lock_guard<std::mutex> lock(socketsLock_);
    return rtcp_ ? rtcp_->ReportsSent() : 0;
}
