// labels: slow
// A SANYO camera through the shared library: the three-connection cookie handshake, then
// pictures equal to FFmpeg's decode; a stream reply that says "Connection: close" keeps the
// handshake going; a pause longer than the data time-out, then resume, gives pictures again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/LiveHost.h"

namespace {

using namespace tarv::test;

FakeCameraRow SanyoRow() {
    FakeCameraRow row;
    row.sanyoCookie = "c00kie42";
    row.connectionClose = true;  // also on the stream reply that carries the pictures
    return row;
}

LiveRegistration Sanyo(const FakeHttpCamera& camera) {
    LiveRegistration r;
    r.make = "SANYO";
    r.port1 = std::to_string(camera.Port());
    r.path1 = "##cam.example:8080/video1.mjpg";
    return r;
}

std::string RequestLine(const FakeRequest& request) {
    return request.text.substr(0, request.text.find("\r\n"));
}

TEST(LiveHostSanyo, CookieHandshakeOverThreeConnectionsThenPictures) {
    ASSERT_TRUE(LiveApi().error.empty()) << LiveApi().error;
    // Plain, and with the stream reply in chunked transfer coding.
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "plain");
        FakeCameraRow row = SanyoRow();
        row.chunked = chunked;
        auto camera = MakeCamera(row);
        LivePlayer player;
        ASSERT_EQ(player.Register(Sanyo(*camera)), 0);
        ASSERT_TRUE(player.WaitStatus(5, 2000));
        ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
        // Two reopens of about 3 s each come before the stream.
        ASSERT_TRUE(WaitFor([&] { return player.PictureMatchesItsJpeg(); }, 30000))
            << player.Status() << " after " << camera->Connections() << " connections";
        EXPECT_TRUE(player.PicturesMove());
        const auto requests = camera->Requests();
        ASSERT_GE(requests.size(), 3u);
        EXPECT_EQ(RequestLine(requests[0]), "GET /##cam.example:8080/video1.mjpg HTTP/1.1");
        EXPECT_EQ(requests[0].text.find("Cookie:"), std::string::npos);
        EXPECT_NE(requests[0].text.find("\r\nHost: cam.example:8080\r\n"), std::string::npos);
        EXPECT_EQ(RequestLine(requests[1]), "GET / HTTP/1.1");
        EXPECT_EQ(RequestLine(requests[2]), "GET /##cam.example:8080/video1.mjpg HTTP/1.1");
        EXPECT_NE(requests[2].text.find("\r\nCookie: NOBSESS=c00kie42\r\n"), std::string::npos);
        EXPECT_EQ(requests[0].connection + 1, requests[1].connection);
        EXPECT_EQ(requests[1].connection + 1, requests[2].connection);
        // The stream holds: no further handshake while it plays.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(camera->Requests().size(), 3u);
    }
}

TEST(LiveHostSanyo, APauseLongerThanTheTimeOutThenResumeGivesPicturesAgain) {
    ASSERT_TRUE(LiveApi().error.empty()) << LiveApi().error;
    auto camera = MakeCamera(SanyoRow());
    LivePlayer player;
    ASSERT_EQ(player.Register(Sanyo(*camera)), 0);
    ASSERT_TRUE(player.WaitStatus(5, 2000));
    ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
    ASSERT_TRUE(WaitFor([&] { return player.PictureMatchesItsJpeg(); }, 30000));
    const int before = camera->Connections();

    ASSERT_EQ(player.Command(TarvPlayerCmdPause), 0);
    // While paused nothing is parsed and the data tick stands still: after the 10 s
    // time-out the stream is reported lost and reopened.
    EXPECT_TRUE(WaitFor([&] { return camera->Connections() > before; }, 20000));
    ASSERT_EQ(player.Command(TarvPlayerCmdResume), 0);
    EXPECT_TRUE(player.WaitStatus(1, 20000)) << player.Status();
    EXPECT_TRUE(player.PicturesMove(20000));
    EXPECT_TRUE(player.PictureMatchesItsJpeg());
}

}  // namespace
