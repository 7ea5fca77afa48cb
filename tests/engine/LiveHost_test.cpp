// labels: slow
// Live HTTP cameras as an integrator sees them: the shared library loaded with dlopen, kind-1
// players against the fake HTTP camera: registration without a connection, pictures equal to
// FFmpeg's decode of the served JPEGs, the queries, credentials, pause and resume, stream and
// source selection, and stopping.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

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

// A fatal failure in SetUp keeps the test body from running, so no test goes on with a library
// that failed to load or with an empty set of decoded pictures.
class LiveHost : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(LiveApi().error.empty()) << LiveApi().error;
        ASSERT_FALSE(tarv::test::Pictures().decoded.empty());
    }
};

// Fills in only the make and the first port. The other fields keep the defaults of
// LiveRegistration, so a test that needs another path, protocol or server port sets it on the
// result before it registers.
LiveRegistration On(const FakeHttpCamera& camera, const std::string& make = "") {
    LiveRegistration r;
    r.make = make;
    r.port1 = std::to_string(camera.Port());
    return r;
}

// Status 5 is the state after registration and status 1 the state while playing. Each row goes
// through both, with a camera and a player of its own, so the connection count starts at zero.
TEST_F(LiveHost, EveryMakeRowWaitsForCommandOneThenShowsTheCamerasPictures) {
    struct Row {
        const char* name;
        std::string make;
        std::string protocol;
        bool chunked = false;  // the camera sends its reply with chunked transfer coding
    };
    // Rows that leave out the last value get chunked = false from the member's default. The
    // chunked rows repeat makes from the plain rows, so a failure in only one of the two points at
    // the transfer coding.
    const Row rows[] = {
        {"make empty", "", "HTTP"},
        {"GENERIC_RTSP", "GENERIC_RTSP", "HTTP"},
        {"AXIS, protocol in lower case", "axis", "http"},
        {"CNB (continuation branch)", "CNB", "HTTP"},
        {"make empty, chunked", "", "HTTP", true},
        {"AXIS, chunked", "AXIS", "HTTP", true},
        {"CNB, chunked", "CNB", "HTTP", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeCameraRow fake;
        fake.chunked = row.chunked;
        auto camera = MakeCamera(fake);
        LiveRegistration r = On(*camera, row.make);
        r.protocol = row.protocol;
        LivePlayer player;
        ASSERT_EQ(player.Register(r), 0);
        ASSERT_TRUE(player.WaitStatus(5, 2000)) << player.Status();
        // A connection opened too early would come from another thread a little later, so the
        // count is read after a pause and not directly after registration.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(camera->Connections(), 0);
        EXPECT_EQ(player.Status(), 5);

        ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
        ASSERT_TRUE(player.WaitStatus(1, 5000)) << player.Status();
        // The start is checked in two steps: first the status, then a picture that equals its
        // decoded JPEG. The status alone would say nothing about the content.
        ASSERT_TRUE(WaitFor([&] { return player.PictureMatchesItsJpeg(); }, 5000));
        EXPECT_TRUE(player.PicturesMove());
        // Moving at the camera's rate: about 25 pictures a second reach the host.
        int last = player.Marker();
        // Counts changes of the marker, not samples. The readings 4, 4, 5, 5, 6 with last = 4 give
        // two changes.
        int changes = 0;
        const auto until = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < until) {
            const int m = player.Marker();
            // A negative marker is neither counted nor stored. The readings 4, -1, 4 therefore
            // give no change, where storing the -1 would have counted a new picture.
            if (m >= 0 && m != last) {
                ++changes;
                last = m;
            }
            // At 25 pictures a second a picture stands for about 40 ms, so a poll each 5 ms sees
            // it several times and does not skip one.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The bound is well under the expected 25 or so, which leaves room for a slow machine but
        // still fails a player that shows only a picture now and then.
        EXPECT_GE(changes, 10);
        EXPECT_TRUE(player.PictureMatchesItsJpeg());
        const auto requests = camera->Requests();
        ASSERT_FALSE(requests.empty());
        // Only the first request is compared, up to its first line end. The path is the
        // registration's default, as On sets none.
        EXPECT_EQ(requests[0].text.substr(0, requests[0].text.find("\r\n")),
                  "GET /video1.mjpg HTTP/1.1");
    }
}

TEST_F(LiveHost, QueriesOfALivePlayer) {
    auto camera = MakeCamera();
    LivePlayer player;
    ASSERT_EQ(player.Register(On(*camera)), 0);
    ASSERT_TRUE(player.WaitStatus(5, 2000));
    ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
    ASSERT_TRUE(player.WaitStatus(1, 5000));
    ASSERT_TRUE(player.PicturesMove());
    const auto& api = LiveApi();
    EXPECT_EQ(player.Text(api.CameraName), "Front door");
    EXPECT_EQ(player.Text(api.ServerName), "(-1)");
    EXPECT_EQ(api.Speed(player.handle()), 1);
    // The variable starts at 7, a value the query is not expected to give, so the -1 below shows
    // that the call wrote its output.
    int value = 7;
    EXPECT_EQ(api.ImageID(player.handle(), &value), 0);
    EXPECT_EQ(value, -1);
    EXPECT_EQ(api.IsTarvgTime(player.handle(), &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(api.StreamIsConnect(player.handle(), &value), 0);
    EXPECT_EQ(value, 1);
    // Bytes of the last whole second against what the camera sent over three seconds.
    const int64_t before = camera->BytesSent();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The average over three seconds evens out bursts, while the query covers a single second.
    // Hence the wide bounds: with 300000 bytes sent the rate is 100000, and answers from 50000 to
    // 250000 pass.
    const double rate = static_cast<double>(camera->BytesSent() - before) / 3.0;
    unsigned long bytes = 0;
    EXPECT_EQ(api.StreamByte(player.handle(), &bytes), 0);
    EXPECT_GE(static_cast<double>(bytes), 0.5 * rate);
    EXPECT_LE(static_cast<double>(bytes), 2.5 * rate);
    // Recording queries answer their failure values.
    EXPECT_EQ(api.FilePlayTime(player.handle()), 0);
    EXPECT_EQ(api.FileLength(player.handle()), 0);
    EXPECT_EQ(api.StartTime(player.handle()), 0);
    EXPECT_EQ(api.EndTime(player.handle()), 0);
    EXPECT_EQ(api.TimeInfoSize(player.handle(), RecordTypeNormal), 0);
    // Starts as null so that the check after the call shows that the refused preview handed out no
    // data.
    CTarvPlayerImageRGBData* preview = nullptr;
    EXPECT_EQ(api.Preview(player.handle(), 100, &preview), -1);
    EXPECT_EQ(preview, nullptr);
    char* address = nullptr;
    char* name = nullptr;
    EXPECT_EQ(api.Export(player.handle(), &address, &name), -1);
    // Recording commands are refused.
    EXPECT_EQ(player.Command(TarvPlayerCmdSpeed, 2), -1);
    // The seek position is passed by address as a 64-bit value, unlike the speed above, which is
    // passed directly.
    int64_t at = 100;
    EXPECT_EQ(player.Command(TarvPlayerCmdSeek, &at), -1);
}

// Checks the number of requests as well as the picture: a player that asked again without
// credentials, or needed extra rounds, would still show pictures in the end.
TEST_F(LiveHost, CredentialsAfterExactlyOneChallenge) {
    struct Row {
        const char* name;
        FakeCameraRow::Auth auth;
        bool closeOn401;
        std::string make;
        int challenges;        // requests without credentials
        int staleAnswers = 0;  // answers the camera calls stale before it takes one
    };
    const Row rows[] = {
        {"Basic, connection kept", FakeCameraRow::Auth::Basic, false, "", 1},
        {"Digest, the first answer called stale", FakeCameraRow::Auth::Digest, false, "", 1, 1},
        {"Basic, connection closed", FakeCameraRow::Auth::Basic, true, "", 1},
        {"Digest qop auth", FakeCameraRow::Auth::Digest, false, "", 1},
        {"Digest MD5-sess", FakeCameraRow::Auth::DigestSess, false, "AXIS", 1},
        {"Digest MD5-sess, connection closed", FakeCameraRow::Auth::DigestSess, true, "", 1},
        // This make sends Basic before any challenge.
        {"MOBOTIX sends Basic at once", FakeCameraRow::Auth::Basic, false, "MOBOTIX", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeCameraRow fake;
        fake.auth = row.auth;
        // When the camera closes on the 401, the answer to the challenge has to travel on a new
        // connection. The counts expected below are the same as for a kept connection.
        fake.closeOn401 = row.closeOn401;
        fake.staleAnswers = row.staleAnswers;
        auto camera = MakeCamera(fake);
        LivePlayer player;
        LiveRegistration r = On(*camera, row.make);
        r.path1 = "full/video.mjpg";
        ASSERT_EQ(player.Register(r), 0);
        ASSERT_TRUE(player.WaitStatus(5, 2000));
        ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
        ASSERT_TRUE(WaitFor([&] { return player.PictureMatchesItsJpeg(); }, 8000))
            << player.Status();
        EXPECT_EQ(player.Status(), 1);
        // Counts the requests that carry no Authorization header. A stale answer must not send the
        // player back to a bare request, so that row also expects just one.
        int without = 0;
        for (const auto& request : camera->Requests()) {
            without += request.text.find("Authorization:") == std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(without, row.challenges);
        // The limit is the bare requests, one accepted answer and the stale ones. The stale Digest
        // row allows 1 + 1 + 1 = 3 requests; the MOBOTIX row allows 0 + 1 + 0 = 1.
        EXPECT_LE(camera->Requests().size(),
                  static_cast<size_t>(row.challenges + 1 + row.staleAnswers));
    }
}

TEST_F(LiveHost, PauseHoldsThePictureAndResumeMovesItAgain) {
    auto camera = MakeCamera();
    LivePlayer player;
    ASSERT_EQ(player.Register(On(*camera)), 0);
    ASSERT_TRUE(player.WaitStatus(5, 2000));
    ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
    ASSERT_TRUE(player.PicturesMove());

    ASSERT_EQ(player.Command(TarvPlayerCmdPause), 0);
    EXPECT_EQ(player.Status(), 2);
    // Gives a picture that was already on its way when the pause came time to arrive. Without this
    // wait, held could be read one picture too early and the comparison below would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int held = player.Marker();
    // About twelve pictures of the camera's stream fit into this half second, so a pause that did
    // not hold would show up as another marker.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(player.Marker(), held);
    EXPECT_EQ(player.Status(), 2);

    ASSERT_EQ(player.Command(TarvPlayerCmdResume), 0);
    EXPECT_TRUE(player.WaitStatus(1, 3000)) << player.Status();
    EXPECT_TRUE(player.PicturesMove());

    // Resume while playing reconnects; the stream then plays again.
    const int connections = camera->Connections();
    // The connection count was read before this command, so a reconnect that finishes at once is
    // still seen as an increase.
    ASSERT_EQ(player.Command(TarvPlayerCmdResume), 0);
    EXPECT_TRUE(WaitFor([&] { return camera->Connections() > connections; }, 8000));
    EXPECT_TRUE(player.WaitStatus(1, 8000)) << player.Status();
    EXPECT_TRUE(player.PicturesMove());
    EXPECT_TRUE(player.PictureMatchesItsJpeg());
}

// Uses two fake cameras so that the place a request arrives tells the source: camera stands for
// the device itself, server for the recorder. Both streams of the device share one port and differ
// only in their path.
TEST_F(LiveHost, StreamAndSourceSelection) {
    auto camera = MakeCamera();
    auto server = MakeCamera();
    LiveRegistration r = On(*camera);
    r.path2 = "video2.mjpg";
    r.port2 = std::to_string(camera->Port());
    r.serverPort = server->Port();
    r.serverPort2 = server->Port();
    LivePlayer player;
    ASSERT_EQ(player.Register(r), 0);
    ASSERT_TRUE(player.WaitStatus(5, 2000));
    ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
    ASSERT_TRUE(player.PicturesMove());

    // Returns the first line of the newest request, or an empty string before the first one, so
    // that WaitFor can poll it from the start. The list is copied once, so the empty check and
    // back() look at the same requests.
    auto lastLine = [](const FakeHttpCamera& c) {
        const auto requests = c.Requests();
        return requests.empty() ? std::string()
                                : requests.back().text.substr(0, requests.back().text.find("\r\n"));
    };
    // The second stream.
    ASSERT_EQ(player.Command(TarvPlayerCmdSelectStream, 1), 0);
    EXPECT_TRUE(WaitFor([&] { return lastLine(*camera) == "GET /video2.mjpg HTTP/1.1"; }, 8000));
    EXPECT_TRUE(player.WaitStatus(1, 8000));
    EXPECT_TRUE(player.PicturesMove());
    EXPECT_TRUE(player.PictureMatchesItsJpeg());
    // Streams that do not exist are refused.
    EXPECT_EQ(player.Command(TarvPlayerCmdSelectStream, 2), -1);
    EXPECT_EQ(player.Command(TarvPlayerCmdSelectStream, -1), -1);
    EXPECT_EQ(player.Command(TarvPlayerCmdSelectStream, nullptr), -1);

    // Source kinds on the server's host and port, for the selected (second) stream.
    struct Kind {
        // The lines expected for these kinds say stream 2, because the URLs count from 1 while the
        // command above selected index 1.
        int32_t kind;
        std::string line;
    };
    const Kind kinds[] = {
        {2, "GET /NVR_streaming_request/from_nvr_proxy/ch_3/stream_2 HTTP/1.1"},
        {4, "GET /NVR_streaming_request/from_nvr_relay/ch_3/stream_2 HTTP/1.1"},
        {5, "GET /ss-Tunnel/media?stream=2&channel=3 HTTP/1.1"},
    };
    // The kinds build on each other: one player goes from 2 to 4 to 5, so each first command is a
    // real change and is accepted.
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        ASSERT_EQ(player.Command(TarvPlayerCmdSourceKind, k.kind), 0);
        EXPECT_TRUE(WaitFor([&] { return lastLine(*server) == k.line; }, 8000))
            << lastLine(*server);
        EXPECT_TRUE(player.PicturesMove());
        // The same kind again is refused and does not reconnect.
        const int connections = server->Connections();
        EXPECT_EQ(player.Command(TarvPlayerCmdSourceKind, k.kind), -1);
        // Leaves time for an unwanted reconnect to reach the server before the count is compared.
        // The count was taken after pictures moved, when the wanted reconnect was already done.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(server->Connections(), connections);
    }
}

// There is no wait between the two commands, so the selection meets a start that may still be
// under way. The rounds repeat this with a new player because the outcome depends on thread
// timing.
TEST_F(LiveHost, CommandTenRightAfterCommandOneDoesNotHang) {
    auto camera = MakeCamera();
    LiveRegistration r = On(*camera);
    r.path2 = "video2.mjpg";
    r.port2 = std::to_string(camera->Port());
    for (int round = 0; round < 5; ++round) {
        LivePlayer player;
        ASSERT_EQ(player.Register(r), 0);
        ASSERT_TRUE(player.WaitStatus(5, 2000));
        ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
        // Alternates the target: rounds 0, 2 and 4 select the stream with index 0, rounds 1 and 3
        // the second one.
        ASSERT_EQ(player.Command(TarvPlayerCmdSelectStream, round % 2), 0);
        EXPECT_TRUE(player.PicturesMove(8000)) << round;
        const auto begin = Clock::now();
        // Destroyed by hand, not by leaving the scope, so that the teardown can be timed. A
        // deadlock between the threads would hang here or exceed the bound.
        player.Destroy();
        EXPECT_LT(Clock::now() - begin, std::chrono::seconds(2));
    }
}

TEST_F(LiveHost, StopIsQuickAlsoDuringAReopenWaitAndPlayAgainWorks) {
    auto camera = MakeCamera();
    LivePlayer player;
    ASSERT_EQ(player.Register(On(*camera)), 0);
    ASSERT_TRUE(player.WaitStatus(5, 2000));
    ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
    ASSERT_TRUE(player.PicturesMove());

    // The first pass stops a playing stream, the second one stops during the wait for a reopen.
    // The second pass needs the start at the end of the first, which puts the same player back to
    // playing.
    for (bool duringReopen : {false, true}) {
        SCOPED_TRACE(duringReopen);
        if (duringReopen) {
            // The camera drops the stream: the player waits 3 s before it reconnects.
            camera->DropConnections();
            ASSERT_TRUE(player.WaitStatus(4, 2000)) << player.Status();
            // Moves the stop well inside the 3 s wait, past the moment at which the lost stream is
            // noticed.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        // The stop returns. That it ends the wait, and does not sit it out, is timed in
        // LivePlayerStop (TarvPlayer_test) against a wait of two minutes: this wait is too short
        // to tell.
        const auto begin = Clock::now();
        ASSERT_EQ(player.Command(TarvPlayerCmdStop), 0);
        EXPECT_LT(Clock::now() - begin, std::chrono::seconds(10));
        EXPECT_EQ(player.Status(), 0);
        // The camera may notice the closed socket slightly after the stop returns, so this is
        // polled and not read once.
        EXPECT_TRUE(WaitFor([&] { return camera->OpenConnections() == 0; }, 2000));
        const int connections = camera->Connections();
        // Longer than the 3 s reopen wait, so a reconnect left pending by the stop would have come
        // by now and raised the count.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        EXPECT_EQ(camera->Connections(), connections);

        // The start follows without a new registration: a stop has to keep what the player needs
        // to connect again.
        ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
        EXPECT_TRUE(player.WaitStatus(1, 8000)) << player.Status();
        EXPECT_TRUE(player.PicturesMove());
    }
}

}  // namespace
