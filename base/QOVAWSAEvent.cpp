/*
 * Translates poll readiness into one-shot Winsock-style events. Select records the socket and
 * resets the state; each Wait then chooses what to poll for from that state, first the outcome of
 * a connect, later reads, closes and armed writes. The connectDone_, finished_ and writeArmed_
 * flags are what stop a level-triggered condition from being reported again and again. An eventfd
 * polled beside the socket lets other threads cut a wait short.
 */
#include "base/QOVAWSAEvent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/QOVASocket.h"

namespace QOVA {

QOVAWSAEvent::QOVAWSAEvent() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

QOVAWSAEvent::~QOVAWSAEvent() {
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

void QOVAWSAEvent::Wake() {
    if (wakeFd_ >= 0) {
        // An eventfd accepts only 8-byte writes, which it adds to its counter.
        const uint64_t one = 1;
        // A full counter (never in practice) still leaves the descriptor readable.
        [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
    }
}

int QOVAWSAEvent::Select(int fd, long mask) {
    // Forgetting the old socket first means a failed Select leaves nothing selected. The wake
    // counter is not drained, so a Wake sent before Select still ends the next Wait.
    Clear();
    if (fd < 0) {
        return WSAENOTSOCK;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return LastSocketError();
    }
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
        return LastSocketError();
    }
    fd_ = fd;
    mask_ = mask;
    stream_ = type == SOCK_STREAM;
    // A datagram socket has no connect phase and is writable at once.
    connectDone_ = !stream_;
    writeArmed_.store(!stream_);
    return 0;
}

int QOVAWSAEvent::Select(QOVASocket& socket, long mask) {
    socket.AttachEvent(this);
    return Select(socket.Handle(), mask);
}

void QOVAWSAEvent::Clear() {
    fd_ = -1;
    mask_ = 0;
    connectDone_ = false;
    finished_ = false;
    writeArmed_.store(false);
}

void QOVAWSAEvent::Fire(NetworkEvents& out, long event, int bit, int error) {
    // Events outside the mask are dropped silently, which is why callers test lNetworkEvents
    // instead of assuming something fired.
    if ((mask_ & event) == 0) {
        return;
    }
    out.lNetworkEvents |= event;
    out.iErrorCode[bit] = error;
}

bool QOVAWSAEvent::TakeWake(short revents) {
    if (wakeFd_ < 0 || (revents & POLLIN) == 0) {
        return false;
    }
    uint64_t count = 0;
    // One read resets the counter to 0, so three Wakes in a row end one Wait, not three.
    [[maybe_unused]] const ssize_t n = read(wakeFd_, &count, sizeof count);
    return true;
}

bool QOVAWSAEvent::WaitConnect(short revents, NetworkEvents& out) {
    if ((revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
        return false;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so this value is the one chance to learn why the connect
    // failed.
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
    }
    if (err != 0) {
        // A failed connect is a connect event carrying its error, never a close.
        connectDone_ = true;
        finished_ = true;
        Fire(out, FD_CONNECT, FD_CONNECT_BIT, WsaErrorFromErrno(err));
        return out.lNetworkEvents != 0;
    }
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    // A socket with no error may simply never have been connected; having a peer address tells the
    // two apart.
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
        // No connect was started on this socket: nothing to report.
        return false;
    }
    connectDone_ = true;
    // The write event is fired directly below, so the flag is cleared to avoid a second one. With
    // both events in the mask, out holds 0x10 | 0x02 = 0x12.
    writeArmed_.store(false);
    Fire(out, FD_CONNECT, FD_CONNECT_BIT, 0);
    Fire(out, FD_WRITE, FD_WRITE_BIT, 0);
    return out.lNetworkEvents != 0;
}

bool QOVAWSAEvent::Wait(int timeoutMs, NetworkEvents& out) {
    out = NetworkEvents{};
    short want = 0;
    const bool live = fd_ >= 0 && !finished_;
    if (live) {
        if (!connectDone_) {
            want = POLLOUT;
        } else {
            if (mask_ & (FD_READ | FD_CLOSE)) {
                want |= POLLIN;
            }
            if ((mask_ & FD_WRITE) && writeArmed_.load(std::memory_order_acquire)) {
                want |= POLLOUT;
            }
        }
    }
    // poll skips entries with a negative descriptor, so the wake entry stays at index 1 with or
    // without a live socket.
    pollfd fds[2] = {{live ? fd_ : -1, want, 0}, {wakeFd_, POLLIN, 0}};
    const int rc = poll(fds, 2, timeoutMs < 0 ? -1 : timeoutMs);
    if (rc <= 0) {
        return false;
    }
    // A wake wins over socket readiness seen in the same poll. Nothing is lost, because no flag
    // has changed yet and the next poll sees the same readiness.
    if (TakeWake(fds[1].revents)) {
        return false;
    }
    if (!live) {
        return false;
    }
    const pollfd& p = fds[0];
    if (!connectDone_) {
        if (WaitConnect(p.revents, out)) {
            return true;
        }
        if (!connectDone_) {
            // Nothing to wait for on an unconnected socket; sleep out the slice (or until a
            // wake) instead of spinning.
            pollfd wake{wakeFd_, POLLIN, 0};
            // An endless wait is cut to 100 ms here, so the caller's loop comes round and tests
            // the connect again.
            if (poll(&wake, 1, timeoutMs < 0 ? 100 : timeoutMs) > 0) {
                TakeWake(wake.revents);
            }
        }
        return false;
    }

    // poll reports POLLHUP and POLLERR even when they were not requested.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!stream_) {
            Fire(out, FD_READ, FD_READ_BIT, 0);
        } else {
            // Peek: bytes still queued are a read event; the close is reported only once
            // they have all been read.
            char c;
            const ssize_t n = recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) {
                Fire(out, FD_READ, FD_READ_BIT, 0);
            } else if (n == 0) {
                finished_ = true;
                Fire(out, FD_CLOSE, FD_CLOSE_BIT, 0);
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                finished_ = true;
                Fire(out, FD_CLOSE, FD_CLOSE_BIT, LastSocketError());
            }
        }
    }
    // The exchange runs only when the socket is writable, so an armed flag survives until then and
    // is used up by one event.
    if (!finished_ && (p.revents & POLLOUT) && writeArmed_.exchange(false)) {
        Fire(out, FD_WRITE, FD_WRITE_BIT, 0);
    }
    return out.lNetworkEvents != 0;
}

}  // namespace QOVA
