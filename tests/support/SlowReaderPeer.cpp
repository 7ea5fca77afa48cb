/*
 * Plays the receiving end of a TCP connection on the loopback address and takes bytes as slowly as
 * a test asks. The constructor opens the listening socket, Accept puts one connection in place of
 * the last, and the reading calls work on that connection. Each of them that can wait turns its
 * time-out into one end time and polls for what is left of it, so many small reads share a single
 * budget.
 */
#include "tests/support/SlowReaderPeer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace tarv::test {

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A negative time left is raised to 0, since poll takes a negative time-out as a wait without end.
// A hang-up also counts as readable, and the recv that follows reports it.
bool WaitReadable(int fd, int64_t timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(std::max<int64_t>(timeoutMs, 0))) > 0;
}

}  // namespace

SlowReaderPeer::SlowReaderPeer() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before listening, so accepted connections inherit both and the sender learns the
    // small segment size in the handshake (the system raises both to its minimum).
    const int small = 1;
    const int segment = 536;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
        setsockopt(listen_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment) != 0 ||
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ADD_FAILURE() << "slow reader cannot listen: " << errno;
        return;
    }
    // The address was bound with port 0, so the system picked a free one and getsockname wrote it
    // back into a.
    port_ = ntohs(a.sin_port);
}

SlowReaderPeer::~SlowReaderPeer() {
    if (conn_ >= 0) {
        close(conn_);
    }
    if (listen_ >= 0) {
        close(listen_);
    }
}

bool SlowReaderPeer::Accept(int timeoutMs) {
    // The old connection goes before the wait, so after a time-out there is none and the reads
    // return at once.
    if (conn_ >= 0) {
        close(conn_);
        conn_ = -1;
    }
    if (listen_ < 0 || !WaitReadable(listen_, timeoutMs)) {
        return false;
    }
    conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
}

std::string SlowReaderPeer::Read(size_t count, size_t step, int pauseMs, int timeoutMs) {
    std::string got;
    if (conn_ < 0 || step == 0) {
        return got;
    }
    std::string buf(step, '\0');
    const int64_t end = NowMs() + timeoutMs;
    while (got.size() < count) {
        if (!WaitReadable(conn_, end - NowMs())) {
            break;
        }
        // Never asks for more than is still missing: a count of 10 with a step of 4 reads at most
        // 4, 4 and then 2 bytes.
        const size_t want = std::min(step, count - got.size());
        const ssize_t n = recv(conn_, buf.data(), want, 0);
        if (n <= 0) {
            break;
        }
        got.append(buf.data(), static_cast<size_t>(n));
        if (pauseMs > 0) {
            // The pace of a slow reader, not a wait for anything.
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
    }
    return got;
}

std::string SlowReaderPeer::ReadThrough(const std::string& marker, int timeoutMs) {
    std::string got;
    const int64_t end = NowMs() + timeoutMs;
    // One byte at a time, so nothing behind the marker is taken.
    while (conn_ >= 0 && got.find(marker) == std::string::npos) {
        char c = 0;
        if (!WaitReadable(conn_, end - NowMs()) || recv(conn_, &c, 1, 0) != 1) {
            return {};
        }
        got.push_back(c);
    }
    return got;
}

int SlowReaderPeer::Unread() const {
    int n = 0;
    // FIONREAD counts the waiting bytes without taking them. No connection and a failed call both
    // give 0.
    return conn_ >= 0 && ioctl(conn_, FIONREAD, &n) == 0 ? n : 0;
}

bool SlowReaderPeer::WaitForClientClose(int timeoutMs) {
    const int64_t end = NowMs() + timeoutMs;
    char buf[4096];
    while (conn_ >= 0 && WaitReadable(conn_, end - NowMs())) {
        const ssize_t n = recv(conn_, buf, sizeof buf, 0);
        if (n == 0) {
            return true;
        }
        // A reset connection counts as closed too; an interrupted or empty read goes back to the
        // poll.
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            return true;
        }
    }
    return false;
}

}  // namespace tarv::test
