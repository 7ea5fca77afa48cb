// The Sanyo receiver without a socket: its Host text, its two requests, and the cookie
// handshake step by step, including a stream reply that says "Connection: close".
#include "media/COverHttpReceiver_Sanyo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "media/CodecType.h"
#include "media/ICameraControl.h"
#include "tests/support/FakeHttpCamera.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/WaitFor.h"

namespace {

// Checks how the Sanyo receiver moves through its cookie handshake, first by feeding reply bytes
// straight into it, then over loopback sockets. FedSanyo drops outgoing requests and counts
// hand-overs, so a test feeds a reply and reads the receive state, running flag and cookie
// afterwards. The state carries the handshake: a closing stream reply leads to 2, a cookie reply
// in 2 leads back to 1, and Reconnect readies the same object for the next reply. The socket tests
// attach a LossCounter before opening the stream and detach it before closing.
class FedSanyo : public COverHttpReceiver_Sanyo {
  public:
    // The path holds no "##" host, which is why the requests expected below carry an empty Host
    // line.
    FedSanyo() : COverHttpReceiver_Sanyo(38) { PrepareForFeed("10.1.2.3", "video.mjpg", "", ""); }
    ~FedSanyo() override { SetRunning(false); }
    void Feed(const std::string& bytes) {
        // The string overload hides the base class's Feed, so the call has to name the base.
        COverHttpReceiver_Sanyo::Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    // What the owner's reopen does to the receive state, without a thread.
    void Reconnect() {
        // The next connection starts in the state the handshake reached. Leftover bytes are
        // dropped so that they cannot stand in front of the new reply.
        receiveState_ = ReopenState();
        ClearBuffer();
        SetRunning(true);
    }
    // Lets a table row start in the middle of the handshake without feeding the replies that lead
    // there.
    void SetState(int32_t state) { receiveState_ = state; }
    bool Running() const { return IsRunning(); }
    int handOvers = 0;

  protected:
    void SendRequest(const std::string&) override {}
    void HandOver(int32_t, const uint8_t*, size_t) override { ++handOvers; }
};

const std::string kStreamReply =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=--b\r\n\r\n";
// Differs from kStreamReply only in the Connection line, so that line alone decides between states
// 2 and 8 when no cookie is stored.
const std::string kClosingStreamReply =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: multipart/x-mixed-replace; "
    "boundary=--b\r\n\r\n";

TEST(COverHttpReceiverSanyo, HostTextComesFromThePath) {
    // The host runs from behind "##" to the next "/", and text in front of the marker is ignored:
    // "a/##cam:81/b" gives "cam:81".
    const std::pair<const char*, const char*> cases[] = {
        {"##10.0.0.5:8080/x/video.mjpg", "10.0.0.5:8080"},
        {"video.mjpg", ""},
        {"##10.0.0.5:8080", ""},  // no "/" behind it
        {"a/##cam:81/b", "cam:81"},
    };
    for (const auto& [path, host] : cases) {
        EXPECT_EQ(COverHttpReceiver_Sanyo::HostTextOf(path), host) << path;
    }
}

TEST(COverHttpReceiverSanyo, StreamAndCookieRequests) {
    FedSanyo r;
    // The stream request ends with two blank lines, the cookie request further down with one.
    EXPECT_EQ(r.BuildRequest(),
              "GET /video.mjpg HTTP/1.1\r\nUser-Agent: Tarvella_Agent/99.9\r\nAccept: */*\r\n"
              "Host: \r\nCache-Control: no-cache\r\n\r\n\r\n");
    r.Feed(kClosingStreamReply);
    ASSERT_EQ(r.ReceiveState(), 2);
    // In state 2 the request asks for "/" instead of the video path and leaves out Cache-Control.
    EXPECT_EQ(r.BuildRequest(),
              "GET / HTTP/1.1\r\nUser-Agent: Tarvella_Agent/99.9\r\nAccept: */*\r\nHost: \r\n\r\n");
    r.Reconnect();
    // The stored value stops at the ';', so "path=/" must not turn up in the Cookie line of the
    // next request.
    r.Feed("HTTP/1.1 200 OK\r\nSet-Cookie: NOBSESS=4fe1; path=/\r\n\r\n");
    ASSERT_EQ(r.ReceiveState(), 1);
    EXPECT_EQ(r.BuildRequest(),
              "GET /video.mjpg HTTP/1.1\r\nUser-Agent: Tarvella_Agent/99.9\r\nAccept: */*\r\n"
              "Host: \r\nCache-Control: no-cache\r\nCookie: NOBSESS=4fe1\r\n\r\n\r\n");
}

TEST(COverHttpReceiverSanyo, HandshakeSteps) {
    struct Case {
        const char* name;
        int32_t state;       // before the reply
        std::string cookie;  // stored before (through a cookie reply)
        std::string reply;
        int32_t stateAfter;
        bool running;  // false: ended as a lost stream, the owner reopens
        std::string cookieAfter;
    };
    // State 1 awaits a stream reply, 2 is the cookie phase and 8 is streaming. The same closing
    // reply gives 2 without a cookie but 8 with "abc" stored, so the stored cookie makes the
    // difference.
    const Case cases[] = {
        {"a stream reply with Connection: close and a boundary enters the cookie phase", 1, "",
         kClosingStreamReply, 2, false, ""},
        {"a plain stream reply streams", 1, "", kStreamReply, 8, true, ""},
        {"the cookie up to its ';'", 2, "", "HTTP/1.1 200 OK\r\nSet-Cookie: NOBSESS=abc; x\r\n\r\n",
         1, false, "abc"},
        {"a cookie without ';' ends at its line", 2, "",
         "HTTP/1.1 200 OK\r\nSet-Cookie: NOBSESS=abc\r\nContent-Length: 0\r\n\r\n", 1, false,
         "abc"},
        {"a cookie reply without the cookie stays in the phase", 2, "",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 2, true, ""},
        {"another reply in the cookie phase is not taken", 2, "",
         "HTTP/1.1 404 Not Found\r\nSet-Cookie: NOBSESS=zz\r\n\r\n", 2, true, ""},
        {"with a cookie, a closing stream reply is the stream", 1, "abc", kClosingStreamReply, 8,
         true, "abc"},
        {"with a cookie, a closing reply without a boundary asks again", 1, "abc",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 2, false, "abc"},
        {"Server: PDR streams, octet-stream does not", 1, "",
         "HTTP/1.1 200 OK\r\nServer: PDR\r\n\r\n", 8, true, ""},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        FedSanyo r;
        // The cookie goes in through the real parser. That reply itself ends the run, so Reconnect
        // must follow before the reply under test is fed.
        if (!t.cookie.empty()) {
            r.SetState(2);
            r.Feed("HTTP/1.1 200 OK\r\nSet-Cookie: NOBSESS=" + t.cookie + "\r\n\r\n");
            r.Reconnect();
        }
        // Set after the cookie step, because that step changes the state itself.
        r.SetState(t.state);
        r.Feed(t.reply);
        EXPECT_EQ(r.ReceiveState(), t.stateAfter);
        EXPECT_EQ(r.Running(), t.running);
        EXPECT_EQ(r.Cookie(), t.cookieAfter);
    }
    // Close and reopen keep the cookie phase.
    FedSanyo r;
    r.Feed(kClosingStreamReply);
    // State 2 has to outlive Close, or the next connection would ask for the video path again
    // without a cookie.
    r.Close();
    EXPECT_EQ(r.ReceiveState(), 2);
}

TEST(COverHttpReceiverSanyo, PausedBytesAreNotParsedAndStayBounded) {
    FedSanyo r;
    r.Feed(kStreamReply);
    ASSERT_EQ(r.ReceiveState(), 8);
    // Paused only once the reply header is consumed, so what follows is stream data.
    r.SetPause(true);
    const std::string part =
        "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\n"
        "\xFF\xD8\xFF\xD9\r\n" +
        std::string(300, ' ');
    // Twenty feeds of 1 MiB make 20 MiB. The bound allows one feed above the part cap because the
    // size is read after each feed.
    const std::string junk(1 << 20, 'j');
    for (int i = 0; i < 20; ++i) {
        r.Feed(junk);
        ASSERT_LE(r.BufferedBytes(), COverHttpReceiver::kMaxPartBytes + junk.size());
    }
    r.Feed(part + part);
    EXPECT_EQ(r.handOvers, 0);
    r.SetPause(false);
    // Only "more than none" is asked, since the number depends on what the pause left in the
    // buffer.
    r.Feed(part + part + part);
    EXPECT_GT(r.handOvers, 0);
}

class LossCounter : public ICameraControl {
  public:
    void OnVideoLost() override { video.fetch_add(1); }
    void OnAudioLost() override { audio.fetch_add(1); }
    void OnTalkClosed() override {}
    // Atomic because the test polls the count while the receiver may report from its own thread.
    std::atomic<int> video{0};
    std::atomic<int> audio{0};
};

std::vector<std::vector<uint8_t>> TinyJpegs() {
    std::vector<std::vector<uint8_t>> out;
    for (char c : {'1', '2'}) {
        // Start marker, 400 filler bytes and end marker: 404 bytes per picture.
        std::string j = "\xFF\xD8" + std::string(400, c) + "\xFF\xD9";
        out.emplace_back(j.begin(), j.end());
    }
    return out;
}

TEST(COverHttpReceiverSanyoSocket, APauseLongerThanTheTimeOutIsALossWhileBytesFlow) {
    tarv::test::FakeHttpCamera camera({}, TinyJpegs());
    // The unpaused round is the control: with the same camera and time-out, flowing bytes must not
    // count as a loss.
    for (bool pause : {false, true}) {
        SCOPED_TRACE(pause);
        LossCounter losses;
        COverHttpReceiver_Sanyo r(38);
        r.SetTimeoutMs(1500);
        r.SetCallback(&losses);
        ASSERT_TRUE(r.OpenStream("127.0.0.1", camera.Port(), "video", "", "", false, 0));
        ASSERT_TRUE(tarv::test::WaitFor([&] { return r.StreamUp(); }, 5000));
        r.SetPause(pause);
        // 3500 ms is more than twice the 1500 ms time-out, so a paused stream has time to be
        // reported.
        const bool lost = tarv::test::WaitFor([&] { return losses.video.load() > 0; }, 3500);
        EXPECT_EQ(lost, pause);
        r.ClearCallback();
        r.Close();
    }
}

TEST(COverHttpReceiverSanyoSocket, AConnectionResetBeforeTheRequestIsOneLoss) {
    tarv::test::LoopbackTcpPeer peer;
    LossCounter losses;
    COverHttpReceiver_Sanyo r(38);
    // A reset that meets the request as a failed read rather than a close event is found by the
    // data time-out instead: kept short so either road reports within the wait.
    r.SetTimeoutMs(1500);
    r.SetCallback(&losses);
    ASSERT_TRUE(r.OpenStream("127.0.0.1", peer.Port(), "video", "", "", false, 0));
    // The connection must be accepted before it can be reset.
    ASSERT_TRUE(peer.Accept());
    peer.Reset();
    ASSERT_TRUE(tarv::test::WaitFor([&] { return losses.video.load() > 0; }, 5000));
    // The thread has to be finished before the exact count is read, or a second report could still
    // arrive after the check.
    ASSERT_TRUE(r.ThreadEnded().Wait(2000));
    EXPECT_EQ(losses.video.load(), 1);
    r.ClearCallback();
    r.Close();
}

}  // namespace
