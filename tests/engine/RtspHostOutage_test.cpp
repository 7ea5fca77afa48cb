// labels: slow
// Live RTSP cameras that fail, through the shared library: a stream that stalls past the
// data time-out, a server that is killed and comes back, keep-alives that hold a short
// session, and a player destroyed while it waits to reconnect.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/RtspHost.h"

namespace {

using tarv::test::LiveApi;
using tarv::test::LivePlayer;
using tarv::test::RtspServerOptions;
using tarv::test::RtspStream;
using tarv::test::RtspTestServer;
using tarv::test::TestVideoCodec;
using tarv::test::WaitFor;
using Clock = std::chrono::steady_clock;

class RtspOutage : public ::testing::Test {
  protected:
    // A fatal failure here keeps the test body from running when the shared library did not load.
    void SetUp() override { ASSERT_TRUE(LiveApi().error.empty()) << LiveApi().error; }
    // Built on first use and then shared by the tests in this process, so the served pictures and
    // the ones compared against are the same.
    const RtspStream& Stream() {
        static const RtspStream stream = tarv::test::MakeRtspStream(TestVideoCodec::H264, 320, 240);
        return stream;
    }
    RtspServerOptions Options(int sessionTimeout = 0) {
        RtspServerOptions options;
        options.mounts = {tarv::test::VideoMount(Stream().video, "h264")};
        options.sessionTimeout = sessionTimeout;
        return options;
    }
    // Brings a player to the state the tests start from. Status 5 must be reached before the start
    // command is sent, and status 1 after it. The final wait for a served picture matters because
    // the outage should hit a stream that is really being shown.
    void Play(LivePlayer& player, const RtspTestServer& server) {
        ASSERT_EQ(player.Register(tarv::test::RtspRegistration(server.Port())), 0);
        ASSERT_TRUE(player.WaitStatus(5, 2000));
        ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
        ASSERT_TRUE(player.WaitStatus(1, 10000)) << player.Status();
        ASSERT_TRUE(
            WaitFor([&] { return tarv::test::ShowsServedPicture(player, Stream()); }, 10000));
    }
};

TEST_F(RtspOutage, AStallPastTheTimeoutIsALossAndPicturesMoveAgainAfterIt) {
    RtspTestServer server(Options());
    ASSERT_NE(server.Port(), 0);
    LivePlayer player;
    Play(player, server);
    // Taken before the stall is requested, so the measured time includes the request itself.
    const auto stall = Clock::now();
    server.Stall(11);
    ASSERT_TRUE(player.WaitStatus(4, 15000));
    const double lostAfter = std::chrono::duration<double>(Clock::now() - stall).count();
    // The lower bound catches a loss declared too early. The wait above allows 15 s, so a late
    // loss is still measured and fails against the 14 s bound.
    EXPECT_GE(lostAfter, 9.5);
    EXPECT_LE(lostAfter, 14.0);
    ASSERT_TRUE(player.WaitStatus(1, 15000)) << player.Status();
    EXPECT_TRUE(player.PicturesMove());
    EXPECT_TRUE(WaitFor([&] { return tarv::test::ShowsServedPicture(player, Stream()); }, 5000));
}

TEST_F(RtspOutage, AKilledCameraIsRetriedUntilItReturns) {
    RtspTestServer server(Options());
    ASSERT_NE(server.Port(), 0);
    LivePlayer player;
    Play(player, server);
    server.Stop();
    EXPECT_TRUE(player.WaitStatus(4, 3000)) << player.Status();
    // Long enough for failed retries to happen while the server is down; the status must still be
    // 4 afterwards.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    EXPECT_EQ(player.Status(), 4);
    const auto back = Clock::now();
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(player.WaitStatus(1, 13000)) << player.Status();
    ASSERT_TRUE(WaitFor([&] { return tarv::test::ShowsServedPicture(player, Stream()); }, 13000));
    // The two waits above could add up to 26 s, so this limits the whole recovery, from restart to
    // picture, to 13 s.
    EXPECT_LT(Clock::now() - back, std::chrono::seconds(13));
    EXPECT_TRUE(player.PicturesMove());
    // One connection of the returned server: the one that plays.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int clients = 0;
    int starts = 0;
    for (const auto& line : server.Log()) {
        if (line == "START") {
            ++starts;
            // Resetting at each start leaves only the connections made since the last one. Two
            // starts are expected: the server's first and the restart above.
            clients = 0;
        } else if (line.rfind("CLIENT", 0) == 0) {
            ++clients;
        }
    }
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(clients, 1);
}

TEST_F(RtspOutage, KeepAlivesAlternateAndHoldAShortSession) {
    RtspTestServer server(Options(6));
    ASSERT_NE(server.Port(), 0);
    LivePlayer player;
    Play(player, server);
    // Longer than the 6 s session timeout, so the session has to be renewed for playback to go on.
    std::this_thread::sleep_for(std::chrono::seconds(8));
    EXPECT_EQ(player.Status(), 1);
    EXPECT_TRUE(player.PicturesMove());
    // A session timeout of 6 s: one keep-alive a second, alternating, on the one connection.
    std::vector<std::string> methods;
    std::vector<double> times;
    for (const auto& line : server.Log()) {
        for (const char* method : {"REQ SET_PARAMETER", "REQ GET_PARAMETER"}) {
            if (line.rfind(method, 0) == 0) {
                // Skips the four characters of "REQ ", leaving for example "SET_PARAMETER". The
                // time is the number after the last space of the log line.
                methods.push_back(method + 4);
                times.push_back(std::atof(line.c_str() + line.rfind(' ') + 1));
            }
        }
    }
    // Guarantees that the loop below has neighbouring pairs to compare.
    ASSERT_GE(methods.size(), 5u) << tarv::test::Joined(server.Log());
    EXPECT_LE(methods.size(), 11u);
    for (size_t i = 1; i < methods.size(); ++i) {
        EXPECT_NE(methods[i], methods[i - 1]);
        // A little under one second, to leave room for scheduling jitter.
        EXPECT_GE(times[i] - times[i - 1], 0.8);
    }
    EXPECT_EQ(server.Count("CLIENT"), 1);
    EXPECT_EQ(server.Count("CLOSED"), 0);
}

TEST_F(RtspOutage, StopTearsDownAndDestroyDuringTheReconnectWaitIsQuick) {
    RtspTestServer server(Options());
    ASSERT_NE(server.Port(), 0);
    {
        LivePlayer player;
        Play(player, server);
        const auto stop = Clock::now();
        ASSERT_EQ(player.Command(TarvPlayerCmdStop), 0);
        EXPECT_TRUE(WaitFor([&] { return server.Count("CLOSED") == 1; }, 2000));
        EXPECT_LT(Clock::now() - stop, std::chrono::seconds(2));
        EXPECT_EQ(server.Count("REQ TEARDOWN"), 1);
        // Outlasts the 3 s reopen wait, so a player that reconnected after a stop would show up as
        // a second client.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        EXPECT_EQ(server.Count("CLIENT"), 1);
    }
    LivePlayer player;
    Play(player, server);
    server.Stop();
    ASSERT_TRUE(player.WaitStatus(4, 3000));
    // The loss is reported and the reopen waits its 3 s; destroying the player ends the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // About 2.2 s of the reopen wait are left here, so a Destroy that sat it out would miss the
    // one-second limit.
    const auto destroy = Clock::now();
    player.Destroy();
    EXPECT_LT(Clock::now() - destroy, std::chrono::seconds(1));
}

}  // namespace
