// The RTCP socket of an RTP track (the client port above the RTP port). Once told where the
// camera's RTCP port is, it sends the camera an empty receiver report from this socket: the
// first at its next pass, then every kReportPeriodMs. What arrives on it (the camera's sender
// reports) is read and dropped, so it never fills the socket's buffer.
//
// Contract: StartReports runs on any thread while the socket's thread runs; the destination
// is guarded by destinationLock_. The report is the 8-byte RTCP receiver report of sender
// SSRC 0 without report blocks. Only IPv4 destinations are reported to. The socket is never
// connected: what arrives is dropped whoever sent it.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/QOVAUDPClient.h"

class CRTSP_UDP : public QOVA::QOVAUDPClient {
  public:
    static constexpr uint32_t kReportPeriodMs = 5000;
    static constexpr uint8_t kReceiverReport[8] = {0x80, 0xC9, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};

    CRTSP_UDP();
    ~CRTSP_UDP() override;

    // Reports go to host:port from now on; false (nothing changes) for a host that does not
    // resolve to an IPv4 address or a port outside 1-65535.
    bool StartReports(const std::string& host, int32_t port);
    uint32_t ReportsSent() const { return reportsSent_.load(); }

  protected:
    void OnReceive() override;
    void OnIdle() override;

  private:
    void SendReceiverReport(const sockaddr_in& to);

    std::mutex destinationLock_;  // guards destination_, reporting_ and lastReportMs_
    sockaddr_in destination_{};
    bool reporting_ = false;
    bool reportedOnce_ = false;
    uint64_t lastReportMs_ = 0;
    std::vector<uint8_t> scratch_;  // socket thread only
    std::atomic<uint32_t> reportsSent_{0};
};
