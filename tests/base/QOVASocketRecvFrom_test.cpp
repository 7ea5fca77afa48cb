// One datagram per receive, the sender's address kept, never a wait and never a read past the
// buffer given.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>

#include "base/QOVASocket.h"
#include "tests/support/LoopbackPeer.h"

namespace {

using tarv::test::LoopbackUdpPeer;

// A datagram socket bound to a free loopback port.
uint16_t BindLoopback(QOVA::QOVASocket& socket) {
    EXPECT_EQ(socket.CreateDatagram(), 0);
    // The port stays zero from the initialiser, so the kernel picks a free one at bind;
    // getsockname then overwrites address with the port actually chosen, in network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(socket.Handle(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    socklen_t length = sizeof address;
    getsockname(socket.Handle(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

bool Readable(const QOVA::QOVASocket& socket) {
    // RecvFrom answers at once, so a test has to wait here for the datagram to arrive. After two
    // seconds poll returns 0 and the result is false.
    pollfd p{socket.Handle(), POLLIN, 0};
    return poll(&p, 1, 2000) == 1;
}

TEST(QOVASocketRecvFrom, EachDatagramAloneWithItsSender) {
    QOVA::QOVASocket socket(QOVA::QOVASocket::kDatagram);
    const uint16_t port = BindLoopback(socket);
    LoopbackUdpPeer peer;
    // Nothing to read: an answer at once, not a wait.
    char buffer[64] = {};
    EXPECT_EQ(socket.RecvFrom(buffer, sizeof buffer), -1);
    EXPECT_EQ(socket.LastSenderLength(), 0u);

    struct Row {
        const char* name;
        std::string datagram;
        int capacity;
        int want;
    };
    // The rows share one socket and run in order, so each also checks what the one before left
    // behind: after 16 of 100 bytes are taken, the last row must read 1 byte, not some of the lost
    // 84.
    const Row rows[] = {
        {"short datagrams are not joined", "abc", 64, 3},
        {"the next one alone", "defgh", 64, 5},
        {"an empty datagram", "", 64, 0},
        {"a longer one is cut to the buffer", std::string(100, 'x'), 16, 16},
        {"and the rest of it is gone", "z", 64, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(peer.SendTo(port, row.datagram));
        ASSERT_TRUE(Readable(socket));
        char in[128];
        // The filler shows which bytes were written. The largest capacity is 64 and the array
        // holds 128, so in[row.capacity] stays inside it.
        std::fill(std::begin(in), std::end(in), '#');
        // An empty datagram gives 0, which keeps it apart from the -1 for nothing to read.
        EXPECT_EQ(socket.RecvFrom(in, row.capacity), row.want);
        EXPECT_EQ(std::string(in, static_cast<size_t>(row.want)), row.datagram.substr(0, row.want));
        EXPECT_EQ(in[row.capacity], '#') << "written past the buffer";
        // A mismatch stops the test, because the cast below reads a whole sockaddr_in.
        ASSERT_EQ(socket.LastSenderLength(), sizeof(sockaddr_in));
        const auto* from = reinterpret_cast<const sockaddr_in*>(&socket.LastSender());
        EXPECT_EQ(from->sin_family, AF_INET);
        EXPECT_EQ(ntohl(from->sin_addr.s_addr), INADDR_LOOPBACK);
        EXPECT_EQ(ntohs(from->sin_port), peer.Port());
    }
    // A failed receive forgets the last sender.
    EXPECT_EQ(socket.RecvFrom(buffer, sizeof buffer), -1);
    EXPECT_EQ(socket.LastSenderLength(), 0u);
}

TEST(QOVASocketRecvFrom, BadArgumentsAndClosedSocketsReadNothing) {
    QOVA::QOVASocket closed(QOVA::QOVASocket::kDatagram);
    char buffer[8];
    EXPECT_EQ(closed.RecvFrom(buffer, sizeof buffer), -1);
    QOVA::QOVASocket socket(QOVA::QOVASocket::kDatagram);
    const uint16_t port = BindLoopback(socket);
    LoopbackUdpPeer peer;
    // With a datagram already queued, a -1 below can't be put down to an empty queue.
    ASSERT_TRUE(peer.SendTo(port, "data"));
    ASSERT_TRUE(Readable(socket));
    EXPECT_EQ(socket.RecvFrom(nullptr, 8), -1);
    EXPECT_EQ(socket.RecvFrom(buffer, 0), -1);
    EXPECT_EQ(socket.RecvFrom(buffer, -5), -1);
    // The datagram is still there for a proper receive.
    EXPECT_EQ(socket.RecvFrom(buffer, sizeof buffer), 4);
}

}  // namespace
