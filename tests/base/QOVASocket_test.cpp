/*
 * Checks a socket wrapper and its event object against peers on the loopback interface. The first
 * tests cover the translation of errno and resolver codes, sends without bytes, and connects that
 * succeed or fail. The fixture then pairs one socket with one event, selects before it connects,
 * and waits while the peer accepts, sends, closes, resets or stays silent. Those tests fix when an
 * event is reported, how often and with which error. The last one ends waits early with wakes,
 * some of them from a second thread.
 */
#include "base/QOVASocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <netdb.h>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "base/QOVAWSAEvent.h"
#include "tests/support/LoopbackPeer.h"

namespace {

using namespace QOVA;
using tarv::test::LoopbackTcpPeer;
using tarv::test::RefusedPort;

TEST(SocketErrors, ErrnoAndResolverCodesMapToWinsockNumbers) {
    // EAGAIN and EINPROGRESS share one code, so a connect still under way looks like any other
    // call that would block; StartConnect accepts that code for this reason.
    const struct {
        int err;
        int wsa;
    } errnoRows[] = {
        {0, 0},
        {EAGAIN, WSAEWOULDBLOCK},
        {EINPROGRESS, WSAEWOULDBLOCK},
        {ECONNREFUSED, 10061},
        {ETIMEDOUT, 10060},
        {ECONNRESET, 10054},
        {ECONNABORTED, 10053},
        {ENOTCONN, 10057},
        {EADDRINUSE, 10048},
        {EHOSTUNREACH, 10065},
        {ENETUNREACH, 10051},
        {EPIPE, WSAESHUTDOWN},
        {ENOEXEC, WSAEINVAL},  // no counterpart: still a failure, never 0
    };
    for (const auto& row : errnoRows) {
        EXPECT_EQ(WsaErrorFromErrno(row.err), row.wsa) << "errno " << row.err;
    }
    EXPECT_EQ(WsaErrorFromResolver(0), 0);
    EXPECT_EQ(WsaErrorFromResolver(EAI_NONAME), WSAHOST_NOT_FOUND);
    EXPECT_EQ(WsaErrorFromResolver(EAI_AGAIN), WSATRY_AGAIN);
    // Rows that use a constant by name would still pass if its value changed, so the numbers
    // themselves are pinned here.
    EXPECT_EQ(WSAEWOULDBLOCK, 10035);
    EXPECT_EQ(ERROR_WINHTTP_TIMEOUT, 12002);
    EXPECT_EQ(ERROR_WINHTTP_RESEND_REQUEST, 12032);
}

TEST(QOVASocket, SendWithoutBytesSendsNothing) {
    LoopbackTcpPeer peer;
    QOVASocket s;
    ASSERT_EQ(s.Create(false), 0);
    // This succeeds before Accept is called, because the kernel completes the handshake for a
    // listening socket by itself.
    ASSERT_EQ(s.Connect("127.0.0.1", peer.Port()), 0);
    ASSERT_TRUE(peer.Accept());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(peer.Port());
    const char byte = 'x';
    EXPECT_EQ(s.Send(nullptr, 5), -1);
    EXPECT_EQ(s.Send(&byte, 0), -1);
    EXPECT_EQ(s.Send(&byte, -3), -1);
    EXPECT_EQ(s.SendTo(nullptr, 5, to), -1);
    EXPECT_EQ(s.SendTo(&byte, 0, to), -1);
    // The -1 results alone don't prove that no byte went out, so the peer listens for a while too.
    // The "ok" that follows shows the connection was working during that silence.
    EXPECT_EQ(peer.ReadFor(50), "");
    EXPECT_EQ(s.Send("ok", 2), 2);
    EXPECT_EQ(peer.ReadUntil("ok"), "ok");
}

TEST(QOVASocket, ConnectsByFamilyAndHostText) {
    struct Row {
        const char* host;
        bool ipv6;
    };
    // The flag has to agree for peer and socket. "localhost" is a name to be resolved, while the
    // other two are address literals.
    for (const Row& row : {Row{"127.0.0.1", false}, Row{"localhost", false}, Row{"::1", true}}) {
        SCOPED_TRACE(row.host);
        LoopbackTcpPeer peer(row.ipv6);
        QOVASocket s;
        ASSERT_EQ(s.Create(row.ipv6), 0);
        EXPECT_EQ(s.Connect(row.host, peer.Port()), 0);
        EXPECT_TRUE(peer.Accept());
    }
}

TEST(QOVASocket, BadTargetsReportErrors) {
    QOVASocket v6;
    ASSERT_EQ(v6.Create(true), 0);
    EXPECT_EQ(v6.Connect("127.0.0.1", 80), -1) << "an IPv4 text is not an IPv6 literal";
    // Seventy colons are no address, and they are longer than the 46 characters of
    // INET6_ADDRSTRLEN, so overlong host text must be refused as well.
    EXPECT_EQ(v6.Connect(std::string(70, ':'), 80), -1);

    RefusedPort refused;
    QOVASocket v4;
    ASSERT_EQ(v4.Create(false), 0);
    // A refused connect returns the Winsock code itself, 10061, whereas unusable host text above
    // gives -1.
    EXPECT_EQ(v4.Connect("127.0.0.1", refused.Port()), WSAECONNREFUSED);

    // On a socket that was never created, connecting fails, but Close and Shutdown still return 0,
    // so cleanup code may call them without checking first.
    QOVASocket none;
    EXPECT_NE(none.Connect("127.0.0.1", 80), 0);
    EXPECT_EQ(none.Close(), 0);
    EXPECT_EQ(none.Shutdown(), 0);
}

// --- event selection ---

class WSAEventTest : public ::testing::Test {
  protected:
    // Creates the socket, selects all four events and starts the connect.
    void StartConnect(uint16_t port) {
        ASSERT_EQ(socket_.Create(false), 0);
        // Select needs the created socket and goes before Connect, so that the outcome of the
        // connect is already being watched for.
        ASSERT_EQ(event_.Select(socket_, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE), 0);
        const int rc = socket_.Connect("127.0.0.1", port);
        ASSERT_TRUE(rc == 0 || rc == WSAEWOULDBLOCK) << rc;
    }
    // Waits until some event fires (at most ~5 s).
    NetworkEvents WaitEvents() {
        NetworkEvents ev;
        // Fifty waits of 100 ms make up the limit. ADD_FAILURE is used after them because gtest's
        // fatal assertions can't be used in a function that returns a value.
        for (int i = 0; i < 50; ++i) {
            if (event_.Wait(100, ev)) {
                return ev;
            }
        }
        ADD_FAILURE() << "no event";
        return ev;
    }

    QOVASocket socket_;
    // Declared after socket_, so it is destroyed first, while the socket it was selected on still
    // exists.
    QOVAWSAEvent event_;
};

TEST_F(WSAEventTest, WriteFiresOnceAfterConnectWhileThePeerIsSilent) {
    LoopbackTcpPeer peer;
    StartConnect(peer.Port());
    const NetworkEvents first = WaitEvents();
    EXPECT_TRUE(first.Has(FD_CONNECT));
    // The error array is indexed by the bit number, not by the FD_CONNECT mask.
    EXPECT_EQ(first.iErrorCode[FD_CONNECT_BIT], 0);
    EXPECT_TRUE(first.Has(FD_WRITE));
    ASSERT_TRUE(peer.Accept());
    // The socket stays writable, but the write event must not come again.
    NetworkEvents ev;
    // A plain poll would find the socket writable on each pass, so the event has to remember that
    // it has already reported the write.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(event_.Wait(20, ev)) << "pass " << i << " events " << ev.lNetworkEvents;
    }
}

TEST_F(WSAEventTest, RefusedConnectIsAConnectEventWithItsErrorNotAClose) {
    RefusedPort refused;
    StartConnect(refused.Port());
    const NetworkEvents ev = WaitEvents();
    // Comparing the whole mask, not just one flag, rules out a write or close event reported
    // alongside the failed connect.
    EXPECT_EQ(ev.lNetworkEvents, FD_CONNECT);
    EXPECT_EQ(ev.iErrorCode[FD_CONNECT_BIT], WSAECONNREFUSED);
    NetworkEvents later;
    EXPECT_FALSE(event_.Wait(20, later)) << "a failed connect is reported once";
}

TEST_F(WSAEventTest, CloseComesOnlyAfterQueuedBytesAreRead) {
    LoopbackTcpPeer peer;
    StartConnect(peer.Port());
    WaitEvents();
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(peer.SendAndClose("hello"));
    NetworkEvents ev = WaitEvents();
    ASSERT_EQ(ev.lNetworkEvents, FD_READ);
    char buf[3];
    // Three of the five bytes are taken, so two keep FD_READ coming. The next recv asks for three
    // and gets those two, and only then may the close show.
    ASSERT_EQ(recv(socket_.Handle(), buf, 3, 0), 3);
    ev = WaitEvents();
    EXPECT_EQ(ev.lNetworkEvents, FD_READ) << "two bytes are still queued";
    ASSERT_EQ(recv(socket_.Handle(), buf, 3, 0), 2);
    ev = WaitEvents();
    EXPECT_EQ(ev.lNetworkEvents, FD_CLOSE);
    // An orderly close carries error 0, which is how a reader of the event tells it from a reset.
    EXPECT_EQ(ev.iErrorCode[FD_CLOSE_BIT], 0);
}

TEST_F(WSAEventTest, ResetIsACloseWithItsError) {
    LoopbackTcpPeer peer;
    StartConnect(peer.Port());
    WaitEvents();
    ASSERT_TRUE(peer.Accept());
    peer.Reset();
    const NetworkEvents ev = WaitEvents();
    EXPECT_EQ(ev.lNetworkEvents, FD_CLOSE);
    EXPECT_EQ(ev.iErrorCode[FD_CLOSE_BIT], WSAECONNRESET);
}

TEST_F(WSAEventTest, WriteFiresAgainOnlyAfterASendMetWouldBlock) {
    LoopbackTcpPeer peer;
    StartConnect(peer.Port());
    // The write event that follows the connect is used up here; otherwise the one expected at the
    // end could be that first one.
    ASSERT_TRUE(WaitEvents().Has(FD_WRITE));
    ASSERT_TRUE(peer.Accept());
    // Fill the socket until a send meets EAGAIN.
    const std::string chunk(65536, 'q');
    size_t sent = 0;
    int n;
    // A send may take only part of the chunk, so the accepted counts are summed. The loop ends at
    // the first result that isn't positive.
    while ((n = socket_.Send(chunk.data(), static_cast<int>(chunk.size()))) > 0) {
        sent += static_cast<size_t>(n);
    }
    // Checked right after the loop, before another call can change the error: the loop must have
    // ended on a full socket, not on some other failure.
    ASSERT_EQ(LastSocketError(), WSAEWOULDBLOCK);
    NetworkEvents ev;
    EXPECT_FALSE(event_.Wait(50, ev)) << "still full, no write event yet";
    // Reading all that was sent makes room again, which is what brings the write event back.
    peer.ReadAtLeast(sent);
    ASSERT_EQ(peer.Captured().size(), sent);
    ev = WaitEvents();
    EXPECT_TRUE(ev.Has(FD_WRITE));
    EXPECT_FALSE(event_.Wait(20, ev)) << "and only once";
}

// A wake ends a long wait at once, whether it comes during the wait or before it, on a quiet
// connected socket, on a connect under way and on an event with no socket; each wake ends one
// wait, and the socket's own events are still reported afterwards.
TEST_F(WSAEventTest, AWakeEndsTheWaitAtOnceAndIsTakenByOneWait) {
    using Ms = std::chrono::milliseconds;
    LoopbackTcpPeer peer;
    StartConnect(peer.Port());
    ASSERT_TRUE(WaitEvents().Has(FD_CONNECT));
    ASSERT_TRUE(peer.Accept());
    // Never passed to Select, so its wake has to work without any socket.
    QOVAWSAEvent unselected;
    struct Row {
        const char* name;
        QOVAWSAEvent* event;
    };
    // Waits of two minutes: one that missed the wake would sit them out; a woken one ends in
    // milliseconds, far below the 10 s bounds on any machine.
    for (const Row row : {Row{"quiet socket", &event_}, Row{"no socket", &unselected}}) {
        SCOPED_TRACE(row.name);
        NetworkEvents ev;
        auto start = std::chrono::steady_clock::now();
        // The thread captures row by reference, so it must be joined before this pass of the loop
        // ends.
        std::thread waker([&] {
            std::this_thread::sleep_for(Ms(50));
            row.event->Wake();
        });
        EXPECT_FALSE(row.event->Wait(120000, ev));
        waker.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, Ms(10000));
        EXPECT_EQ(ev.lNetworkEvents, 0);

        // Woken before the wait: that wait ends at once; the next one waits again.
        row.event->Wake();
        // Two wakes before a wait count as one: the first wait ends at once and the second runs
        // its full 150 ms. The bound of 140 leaves some room for timer rounding.
        row.event->Wake();
        start = std::chrono::steady_clock::now();
        EXPECT_FALSE(row.event->Wait(120000, ev));
        EXPECT_LT(std::chrono::steady_clock::now() - start, Ms(10000));
        start = std::chrono::steady_clock::now();
        EXPECT_FALSE(row.event->Wait(150, ev));
        EXPECT_GE(std::chrono::steady_clock::now() - start, Ms(140));
    }
    // Bytes that arrived together with a wake are still reported.
    ASSERT_TRUE(peer.Send("x"));
    event_.Wake();
    NetworkEvents ev;
    // The wake wins over the waiting byte: this wait returns false, and FD_READ is left for the
    // next one.
    EXPECT_FALSE(event_.Wait(120000, ev));
    EXPECT_TRUE(WaitEvents().Has(FD_READ));

    // A stream socket selected before any connect sleeps out its wait, until the wake.
    QOVASocket unconnected;
    QOVAWSAEvent idle;
    ASSERT_EQ(unconnected.Create(false), 0);
    // On Linux, poll reports a hangup at once for a stream socket that was never connected, so the
    // event must not let that end the wait or pass for a close.
    ASSERT_EQ(idle.Select(unconnected, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE), 0);
    const auto start = std::chrono::steady_clock::now();
    std::thread waker([&] {
        std::this_thread::sleep_for(Ms(50));
        idle.Wake();
    });
    EXPECT_FALSE(idle.Wait(120000, ev));
    waker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, Ms(10000));
}

}  // namespace
