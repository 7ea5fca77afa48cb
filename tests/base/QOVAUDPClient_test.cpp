/*
 * Exercises a UDP client over real loopback sockets: receiving, stopping, failing to bind and
 * starting without a socket. The test subclass reads one datagram per OnReceive call and stores it
 * under a mutex, while the test thread polls copies of that list until enough have arrived.
 */
#include "base/QOVAUDPClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackPeer.h"

namespace {

using tarv::test::LoopbackUdpPeer;

class DatagramSink : public QOVA::QOVAUDPClient {
  public:
    DatagramSink() { SetBindAddress(INADDR_LOOPBACK); }
    // Stop is called here because lock_, datagrams_ and this OnReceive override are already gone
    // when the base destructor runs.
    ~DatagramSink() override { Stop(); }

    std::vector<std::string> Datagrams() {
        std::lock_guard<std::mutex> g(lock_);
        return datagrams_;
    }
    // Polls up to 500 times with 10 ms sleeps, so it gives up after about five seconds. The final
    // check still counts a datagram that came during the last sleep.
    bool WaitFor(size_t count) {
        for (int i = 0; i < 500 && Datagrams().size() < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return Datagrams().size() >= count;
    }
    bool HasSocket() const { return socket_.IsOpen(); }

  protected:
    void OnReceive() override {
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(socket_.Handle(), buf, sizeof buf, 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
        // Zero is a valid result, an empty datagram, and is stored as an empty string; an error
        // (-1) stores nothing.
        if (n >= 0) {
            std::lock_guard<std::mutex> g(lock_);
            datagrams_.emplace_back(buf, static_cast<size_t>(n));
        }
    }

  private:
    std::mutex lock_;  // guards datagrams_
    std::vector<std::string> datagrams_;
};

TEST(QOVAUDPClient, ReceivesDatagramsAndStopsWithinItsSlice) {
    DatagramSink sink;
    // Port 0 lets the system pick a free port, so LocalPort must be asked where to send.
    ASSERT_TRUE(sink.Open("127.0.0.1", 0));
    ASSERT_NE(sink.LocalPort(), 0);
    LoopbackUdpPeer peer;
    for (const char* d : {"one", "two", "three"}) {
        ASSERT_TRUE(peer.SendTo(sink.LocalPort(), d));
    }
    ASSERT_TRUE(sink.WaitFor(3));
    EXPECT_EQ(sink.Datagrams(), (std::vector<std::string>{"one", "two", "three"}));

    const auto start = std::chrono::steady_clock::now();
    sink.StopRequest();
    sink.Stop();
    // The stop ends the loop (within a slice); a loop that ignored it would never end. The
    // bound is far above any loaded machine's delays.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(sink.HasSocket()) << "the loop closes its socket when it ends";
}

TEST(QOVAUDPClient, OpenOnABusyPortFailsAndLeavesNoSocket) {
    DatagramSink first;
    ASSERT_TRUE(first.Open("127.0.0.1", 0));
    DatagramSink second;
    EXPECT_FALSE(second.Open("127.0.0.1", first.LocalPort()));
    EXPECT_FALSE(second.HasSocket());
    EXPECT_FALSE(second.HasThread());
}

TEST(QOVAUDPClient, ALoopWithoutABoundSocketEndsAndClearsTheFlag) {
    // Started without Open, the loop has no socket to select and ends at once.
    DatagramSink sink;
    ASSERT_EQ(sink.Start(), 2);
    // Waiting for the thread's end first keeps the flag from being read while the loop is still
    // finishing.
    ASSERT_TRUE(sink.ThreadEnded().Wait(5000));
    EXPECT_FALSE(sink.IsRunning()) << "a loop that never started still claims to run";
    sink.Stop();
    // A proper open afterwards binds and runs.
    ASSERT_TRUE(sink.Open("127.0.0.1", 0));
    EXPECT_TRUE(sink.IsRunning());
    LoopbackUdpPeer peer;
    ASSERT_TRUE(peer.SendTo(sink.LocalPort(), "after"));
    ASSERT_TRUE(sink.WaitFor(1));
    EXPECT_EQ(sink.Datagrams(), std::vector<std::string>{"after"});
}

}  // namespace
