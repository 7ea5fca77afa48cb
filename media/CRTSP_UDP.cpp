/*
 * Sends a fixed RTCP receiver report to one IPv4 destination, at most once per kReportPeriodMs,
 * and discards what arrives on the socket. StartReports stores the destination under
 * destinationLock_; OnIdle copies it under that lock once a report is due and passes it to
 * SendReceiverReport.
 */
#include "media/CRTSP_UDP.h"

#include <arpa/inet.h>
#include <netdb.h>

#include "platform/Clock.h"

namespace {
// RTCP compound packets are small; a larger datagram is cut, which is fine for dropping it.
constexpr int kScratchBytes = 2048;
constexpr int kDatagramsPerPass = 16;
}  // namespace

CRTSP_UDP::CRTSP_UDP() : scratch_(kScratchBytes) {}

CRTSP_UDP::~CRTSP_UDP() {
    StopRequest();
    Stop();
}

bool CRTSP_UDP::StartReports(const std::string& host, int32_t port) {
    if (port < 1 || port > 65535 || host.empty()) {
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // A dotted address needs no lookup; only other names reach getaddrinfo, which can block, so
    // destinationLock_ is taken afterwards.
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
            return false;
        }
        to.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    std::lock_guard<std::mutex> lock(destinationLock_);
    destination_ = to;
    reporting_ = true;
    // Makes the next OnIdle send at once, whatever lastReportMs_ holds from an earlier
    // destination.
    reportedOnce_ = false;
    return true;
}

void CRTSP_UDP::OnReceive() {
    // What the server sends here is read only to be dropped, whoever sent it.
    for (int i = 0; i < kDatagramsPerPass; ++i) {
        // A negative result ends the pass early; otherwise it stops after 16 datagrams.
        if (socket_.RecvFrom(scratch_.data(), kScratchBytes) < 0) {
            return;
        }
    }
}

void CRTSP_UDP::OnIdle() {
    const uint64_t now = tarv::Clock().NowMs();
    sockaddr_in to{};
    {
        std::lock_guard<std::mutex> lock(destinationLock_);
        if (!reporting_ || (reportedOnce_ && now - lastReportMs_ < kReportPeriodMs)) {
            return;
        }
        // Recorded before sending, so a failed report waits a full period too.
        reportedOnce_ = true;
        lastReportMs_ = now;
        to = destination_;
    }
    SendReceiverReport(to);
}

void CRTSP_UDP::SendReceiverReport(const sockaddr_in& to) {
    if (IsRunning() && socket_.SendTo(kReceiverReport, sizeof kReceiverReport, to) ==
                           static_cast<int>(sizeof kReceiverReport)) {
        reportsSent_.fetch_add(1);
    }
}
