// The two client sockets of one RTP track over UDP: the RTP socket (Receiver_UDP, even port
// p) and the RTCP socket (CRTSP_UDP, port p + 1) that also sends the receiver reports.
//
// Contract:
// - Open gives back the pair held before (its sockets stopped and closed first), then takes
//   pairs from the allocator until both ports bind, for at most kMaxBindAttempts pairs; the
//   pairs that did not bind go back to the allocator. False when none bound: the track then
//   holds nothing. Both threads run after a true Open; the RTP socket takes no datagram until
//   ExpectServer names the server the SETUP reply announced, then only that server's stream
//   (UdpSourceFilter.h). The RTCP socket drops what arrives whoever sent it.
// - Close stops both threads (joins them), closes the sockets and gives the pair back, where
//   it rests before it is offered again (PortPairAllocator.h): for the allocator's rest, or
//   for the longer one SetRest named for the pair held. The destructor does the same. So no
//   pair is held by a track that has no sockets.
// - Open, Close and StartReports run on one thread at a time (the receiver's receive thread
//   during a SETUP, its owner after the receive thread was joined); socketsLock_ guards the
//   sockets so the counters can be read from any thread. The socket threads never take it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "media/CRTSP_UDP.h"
#include "media/PortPairAllocator.h"
#include "media/Receiver_UDP.h"

class CReceiver;

class RtpUdpTrack {
  public:
    static constexpr int kMaxBindAttempts = 256;

    explicit RtpUdpTrack(PortPairAllocator& allocator = PortPairAllocator::Instance())
        : allocator_(allocator) {}
    ~RtpUdpTrack() { Close(); }
    RtpUdpTrack(const RtpUdpTrack&) = delete;
    RtpUdpTrack& operator=(const RtpUdpTrack&) = delete;

    bool Open(CReceiver* owner, bool video, int32_t mode, int32_t* rtpPort, int32_t* rtcpPort);
    void Close();
    // Asks both threads to end without waiting for them, so that several tracks (and their
    // owner's thread) end within one 100 ms slice together; Close then joins them.
    void RequestStop();
    // The receiver reports go from the RTCP socket to host:port; false without a socket or a
    // usable destination.
    bool StartReports(const std::string& host, int32_t port);
    // The RTP socket takes datagrams only from these IPv4 addresses (network order; 0 for one
    // not known), preferring the sender of the named SSRC and the announced port (0 or outside
    // 1-65535: none announced) as UdpSourceFilter.h says. False without sockets.
    bool ExpectServer(uint32_t peer, uint32_t source, int32_t announcedRtpPort,
                      std::optional<uint32_t> ssrc = std::nullopt);
    // How long the pair held now rests once given back, when longer than the allocator's rest
    // (the server keeps a session we gave up until its time-out). Applies to the pair held;
    // a pair taken later rests for the allocator's rest unless named again.
    void SetRest(uint64_t ms);

    int32_t RtpPort();  // 0 without sockets
    uint64_t SequenceGaps();
    uint64_t Packets();
    uint64_t Dropped();
    uint64_t Foreign();  // datagrams from other senders than the server
    uint32_t ReportsSent();

  private:
    void CloseLocked();

    PortPairAllocator& allocator_;
    std::mutex socketsLock_;  // guards rtp_, rtcp_, port_ and restMs_
    std::unique_ptr<Receiver_UDP> rtp_;
    std::unique_ptr<CRTSP_UDP> rtcp_;
    int32_t port_ = 0;
    uint64_t restMs_ = 0;  // 0: the allocator's rest
};
