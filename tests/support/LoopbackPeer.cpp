/*
 * Plays the remote end of a connection for tests, on loopback addresses and ports the kernel
 * picks. The TCP peer serves one accepted connection at a time: Accept comes first, then the sends
 * and reads work on conn_. What arrives gathers in captured_, and the reading methods return all
 * of it since the last successful accept, not just the new bytes. Their waits share one deadline
 * pattern and end early once peerClosed_ is set. Setup errors are reported as test failures, not
 * thrown.
 */
#include "tests/support/LoopbackPeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace tarv::test {

namespace {

// Binding to port 0 hides the number chosen, so it is read back here, in host byte order; 0 means
// the lookup failed.
uint16_t BoundPort(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        return 0;
    }
    if (ss.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Binds fd to the loopback address of its family at a free port.
bool BindLoopback(int fd, bool ipv6) {
    if (ipv6) {
        // The zeroed address leaves the port at 0, which makes the kernel choose a free one.
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A hang-up or socket error also counts as readable, so the recv that follows can report it.
bool WaitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0;
}

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

LoopbackTcpPeer::LoopbackTcpPeer(bool ipv6) : ipv6_(ipv6) {
    listen_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0 || !BindLoopback(listen_, ipv6) || listen(listen_, 8) != 0) {
        ADD_FAILURE() << "loopback peer cannot listen: " << errno;
        return;
    }
    port_ = BoundPort(listen_);
}

LoopbackTcpPeer::~LoopbackTcpPeer() {
    CloseConnection();
    StopListening();
}

void LoopbackTcpPeer::StopListening() {
    if (listen_ >= 0) {
        close(listen_);
        listen_ = -1;
    }
}

// Drops the previous connection even when no new one comes. The capture is reset only after a
// client is waiting, so after a timeout the old bytes can still be read.
bool LoopbackTcpPeer::Accept(int timeoutMs) {
    CloseConnection();
    if (listen_ < 0 || !WaitReadable(listen_, timeoutMs)) {
        return false;
    }
    conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    peerClosed_ = false;
    captured_.clear();
    return conn_ >= 0;
}

bool LoopbackTcpPeer::Send(const std::string& bytes) {
    size_t done = 0;
    while (conn_ >= 0 && done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error instead of a SIGPIPE that would end the test process.
        const ssize_t n = send(conn_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return conn_ >= 0;
}

// Does at most one recv. False means either a timeout or the end of the connection; callers tell
// them apart by peerClosed_ and conn_.
bool LoopbackTcpPeer::ReadSome(int timeoutMs) {
    if (conn_ < 0 || peerClosed_ || !WaitReadable(conn_, timeoutMs)) {
        return false;
    }
    char buf[65536];
    const ssize_t n = recv(conn_, buf, sizeof buf, 0);
    if (n <= 0) {
        peerClosed_ = true;
        return false;
    }
    captured_.append(buf, static_cast<size_t>(n));
    return true;
}

// Searches the whole capture each time, so a marker split over two reads is found. The result may
// run past the marker, or lack it after a timeout.
std::string LoopbackTcpPeer::ReadUntil(const std::string& marker, int timeoutMs) {
    const int64_t end = NowMs() + timeoutMs;
    while (captured_.find(marker) == std::string::npos) {
        const int64_t left = end - NowMs();
        if (left <= 0 || (!ReadSome(static_cast<int>(left)) && (peerClosed_ || conn_ < 0))) {
            break;
        }
    }
    return captured_;
}

// The count is a total: with 10 bytes captured, a count of 15 waits for 5 more.
std::string LoopbackTcpPeer::ReadAtLeast(size_t count, int timeoutMs) {
    const int64_t end = NowMs() + timeoutMs;
    while (captured_.size() < count) {
        const int64_t left = end - NowMs();
        if (left <= 0 || (!ReadSome(static_cast<int>(left)) && (peerClosed_ || conn_ < 0))) {
            break;
        }
    }
    return captured_;
}

// Keeps reading for the full time even when data arrives, which lets a test show that nothing
// further was sent.
std::string LoopbackTcpPeer::ReadFor(int timeoutMs) {
    const int64_t end = NowMs() + timeoutMs;
    for (int64_t left = timeoutMs; left > 0; left = end - NowMs()) {
        if (!ReadSome(static_cast<int>(left)) && (peerClosed_ || conn_ < 0)) {
            break;
        }
    }
    return captured_;
}

bool LoopbackTcpPeer::WaitForClientClose(int timeoutMs) {
    const int64_t end = NowMs() + timeoutMs;
    while (!peerClosed_ && conn_ >= 0) {
        const int64_t left = end - NowMs();
        if (left <= 0) {
            break;
        }
        // The close shows up only after the bytes before it are read, so they are drained into
        // captured_.
        ReadSome(static_cast<int>(left));
    }
    return peerClosed_;
}

void LoopbackTcpPeer::HalfClose() {
    if (conn_ >= 0) {
        // Ends only the sending direction: the client sees end of stream, while its own bytes can
        // still be received.
        shutdown(conn_, SHUT_WR);
    }
}

void LoopbackTcpPeer::CloseConnection() {
    if (conn_ >= 0) {
        close(conn_);
        conn_ = -1;
    }
}

bool LoopbackTcpPeer::SendAndClose(const std::string& bytes) {
    const bool ok = Send(bytes);
    CloseConnection();
    return ok;
}

void LoopbackTcpPeer::Reset() {
    if (conn_ >= 0) {
        // Lingering for zero seconds makes close send a reset instead of an orderly end, so it
        // must be set before closing.
        linger l{1, 0};
        setsockopt(conn_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        CloseConnection();
    }
}

LoopbackUdpPeer::LoopbackUdpPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || !BindLoopback(fd_, false)) {
        ADD_FAILURE() << "loopback UDP peer cannot bind: " << errno;
        return;
    }
    port_ = BoundPort(fd_);
}

LoopbackUdpPeer::~LoopbackUdpPeer() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool LoopbackUdpPeer::SendTo(uint16_t port, const std::string& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(bytes.size());
}

// An empty result means a timeout, an error or an empty datagram; the last of these still updates
// lastSenderPort_.
std::string LoopbackUdpPeer::Receive(int timeoutMs) {
    if (fd_ < 0 || !WaitReadable(fd_, timeoutMs)) {
        return {};
    }
    char buf[65536];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n =
        recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n >= 0) {
        lastSenderPort_ = ntohs(from.sin_port);
    }
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The socket is bound but never listens, so connections to it are refused, and holding it keeps
// the port from being handed to another socket meanwhile.
RefusedPort::RefusedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || !BindLoopback(fd_, false)) {
        ADD_FAILURE() << "cannot reserve a refused port: " << errno;
        return;
    }
    port_ = BoundPort(fd_);
}

RefusedPort::~RefusedPort() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

}  // namespace tarv::test
