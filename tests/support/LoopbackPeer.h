// Scripted loopback peers for socket tests: a TCP peer that listens on 127.0.0.1 (or ::1)
// with an ephemeral port, a UDP peer, and a port that refuses connections.
//
// Contract: every call runs on the test's thread and blocks at most its time-out; nothing
// runs in the background. Addresses are loopback only.
#pragma once

#include <cstdint>
#include <string>

namespace tarv::test {

class LoopbackTcpPeer {
  public:
    // Listens on 127.0.0.1, or on ::1 when ipv6, at a port the system chooses.
    explicit LoopbackTcpPeer(bool ipv6 = false);
    ~LoopbackTcpPeer();
    LoopbackTcpPeer(const LoopbackTcpPeer&) = delete;
    LoopbackTcpPeer& operator=(const LoopbackTcpPeer&) = delete;

    uint16_t Port() const { return port_; }
    std::string Host() const { return ipv6_ ? "::1" : "127.0.0.1"; }

    // Accepts the next connection (closing the current one); false on time-out.
    bool Accept(int timeoutMs = 5000);
    bool HasConnection() const { return conn_ >= 0; }
    // Sends all bytes on the current connection; false on failure.
    bool Send(const std::string& bytes);
    // Reads until the captured bytes contain `marker` (or at least `count` bytes), or the
    // time-out; returns everything captured so far and keeps it in Captured().
    std::string ReadUntil(const std::string& marker, int timeoutMs = 5000);
    std::string ReadAtLeast(size_t count, int timeoutMs = 5000);
    // Reads whatever arrives within timeoutMs.
    std::string ReadFor(int timeoutMs);
    const std::string& Captured() const { return captured_; }
    void ClearCaptured() { captured_.clear(); }
    // True when the client closed its side (a read returned 0) within the time-out.
    bool WaitForClientClose(int timeoutMs = 5000);
    // Stops sending (FIN) but keeps reading.
    void HalfClose();
    // Closes the current connection in an orderly way.
    void CloseConnection();
    // Sends the bytes and closes at once, so they arrive together with the close.
    bool SendAndClose(const std::string& bytes);
    // Closes the current connection with a reset.
    void Reset();
    // Stops listening: further connects are refused.
    void StopListening();

  private:
    bool ReadSome(int timeoutMs);

    bool ipv6_;
    int listen_ = -1;
    int conn_ = -1;
    uint16_t port_ = 0;
    bool peerClosed_ = false;
    std::string captured_;
};

class LoopbackUdpPeer {
  public:
    LoopbackUdpPeer();
    ~LoopbackUdpPeer();
    LoopbackUdpPeer(const LoopbackUdpPeer&) = delete;
    LoopbackUdpPeer& operator=(const LoopbackUdpPeer&) = delete;

    uint16_t Port() const { return port_; }
    // Sends one datagram to 127.0.0.1:port.
    bool SendTo(uint16_t port, const std::string& bytes);
    // Receives one datagram; empty on time-out.
    std::string Receive(int timeoutMs = 5000);
    // The port the last received datagram came from (0 before any).
    uint16_t LastSenderPort() const { return lastSenderPort_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    uint16_t lastSenderPort_ = 0;
};

// A 127.0.0.1 port that refuses connections: a TCP socket bound to it that never listens
// holds the port for the object's lifetime, so no one else takes it meanwhile.
class RefusedPort {
  public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    uint16_t Port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace tarv::test
