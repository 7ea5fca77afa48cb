// labels: slow
// Live HTTP cameras that fail, as an integrator sees them through the shared library: a wrong
// password, a camera that calls every answer stale, a camera that is killed and comes back, a
// stall, a 503, and sixteen players taken through a camera restart from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LiveHost.h"

namespace {

using tarv::test::FakeCameraRow;
using tarv::test::FakeHttpCamera;
using tarv::test::LiveApi;
using tarv::test::LivePlayer;
using tarv::test::LiveRegistration;
using tarv::test::MakeCamera;
using tarv::test::WaitFor;
using Clock = std::chrono::steady_clock;

class LiveOutage : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(LiveApi().error.empty()) << LiveApi().error;
        ASSERT_FALSE(tarv::test::Pictures().decoded.empty());
    }
};

LiveRegistration On(const FakeHttpCamera& camera) {
    LiveRegistration r;
    r.port1 = std::to_string(camera.Port());
    return r;
}

void StartPlaying(LivePlayer& player, const FakeHttpCamera& camera) {
    ASSERT_EQ(player.Register(On(camera)), 0);
    ASSERT_TRUE(player.WaitStatus(5, 2000));
    ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
    ASSERT_TRUE(player.WaitStatus(1, 5000)) << player.Status();
    ASSERT_TRUE(player.PicturesMove());
}

TEST_F(LiveOutage, AWrongPasswordNeverPlaysAndIsNotRetriedAtWireSpeed) {
    struct Row {
        const char* name;
        bool closeOn401;
        std::string password;  // the camera's
        int staleAnswers;      // -1: every request gets a stale challenge with a new nonce
        size_t maxRequests;    // in 8 s: a connection at once and one after the 3 s reopen wait
    };
    const Row rows[] = {
        {"camera keeps the connection", false, "the right one", 0, 4},
        {"camera closes after a 401", true, "the right one", 0, 4},
        // Each connection: the request, its answer and two answers to stale challenges.
        {"every request called stale", false, "secret", -1, 8},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        FakeCameraRow row;
        row.auth = FakeCameraRow::Auth::Digest;
        row.password = r.password;
        row.closeOn401 = r.closeOn401;
        row.staleAnswers = r.staleAnswers;
        auto camera = MakeCamera(row);
        LivePlayer player;
        ASSERT_EQ(player.Register(On(*camera)), 0);
        ASSERT_TRUE(player.WaitStatus(5, 2000));
        ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
        const auto until = Clock::now() + std::chrono::seconds(8);
        bool sawOne = false;
        bool sawFour = false;
        while (Clock::now() < until) {
            const int status = player.Status();
            sawOne = sawOne || status == 1;
            sawFour = sawFour || status == 4;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::printf("[ %s ] %zu requests in 8 s, status 4 %s, %s\n", r.name,
                    camera->Requests().size(), sawFour ? "seen" : "never seen",
                    player.Marker() == -1 ? "no picture shown" : "a picture shown");
        EXPECT_FALSE(sawOne);
        EXPECT_TRUE(sawFour);
        EXPECT_EQ(player.Marker(), -1);
        EXPECT_LE(camera->Requests().size(), r.maxRequests);
        EXPECT_GE(camera->Requests().size(), 2u);
        // The stop comes during the second reopen wait and returns, as does the destroy. That
        // a stop or destroy ends the wait after a failed authentication, and does not sit it
        // out, is timed in LivePlayerStop (TarvPlayer_test) against a wait of two minutes.
        auto begin = Clock::now();
        ASSERT_EQ(player.Command(TarvPlayerCmdStop), 0);
        EXPECT_LT(Clock::now() - begin, std::chrono::seconds(10));
        begin = Clock::now();
        player.Destroy();
        EXPECT_LT(Clock::now() - begin, std::chrono::seconds(10));
    }
}

TEST_F(LiveOutage, ACameraThatWasDownLongerThanTheReopenWaitPlaysAgain) {
    auto camera = MakeCamera();
    LivePlayer player;
    StartPlaying(player, *camera);
    // The stream drops, and a reconnect would be taken but answered with a header that never
    // ends: status 4 comes at the drop. A player that showed it only when a reconnect failed
    // would keep status 1 for the hours this reply lasts.
    camera->SetSlowReply(true);
    camera->DropConnections();
    const auto dropped = Clock::now();
    ASSERT_TRUE(player.WaitStatus(4, 120000)) << player.Status();
    EXPECT_LT(Clock::now() - dropped, std::chrono::seconds(10));
    // Killed: connections dropped and refused. The reconnect 3 s after the drop is refused too.
    camera->SetRefuse(true);
    camera->SetSlowReply(false);
    camera->DropConnections();
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_EQ(player.Status(), 4);
    const int connections = camera->Connections();
    camera->SetRefuse(false);
    const auto back = Clock::now();
    ASSERT_TRUE(player.WaitStatus(1, 30000)) << player.Status();
    EXPECT_TRUE(player.PicturesMove());
    // At the next reopen, not never: a loaded machine may add seconds.
    EXPECT_LT(Clock::now() - back, std::chrono::seconds(30));
    EXPECT_TRUE(player.PictureMatchesItsJpeg());
    EXPECT_EQ(camera->Connections(), connections + 1);
}

TEST_F(LiveOutage, AStallIsALossAfterTheTimeOutAndPicturesReturnAfterIt) {
    auto camera = MakeCamera();
    LivePlayer player;
    StartPlaying(player, *camera);
    camera->SetStall(true);
    const auto stalled = Clock::now();
    ASSERT_TRUE(player.WaitStatus(4, 30000)) << player.Status();
    const auto lost = Clock::now() - stalled;
    EXPECT_GE(lost, std::chrono::milliseconds(9500));
    // The 10 s time-out, give or take a loaded machine's delays.
    EXPECT_LE(lost, std::chrono::seconds(20));
    const int held = player.Marker();
    // The stall lasts until the player has reconnected.
    ASSERT_TRUE(WaitFor([&] { return camera->Connections() == 2; }, 8000));
    camera->SetStall(false);
    ASSERT_TRUE(player.WaitStatus(1, 8000)) << player.Status();
    EXPECT_TRUE(WaitFor([&] { return player.Marker() >= 0 && player.Marker() != held; }, 8000));
    EXPECT_TRUE(player.PicturesMove());
}

TEST_F(LiveOutage, A503IsFollowedByANewConnectionThreeSecondsLater) {
    auto camera = MakeCamera();
    LivePlayer player;
    StartPlaying(player, *camera);
    camera->SetServe503(true);
    camera->DropConnections();
    ASSERT_TRUE(WaitFor([&] { return camera->Requests().size() >= 3; }, 12000));
    camera->SetServe503(false);
    const auto requests = camera->Requests();
    // The request after the drop got the 503; the next one came about 3 s after it.
    const int64_t gap = requests[2].atMs - requests[1].atMs;
    EXPECT_GE(gap, 2900);
    EXPECT_LE(gap, 4500);
    EXPECT_NE(requests[1].connection, requests[2].connection);
    ASSERT_TRUE(player.WaitStatus(1, 8000)) << player.Status();
    EXPECT_TRUE(player.PicturesMove());
}

TEST_F(LiveOutage, SixteenPlayersThroughACameraRestartFromSeveralThreads) {
    auto camera = MakeCamera();
    constexpr int kPlayers = 16;
    constexpr int kThreads = 4;
    std::vector<std::unique_ptr<LivePlayer>> players(kPlayers);
    for (auto& p : players) {
        p = std::make_unique<LivePlayer>();
    }
    std::atomic<int> failures{0};
    auto each = [&](auto&& work) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = t; i < kPlayers; i += kThreads) {
                    work(*players[i], i);
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    };
    each([&](LivePlayer& p, int) {
        if (p.Register(On(*camera)) != 0 || !p.WaitStatus(5, 5000) ||
            p.Command(TarvPlayerCmdStart) != 0) {
            failures.fetch_add(1);
        }
    });
    ASSERT_EQ(failures.load(), 0);
    each([&](LivePlayer& p, int) {
        if (!p.WaitStatus(1, 20000) || !p.PicturesMove(20000)) {
            failures.fetch_add(1);
        }
    });
    ASSERT_EQ(failures.load(), 0);
    // The camera restarts: every player loses its stream, then plays again by itself.
    camera->SetRefuse(true);
    camera->DropConnections();
    each([&](LivePlayer& p, int) {
        if (!p.WaitStatus(4, 5000)) {
            failures.fetch_add(1);
        }
    });
    camera->SetRefuse(false);
    each([&](LivePlayer& p, int i) {
        // Half of them are destroyed while they reconnect (a destroy that sat out the wait
        // before a reconnect is caught in LivePlayerStop, TarvPlayer_test); the others play
        // again.
        if (i % 2 == 0) {
            const auto begin = Clock::now();
            p.Destroy();
            if (Clock::now() - begin > std::chrono::seconds(10)) {
                failures.fetch_add(1);
            }
        } else if (!p.WaitStatus(1, 20000) || !p.PicturesMove(20000)) {
            failures.fetch_add(1);
        }
    });
    EXPECT_EQ(failures.load(), 0);
    each([&](LivePlayer& p, int) { p.Destroy(); });
    EXPECT_TRUE(WaitFor([&] { return camera->OpenConnections() == 0; }, 5000));
}

}  // namespace
