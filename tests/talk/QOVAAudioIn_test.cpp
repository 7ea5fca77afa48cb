// The base library's talk upload client: its requests and Authorization lines written out from
// the wire form (hashes computed here with OpenSSL), its reply states on hostile input, and its
// conversations with a loopback fake camera, with the microphone read from a fixture through
// SDL's disk driver.
#include <gtest/gtest.h>
#include <openssl/md5.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "talk/QOVAAudioIn.h"
#include "tests/support/FakeTalkCamera.h"
#include "tests/support/SlowReaderPeer.h"
#include "tests/support/StopPrompt.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace {

using QOVA::QOVAAudioIn;
using tarv::test::FakeTalkCamera;
using tarv::test::MicrophoneFixture;
using tarv::test::WaitFor;

const std::string kUa = "User-Agent: Tarvella_Agent/99.9\r\n";
const std::string kMake9Head =
    "POST /axis-cgi/audio/transmit.cgi HTTP/1.1\r\n" + kUa +
    "Host: cam\r\nContent-Length: 0\r\nDNT: 1\r\nConnection: Keep-Alive\r\n"
    "Cache-Control: no-cache\r\nContent-Type: audio/basic\r\n";
const std::string kMake8Head =
    "POST /cgi-bin/instream.cgi HTTP/1.1\r\nContent-Type: audio/basic\r\n"
    "Cache-Control: no-cache\r\nContent-Length: 30000000\r\nConnection: Keep-Alive\r\n" +
    kUa;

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

QOVAAudioIn::Target Target(int32_t make, int32_t state) {
    QOVAAudioIn::Target t;
    t.user = "admin";
    t.password = "secret";
    t.path = make == 9 ? "/axis-cgi/audio/transmit.cgi" : "/cgi-bin/instream.cgi";
    t.digestUri = t.path;
    t.hostText = "cam";
    t.make = make;
    t.state = state;
    return t;
}

void Feed(QOVAAudioIn& client, const std::string& bytes) {
    client.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string DigestLine(const std::string& uri, const std::string& qop, const std::string& response,
                       const std::string& realm = "r") {
    return "Authorization: Digest username=\"admin\",realm=\"" + realm +
           "\",algorithm=\"MD5\",nonce=\"n\",uri=\"" + uri + "\",qop=" + qop +
           ", nc=00000001,cnonce=\"4k8m3p6q2r\", response=\"" + response + "\"\r\n";
}

TEST(QOVAAudioIn, RequestsAndAuthorizationLines) {
    const std::string uri9 = "/axis-cgi/audio/transmit.cgi";
    const std::string uri8 = "/cgi-bin/instream.cgi";
    const std::string ha2For9 = Md5("POST:" + uri9);
    struct Case {
        const char* name;
        int32_t make;
        std::string challenge;  // a 401 read before building; empty: none
        std::string request;
    };
    const Case cases[] = {
        {"make 9", 9, "", kMake9Head + "\r\n"},
        {"make 8", 8, "", kMake8Head + "\r\n"},
        {"make 8, Basic", 8,
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n",
         // Base64 of "admin:secret".
         kMake8Head + "Authorization: Basic YWRtaW46c2VjcmV0\r\n\r\n"},
        {"make 9, Digest with qop", 9,
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", "
         "qop=\"auth\"\r\n\r\n",
         kMake9Head +
             DigestLine(uri9, "auth",
                        Md5(Md5("admin:r:secret") + ":n:00000001:4k8m3p6q2r:auth:" + ha2For9)) +
             "\r\n"},
        {"make 9, Digest without qop (RFC 2069 response)", 9,
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n\r\n",
         kMake9Head + DigestLine(uri9, "", Md5(Md5("admin:r:secret") + ":n:" + ha2For9)) + "\r\n"},
        {"make 8, Digest MD5-sess", 8,
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", "
         "qop=\"auth\", algorithm=MD5-sess\r\n\r\n",
         kMake8Head +
             DigestLine(uri8, "auth",
                        Md5(Md5(Md5("admin:r:secret") + ":n:4k8m3p6q2r") +
                            ":n:00000001:4k8m3p6q2r:auth:" + Md5("POST:" + uri8))) +
             "\r\n"},
        {"another make: no request", 12, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QOVAAudioIn client;
        client.Configure(Target(c.make, QOVAAudioIn::kRequestOnly));
        if (!c.challenge.empty()) {
            Feed(client, c.challenge);
            EXPECT_TRUE(client.AuthNeeded());
        }
        EXPECT_EQ(client.BuildRequest(), c.request);
    }
}

// The states move only in state 0 or 1, on everything received since the last clear.
TEST(QOVAAudioIn, RepliesOnHostileInput) {
    struct Case {
        const char* name;
        int32_t state;
        std::vector<std::string> reads;
        int32_t endState;
        bool authNeeded;
        int32_t kind;
        bool buffered;  // the bytes stay in the reply buffer
    };
    const std::string digest401 =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n\r\n";
    const Case cases[] = {
        {"200 streams", 1, {"HTTP/1.0 200 OK\r\n\r\n"}, 8, false, 0, true},
        {"200 split over two reads", 0, {"HTTP/1.1 2", "00 OK\r\n\r\n"}, 8, false, 0, true},
        {"401 with Digest", 1, {digest401}, 1, true, 2, false},
        {"401 with Basic",
         0,
         {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate:Basic realm=\"x\"\r\n\r\n"},
         0,
         true,
         0,
         false},
        {"401 without a challenge is kept",
         1,
         {"HTTP/1.1 401 Unauthorized\r\n\r\n"},
         1,
         false,
         0,
         true},
        {"a Basic line too short for a realm",
         1,
         {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n"},
         1,
         false,
         0,
         true},
        {"a bare Digest line",
         1,
         {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest\r\n\r\n"},
         1,
         false,
         0,
         true},
        {"an unterminated quote",
         1,
         {"HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"r, nonce=\"\r\n\r\n"},
         1,
         false,
         0,
         true},
        {"replies in state 8 are not read", 8, {digest401}, 8, false, 0, true},
        {"NUL bytes and no line ends",
         1,
         {std::string(2, '\0') + "401" + '\0' + "WWW"},
         1,
         false,
         0,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QOVAAudioIn client;
        QOVAAudioIn::Target target = Target(9, c.state);
        client.Configure(target);
        for (const std::string& read : c.reads) {
            Feed(client, read);
        }
        EXPECT_EQ(client.State(), c.endState);
        EXPECT_EQ(client.AuthNeeded(), c.authNeeded);
        EXPECT_EQ(client.AuthKind(), c.kind);
        EXPECT_EQ(client.ReceivedBytes() > 0, c.buffered);
    }
    // A reply that matches nothing is bounded.
    QOVAAudioIn client;
    client.Configure(Target(9, 1));
    const std::string junk(5000, 'x');
    for (int i = 0; i < 20; ++i) {
        Feed(client, junk);
        EXPECT_LE(client.ReceivedBytes(), QOVAAudioIn::kMaxReplyBytes);
    }
}

class QOVAAudioInSession : public ::testing::Test {
  protected:
    void SetUp() override { mic_ = std::make_unique<MicrophoneFixture>(dir_.File("mic.raw"), 60); }
    void TearDown() override { client_.Stop(); }
    // The samples of fixture block k from byte `from` for `n` bytes.
    void Append(size_t k, size_t from, size_t n) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(mic_->Samples().data()) +
                               k * QOVAAudioIn::kBlockBytes + from;
        client_.OnCaptureBlock(bytes, n);
    }

    tarv::test::TempDir dir_;
    std::unique_ptr<MicrophoneFixture> mic_;
    QOVAAudioIn client_;
};

// State 1: the request, then the microphone as mu-law at once; the camera closing the
// connection ends the loop and the capture.
TEST_F(QOVAAudioInSession, Make9StreamsTheMicrophone) {
    FakeTalkCamera camera;
    client_.Configure(Target(9, QOVAAudioIn::kRequestThenStream));
    ASSERT_TRUE(client_.StartCapture());
    EXPECT_EQ(client_.CaptureFlag(), 1);
    ASSERT_TRUE(client_.Open(camera.Host(), camera.Port()));
    ASSERT_TRUE(camera.Accept());
    EXPECT_EQ(camera.Conn().ReadRequest(), kMake9Head + "\r\n");
    const std::string audio = camera.Conn().ReadBytes(800 * 6);
    ASSERT_EQ(audio.size(), 800u * 6);
    EXPECT_EQ(mic_->CheckMuLawStream(audio), "");
    EXPECT_GE(mic_->FindMuLawBlock(audio.substr(0, 800)), 0);
    EXPECT_EQ(client_.State(), QOVAAudioIn::kStreaming);

    camera.CloseConnection();
    EXPECT_TRUE(WaitFor([&] { return !client_.IsRunning() && client_.CaptureFlag() == 0; }));
    EXPECT_EQ(client_.BufferedSampleBytes(), 0);
}

// State 0: the request alone. A Digest challenge makes the next connection's request carry the
// answer; a 200 then sets state 8 and no audio follows.
TEST_F(QOVAAudioInSession, Make8ChallengeThenAuthorisedRequest) {
    FakeTalkCamera camera;
    client_.Configure(Target(8, QOVAAudioIn::kRequestOnly));
    ASSERT_TRUE(client_.Open(camera.Host(), camera.Port()));
    ASSERT_TRUE(camera.Accept());
    EXPECT_EQ(camera.Conn().ReadRequest(), kMake8Head + "\r\n");
    camera.Conn().Send(
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", "
        "qop=\"auth\"\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(WaitFor([&] { return client_.AuthNeeded(); }));
    camera.CloseConnection();
    EXPECT_TRUE(WaitFor([&] { return !client_.IsRunning(); }));

    ASSERT_TRUE(client_.Open(camera.Host(), camera.Port()));
    ASSERT_TRUE(camera.Accept());
    const std::string uri = "/cgi-bin/instream.cgi";
    EXPECT_EQ(camera.Conn().ReadRequest(),
              kMake8Head +
                  DigestLine(uri, "auth",
                             Md5(Md5("admin:r:secret") +
                                 ":n:00000001:4k8m3p6q2r:auth:" + Md5("POST:" + uri))) +
                  "\r\n");
    camera.Conn().Send("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(WaitFor([&] { return client_.State() == QOVAAudioIn::kStreaming; }));
    EXPECT_EQ(camera.Conn().Pending(300), "");
}

// The send loop's thresholds, fed block by block: under 1600 bytes nothing leaves; a held
// block leaves as mu-law; more than 4000 held after a send empties the buffer.
TEST_F(QOVAAudioInSession, SendLoopThresholds) {
    FakeTalkCamera camera;
    client_.Configure(Target(9, QOVAAudioIn::kRequestThenStream));
    ASSERT_TRUE(client_.Open(camera.Host(), camera.Port()));
    ASSERT_TRUE(camera.Accept());
    ASSERT_EQ(camera.Conn().ReadRequest(), kMake9Head + "\r\n");
    ASSERT_TRUE(WaitFor([&] { return client_.State() == QOVAAudioIn::kStreaming; }));

    Append(0, 0, 1599);
    EXPECT_EQ(camera.Conn().Pending(300), "");
    EXPECT_EQ(client_.BufferedSampleBytes(), 1599);
    Append(0, 1599, 1);
    EXPECT_EQ(camera.Conn().ReadBytes(800), mic_->MuLawBlock(0));
    EXPECT_TRUE(WaitFor([&] { return client_.BufferedSampleBytes() == 0; }));

    // 4000 held: kept, sent block by block, the half block waits.
    Append(1, 0, 4000);
    EXPECT_EQ(camera.Conn().ReadBytes(1600), mic_->MuLawBlock(1) + mic_->MuLawBlock(2));
    EXPECT_TRUE(WaitFor([&] { return client_.BufferedSampleBytes() == 800; }));
    Append(3, 800, 800);
    EXPECT_EQ(camera.Conn().ReadBytes(800), mic_->MuLawBlock(3));
    EXPECT_TRUE(WaitFor([&] { return client_.BufferedSampleBytes() == 0; }));

    // 4001 held: one block leaves, the rest is thrown away.
    Append(4, 0, 4001);
    EXPECT_EQ(camera.Conn().ReadBytes(800), mic_->MuLawBlock(4));
    EXPECT_TRUE(WaitFor([&] { return client_.BufferedSampleBytes() == 0; }));
    EXPECT_EQ(camera.Conn().Pending(300), "");
}

// Stop ends a streaming client at once: the thread, the capture and the held samples.
TEST_F(QOVAAudioInSession, StopEndsStreaming) {
    FakeTalkCamera camera;
    client_.Configure(Target(9, QOVAAudioIn::kRequestThenStream));
    ASSERT_TRUE(client_.StartCapture());
    ASSERT_TRUE(client_.Open(camera.Host(), camera.Port()));
    ASSERT_TRUE(camera.Accept());
    ASSERT_EQ(camera.Conn().ReadRequest(), kMake9Head + "\r\n");
    ASSERT_EQ(camera.Conn().ReadBytes(800).size(), 800u);
    client_.Stop();
    EXPECT_FALSE(client_.HasThread());
    EXPECT_EQ(client_.CaptureFlag(), 0);
    EXPECT_EQ(client_.BufferedSampleBytes(), 0);
    EXPECT_TRUE(camera.Conn().WaitForClientClose());
}

// Stop ends the wait of a client that sent its request and idles (state 0) itself: with a 30 s
// slice the stop still returns long before the slice runs out.
TEST_F(QOVAAudioInSession, StopEndsTheIdleWaitItself) {
    struct LongSlice {
        LongSlice() { QOVA::QOVAEventClient::SetSliceForTest(tarv::test::kLongSliceMs); }
        ~LongSlice() { QOVA::QOVAEventClient::SetSliceForTest(QOVA::QOVAEventClient::kSliceMs); }
    } slice;
    FakeTalkCamera camera;
    client_.Configure(Target(9, QOVAAudioIn::kRequestOnly));
    ASSERT_TRUE(client_.Open(camera.Host(), camera.Port()));
    ASSERT_TRUE(camera.Accept());
    ASSERT_EQ(camera.Conn().ReadRequest(), kMake9Head + "\r\n");
    EXPECT_TRUE(tarv::test::ReturnsBeforeTheSliceEnds([&] { client_.Stop(); }));
    EXPECT_FALSE(client_.HasThread());
    EXPECT_TRUE(camera.Conn().WaitForClientClose());
}

// A capture block that does not fit while a block is on its way out is refused: the queued
// bytes stay, and nothing is erased that was not sent. Block 0 is on its way out when blocks 1
// to 21 arrive: nineteen fill the buffer to its bound behind it and the last two are refused.
// Once block 0 has gone, the latency rule throws away what piled up (with its trace), and the
// next block goes out.
TEST_F(QOVAAudioInSession, AnOverflowDuringASendKeepsTheQueuedBytes) {
    FakeTalkCamera camera;
    std::atomic<int32_t> heldAfterOverflow{-1};
    client_.SetBlockTakenHookForTest([&, first = true]() mutable {
        if (!first) {
            return;
        }
        first = false;
        for (size_t k = 1; k <= 21; ++k) {
            Append(k, 0, QOVAAudioIn::kBlockBytes);
        }
        heldAfterOverflow.store(client_.BufferedSampleBytes());
    });
    client_.Configure(Target(9, QOVAAudioIn::kRequestThenStream));
    ASSERT_TRUE(client_.Open(camera.Host(), camera.Port()));
    ASSERT_TRUE(camera.Accept());
    ASSERT_EQ(camera.Conn().ReadRequest(), kMake9Head + "\r\n");
    ASSERT_TRUE(WaitFor([&] { return client_.State() == QOVAAudioIn::kStreaming; }));

    Append(0, 0, QOVAAudioIn::kBlockBytes);
    EXPECT_EQ(mic_->FindMuLawBlock(camera.Conn().ReadBytes(800)), 0);
    EXPECT_TRUE(WaitFor([&] { return client_.BufferedSampleBytes() == 0; }));
    EXPECT_EQ(heldAfterOverflow.load(), QOVAAudioIn::kMaxSampleBytes);
    Append(22, 0, QOVAAudioIn::kBlockBytes);
    EXPECT_EQ(mic_->FindMuLawBlock(camera.Conn().ReadBytes(800)), 22);
    EXPECT_EQ(camera.Conn().Pending(300).size(), 0u);
}

// A client whose socket holds as little as the system allows, so that its sends soon go out
// in part or not at all.
class SmallSendBufferClient : public QOVAAudioIn {
  public:
    ~SmallSendBufferClient() override { Stop(); }

  protected:
    void OnSend() override {
        const int small = 1;
        setsockopt(socket_.Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        QOVAAudioIn::OnSend();
    }
};

// A camera that takes the audio a few bytes at a time: a send that goes out in part, or takes
// nothing, keeps the rest of its block for the next pass, so every block arrives whole and in
// order. Blocks are offered one at a time, whenever the buffer is empty, so the latency rule
// never drops anything.
TEST_F(QOVAAudioInSession, ACameraThatReadsSlowlyGetsEveryByteInOrder) {
    constexpr size_t kBlocks = 40;
    tarv::test::SlowReaderPeer camera;
    SmallSendBufferClient client;
    client.Configure(Target(9, QOVAAudioIn::kRequestThenStream));
    ASSERT_TRUE(client.Open(camera.Host(), camera.Port()));
    ASSERT_TRUE(camera.Accept());
    ASSERT_EQ(camera.ReadThrough("\r\n\r\n"), kMake9Head + "\r\n");
    ASSERT_TRUE(WaitFor([&] { return client.State() == QOVAAudioIn::kStreaming; }));

    std::string expected;
    for (size_t k = 0; k < kBlocks; ++k) {
        expected += mic_->MuLawBlock(k);
    }
    std::string got;
    std::thread reader([&] { got = camera.Read(expected.size(), 16, 1, 60000); });
    for (size_t k = 0; k < kBlocks; ++k) {
        if (!WaitFor([&] { return client.BufferedSampleBytes() == 0; }, 60000)) {
            ADD_FAILURE() << "block " << k << " was never taken";
            break;
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(mic_->Samples().data());
        client.OnCaptureBlock(bytes + k * QOVAAudioIn::kBlockBytes, QOVAAudioIn::kBlockBytes);
    }
    reader.join();
    ASSERT_EQ(got.size(), expected.size());
    size_t first = 0;
    while (first < got.size() && got[first] == expected[first]) {
        ++first;
    }
    EXPECT_EQ(first, expected.size())
        << "the bytes differ from byte " << first << " (block " << first / 800 << ")";
}

}  // namespace
