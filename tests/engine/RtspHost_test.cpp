// labels: slow
// Live RTSP cameras as an integrator sees them: the shared library loaded with dlopen, kind-1
// players against GStreamer's RTSP server serving FFmpeg's encodes: every codec shows FFmpeg's
// own decode of the served pictures, moving at the stream's rate, with the queries of a live
// player; the first key frame whatever the first RTP timestamp; Basic and Digest credentials
// after one challenge, and a wrong password.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/RtspHost.h"

namespace {

using tarv::test::LiveApi;
using tarv::test::LivePlayer;
using tarv::test::RtspMount;
using tarv::test::RtspServerOptions;
using tarv::test::RtspStream;
using tarv::test::RtspTestServer;
using tarv::test::TestVideoCodec;
using tarv::test::WaitFor;
using Clock = std::chrono::steady_clock;

// These tests play live RTSP streams through the shared library and compare what the player shows
// with a reference decode of the served pictures. A test encodes a stream, starts a server whose
// options already hold the mounts, and registers a player with that server's port. It then waits
// for status 5, sends Start, and waits for status 1 or a first picture before judging anything,
// except where a login has to fail. The server's log is the second witness: its counts of clients,
// requests and responses show what happened on the wire. Each table row or scheme gets its own
// server, so counts start afresh.
class RtspHost : public ::testing::Test {
  protected:
    // A fatal failure here keeps gtest from running the test body, so the tests use LiveApi()
    // without checking again that the library loaded.
    void SetUp() override { ASSERT_TRUE(LiveApi().error.empty()) << LiveApi().error; }
};

// Pictures that change within a second, each one FFmpeg's decode of its served frame.
int MovingServedPictures(const LivePlayer& player, const RtspStream& stream, int ms,
                         bool* allExact) {
    // Only markers from 0 up are accepted, so -1 makes the first picture count as a change:
    // markers 7, 7, 8 give 2.
    int last = -1;
    int changes = 0;
    *allExact = true;
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        int marker = -1;
        const bool exact = tarv::test::ShowsServedPicture(player, stream, &marker);
        // A comparison counts only when the marker is new, so a picture that stays up for several
        // polls is judged once.
        if (marker >= 0 && marker != last) {
            if (!exact) {
                // The picture may have been replaced between its marker and its planes.
                int again = -1;
                // A mismatch stands only if the same marker fails twice. If 12 fails and the
                // second look finds 13, nothing is held against 12; it still counts as a change,
                // and 13 is judged on the next pass because `last` is then 12.
                const bool exactAgain = tarv::test::ShowsServedPicture(player, stream, &again);
                if (again == marker && !exactAgain) {
                    *allExact = false;
                }
            }
            ++changes;
            last = marker;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return changes;
}

TEST_F(RtspHost, EveryCodecShowsTheServedPicturesAtTheStreamsRate) {
    struct Row {
        const char* name;
        TestVideoCodec codec;
        const char* payloader;
        int width;
        int height;
        const char* make;
        // False for the 1080p rows: they need only show that pictures move, and their byte count
        // is not checked.
        bool checkRate;
    };
    const Row rows[] = {
        {"H.264 320x240, make GENERIC_RTSP", TestVideoCodec::H264, "h264", 320, 240, "GENERIC_RTSP",
         true},
        {"H.264 320x240, make empty", TestVideoCodec::H264, "h264", 320, 240, "", true},
        {"H.265 320x240", TestVideoCodec::H265, "h265", 320, 240, "GENERIC_RTSP", true},
        {"MPEG-4 320x240", TestVideoCodec::Mpeg4, "mpeg4", 320, 240, "GENERIC_RTSP", true},
        {"RTP/JPEG 320x240", TestVideoCodec::Mjpeg420, "jpeg", 320, 240, "", true},
        {"H.264 1080p", TestVideoCodec::H264, "h264", 1920, 1080, "GENERIC_RTSP", false},
        {"H.265 1080p", TestVideoCodec::H265, "h265", 1920, 1080, "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const RtspStream stream = tarv::test::MakeRtspStream(row.codec, row.width, row.height);
        ASSERT_FALSE(stream.oracle.empty());
        RtspServerOptions options;
        options.mounts = {tarv::test::VideoMount(stream.video, row.payloader)};
        RtspTestServer server(options);
        ASSERT_NE(server.Port(), 0);
        LivePlayer player;
        ASSERT_EQ(player.Register(tarv::test::RtspRegistration(server.Port(), row.make)), 0);
        ASSERT_TRUE(player.WaitStatus(5, 2000));
        // Registering alone must not open a connection. The pause gives a premature one time to
        // reach the server's log before the count is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(server.Count("CLIENT"), 0);
        ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
        ASSERT_TRUE(player.WaitStatus(1, 10000)) << player.Status();
        // Status 1 does not stand in for a picture on screen, so the first exact one is awaited
        // separately. Otherwise the start-up delay would eat into the two seconds measured next.
        ASSERT_TRUE(WaitFor([&] { return tarv::test::ShowsServedPicture(player, stream); }, 15000))
            << "marker " << player.Marker();
        bool allExact = true;
        const int changes = MovingServedPictures(player, stream, 2000, &allExact);
        EXPECT_TRUE(allExact);
        // Twenty changes in 2000 ms is one every 100 ms on average.
        EXPECT_GE(changes, row.checkRate ? 20 : 2);
        const auto& api = LiveApi();
        int connected = 0;
        EXPECT_EQ(api.StreamIsConnect(player.handle(), &connected), 0);
        EXPECT_EQ(connected, 1);
        EXPECT_EQ(api.Speed(player.handle()), 1);
        if (row.checkRate) {
            unsigned long bytes = 0;
            EXPECT_EQ(api.StreamByte(player.handle(), &bytes), 0);
            // The bounds are wide because the count covers a live interval: a stream of 100000
            // bytes per second passes with 50000 to 250000.
            EXPECT_GE(static_cast<double>(bytes), 0.5 * static_cast<double>(stream.bytesPerSecond));
            EXPECT_LE(static_cast<double>(bytes), 2.5 * static_cast<double>(stream.bytesPerSecond));
        }
        EXPECT_EQ(player.Status(), 1);
        // Stop: TEARDOWN, the connection closed, and nothing more.
        const auto stop = Clock::now();
        ASSERT_EQ(player.Command(TarvPlayerCmdStop), 0);
        EXPECT_LT(Clock::now() - stop, std::chrono::seconds(2));
        EXPECT_TRUE(WaitFor([&] { return server.Count("CLOSED") == 1; }, 2000));
        // Read after the close has been logged, when no further request can arrive on that
        // connection.
        EXPECT_EQ(server.Count("REQ TEARDOWN"), 1);
        // Half a second of quiet: a player that reconnected after Stop would raise the client
        // count to 2.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(server.Count("CLIENT"), 1);
    }
}

// The RTP timestamps of a stream begin where its sender likes, at 0 too: the first key frame
// shows, with the parameter sets the stream carries in front of it.
TEST_F(RtspHost, TheFirstKeyFrameShowsWhereverTheTimestampsBegin) {
    struct Row {
        const char* name;
        TestVideoCodec codec;
        const char* payloader;
        const char* firstTimestamp;
        const char* protocol;
    };
    const Row rows[] = {
        {"H.265 from 0, interleaved", TestVideoCodec::H265, "h265", "0", "RTSP"},
        {"H.265 from 0, UDP", TestVideoCodec::H265, "h265", "0", "RTSP_UDP"},
    };
    constexpr int kGop = 25;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Two groups of pictures: the markers of the second differ from the first's.
        const RtspStream stream = tarv::test::MakeRtspStream(row.codec, 320, 240, 2 * kGop, kGop);
        RtspServerOptions options;
        options.mounts = {tarv::test::VideoMount(stream.video, row.payloader)};
        // Set before the server is built from the options; both rows give ",tsoffset=0".
        options.mounts[0].payloaderOptions = std::string(",tsoffset=") + row.firstTimestamp;
        RtspTestServer server(options);
        ASSERT_NE(server.Port(), 0);
        LivePlayer player;
        auto r = tarv::test::RtspRegistration(server.Port());
        r.protocol = row.protocol;
        ASSERT_EQ(player.Register(r), 0);
        ASSERT_TRUE(player.WaitStatus(5, 2000));
        const auto start = Clock::now();
        ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
        int first = -1;
        bool exact = false;
        // Waits for any picture, exact or not. Waiting for an exact one could pass over a damaged
        // first picture and hide it. `first` and `exact` keep the values of the last poll, so they
        // belong together.
        ASSERT_TRUE(WaitFor(
            [&] {
                int marker = -1;
                exact = tarv::test::ShowsServedPicture(player, stream, &marker);
                first = marker;
                return marker >= 0;
            },
            15000))
            << "status " << player.Status();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        std::printf("%-40s first picture: frame %d after %lld ms\n", row.name, first,
                    static_cast<long long>(ms));
        // The stream has 50 frames with a key frame every 25. A player that lost the first key
        // frame and waited for the next would begin at 25 and fail here.
        EXPECT_LT(first, kGop);
        // The second look covers a picture replaced while the first comparison was reading it.
        EXPECT_TRUE(exact || tarv::test::ShowsServedPicture(player, stream));
        ASSERT_EQ(player.Command(TarvPlayerCmdStop), 0);
    }
}

TEST_F(RtspHost, CredentialsFollowOneChallenge) {
    const RtspStream stream = tarv::test::MakeRtspStream(TestVideoCodec::H264, 320, 240);
    struct Row {
        const char* name;
        bool digest;
    };
    for (const Row row : {Row{"Basic", false}, Row{"Digest", true}}) {
        SCOPED_TRACE(row.name);
        RtspServerOptions options;
        options.mounts = {tarv::test::VideoMount(stream.video, "h264")};
        (row.digest ? options.digest : options.basic) = "admin:secret";
        RtspTestServer server(options);
        ASSERT_NE(server.Port(), 0);
        LivePlayer player;
        auto r = tarv::test::RtspRegistration(server.Port());
        // User and password are the two halves of the server's "admin:secret".
        r.user = "admin";
        r.password = "secret";
        ASSERT_EQ(player.Register(r), 0);
        ASSERT_TRUE(player.WaitStatus(5, 2000));
        ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
        ASSERT_TRUE(player.WaitStatus(1, 10000)) << player.Status();
        ASSERT_TRUE(WaitFor([&] { return tarv::test::ShowsServedPicture(player, stream); }, 10000));
        EXPECT_TRUE(player.PicturesMove());
        // The one refusal is the challenge itself. A second would mean that a later request went
        // out without credentials the server accepts.
        EXPECT_EQ(server.Count("RESP 401"), 1) << tarv::test::Joined(server.Log());
        ASSERT_EQ(player.Command(TarvPlayerCmdStop), 0);
        EXPECT_TRUE(WaitFor([&] { return server.Count("REQ TEARDOWN") == 1; }, 2000));
    }
}

TEST_F(RtspHost, AWrongPasswordNeverPlaysAndIsNotRetriedAtWireSpeed) {
    const RtspStream stream = tarv::test::MakeRtspStream(TestVideoCodec::H264, 320, 240);
    for (bool digest : {false, true}) {
        SCOPED_TRACE(digest ? "Digest" : "Basic");
        RtspServerOptions options;
        options.mounts = {tarv::test::VideoMount(stream.video, "h264")};
        (digest ? options.digest : options.basic) = "admin:the right one";
        RtspTestServer server(options);
        ASSERT_NE(server.Port(), 0);
        LivePlayer player;
        auto r = tarv::test::RtspRegistration(server.Port());
        r.user = "admin";
        r.password = "wrong";
        ASSERT_EQ(player.Register(r), 0);
        ASSERT_TRUE(player.WaitStatus(5, 2000));
        ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
        const auto start = Clock::now();
        bool sawOne = false;
        bool fourWithin5s = false;
        // Runs the full six seconds even after status 4 is seen, so that a retry which reached
        // status 1 later would still be caught.
        while (Clock::now() < start + std::chrono::seconds(6)) {
            const int status = player.Status();
            sawOne = sawOne || status == 1;
            // Both flags stay set once true, so a status that passes between polls of 10 ms is
            // remembered. Status 4 counts only within the first five seconds.
            fourWithin5s =
                fourWithin5s || (status == 4 && Clock::now() < start + std::chrono::seconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(sawOne);
        EXPECT_TRUE(fourWithin5s);
        EXPECT_EQ(player.Marker(), -1);
        // Counts responses of every kind over the six seconds, which leaves room for a few spaced
        // attempts but not for a tight retry loop.
        EXPECT_LE(server.Count("RESP"), 10);
        // Shows that the server did refuse the player; without it, a player that never reached the
        // server could pass.
        EXPECT_GE(server.Count("RESP 401"), 1);
    }
}

}  // namespace
