// The RTSP receiver against a scripted camera: the exact exchanges, the bounded retries, the
// keep-alive pace, TEARDOWN on close, and hostile interleaved data.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/AssembledFrame.h"
#include "media/CRTPOverRTSPReceiver.h"
#include "media/ICameraControl.h"
#include "media/IReceiveFrame.h"
#include "platform/Clock.h"
#include "tests/support/ScriptedRtspPeer.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::ScriptedRtspPeer;
using tarv::test::WaitFor;
using Clock = std::chrono::steady_clock;

// Payload type 96 here must match the one Idr() and the parameter-set packets carry, and trackID=1
// is the track the camera offers for SETUP.
const std::string kSdp =
    "v=0\r\ns=Scripted\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=control:trackID=1\r\n";
// The low five bits of the first byte give the H.264 NAL unit type: 0x67 is 7 (SPS), 0x68 is 8
// (PPS) and 0x65 is 5 (IDR slice).
const std::string kSps = "\x67\x42\x00\x1E";
const std::string kPps = "\x68\xCE";
const std::string kIdr = "\x65\x88\x84";

// Collects the bytes of each delivered frame. They are copied under the lock because frames arrive
// on the receiver's thread while the test polls Get(), which hands back a copy that later frames
// cannot change.
class Frames : public IReceiveFrame {
  public:
    void OnAttach(bool) override {}
    void ReceiveFrame(AssembledFrame* frame) override {
        std::lock_guard<std::mutex> lock(framesLock_);
        frames_.emplace_back(reinterpret_cast<char*>(frame->payload), frame->length);
    }
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> lock(framesLock_);
        return frames_;
    }

  private:
    std::mutex framesLock_;  // guards frames_
    std::vector<std::string> frames_;
};

class LossCounter : public ICameraControl {
  public:
    void OnVideoLost() override { ++lost; }
    void OnAudioLost() override {}
    void OnTalkClosed() override {}
    // Atomic because the receiver reports from its own thread while the test polls the value.
    std::atomic<int> lost{0};
};

// Member order matters: the receiver is declared last and so is destroyed first, while the sink
// and the callback it points to still exist.
struct Client {
    Frames frames;
    LossCounter loss;
    CRTPOverRTSPReceiver receiver;
    // The argument is how long the stream may bring no data before it counts as lost. Tests that
    // provoke that loss pass a short time, and tests that move the clock by hand pass a very long
    // one.
    explicit Client(uint32_t timeoutMs = 10000) {
        receiver.SetCallback(&loss);
        receiver.AddSink(&frames);
        receiver.SetTimeoutMs(timeoutMs);
    }
    // Runs before the receiver member is destroyed, so the owner is already detached when the
    // receiver shuts down at the end of a test.
    ~Client() { receiver.ClearCallback(); }
    bool Open(const ScriptedRtspPeer& peer, const std::string& user = "",
              const std::string& password = "") {
        // "live" becomes the path of the request URL, and the false asks for RTP interleaved on
        // the RTSP connection instead of UDP.
        return receiver.OpenStream(peer.Host(), peer.Port(), "live", user, password, false, 0);
    }
};

// A whole picture in one interleaved packet on channel 0: the marker bit is set, so the frame is
// complete at once and reaches the sink as a start code followed by kIdr.
std::string Idr(uint16_t seq, uint32_t ts) {
    return ScriptedRtspPeer::Rtp(0, 96, seq, ts, true, kIdr);
}

// On loopback a connect may finish immediately instead of later, and the first request must go out
// either way. Each of the five rounds uses a fresh camera and receiver. The full text is compared,
// so the first CSeq of 2 and the header order are fixed too.
TEST(RtspPeer, AConnectionThatCompletesAtOnceStillGetsOptions) {
    for (int i = 0; i < 5; ++i) {
        ScriptedRtspPeer peer;
        Client client;
        ASSERT_TRUE(client.Open(peer));
        ASSERT_TRUE(peer.Accept());
        const std::string r = peer.NextRequest(1000);
        EXPECT_EQ(ScriptedRtspPeer::Method(r), "OPTIONS");
        EXPECT_EQ(r, "OPTIONS rtsp://127.0.0.1:" + std::to_string(peer.Port()) +
                         "/live RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: Tarvella_Agent/99.9\r\n\r\n");
    }
}

TEST(RtspPeer, AnIpv6CameraIsNamedInBrackets) {
    ScriptedRtspPeer peer(true);
    Client client;
    ASSERT_TRUE(client.Open(peer));
    ASSERT_TRUE(peer.Accept());
    // With a five-digit port the 40 characters are exactly the request line: 21 up to the port, 5
    // for the port and 14 for "/live RTSP/1.0".
    EXPECT_EQ(
        peer.NextRequest().substr(0, 40),
        ("OPTIONS rtsp://[::1]:" + std::to_string(peer.Port()) + "/live RTSP/1.0").substr(0, 40));
}

TEST(RtspPeer, DescribeInTwoSegmentsAndThePacketsBehindThePlayReply) {
    ScriptedRtspPeer peer;
    Client client;
    ASSERT_TRUE(client.Open(peer));
    ASSERT_TRUE(peer.Accept());
    std::string r = peer.NextRequest();
    peer.Send(ScriptedRtspPeer::Reply(r));
    r = peer.NextRequest();
    ASSERT_EQ(ScriptedRtspPeer::Method(r), "DESCRIBE");
    const std::string reply =
        ScriptedRtspPeer::Reply(r, "200 OK", "Content-Type: application/sdp\r\n", kSdp);
    // The cut falls inside the description's last line, which is 21 bytes long with its line end:
    // the first segment stops after its "a". A receiver that parsed the body before all of it had
    // come would miss the track's control name, so the SETUP that follows shows that it waited.
    const size_t cut = reply.size() - 20;
    peer.Send(reply.substr(0, cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    peer.Send(reply.substr(cut));
    r = peer.NextRequest();
    ASSERT_EQ(ScriptedRtspPeer::Method(r), "SETUP");
    EXPECT_EQ(ScriptedRtspPeer::Header(r, "Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
    peer.Send(ScriptedRtspPeer::Reply(
        r, "200 OK", "Session: 77;timeout=60\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n"));
    r = peer.NextRequest();
    ASSERT_EQ(ScriptedRtspPeer::Method(r), "PLAY");
    // The SETUP reply said "77;timeout=60"; the session is sent back without its parameters.
    EXPECT_EQ(ScriptedRtspPeer::Header(r, "Session"), "77");
    // The first key frame travels in the same segment as the PLAY reply.
    const std::string first = ScriptedRtspPeer::Rtp(0, 96, 1, 9000, false, kSps) +
                              ScriptedRtspPeer::Rtp(0, 96, 2, 9000, false, kPps) + Idr(3, 9000);
    peer.Send(ScriptedRtspPeer::Reply(r, "200 OK", "Session: 77\r\n") + first);
    ASSERT_TRUE(WaitFor([&] { return !client.frames.Get().empty(); }, 3000));
    // The length is given because the literal begins with zero bytes, which would otherwise end
    // the string at once.
    const std::string sc("\0\0\0\1", 4);
    // Three packets with the same timestamp, of which just the last has the marker, make one
    // frame, with a start code before each NAL unit.
    EXPECT_EQ(client.frames.Get()[0], sc + kSps + sc + kPps + sc + kIdr);
    EXPECT_EQ(client.receiver.VideoCodec(), 2);
    EXPECT_TRUE(client.receiver.StreamUp());
}

// Credentials are held back until the camera asks: OPTIONS and the first DESCRIBE go without them,
// the 401 makes the receiver repeat DESCRIBE in the challenge's scheme, and SETUP carries them on
// without a new challenge. TEARDOWN names the session but no credentials.
TEST(RtspPeer, CredentialsAnswerTheChallengeOnceAndNeverTheTeardown) {
    struct Row {
        const char* name;
        std::string challenge;
        std::string scheme;
    };
    const Row rows[] = {
        {"Basic", "WWW-Authenticate: Basic realm=\"cam\"\r\n", "Basic "},
        {"Digest", "WWW-Authenticate: Digest realm=\"cam\", nonce=\"abc123\"\r\n", "Digest "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedRtspPeer peer;
        Client client;
        ASSERT_TRUE(client.Open(peer, "admin", "pw"));
        ASSERT_TRUE(peer.Accept());
        std::string r = peer.NextRequest();
        EXPECT_EQ(ScriptedRtspPeer::Header(r, "Authorization"), "");
        peer.Send(ScriptedRtspPeer::Reply(r));
        r = peer.NextRequest();
        EXPECT_EQ(ScriptedRtspPeer::Header(r, "Authorization"), "");
        peer.Send(ScriptedRtspPeer::Reply(r, "401 Unauthorized", row.challenge));
        r = peer.NextRequest();
        ASSERT_EQ(ScriptedRtspPeer::Method(r), "DESCRIBE");
        // rfind with position 0 matches at the start alone, so this is a prefix test on the scheme
        // name.
        EXPECT_EQ(ScriptedRtspPeer::Header(r, "Authorization").rfind(row.scheme, 0), 0u) << r;
        peer.Send(ScriptedRtspPeer::Reply(r, "200 OK", "Content-Type: application/sdp\r\n", kSdp));
        r = peer.NextRequest();
        ASSERT_EQ(ScriptedRtspPeer::Method(r), "SETUP");
        EXPECT_NE(ScriptedRtspPeer::Header(r, "Authorization"), "");
        peer.Send(ScriptedRtspPeer::Reply(r, "200 OK", "Session: 9\r\n"));
        r = peer.NextRequest();
        ASSERT_EQ(ScriptedRtspPeer::Method(r), "PLAY");
        peer.Send(ScriptedRtspPeer::Reply(r, "200 OK", "Session: 9\r\n") + Idr(1, 1));
        ASSERT_TRUE(WaitFor([&] { return client.receiver.StreamUp(); }, 3000));
        const auto closeStart = Clock::now();
        // Close runs on a second thread so that this one can read the TEARDOWN and see the
        // connection end while Close is still at work.
        std::thread closer([&] { client.receiver.Close(); });
        r = peer.NextRequest(2000);
        EXPECT_EQ(ScriptedRtspPeer::Method(r), "TEARDOWN");
        EXPECT_EQ(ScriptedRtspPeer::Header(r, "Authorization"), "");
        EXPECT_EQ(ScriptedRtspPeer::Header(r, "Session"), "9");
        EXPECT_TRUE(peer.Peer().WaitForClientClose(2000));
        closer.join();
        EXPECT_LT(Clock::now() - closeStart, std::chrono::seconds(2));
        // A close the owner asked for is not reported to it as a loss.
        EXPECT_EQ(client.loss.lost.load(), 0);
    }
}

TEST(RtspPeer, RefusalsAreRetriedAFewTimesThenReportedOrFinal) {
    struct Row {
        const char* name;
        std::string status;
        std::string headers;
        int requests;  // DESCRIBE requests the camera sees before the receiver gives up
        int losses;    // reports to the owner
        bool paced;    // a non-auth refusal is re-sent after a pause
    };
    // A refusal that may pass is tried three times in all and then reported, so the owner can
    // reconnect. An authentication failure is final and brings no report: with a challenge there
    // is one request without credentials and one with them, and without a challenge there is
    // nothing to answer, so the first request is also the last.
    const Row rows[] = {
        {"404", "404 Not Found", "", 3, 1, true},
        {"500", "500 Internal Server Error", "", 3, 1, true},
        {"a wrong password: the same challenge again is final", "401 Unauthorized",
         "WWW-Authenticate: Basic realm=\"cam\"\r\n", 2, 0, false},
        {"401 without a challenge", "401 Unauthorized", "", 1, 0, false},
        {"a content type that is not a description", "200 OK", "Content-Type: text/html\r\n", 3, 1,
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedRtspPeer peer;
        Client client;
        ASSERT_TRUE(client.Open(peer, "admin", "wrong"));
        ASSERT_TRUE(peer.Accept());
        std::string r = peer.NextRequest();
        peer.Send(ScriptedRtspPeer::Reply(r));
        int describes = 0;
        std::vector<Clock::time_point> times;
        while (true) {
            // Two seconds without a request end the count, so this wait has to be longer than the
            // receiver's pause between retries; otherwise the loop would stop early and count too
            // few.
            r = peer.NextRequest(2000);
            if (r.empty()) {
                break;
            }
            ASSERT_EQ(ScriptedRtspPeer::Method(r), "DESCRIBE");
            ++describes;
            times.push_back(Clock::now());
            peer.Send(ScriptedRtspPeer::Reply(r, row.status, row.headers));
        }
        EXPECT_EQ(describes, row.requests);
        // The loss is reported as the receive thread ends.
        EXPECT_TRUE(WaitFor([&] { return client.loss.lost.load() == row.losses; }, 2000));
        // In the rows that expect no loss the wait above succeeds at once, so this second look is
        // what catches a late report. In the other rows it catches a duplicate.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(client.loss.lost.load(), row.losses);
        EXPECT_EQ(client.receiver.GetStatus(), kReceiverTimedOut);
        if (row.paced) {
            for (size_t i = 1; i < times.size(); ++i) {
                EXPECT_GE(times[i] - times[i - 1], std::chrono::milliseconds(400));
            }
        }
    }
}

TEST(RtspPeer, ARefusedConnectIsReportedSoTheOwnerRetries) {
    tarv::test::RefusedPort refused;
    Client client;
    // OpenStream succeeds although nothing listens on the port: the failed connect shows later,
    // through the loss report and a status that differs from a time-out.
    ASSERT_TRUE(client.receiver.OpenStream("127.0.0.1", refused.Port(), "live", "", "", false, 0));
    EXPECT_TRUE(WaitFor([&] { return client.loss.lost.load() == 1; }, 3000));
    EXPECT_EQ(client.receiver.GetStatus(), kReceiverConnectFailed);
}

TEST(RtspPeer, KeepAlivesFollowTheSessionTimeout) {
    struct Row {
        const char* name;
        std::string session;
        double minGap;
        double maxGap;
    };
    // The gaps fit half the session timeout less two seconds, but at least one second: 10 gives 5
    // - 2 = 3 s, 6 gives 3 - 2 = 1 s, and 4 would give 0 and is held at 1 s.
    const Row rows[] = {
        {"timeout 4: one a second, not a flood", "Session: 5;timeout=4", 0.8, 1.5},
        {"timeout 6: one a second", "Session: 5;timeout=6", 0.8, 1.5},
        {"timeout 10: every 3 s", "Session: 5;timeout=10", 2.7, 3.6},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedRtspPeer peer;
        Client client;
        ASSERT_TRUE(client.Open(peer));
        ASSERT_TRUE(peer.Accept());
        std::string r = peer.NextRequest();
        // The Public header offers both parameter methods, and the keep-alives are then expected
        // to alternate between them, starting with SET_PARAMETER.
        peer.Send(ScriptedRtspPeer::Reply(
            r, "200 OK",
            "Public: OPTIONS, DESCRIBE, SETUP, PLAY, SET_PARAMETER, GET_PARAMETER\r\n"));
        r = peer.NextRequest();
        peer.Send(ScriptedRtspPeer::Reply(r, "200 OK", "Content-Type: application/sdp\r\n", kSdp));
        r = peer.NextRequest();
        peer.Send(ScriptedRtspPeer::Reply(r, "200 OK", row.session + "\r\n"));
        r = peer.NextRequest();
        peer.Send(ScriptedRtspPeer::Reply(r, "200 OK", "Session: 5\r\n"));
        std::vector<std::string> methods;
        std::vector<Clock::time_point> times;
        // The number of the next packet, so seq - 1 packets have been sent at any time. The check
        // at the end allows one fewer: after 50 packets seq is 51 and at least 49 frames must have
        // arrived.
        uint16_t seq = 1;
        // Long enough for several keep-alives at either pace: 4.5 s for the one-second rows, 10 s
        // for the row with three seconds between them.
        const auto until = Clock::now() + std::chrono::milliseconds(row.minGap < 2 ? 4500 : 10000);
        while (Clock::now() < until) {
            // Data keeps flowing; each keep-alive is answered, the answer lands between
            // packets.
            peer.Send(Idr(seq, seq));
            ++seq;
            // This wait also paces the video, to about one packet every 100 ms while no request
            // comes.
            r = peer.NextRequest(100);
            if (!r.empty()) {
                methods.push_back(ScriptedRtspPeer::Method(r));
                times.push_back(Clock::now());
                peer.Send(ScriptedRtspPeer::Reply(r, "200 OK", "Session: 5\r\n") + Idr(seq, seq));
                ++seq;
            }
        }
        ASSERT_GE(methods.size(), 2u);
        for (size_t i = 0; i < methods.size(); ++i) {
            EXPECT_EQ(methods[i], i % 2 == 0 ? "SET_PARAMETER" : "GET_PARAMETER");
        }
        for (size_t i = 1; i < times.size(); ++i) {
            const double gap = std::chrono::duration<double>(times[i] - times[i - 1]).count();
            EXPECT_GE(gap, row.minGap);
            EXPECT_LE(gap, row.maxGap);
        }
        // Every packet, also those behind the keep-alive replies, reached the sink.
        EXPECT_TRUE(WaitFor([&] { return client.frames.Get().size() + 1 >= seq - 1u; }, 2000))
            << client.frames.Get().size() << " of " << seq - 1;
        EXPECT_EQ(client.loss.lost.load(), 0);
    }
}

// On a clock the test moves: the keep-alive comes when its interval is over, not before; a
// server that announces no session timeout is given RTSP's 60 s.
TEST(RtspPeer, AnUnannouncedSessionTimeoutIsTakenAsSixtySeconds) {
    struct Row {
        const char* name;
        std::string session;
        uint64_t intervalMs;
    };
    const Row rows[] = {
        {"no timeout announced", "Session: 5", 28000},
        {"timeout 60 announced", "Session: 5;timeout=60", 28000},
        {"timeout 20 announced", "Session: 5;timeout=20", 8000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tarv::ManualClock clock;
        tarv::ScopedClock scoped(clock);
        ScriptedRtspPeer peer;
        // The data time-out of ten minutes lies far beyond the 28 s the clock moves at most, so
        // the jump cannot be taken for a stalled stream.
        Client client(600000);
        ASSERT_TRUE(client.Open(peer));
        ASSERT_TRUE(peer.Accept());
        ASSERT_TRUE(peer.Handshake(kSdp, Idr(1, 1), row.session));
        // The receiver must be streaming before the clock moves, or the jump would fall into the
        // handshake.
        ASSERT_TRUE(WaitFor([&] { return client.frames.Get().size() == 1; }, 3000));
        // Stops one second short of the interval, for example at 27 s of 28. The waits for
        // requests run in real time, so the half second below gives a keep-alive sent too early
        // time to show.
        clock.Advance(row.intervalMs - 1000);
        const std::string early = peer.NextRequest(500);
        EXPECT_TRUE(early.empty()) << early;
        clock.Advance(1000);
        const std::string due = peer.NextRequest(3000);
        EXPECT_FALSE(due.empty());
        EXPECT_NE(ScriptedRtspPeer::Method(due), "TEARDOWN") << due;
        EXPECT_EQ(client.loss.lost.load(), 0);
    }
}

TEST(RtspPeer, HostileInterleavedData) {
    struct Row {
        const char* name;
        std::string bytes;
    };
    // Wraps bytes in the interleaved framing: a dollar sign, the channel and a 16-bit length, high
    // byte first. A 40-byte packet on channel 1 gets the head 24 01 00 28 in hex.
    auto raw = [](uint8_t channel, const std::string& packet) {
        return std::string{'$', static_cast<char>(channel), static_cast<char>(packet.size() >> 8),
                           static_cast<char>(packet.size())} +
               packet;
    };
    // A valid RTP header: version 2, marker with payload type 96, sequence 5, timestamp 7 and a
    // four-byte SSRC. Its length is explicit because it contains zero bytes.
    const std::string header12 =
        std::string("\x80\xE0\x00\x05\x00\x00\x00\x07\x01\x02\x03\x04", 12);
    // The damaged packets claim more than they hold. Fifteen CSRCs need 60 bytes after the 12-byte
    // header, but the packet has 22 in all; the extension claims 65535 words in a 16-byte packet;
    // the padding count is 255 over a two-byte payload. In the reply with a body, the five bytes
    // look like an interleaved head with length 65535, so a reader that ignored Content-Length
    // would swallow the good packet behind them.
    const Row rows[] = {
        {"a 40-byte packet on the RTCP channel", raw(1, std::string(40, '\x81'))},
        {"shorter than an RTP header", raw(0, "\x80\x60\x00")},
        {"fifteen CSRCs in a short packet",
         raw(0, std::string("\x8F\xE0", 2) + std::string(20, 'c'))},
        {"an extension longer than the packet",
         raw(0,
             std::string("\x90\xE0\x00\x05\x00\x00\x00\x07\x01\x02\x03\x04\xBE\xDE\xFF\xFF", 16))},
        {"padding larger than the payload",
         raw(0, std::string("\xA0\xE0\x00\x05\x00\x00\x00\x07\x01\x02\x03\x04\x65\xFF", 14))},
        {"not version 2",
         raw(0, std::string("\x40\xE0\x00\x05\x00\x00\x00\x07\x01\x02\x03\x04\x65", 13))},
        {"text before the next packet", "garbage without a dollar"},
        {"a keep-alive reply between packets", "RTSP/1.0 200 OK\r\nCSeq: 9\r\nSession: 1\r\n\r\n"},
        {"a reply with a body that holds a dollar",
         std::string("RTSP/1.0 200 OK\r\nCSeq: 9\r\nContent-Length: 5\r\n\r\n") +
             std::string("$\0\xFF\xFF!", 5)},
        {"an unknown channel", raw(7, header12 + "\x65x")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedRtspPeer peer;
        Client client;
        ASSERT_TRUE(client.Open(peer));
        ASSERT_TRUE(peer.Accept());
        ASSERT_TRUE(peer.Handshake(kSdp, Idr(1, 1)));
        ASSERT_TRUE(WaitFor([&] { return client.frames.Get().size() == 1; }, 3000));
        // Both go out in one send, so the receiver has to find the start of the good packet by
        // itself. Its sequence number follows that of the first picture.
        peer.Send(row.bytes + Idr(2, 2));
        // The packet behind the hostile bytes still arrives, alone.
        ASSERT_TRUE(WaitFor([&] { return client.frames.Get().size() == 2; }, 3000))
            << client.frames.Get().size();
        const std::string sc("\0\0\0\1", 4);
        // Exact equality shows that no byte of the bad data was joined to the picture.
        EXPECT_EQ(client.frames.Get()[1], sc + kIdr);
        // Nothing but receiver reports and keep-alives goes back to the camera.
        const std::string next = peer.NextRequest(200);
        EXPECT_TRUE(next.empty()) << next;
    }
}

TEST(RtspPeer, ARepliesPhaseThatNeverEndsIsBounded) {
    ScriptedRtspPeer peer;
    Client client;
    ASSERT_TRUE(client.Open(peer));
    ASSERT_TRUE(peer.Accept());
    peer.NextRequest();
    // A reply that never reaches its blank line, refreshed all the time.
    const std::string chunk(8192, 'x');
    // Twelve chunks are about 96 KB in roughly a quarter of a second. With the 3 s wait below this
    // stays well under the client's 10 s data time-out, so the loss must come from a bound on the
    // unfinished reply and not from silence.
    for (int i = 0; i < 12 && client.receiver.IsRunning(); ++i) {
        peer.Send(i == 0 ? "RTSP/1.0 200 OK\r\n" + chunk : chunk);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(WaitFor([&] { return client.loss.lost.load() == 1; }, 3000));
}

TEST(RtspPeer, TheStreamStoppingIsALossAfterTheTimeout) {
    ScriptedRtspPeer peer;
    // The handshake brings a single picture and then nothing, so the one-second time-out runs out
    // on a connection that is still open.
    Client client(1000);
    ASSERT_TRUE(client.Open(peer));
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(peer.Handshake(kSdp, Idr(1, 1)));
    ASSERT_TRUE(WaitFor([&] { return client.receiver.StreamUp(); }, 3000));
    EXPECT_TRUE(WaitFor([&] { return client.loss.lost.load() == 1; }, 3000));
    EXPECT_FALSE(client.receiver.StreamUp());
    EXPECT_EQ(client.receiver.GetStatus(), kReceiverTimedOut);
    // Leaves time for a second report, which must not come: one stall is one loss.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(client.loss.lost.load(), 1);
}

TEST(RtspPeer, CloseDuringTheReopenWaitReturnsAtOnce) {
    ScriptedRtspPeer peer;
    Client client;
    ASSERT_TRUE(client.Open(peer));
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(peer.Handshake(kSdp, Idr(1, 1)));
    ASSERT_TRUE(WaitFor([&] { return client.receiver.StreamUp(); }, 3000));
    ASSERT_TRUE(client.receiver.Reopen());
    // The old connection saw its TEARDOWN; the new one waits 3 s before it connects.
    EXPECT_EQ(ScriptedRtspPeer::Method(peer.NextRequest(2000)), "TEARDOWN");
    // Puts the Close well inside the 3 s wait, with about 2.5 s of it left, so returning within a
    // second means that Close cut the wait short.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = Clock::now();
    client.receiver.Close();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    // Four seconds outlast what was left of the wait, so a connect that survived the Close would
    // be seen here.
    EXPECT_FALSE(peer.Accept(4000));
    EXPECT_EQ(client.loss.lost.load(), 0);
}

}  // namespace
