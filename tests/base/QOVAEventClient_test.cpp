#include "base/QOVAEventClient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Event.h"
#include "tests/support/DescriptorLimit.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/StopPrompt.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::LoopbackTcpPeer;
using tarv::test::RefusedPort;
using tarv::test::ReturnsBeforeTheSliceEnds;

// Records every hook; reads `chunk` bytes per readable event so that large inputs take
// several passes.
class RecordingClient : public QOVA::QOVAEventClient {
  public:
    RecordingClient(const std::string& host, uint16_t port, int chunk = 4096) : chunk_(chunk) {
        host_ = host;
        port_ = port;
    }
    ~RecordingClient() override { Stop(); }

    std::string Received() {
        std::lock_guard<std::mutex> g(lock_);
        return received_;
    }
    std::string ReceivedAtClose() {
        std::lock_guard<std::mutex> g(lock_);
        return receivedAtClose_;
    }
    // Waits until the idle hook has run `count` more times.
    bool IdlePasses(int count) {
        const int target = idles.load() + count;
        for (int i = 0; i < 2000 && idles.load() < target; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return idles.load() >= target;
    }

    std::atomic<int> connects{0}, sends{0}, closes{0}, idles{0};
    std::atomic<int> connectError{-1};
    tarv::Event connected{tarv::Event::Mode::Manual};
    tarv::Event closed{tarv::Event::Mode::Manual};

  protected:
    void OnConnect() override {
        connectError = ConnectError();
        ++connects;
        connected.Set();
    }
    void OnReceive() override {
        std::string buf(static_cast<size_t>(chunk_), '\0');
        const ssize_t n = recv(socket_.Handle(), buf.data(), buf.size(), 0);
        if (n > 0) {
            std::lock_guard<std::mutex> g(lock_);
            received_.append(buf.data(), static_cast<size_t>(n));
        }
    }
    void OnSend() override { ++sends; }
    void OnClose() override {
        {
            std::lock_guard<std::mutex> g(lock_);
            receivedAtClose_ = received_;
        }
        ++closes;
        closed.Set();
    }
    void OnIdle() override { ++idles; }

  private:
    const int chunk_;
    std::mutex lock_;  // guards received_ and receivedAtClose_
    std::string received_;
    std::string receivedAtClose_;
};

TEST(QOVAEventClient, WriteHandlerRunsOncePerConnectWithASilentPeer) {
    LoopbackTcpPeer peer;
    RecordingClient client("127.0.0.1", peer.Port());
    for (int connection = 1; connection <= 2; ++connection) {
        SCOPED_TRACE(connection);
        ASSERT_EQ(client.Start(), 2);
        ASSERT_TRUE(peer.Accept());
        ASSERT_TRUE(client.connected.Wait(5000));
        client.connected.Reset();
        ASSERT_TRUE(client.IdlePasses(5));
        EXPECT_EQ(client.sends.load(), connection);
        EXPECT_EQ(client.connectError.load(), 0);
        client.Stop();
    }
    EXPECT_EQ(client.closes.load(), 0);
}

TEST(QOVAEventClient, RefusedConnectIsReportedAsConnectNotClose) {
    RefusedPort refused;
    RecordingClient client("127.0.0.1", refused.Port());
    ASSERT_EQ(client.Start(), 2);
    ASSERT_TRUE(client.connected.Wait(5000));
    EXPECT_EQ(client.connectError.load(), QOVA::WSAECONNREFUSED);
    ASSERT_TRUE(client.IdlePasses(3));
    EXPECT_EQ(client.closes.load(), 0);
    EXPECT_EQ(client.sends.load(), 0);
    EXPECT_TRUE(client.IsRunning()) << "the loop idles until it is stopped";
    client.Stop();
    EXPECT_EQ(client.closes.load(), 0);
}

TEST(QOVAEventClient, BytesArrivingWithTheCloseAreAllReadFirst) {
    LoopbackTcpPeer peer;
    RecordingClient client("127.0.0.1", peer.Port(), 1000);
    ASSERT_EQ(client.Start(), 2);
    ASSERT_TRUE(peer.Accept());
    std::string payload;
    for (int i = 0; payload.size() < 200000; ++i) {
        payload += std::to_string(i) + ",";
    }
    ASSERT_TRUE(peer.SendAndClose(payload));
    ASSERT_TRUE(client.closed.Wait(10000));
    EXPECT_EQ(client.ReceivedAtClose().size(), payload.size());
    EXPECT_TRUE(client.ReceivedAtClose() == payload);
    EXPECT_EQ(client.closes.load(), 1);
    ASSERT_TRUE(client.ThreadEnded().Wait(5000)) << "the loop ends after the close";
    EXPECT_FALSE(client.IsRunning());
}

TEST(QOVAEventClient, StopEndsTheLoopPromptlyWithoutClose) {
    LoopbackTcpPeer peer;
    RecordingClient client("127.0.0.1", peer.Port());
    ASSERT_EQ(client.Start(), 2);
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(client.connected.Wait(5000));
    // The peer neither sends nor closes: a loop that waited for it would never end. The stop
    // ends it within a slice; ten seconds leave room for any loaded machine. Should the stop
    // hang, closing the connection lets the loop (and the test) end.
    tarv::Event stopped{tarv::Event::Mode::Manual};
    std::thread stopper([&] {
        client.Stop();
        stopped.Set();
    });
    const bool stoppedWithoutPeer = stopped.Wait(10000);
    if (!stoppedWithoutPeer) {
        peer.CloseConnection();
    }
    stopper.join();
    EXPECT_TRUE(stoppedWithoutPeer) << "the stop waited for the peer";
    EXPECT_EQ(client.closes.load(), 0);
    EXPECT_TRUE(peer.WaitForClientClose()) << "the loop closes its socket";
}

TEST(QOVAEventClient, ConnectThatFailsAtOnceEndsWithClose) {
    // An IPv6 host text that does not parse fails before any connect starts.
    RecordingClient client("::zz", 80);
    ASSERT_EQ(client.Start(), 2);
    ASSERT_TRUE(client.closed.Wait(5000));
    ASSERT_TRUE(client.ThreadEnded().Wait(5000));
    EXPECT_FALSE(client.IsRunning());
    EXPECT_EQ(client.connects.load(), 0);
}

TEST(QOVAEventClient, ASocketThatCannotBeOpenedEndsTheLoopAndClearsTheFlag) {
    LoopbackTcpPeer peer;
    RecordingClient client("127.0.0.1", peer.Port());
    {
        tarv::test::DescriptorLimit noDescriptors;
        ASSERT_TRUE(noDescriptors.Active());
        ASSERT_EQ(client.Start(), 2);
        ASSERT_TRUE(client.ThreadEnded().Wait(5000));
    }
    EXPECT_FALSE(client.IsRunning()) << "a loop that never started still claims to run";
    EXPECT_EQ(client.closes.load(), 0);
    EXPECT_EQ(client.connects.load(), 0);
    // Once descriptors are free again, a new start connects.
    client.Stop();
    ASSERT_EQ(client.Start(), 2);
    EXPECT_TRUE(peer.Accept());
    EXPECT_TRUE(client.connected.Wait(5000));
}

TEST(QOVAEventClient, ConnectsOverIPv6WhenTheHostHasAColon) {
    LoopbackTcpPeer peer(true);
    RecordingClient client("::1", peer.Port());
    ASSERT_EQ(client.Start(), 2);
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(client.connected.Wait(5000));
    EXPECT_EQ(client.connectError.load(), 0);
    ASSERT_TRUE(peer.Send("v6"));
    for (int i = 0; i < 2000 && client.Received() != "v6"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(client.Received(), "v6");
}

// Gives the loops of this process a slice far longer than any stop may take, for one test.
class LongSlice {
  public:
    LongSlice() { QOVA::QOVAEventClient::SetSliceForTest(tarv::test::kLongSliceMs); }
    ~LongSlice() { QOVA::QOVAEventClient::SetSliceForTest(QOVA::QOVAEventClient::kSliceMs); }
    LongSlice(const LongSlice&) = delete;
    LongSlice& operator=(const LongSlice&) = delete;
};

// A stop ends the loop's wait itself: with a 30 s slice the stop still returns long before the
// slice could have run out, whether the loop waits on a connected, silent peer or idles after
// a refused connect, and the loop calls no close hook.
TEST(QOVAEventClient, StopEndsTheWaitItselfNotTheSlice) {
    LongSlice slice;
    struct Row {
        const char* name;
        bool refused;
    };
    for (const Row row : {Row{"connected to a silent peer", false}, Row{"refused, idling", true}}) {
        SCOPED_TRACE(row.name);
        LoopbackTcpPeer peer;
        RefusedPort refused;
        RecordingClient client("127.0.0.1", row.refused ? refused.Port() : peer.Port());
        ASSERT_EQ(client.Start(), 2);
        if (!row.refused) {
            ASSERT_TRUE(peer.Accept());
        }
        ASSERT_TRUE(client.connected.Wait(5000));
        // The idle hook after the connect pass: the loop then goes back into its wait.
        ASSERT_TRUE(tarv::test::WaitFor([&] { return client.idles.load() >= 1; }));
        EXPECT_TRUE(ReturnsBeforeTheSliceEnds([&] { client.Stop(); }));
        EXPECT_FALSE(client.IsRunning());
        EXPECT_EQ(client.closes.load(), 0);
    }
}

}  // namespace
