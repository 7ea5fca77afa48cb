// Socket-event selection with Winsock's meanings on a non-blocking POSIX socket and poll.
//
// Contract:
// - One thread (the loop thread of the owning client or receiver) calls Select, Wait and
//   Clear. ArmWrite may be called from any thread (QOVASocket::Send calls it on EAGAIN).
// - Select(fd, mask) makes the socket non-blocking and starts reporting the events of mask:
//   FD_READ, FD_WRITE, FD_CONNECT, FD_CLOSE. Call it before connecting a stream socket.
// - Wait(timeoutMs, out) blocks at most timeoutMs and returns true with the fired events and
//   their error codes in out (like WSAEnumNetworkEvents), or false on a time-out or a failed
//   wait. The meanings are Winsock's:
//   * FD_CONNECT fires once when a connect completes, with its error code (10061 for a
//     refused connect; a refused connect is never reported as a close).
//   * FD_WRITE fires once after a successful connect and again only after a send met EAGAIN
//     (never on every pass while the socket is writable, which would re-send requests).
//   * FD_READ fires while bytes are readable.
//   * FD_CLOSE fires once, only after every readable byte has been read, with error 0 for an
//     orderly close or the error code of a reset.
// - A datagram socket reports FD_READ, and FD_WRITE once after Select.
// - Clear forgets the socket (call it when the socket is closed); Wait then only sleeps.
// - Wake (any thread) ends the Wait under way, or the next one, at once: Wait returns false
//   as on a time-out. The loop thread's stop and close paths call it after they have stored
//   their request, so no request waits out a slice. One Wait consumes every Wake before it.
#pragma once

#include <atomic>

namespace QOVA {

constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;
constexpr int FD_READ_BIT = 0;
constexpr int FD_WRITE_BIT = 1;
constexpr int FD_OOB_BIT = 2;
constexpr int FD_ACCEPT_BIT = 3;
constexpr int FD_CONNECT_BIT = 4;
constexpr int FD_CLOSE_BIT = 5;
constexpr int FD_MAX_EVENTS = 10;

// The fired events of one wait and the error code of each (index: the event's bit number).
struct NetworkEvents {
    long lNetworkEvents = 0;
    int iErrorCode[FD_MAX_EVENTS] = {};

    bool Has(long event) const { return (lNetworkEvents & event) != 0; }
};

class QOVASocket;

class QOVAWSAEvent {
  public:
    QOVAWSAEvent();
    virtual ~QOVAWSAEvent();
    QOVAWSAEvent(const QOVAWSAEvent&) = delete;
    QOVAWSAEvent& operator=(const QOVAWSAEvent&) = delete;

    // Returns 0 or a Winsock error code.
    int Select(int fd, long mask);
    // Selects the socket's descriptor and attaches this event to it, so that its sends
    // re-arm the write event after EAGAIN.
    int Select(QOVASocket& socket, long mask);
    bool Wait(int timeoutMs, NetworkEvents& out);
    void ArmWrite() { writeArmed_.store(true, std::memory_order_release); }
    void Clear();
    void Wake();

  private:
    bool WaitConnect(short revents, NetworkEvents& out);
    // Drains the wake descriptor when the poll saw it readable; true when it did.
    bool TakeWake(short revents);
    void Fire(NetworkEvents& out, long event, int bit, int error);

    // Loop-thread state.
    int fd_ = -1;
    long mask_ = 0;
    bool stream_ = true;
    bool connectDone_ = false;
    bool finished_ = false;  // connect failed or close reported: nothing more to report
    // Set by a send that met EAGAIN (any thread); the next writable moment reports FD_WRITE.
    std::atomic<bool> writeArmed_{false};
    // An eventfd that Wake signals and Wait drains; -1 when none could be made (Wake then only
    // shortens nothing, and waits end at their time-out as before).
    const int wakeFd_;
};

}  // namespace QOVA
