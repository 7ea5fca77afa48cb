// labels: slow
// Sixteen RTSP players created, played and destroyed from several threads at once through the
// shared library (run under ThreadSanitizer by ./test.sh tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/RtspHost.h"

namespace {

using tarv::test::LiveApi;
using tarv::test::LivePlayer;
using tarv::test::RtspServerOptions;
using tarv::test::RtspTestServer;
using tarv::test::WaitFor;

TEST(RtspMany, SixteenPlayersPlayAndGoTogether) {
    ASSERT_TRUE(LiveApi().error.empty()) << LiveApi().error;
    const auto stream = tarv::test::MakeRtspStream(tarv::test::TestVideoCodec::H264, 160, 96);
    RtspServerOptions options;
    options.mounts = {tarv::test::VideoMount(stream.video, "h264")};
    RtspTestServer server(options);
    ASSERT_NE(server.Port(), 0);
    constexpr int kPlayers = 16;
    // Sized up front so that the threads fill separate slots and the vector never reallocates
    // under them. Declared after the server, so players still alive on an early exit go before it
    // does.
    std::vector<std::unique_ptr<LivePlayer>> players(kPlayers);
    std::atomic<int> playing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Thread t takes every fourth index, for example 1, 5, 9 and 13 for t = 1, so no slot
            // is shared and no lock is needed.
            for (int i = t; i < kPlayers; i += 4) {
                players[i] = std::make_unique<LivePlayer>();
                if (players[i]->Register(tarv::test::RtspRegistration(server.Port())) == 0 &&
                    players[i]->WaitStatus(5, 5000) &&
                    players[i]->Command(TarvPlayerCmdStart) == 0) {
                    // Counts players whose start command was accepted; whether pictures arrive is
                    // checked after the join.
                    ++playing;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // The vector is reused for the destroying threads, and joining an already joined thread would
    // throw.
    threads.clear();
    // Past this point all slots are known to hold a started player, so they can be dereferenced.
    ASSERT_EQ(playing.load(), kPlayers);
    for (int i = 0; i < kPlayers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(players[i]->WaitStatus(1, 30000)) << players[i]->Status();
        EXPECT_TRUE(WaitFor([&] { return players[i]->Marker() >= 0; }, 30000));
    }
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < kPlayers; i += 4) {
                players[i]->Destroy();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // The server may log a close slightly after Destroy returns, hence the wait.
    EXPECT_TRUE(WaitFor([&] { return server.Count("CLOSED") == kPlayers; }, 5000))
        << server.Count("CLOSED");
    EXPECT_EQ(server.Count("REQ TEARDOWN"), kPlayers);
}

}  // namespace
