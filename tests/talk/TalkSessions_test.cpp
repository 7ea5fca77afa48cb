// Talk sessions against loopback fake cameras, with the microphone read from a fixture through
// SDL's disk driver: each make's conversation, the audio the camera receives, the restart by
// the session after a close, the time-out and the stop.
#include <gtest/gtest.h>
#include <openssl/md5.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/Base64.h"
#include "media/CRTPOverRTSPReceiver.h"
#include "media/ICameraControl.h"
#include "platform/Clock.h"
#include "talk/CAudioInReceiver.h"
#include "talk/CPostRTSP.h"
#include "talk/QOVAAudioIn_UDP.h"
#include "talk/TalkFactory.h"
#include "tests/support/FakeTalkCamera.h"
#include "tests/support/ScopedPlugIn.h"
#include "tests/support/SlowReaderPeer.h"
#include "tests/support/StopPrompt.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::FakeTalkCamera;
using tarv::test::FakeTalkConnection;
using tarv::test::MicrophoneFixture;
using tarv::test::WaitFor;

const std::string kUa = "User-Agent: Tarvella_Agent/99.9_A\r\n";

std::string Md5(const std::string& text) {
    unsigned char d[MD5_DIGEST_LENGTH];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    MD5(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
#pragma GCC diagnostic pop
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    }
    return std::string(hex, 32);
}

// The camera session as the talk client sees it: a closed talk session is restarted from the
// session's own thread, as its monitor does.
class RestartingSession : public ICameraControl {
  public:
    explicit RestartingSession(std::function<void()> restart)
        : restart_(std::move(restart)), worker_([this] { Run(); }) {}
    ~RestartingSession() override { Quiesce(); }

    void OnVideoLost() override {}
    void OnAudioLost() override {}
    void OnTalkClosed() override {
        std::lock_guard<std::mutex> g(lock_);
        ++pending_;
        ++closed;
        wake_.notify_all();
    }
    // Ends the restarting thread; no restart runs afterwards.
    void Quiesce() {
        {
            std::lock_guard<std::mutex> g(lock_);
            stop_ = true;
            wake_.notify_all();
        }
        if (worker_.joinable()) {
            worker_.join();
        }
    }
    std::atomic<int> closed{0};

  private:
    void Run() {
        std::unique_lock<std::mutex> g(lock_);
        while (true) {
            wake_.wait(g, [this] { return stop_ || pending_ > 0; });
            if (stop_) {
                return;
            }
            --pending_;
            g.unlock();
            restart_();
            g.lock();
        }
    }

    std::function<void()> restart_;
    std::mutex lock_;  // guards pending_ and stop_
    std::condition_variable wake_;
    int pending_ = 0;
    bool stop_ = false;
    std::thread worker_;
};

TalkTarget Target(int32_t make, const std::string& path, const std::string& model = "") {
    TalkTarget t;
    t.user = "admin";
    t.password = "secret";
    t.digestUri = path;
    t.path = path;
    t.hostText = "cam";
    t.make = make;
    t.model = model;
    return t;
}

class TalkSession : public ::testing::Test {
  protected:
    void SetUp() override { mic_ = std::make_unique<MicrophoneFixture>(dir_.File("mic.raw"), 100); }
    void TearDown() override {
        client_.ClearCallback();
        session_.Quiesce();
        client_.Stop();
    }
    void Start(const TalkTarget& target, const std::string& host, uint16_t port,
               bool capture = true) {
        client_.SetCallback(&session_);
        if (capture) {
            ASSERT_TRUE(client_.StartCapture());
        }
        client_.Configure(target);
        ASSERT_TRUE(client_.Open(host, port));
    }
    // Reads blocks of audio and checks them against the fixture.
    void ExpectMuLaw(FakeTalkConnection& conn, size_t blocks) {
        const std::string audio = conn.ReadBytes(800 * blocks);
        ASSERT_EQ(audio.size(), 800 * blocks);
        EXPECT_EQ(mic_->CheckMuLawStream(audio), "");
        EXPECT_GE(mic_->FindMuLawBlock(audio.substr(0, 800)), 0);
    }

    tarv::test::TempDir dir_;
    std::unique_ptr<MicrophoneFixture> mic_;
    CAudioInReceiver client_;
    RestartingSession session_{[this] { client_.Restart(); }};
};

// A 401 with a Digest challenge: the session restarts the client, whose new request carries
// the answer, and mu-law follows at once.
TEST_F(TalkSession, Make9DigestThenMuLaw) {
    FakeTalkCamera camera;
    Start(Target(9, "/axis-cgi/audio/transmit.cgi"), camera.Host(), camera.Port());
    const std::string plain =
        "POST /axis-cgi/audio/transmit.cgi HTTP/1.1\r\n" + kUa +
        "Host: cam\r\nContent-Length: 0\r\nDNT: 1\r\nConnection: Keep-Alive\r\n"
        "Cache-Control: no-cache\r\nContent-Type: audio/basic\r\n";
    ASSERT_TRUE(camera.Accept());
    EXPECT_EQ(camera.Conn().ReadRequest(), plain + "\r\n");
    camera.Conn().Send(FakeTalkCamera::DigestChallenge());
    EXPECT_TRUE(camera.Conn().WaitForClientClose());

    ASSERT_TRUE(camera.Accept());
    const std::string ha1 = Md5("admin:r:secret");
    const std::string ha2 = Md5("POST:/axis-cgi/audio/transmit.cgi");
    const std::string response = Md5(ha1 + ":n:00000001:4k8m3p6q2r:auth:" + ha2);
    EXPECT_EQ(camera.Conn().ReadRequest(),
              plain +
                  "Authorization: Digest username=\"admin\", realm=\"r\", algorithm=\"MD5\", "
                  "nonce=\"n\", uri=\"/axis-cgi/audio/transmit.cgi\",qop=auth, nc=00000001, "
                  "cnonce=\"4k8m3p6q2r\", response=\"" +
                  response + "\"\r\n\r\n");
    ExpectMuLaw(camera.Conn(), 6);
    EXPECT_TRUE(WaitFor([&] { return client_.IsStreaming(); }));
    EXPECT_EQ(session_.closed.load(), 1);
}

// A first 200 gets the same request again and no audio.
TEST_F(TalkSession, Make8FirstOkAsksAgainWithoutAudio) {
    FakeTalkCamera camera;
    Start(Target(8, "/cgi-bin/instream.cgi"), camera.Host(), camera.Port());
    ASSERT_TRUE(camera.Accept());
    const std::string first = camera.Conn().ReadRequest();
    ASSERT_NE(first, "");
    camera.Conn().Send(FakeTalkCamera::Ok());
    EXPECT_EQ(camera.Conn().ReadRequest(), first);
    EXPECT_EQ(camera.Conn().Pending(400), "");
    EXPECT_EQ(client_.Status(), CAudioInReceiver::kSecond);
}

// Basic after a 401, then mu-law: make 62 with PUT.
TEST_F(TalkSession, Make62BasicThenMuLaw) {
    FakeTalkCamera camera;
    Start(Target(62, "/cgi-bin/audio.fcgi"), camera.Host(), camera.Port());
    ASSERT_TRUE(camera.Accept());
    ASSERT_NE(camera.Conn().ReadRequest(), "");
    camera.Conn().Send(FakeTalkCamera::BasicChallenge());
    ASSERT_TRUE(camera.Accept());
    EXPECT_EQ(camera.Conn().ReadRequest(),
              "PUT /cgi-bin/audio.fcgi HTTP/1.1\r\nHost: cam\r\nCache-Control: no-cache\r\n"
              "Content-Length: 0\r\nConnection: Keep-Alive\r\n" +
                  kUa + "Authorization: Basic YWRtaW46c2VjcmV0\r\n\r\n");
    ExpectMuLaw(camera.Conn(), 5);
}

TEST_F(TalkSession, Make59StreamsWithoutWaiting) {
    FakeTalkCamera camera;
    Start(Target(59, "/cgi-bin/audio.cgi?userName=admin&password=secret"), camera.Host(),
          camera.Port());
    ASSERT_TRUE(camera.Accept());
    EXPECT_NE(camera.Conn().ReadRequest().find("Content-Type:multipart/form-data;boundary="
                                               "myboundary\r\n\r\n"),
              std::string::npos);
    ExpectMuLaw(camera.Conn(), 5);
}

// Make 67 without a path: raw PCM at once, no request.
TEST_F(TalkSession, Make67RawPcm) {
    FakeTalkCamera camera;
    Start(Target(67, ""), camera.Host(), camera.Port());
    ASSERT_TRUE(camera.Accept());
    const std::string audio = camera.Conn().ReadBytes(1600 * 5);
    ASSERT_EQ(audio.size(), 1600u * 5);
    EXPECT_EQ(mic_->CheckPcmStream(audio), "");
    EXPECT_GE(mic_->FindPcmBlock(audio.substr(0, 1600)), 0);
}

// Make 24: info, recv, then one chunked request per block, each answered with the next index;
// "Connection: close" forces a reconnect through the session, after which the chunks go on.
TEST_F(TalkSession, Make24ExchangeWithForcedReconnect) {
    FakeTalkCamera camera;
    Start(Target(24, "/-wvaudio-01-/info"), camera.Host(), camera.Port());
    ASSERT_TRUE(camera.Accept());
    EXPECT_EQ(camera.Conn().ReadRequest(),
              "GET /-wvaudio-01-/info HTTP/1.1\r\nConnection: Keep-Alive\r\n" + kUa +
                  "Host: cam\r\n\r\n");
    camera.Conn().Send(FakeTalkCamera::Ok());
    const std::string recv = camera.Conn().ReadRequest();
    EXPECT_EQ(recv.substr(recv.size() - 12), "0\r\n\r\n...\r\n\r\n");
    auto indexReply = [](uint32_t index, const std::string& headers = "") {
        std::string record = {'\x09',
                              '\x00',
                              static_cast<char>(index >> 24),
                              static_cast<char>(index >> 16),
                              static_cast<char>(index >> 8),
                              static_cast<char>(index),
                              '\r',
                              '\n'};
        return FakeTalkCamera::Ok(headers, record);
    };
    camera.Conn().Send(indexReply(1000));
    std::string audio;
    auto readChunk = [&](FakeTalkConnection& conn, uint32_t index) {
        const std::string request = conn.ReadRequest();
        const std::string head =
            "POST /-wvaudio-01-/recv?t=win-a-300&l=100&i=" + std::to_string(index) +
            " HTTP/1.1\r\n";
        ASSERT_EQ(request.substr(0, head.size()), head);
        ASSERT_NE(request.find("Content-Length: 925\r\n"), std::string::npos);
        const std::string body = request.substr(request.size() - 925);
        for (int c = 0; c < 10; ++c) {
            ASSERT_EQ(body.substr(92 * c, 10), std::string("56\r\n\x02\x00\x00\x00\x00\x01", 10));
            audio += body.substr(92 * c + 10, 80);
        }
        ASSERT_EQ(body.substr(920), "0\r\n\r\n");
    };
    readChunk(camera.Conn(), 1000);
    camera.Conn().Send(indexReply(1001));
    readChunk(camera.Conn(), 1001);
    camera.Conn().Send(indexReply(1002, "Connection: close\r\n"));
    EXPECT_TRUE(camera.Conn().WaitForClientClose());
    ASSERT_TRUE(camera.Accept());
    readChunk(camera.Conn(), 1002);
    camera.Conn().Send(indexReply(1003));
    readChunk(camera.Conn(), 1003);
    EXPECT_EQ(mic_->CheckMuLawStream(audio), "");
    EXPECT_EQ(session_.closed.load(), 1);
}

// Ten seconds without a reply or a successful send: state 1, no credentials, and the session
// is asked to restart, which opens a fresh connection.
TEST_F(TalkSession, TimeOutAfterTenSilentSeconds) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    FakeTalkCamera camera;
    Start(Target(13, ""), camera.Host(), camera.Port(), false);
    ASSERT_TRUE(camera.Accept());
    EXPECT_EQ(camera.Conn().Pending(300), "");
    clock.Advance(CAudioInReceiver::kTimeoutMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(session_.closed.load(), 0);
    clock.Advance(1);
    EXPECT_TRUE(WaitFor([&] { return session_.closed.load() == 1; }));
    EXPECT_EQ(client_.Status(), CAudioInReceiver::kFirst);
    EXPECT_FALSE(client_.AuthNeeded());
    ASSERT_TRUE(camera.Accept());
}

// Stop ends the connection, the capture and the state, whatever the client was doing.
TEST_F(TalkSession, StopWhileStreaming) {
    FakeTalkCamera camera;
    Start(Target(62, "/cgi-bin/audio.fcgi"), camera.Host(), camera.Port());
    ASSERT_TRUE(camera.Accept());
    ASSERT_NE(camera.Conn().ReadRequest(), "");
    camera.Conn().Send(FakeTalkCamera::Ok());
    ExpectMuLaw(camera.Conn(), 2);
    client_.ClearCallback();
    EXPECT_TRUE(client_.Stop());
    EXPECT_TRUE(camera.Conn().WaitForClientClose());
    EXPECT_EQ(client_.Status(), CAudioInReceiver::kIdle);
    EXPECT_FALSE(client_.IsCapturing());
    EXPECT_FALSE(client_.IsStreaming());
    EXPECT_FALSE(client_.HasThread());
    EXPECT_EQ(session_.closed.load(), 0);
}

// The UDP model: four TCP connections (id, prepare, call start, and call stop at the end) and
// RTP over UDP from the negotiated port to the same port of the camera.
TEST_F(TalkSession, UdpModelCallWithRtpOverUdp) {
    QOVA::QOVAAudioIn_UDP::SetBindAddressForTest(0x7F000001);
    FakeTalkCamera camera("127.0.0.2");
    tarv::test::FakeTalkUdpCamera rtp("127.0.0.2");
    Start(Target(8, "", "SPD-200-S 30X"), camera.Host(), camera.Port(), false);
    ASSERT_TRUE(camera.Accept());
    EXPECT_EQ(
        camera.Conn().ReadRequest(),
        "POST /kdsapi/link/authenticationid HTTP/1.1\r\nConnection: Keep-Alive\r\n" + kUa + "\r\n");
    camera.Conn().Send(FakeTalkCamera::Ok("", "<authenticationid>A1</authenticationid>"));
    EXPECT_TRUE(camera.Conn().WaitForClientClose());

    ASSERT_TRUE(camera.Accept());
    EXPECT_EQ(
        camera.Conn().ReadRequest(),
        "POST /kdsapi/video/call/prepare HTTP/1.1\r\nConnecton: Keep-Alive\r\n" + kUa + "\r\n");
    std::string digest(64, '\0');
    const std::string md5 = Md5("admin,secret,A1");
    digest.resize(static_cast<size_t>(Base64Encode(digest.data(),
                                                   reinterpret_cast<const uint8_t*>(md5.data()),
                                                   static_cast<int>(md5.size()))));
    const std::string info =
        "<contentroot><authenticationinfo><username>admin</username>"
        "<password>" +
        digest +
        "</password><authenticationid>A1</authenticationid>"
        "</authenticationinfo>";
    const std::string prepare = info + "</contentroot>\r\n";
    EXPECT_EQ(camera.Conn().ReadBytes(prepare.size()), prepare);
    camera.Conn().Send(FakeTalkCamera::Ok(
        "", "<contentroot><id>C7</id><rtp>" + std::to_string(rtp.Port()) + "</rtp></contentroot>"));
    EXPECT_TRUE(camera.Conn().WaitForClientClose());

    ASSERT_TRUE(camera.Accept());
    const std::string call = info + "<callstartinfo><id>C7</id></callstartinfo></contentroot>";
    EXPECT_EQ(camera.Conn().ReadRequest(),
              "POST /kdsapi/video/call/start HTTP/1.1\r\nConnection: Keep-Alive\r\n" + kUa +
                  "Content-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call);
    EXPECT_EQ(camera.Conn().ReadBytes(2), "\r\n");
    camera.Conn().Send(FakeTalkCamera::Ok());

    uint16_t from = 0;
    for (uint32_t n = 0; n < 3; ++n) {
        const std::vector<uint8_t> packet = rtp.Receive(20000, &from);
        ASSERT_EQ(packet.size(), 652u);
        EXPECT_EQ(from, rtp.Port());
        const std::vector<uint8_t> header = {0x80,
                                             0x00,
                                             0x00,
                                             static_cast<uint8_t>(n),
                                             0x00,
                                             0x00,
                                             static_cast<uint8_t>((640 * n) >> 8),
                                             static_cast<uint8_t>(640 * n),
                                             0x01,
                                             0x54,
                                             0xD4,
                                             0x79};
        EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + 12), header);
        EXPECT_EQ(std::string(packet.begin() + 12, packet.end()), mic_->MuLawRange(640 * n, 640));
    }
    EXPECT_TRUE(WaitFor([&] { return client_.IsStreaming(); }));

    client_.ClearCallback();
    session_.Quiesce();
    std::thread stopper([&] { client_.Stop(); });
    ASSERT_TRUE(camera.Accept());
    EXPECT_EQ(camera.Conn().ReadRequest(),
              "POST /kdsapi/video/call/stop HTTP/1.1\r\nConnection: Keep-Alive\r\n" + kUa + "\r\n");
    EXPECT_EQ(camera.Conn().ReadBytes(call.size() + 2), call + "\r\n");
    stopper.join();
    EXPECT_FALSE(client_.IsStreaming());
    // What was sent before the stop may still wait in the socket; after it, nothing comes.
    for (int i = 0; i < 1000 && !rtp.Receive(200).empty(); ++i) {
    }
    EXPECT_TRUE(rtp.Receive(300).empty());
    QOVA::QOVAAudioIn_UDP::SetBindAddressForTest(0);
}

// The next RTSP request that arrived Base64-encoded on the tunnel's POST half.
std::string NextRtsp(FakeTalkConnection& post) {
    std::string b64;
    for (int i = 0; i < 200; ++i) {
        b64 += post.Pending(50);
        if (!b64.empty()) {
            std::string out(b64.size(), '\0');
            const int n = Base64Decode(reinterpret_cast<uint8_t*>(out.data()),
                                       static_cast<int>(out.size()), b64.c_str());
            if (n > 4) {
                out.resize(static_cast<size_t>(n));
                if (out.substr(out.size() - 4) == "\r\n\r\n") {
                    return out;
                }
            }
        }
    }
    return {};
}

// Decodes Base64 four characters at a time, so requests encoded one after another (each padded
// on its own) come out whole even when they arrive in one read.
std::string DecodeQuads(const std::string& b64) {
    std::string text;
    for (size_t at = 0; at + 4 <= b64.size(); at += 4) {
        uint8_t bytes[4];
        const int n =
            Base64Decode(bytes, static_cast<int>(sizeof bytes), b64.substr(at, 4).c_str());
        if (n > 0) {
            text.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
        }
    }
    return text;
}

// The GET half's request and reply and the POST half's header of a make-66 tunnel; hands back
// the POST connection.
std::unique_ptr<FakeTalkConnection> OpenTunnel(FakeTalkCamera& camera) {
    const std::string tunnel =
        " /unicast/codec1 HTTP/1.1\r\nx-sessioncookie: 70b4e2c9d13fa865\r\n"
        "Accept: application/x-rtsp-tunnelled\r\n" +
        kUa + "\r\n";
    if (!camera.Accept()) {
        return nullptr;
    }
    EXPECT_EQ(camera.Conn().ReadRequest(), "GET" + tunnel);
    camera.Conn().Send("HTTP/1.1 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n");
    std::unique_ptr<FakeTalkConnection> post = camera.AcceptOther();
    if (post) {
        EXPECT_EQ(post->ReadRequest(), "POST" + tunnel);
    }
    return post;
}

// Reads `count` interleaved packets from the GET half: header bytes checked, mu-law returned.
std::string ReadInterleaved(FakeTalkConnection& conn, uint8_t channel, uint32_t count) {
    std::string audio;
    for (uint32_t n = 1; n <= count; ++n) {
        const std::string packet = conn.ReadBytes(816);
        if (packet.size() != 816u) {
            ADD_FAILURE() << "packet " << n << " is short";
            return audio;
        }
        const std::string header = {'\x24',
                                    static_cast<char>(channel),
                                    '\x03',
                                    '\x2C',
                                    '\x80',
                                    '\x00',
                                    '\x00',
                                    static_cast<char>(n),
                                    '\x00',
                                    '\x00',
                                    static_cast<char>((800 * n) >> 8),
                                    static_cast<char>(800 * n),
                                    '\x00',
                                    '\x00',
                                    '\x00',
                                    '\x00'};
        EXPECT_EQ(packet.substr(0, 16), header) << n;
        audio += packet.substr(16);
    }
    return audio;
}

const std::string kTunnelUrl = "http://127.0.0.1/unicast/codec1";
const std::string kRtspUa = "User-Agent: Tarvella_Agent/99.9\r\n";
const std::string kRequire = "Require: www.onvif.org/ver20/backchannel\r\n";

// Make 66: the GET and POST halves, the Base64 back-channel requests with a Digest answer, the
// Session id carried in PLAY and TEARDOWN, and the interleaved packets on the GET half.
TEST_F(TalkSession, Make66TunnelBackChannel) {
    FakeTalkCamera camera;
    Start(Target(66, "/unicast/codec1"), camera.Host(), camera.Port());
    std::unique_ptr<FakeTalkConnection> post = OpenTunnel(camera);
    ASSERT_TRUE(post);

    const std::string& url = kTunnelUrl;
    EXPECT_EQ(NextRtsp(*post), "DESCRIBE " + url +
                                   " RTSP/1.0\r\nCSeq: 2\r\n"
                                   "Accept: application/sdp\r\n" +
                                   kRtspUa + kRequire + "\r\n");
    camera.Conn().Send(
        "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n"
        "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n\r\n");
    auto digest = [&](const std::string& method) {
        return "Authorization: Digest username=\"admin\", realm=\"r\", nonce=\"n\", uri=\"" + url +
               "\", response=\"" + Md5(Md5("admin:r:secret") + ":n:" + Md5(method + ":" + url)) +
               "\"\r\n";
    };
    EXPECT_EQ(NextRtsp(*post), "DESCRIBE " + url +
                                   " RTSP/1.0\r\nCSeq: 3\r\nAccept: application/sdp\r\n" + kRtspUa +
                                   digest("DESCRIBE") + kRequire + "\r\n");

    camera.Conn().Send("RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Length: 0\r\n\r\n");
    // No description: the back channel is the track "trackID=audio_back".
    EXPECT_EQ(NextRtsp(*post), "SETUP " + url +
                                   "/trackID=audio_back RTSP/1.0\r\nCSeq: 4\r\n"
                                   "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n" +
                                   kRtspUa + digest("SETUP") + kRequire + "\r\n");

    camera.Conn().Send(
        "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 4711ab;timeout=60\r\n"
        "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    EXPECT_EQ(NextRtsp(*post), "PLAY " + url +
                                   " RTSP/1.0\r\nCSeq: 5\r\nSession: 4711ab\r\n"
                                   "Range: npt=0.000-\r\n" +
                                   kRtspUa + digest("PLAY") + kRequire + "\r\n");

    camera.Conn().Send("RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 4711ab\r\n\r\n");
    EXPECT_EQ(mic_->CheckMuLawStream(ReadInterleaved(camera.Conn(), 0, 5)), "");

    client_.ClearCallback();
    session_.Quiesce();
    client_.Stop();
    EXPECT_EQ(NextRtsp(*post),
              "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 6\r\n" + kRtspUa + "Session: 4711ab\r\n\r\n");
}

// The DESCRIBE reply arrives in two pieces and names the back channel in its description; the
// SETUP is challenged, asked again on the next channel pair, and the audio goes out on the
// channel the camera's reply gave.
TEST_F(TalkSession, Make66BackChannelFromTheDescription) {
    FakeTalkCamera camera;
    Start(Target(66, "/unicast/codec1"), camera.Host(), camera.Port());
    std::unique_ptr<FakeTalkConnection> post = OpenTunnel(camera);
    ASSERT_TRUE(post);
    const std::string& url = kTunnelUrl;
    ASSERT_EQ(NextRtsp(*post).substr(0, 8), "DESCRIBE");

    const std::string sdp =
        "v=0\r\no=- 401 1 IN IP4 127.0.0.1\r\ns=cam\r\n"
        "m=video 0 RTP/AVP 96\r\na=control:video\r\na=rtpmap:96 H264/90000\r\n"
        "m=audio 0 RTP/AVP 0\r\na=control:audio\r\na=recvonly\r\n"
        "m=audio 0 RTP/AVP 0\r\na=control:audioback\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\n";
    const std::string reply =
        "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\n"
        "Content-Base: rtsp://127.0.0.1/unicast/codec1/\r\n"
        "Content-Length: " +
        std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    const size_t cut = reply.size() - sdp.size() + 30;
    camera.Conn().Send(reply.substr(0, cut));
    // Nothing goes out before the description is whole.
    EXPECT_EQ(post->Pending(300), "");
    camera.Conn().Send(reply.substr(cut));
    EXPECT_EQ(NextRtsp(*post), "SETUP " + url +
                                   "/audioback RTSP/1.0\r\nCSeq: 3\r\n"
                                   "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n" +
                                   kRtspUa + kRequire + "\r\n");
    camera.Conn().Send(
        "RTSP/1.0 401 Unauthorized\r\nCSeq: 3\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n");
    // Base64 of "admin:secret".
    const std::string basic = "Authorization: Basic YWRtaW46c2VjcmV0\r\n";
    EXPECT_EQ(NextRtsp(*post), "SETUP " + url +
                                   "/audioback RTSP/1.0\r\nCSeq: 4\r\n"
                                   "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n" +
                                   kRtspUa + basic + kRequire + "\r\n");
    camera.Conn().Send(
        "RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 99;timeout=60\r\n"
        "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n\r\n");
    EXPECT_EQ(NextRtsp(*post), "PLAY " + url +
                                   " RTSP/1.0\r\nCSeq: 5\r\nSession: 99\r\n"
                                   "Range: npt=0.000-\r\n" +
                                   kRtspUa + basic + kRequire + "\r\n");
    camera.Conn().Send("RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: 99\r\n\r\n");
    EXPECT_EQ(mic_->CheckMuLawStream(ReadInterleaved(camera.Conn(), 2, 3)), "");
}

// A tunnel deleted right after Open: its TEARDOWN waits for the POST connection instead of
// failing, and goes out once, after the header.
TEST(TalkTunnel, TeardownRightAfterOpenWaitsForTheConnection) {
    CPostRTSP::SetConnectWaitForTest(10000);
    FakeTalkCamera camera;
    {
        CPostRTSP tunnel(66, "", "/unicast/codec1");
        tunnel.SetTunnelState(CPostRTSP::kDescribe);
        ASSERT_TRUE(tunnel.Open(camera.Host(), camera.Port()));
    }
    ASSERT_TRUE(camera.Accept());
    EXPECT_EQ(camera.Conn().ReadRequest(),
              "POST /unicast/codec1 HTTP/1.1\r\nx-sessioncookie: 70b4e2c9d13fa865\r\n"
              "Accept: application/x-rtsp-tunnelled\r\n" +
                  kUa + "\r\n");
    // The connection may come up before the destruction sets the TEARDOWN state; the state's
    // DESCRIBE then goes out first, and both may arrive in one read. Either way the TEARDOWN
    // follows on the same connection.
    std::string b64;
    std::string rtsp;
    for (int i = 0; i < 200; ++i) {
        b64 += camera.Conn().Pending(50);
        rtsp = DecodeQuads(b64);
        if (rtsp.find("TEARDOWN ") != std::string::npos && rtsp.size() >= 4 &&
            rtsp.compare(rtsp.size() - 4, 4, "\r\n\r\n") == 0) {
            break;
        }
    }
    const size_t teardown = rtsp.find("TEARDOWN ");
    ASSERT_NE(teardown, std::string::npos) << rtsp;
    const std::string before = rtsp.substr(0, teardown);
    EXPECT_TRUE(before.empty() || before.rfind("DESCRIBE ", 0) == 0) << before;
    const int cseq = before.empty() ? 2 : 3;
    EXPECT_EQ(rtsp.substr(teardown), "TEARDOWN " + kTunnelUrl +
                                         " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" +
                                         kRtspUa + "Session: \r\n\r\n");
    EXPECT_TRUE(camera.Conn().WaitForClientClose());
    CPostRTSP::SetConnectWaitForTest(CPostRTSP::kConnectWaitMs);
}

// Tunnels deleted a few microseconds after Open, the delay growing round by round, so the
// connection comes up at every point of the destruction: before the TEARDOWN state is set,
// while the destructor goes on to send it, or while it waits. Each POST connection carries
// the header, at most the DESCRIBE of the state before, and one TEARDOWN.
TEST(TalkTunnel, TeardownGoesOutOnceWhereverTheConnectionComesUp) {
    CPostRTSP::SetConnectWaitForTest(10000);
    FakeTalkCamera camera;
    const std::string header =
        "POST /unicast/codec1 HTTP/1.1\r\nx-sessioncookie: 70b4e2c9d13fa865\r\n"
        "Accept: application/x-rtsp-tunnelled\r\n" +
        kUa + "\r\n";
    for (int round = 0; round < 400; ++round) {
        {
            CPostRTSP tunnel(66, "", "/unicast/codec1");
            tunnel.SetTunnelState(CPostRTSP::kDescribe);
            ASSERT_TRUE(tunnel.Open(camera.Host(), camera.Port()));
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::microseconds(round % 200);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        ASSERT_TRUE(camera.Accept()) << "round " << round;
        ASSERT_EQ(camera.Conn().ReadRequest(), header) << "round " << round;
        // The tunnel closed its side when it was deleted: everything it sent is here.
        const std::string rtsp = DecodeQuads(camera.Conn().Pending(20000));
        const size_t teardown = rtsp.find("TEARDOWN ");
        ASSERT_NE(teardown, std::string::npos) << "round " << round << ": " << rtsp;
        const std::string before = rtsp.substr(0, teardown);
        ASSERT_TRUE(before.empty() || before.rfind("DESCRIBE ", 0) == 0)
            << "round " << round << ": " << before;
        const int cseq = before.empty() ? 2 : 3;
        ASSERT_EQ(rtsp.substr(teardown), "TEARDOWN " + kTunnelUrl +
                                             " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" +
                                             kRtspUa + "Session: \r\n\r\n")
            << "round " << round;
    }
    CPostRTSP::SetConnectWaitForTest(CPostRTSP::kConnectWaitMs);
}

// The POST half against a camera that takes bytes a few at a time: what the socket would not
// take waits in the queue and goes out in order, every byte of every request taken. Past the
// queue's bound a request is refused whole (kQueueFull, with a trace line), never cut or
// queued in part, and the queue never holds more than its bound. A twin that never connects
// builds the same texts, so the bytes each accepted request put on the wire are known.
TEST(TalkTunnel, ASlowCameraGetsEveryQueuedByteInOrderAndTheQueueStaysBounded) {
    const std::string path = "/unicast/codec1";
    tarv::test::SlowReaderPeer camera;
    CPostRTSP tunnel(66, "", path);
    CPostRTSP twin(66, "", path);
    twin.SetUrls(CPostRTSP::TunnelUrl(camera.Host(), path), path);
    tunnel.SetTunnelState(CPostRTSP::kDescribe);
    twin.SetTunnelState(CPostRTSP::kDescribe);
    std::string expected = twin.BuildRequest();  // the POST header and the DESCRIBE
    ASSERT_TRUE(tunnel.Open(camera.Host(), camera.Port()));
    ASSERT_TRUE(camera.Accept());
    ASSERT_TRUE(WaitFor([&] { return tunnel.Connected(); }));

    tunnel.SetTunnelState(CPostRTSP::kPlay);
    twin.SetTunnelState(CPostRTSP::kPlay);
    int refused = 0;
    int accepted = 0;
    for (int call = 0; call < 200000 && refused < 3; ++call) {
        const int rc = tunnel.SendRequest();
        const std::string text = twin.BuildRequest();
        if (rc == CPostRTSP::kQueueFull) {
            ++refused;
        } else {
            ASSERT_GE(rc, 0) << "call " << call;
            ++accepted;
            expected += text;
        }
        ASSERT_LE(tunnel.QueuedBytes(), CPostRTSP::kMaxQueuedBytes) << "call " << call;
    }
    ASSERT_EQ(refused, 3) << "the socket never filled";
    EXPECT_GT(tunnel.QueuedBytes(), CPostRTSP::kMaxQueuedBytes - 1000);

    const std::string got = camera.Read(expected.size(), 7, 0, 60000);
    ASSERT_EQ(got.size(), expected.size()) << accepted << " requests accepted";
    size_t first = 0;
    while (first < got.size() && got[first] == expected[first]) {
        ++first;
    }
    EXPECT_EQ(first, expected.size()) << "the bytes differ from byte " << first;
    EXPECT_TRUE(WaitFor([&] { return tunnel.QueuedBytes() == 0; }));
    EXPECT_EQ(camera.Unread(), 0);
}

// Only make 66 speaks on the POST connection.
TEST(TalkTunnel, OtherMakesSendNothing) {
    FakeTalkCamera camera;
    CPostRTSP tunnel(9, "", "/unicast/codec1");
    tunnel.SetTunnelState(CPostRTSP::kDescribe);
    ASSERT_TRUE(tunnel.Open(camera.Host(), camera.Port()));
    ASSERT_TRUE(camera.Accept());
    EXPECT_TRUE(WaitFor([&] { return !tunnel.IsRunning() || tunnel.Connected(); }));
    EXPECT_EQ(tunnel.SendRequest(), 0);
    EXPECT_EQ(camera.Conn().Pending(300), "");
}

// A stop ends the waits of the talk client and of the tunnel's POST half itself: with 30 s
// slices, the stop of a client that idles on a connected camera (a make that sends nothing)
// and the destruction of a connected tunnel still return long before a slice runs out.
TEST(TalkStop, StopsEndTheWaitsThemselves) {
    struct LongSlices {
        LongSlices() {
            QOVA::QOVAEventClient::SetSliceForTest(tarv::test::kLongSliceMs);
            CPostRTSP::SetSliceForTest(tarv::test::kLongSliceMs);
        }
        ~LongSlices() {
            QOVA::QOVAEventClient::SetSliceForTest(QOVA::QOVAEventClient::kSliceMs);
            CPostRTSP::SetSliceForTest(CPostRTSP::kSliceMs);
        }
    } slices;
    {
        SCOPED_TRACE("talk client");
        FakeTalkCamera camera;
        CAudioInReceiver client;
        client.Configure(Target(12, "/audio"));
        ASSERT_TRUE(client.Open(camera.Host(), camera.Port()));
        ASSERT_TRUE(camera.Accept());
        EXPECT_TRUE(tarv::test::ReturnsBeforeTheSliceEnds([&] { client.Stop(); }));
        EXPECT_FALSE(client.HasThread());
        EXPECT_TRUE(camera.Conn().WaitForClientClose());
    }
    {
        SCOPED_TRACE("tunnel");
        FakeTalkCamera camera;
        auto tunnel = std::make_unique<CPostRTSP>(9, "", "/unicast/codec1");
        ASSERT_TRUE(tunnel->Open(camera.Host(), camera.Port()));
        ASSERT_TRUE(camera.Accept());
        ASSERT_TRUE(WaitFor([&] { return tunnel->Connected(); }));
        EXPECT_TRUE(tarv::test::ReturnsBeforeTheSliceEnds([&] { tunnel.reset(); }));
        EXPECT_TRUE(camera.Conn().WaitForClientClose());
    }
}

// A capture block that does not fit while a block is on its way out is refused: the queued
// bytes stay, and nothing is erased that was not sent. Block 0 is on its way out when blocks 1
// to 20 arrive: nineteen fill the buffer to its bound behind it and the last is refused. Once
// block 0 has gone, the latency rule throws away what piled up, and the next block goes out.
TEST_F(TalkSession, AnOverflowDuringASendKeepsTheQueuedBytes) {
    FakeTalkCamera camera;
    const auto append = [this](size_t k) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(mic_->Samples().data());
        client_.OnCaptureBlock(bytes + k * CAudioInReceiver::kBlockBytes,
                               CAudioInReceiver::kBlockBytes);
    };
    std::atomic<int32_t> heldAfterOverflow{-1};
    client_.SetBlockTakenHookForTest([&, first = true]() mutable {
        if (!first) {
            return;
        }
        first = false;
        for (size_t k = 1; k <= 20; ++k) {
            append(k);
        }
        heldAfterOverflow.store(client_.BufferedSampleBytes());
    });
    Start(Target(59, "/cgi-bin/audio.cgi"), camera.Host(), camera.Port(), false);
    ASSERT_TRUE(camera.Accept());
    ASSERT_NE(camera.Conn().ReadRequest(), "");
    ASSERT_TRUE(WaitFor([&] { return client_.Status() == CAudioInReceiver::kStreaming; }));

    append(0);
    EXPECT_EQ(mic_->FindMuLawBlock(camera.Conn().ReadBytes(800)), 0);
    EXPECT_TRUE(WaitFor([&] { return client_.BufferedSampleBytes() == 0; }));
    EXPECT_EQ(heldAfterOverflow.load(), CAudioInReceiver::kMaxSampleBytes);
    append(21);
    EXPECT_EQ(mic_->FindMuLawBlock(camera.Conn().ReadBytes(800)), 21);
    EXPECT_EQ(camera.Conn().Pending(300), "");
}

// A talk client whose socket holds as little as the system allows, so that its sends soon go
// out in part or not at all.
class SmallSendBufferClient : public CAudioInReceiver {
  public:
    ~SmallSendBufferClient() override { Stop(); }
    // Sends filler bytes ('f') until the socket takes no more; how many it took. Client thread.
    size_t FillSocket() {
        const std::string filler(4096, 'f');
        size_t sent = 0;
        while (true) {
            const ssize_t n =
                ::send(socket_.Handle(), filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) {
                return sent;
            }
            sent += static_cast<size_t>(n);
        }
    }

  protected:
    void OnSend() override {
        const int small = 1;
        setsockopt(socket_.Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        CAudioInReceiver::OnSend();
    }
};

// The first byte at which two texts differ, as a message; empty when they are equal.
std::string FirstDifference(const std::string& got, const std::string& expected,
                            size_t blockBytes) {
    if (got == expected) {
        return "";
    }
    size_t first = 0;
    while (first < got.size() && first < expected.size() && got[first] == expected[first]) {
        ++first;
    }
    return "got " + std::to_string(got.size()) + " of " + std::to_string(expected.size()) +
           " bytes, differing from byte " + std::to_string(first) + " (block " +
           std::to_string(first / blockBytes) + ")";
}

// A camera that takes the audio a few bytes at a time: a send that goes out in part, or takes
// nothing, keeps the rest of its block for the next pass, so every block of each send loop
// arrives whole and in order. Blocks are offered one at a time, whenever the buffer is empty,
// so the latency rule never drops anything.
TEST(TalkSlowCamera, EveryLoopGetsEveryByteInOrder) {
    struct Row {
        const char* name;
        int32_t make;
        const char* path;
        size_t blockBytes;  // on the wire
    };
    const Row rows[] = {
        {"make 59: mu-law after a request", 59, "/cgi-bin/audio.cgi", 800},
        {"make 67: PCM without a request", 67, "", 1600},
    };
    constexpr size_t kBlocks = 30;
    tarv::test::TempDir dir;
    MicrophoneFixture mic(dir.File("mic.raw"), kBlocks);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tarv::test::SlowReaderPeer camera;
        SmallSendBufferClient client;
        CAudioInReceiver twin;
        twin.Configure(Target(row.make, row.path));
        const std::string request = row.path[0] != '\0' ? twin.BuildRequest(0) : "";
        client.Configure(Target(row.make, row.path));
        ASSERT_TRUE(client.Open(camera.Host(), camera.Port()));
        ASSERT_TRUE(camera.Accept());
        ASSERT_EQ(camera.Read(request.size(), 64, 0), request);
        ASSERT_TRUE(WaitFor([&] { return client.Status() == CAudioInReceiver::kStreaming; }));

        std::string expected;
        for (size_t k = 0; k < kBlocks; ++k) {
            expected += row.blockBytes == 800 ? mic.MuLawBlock(k) : mic.PcmBlock(k);
        }
        std::string got;
        std::thread reader([&] { got = camera.Read(expected.size(), 16, 1, 60000); });
        const auto* bytes = reinterpret_cast<const uint8_t*>(mic.Samples().data());
        for (size_t k = 0; k < kBlocks; ++k) {
            if (!WaitFor([&] { return client.BufferedSampleBytes() == 0; }, 60000)) {
                ADD_FAILURE() << "block " << k << " was never taken";
                break;
            }
            client.OnCaptureBlock(bytes + k * CAudioInReceiver::kBlockBytes,
                                  CAudioInReceiver::kBlockBytes);
        }
        reader.join();
        EXPECT_EQ(FirstDifference(got, expected, row.blockBytes), "");
        client.Stop();
    }
}

// A send that the socket takes nothing of keeps the queue: the block on its way out and the
// one behind it both arrive once the camera reads again. The socket is filled, as a camera that
// stopped reading leaves it, after block 0 was taken and block 1 queued behind it.
TEST(TalkSlowCamera, ASendThatTakesNothingKeepsTheQueue) {
    tarv::test::TempDir dir;
    MicrophoneFixture mic(dir.File("mic.raw"), 4);
    const auto* bytes = reinterpret_cast<const uint8_t*>(mic.Samples().data());
    tarv::test::SlowReaderPeer camera;
    SmallSendBufferClient client;
    std::atomic<size_t> filler{0};
    std::atomic<bool> filled{false};
    client.SetBlockTakenHookForTest([&, first = true]() mutable {
        if (!first) {
            return;
        }
        first = false;
        client.OnCaptureBlock(bytes + CAudioInReceiver::kBlockBytes, CAudioInReceiver::kBlockBytes);
        filler.store(client.FillSocket());
        filled.store(true);
    });
    client.Configure(Target(67, ""));
    ASSERT_TRUE(client.Open(camera.Host(), camera.Port()));
    ASSERT_TRUE(camera.Accept());
    ASSERT_TRUE(WaitFor([&] { return client.Status() == CAudioInReceiver::kStreaming; }));

    client.OnCaptureBlock(bytes, CAudioInReceiver::kBlockBytes);
    ASSERT_TRUE(WaitFor([&] { return filled.load(); }));
    const std::string expected =
        std::string(filler.load(), 'f') + mic.PcmBlock(0) + mic.PcmBlock(1);
    const std::string got = camera.Read(expected.size(), 256, 0, 20000);
    EXPECT_EQ(FirstDifference(got, expected, CAudioInReceiver::kBlockBytes), "");
    EXPECT_TRUE(WaitFor([&] { return client.BufferedSampleBytes() == 0; }));
}

TEST(TalkIdle, StopOfAnIdleClientIsHarmless) {
    CAudioInReceiver client;
    EXPECT_TRUE(client.Stop());
    EXPECT_FALSE(client.HasThread());
    EXPECT_EQ(client.Status(), CAudioInReceiver::kIdle);
    client.Configure(Target(8, "", "SPD-200-S 30X"));
    EXPECT_FALSE(client.IsStreaming());
    EXPECT_TRUE(client.Stop());
}

// The receiver's talk switch creates, opens and restarts the client; "OFF" stops it.
TEST(TalkSwitch, RtspReceiverRestartsItsTalkClient) {
    tarv::test::ScopedTalkFactory installed(&TalkFactory::Instance());
    tarv::test::TempDir dir;
    MicrophoneFixture mic(dir.File("mic.raw"), 20);
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    FakeTalkCamera camera;
    CRTPOverRTSPReceiver receiver;
    receiver.SetCameraMake(13);
    RestartingSession session([&] { receiver.RestartAudioIn(); });
    receiver.SetCallback(&session);
    ASSERT_TRUE(receiver.SetAudioIn("ON", camera.Host(), camera.Port(), "", "cam"));
    EXPECT_FALSE(receiver.SetAudioIn("ON", camera.Host(), camera.Port(), "", "cam"));
    ASSERT_TRUE(camera.Accept());
    clock.Advance(CAudioInReceiver::kTimeoutMs + 1);
    EXPECT_TRUE(WaitFor([&] { return session.closed.load() == 1; }));
    ASSERT_TRUE(camera.Accept());
    receiver.ClearCallback();
    session.Quiesce();
    EXPECT_FALSE(receiver.IsAudioInStreaming());
    EXPECT_TRUE(receiver.SetAudioIn("OFF", "", 0, "", ""));
    EXPECT_FALSE(receiver.SetAudioIn("OFF", "", 0, "", ""));
    EXPECT_TRUE(camera.Conn().WaitForClientClose());
}

}  // namespace
