// The talk client's request texts, challenge parsing and reply handling, without sockets.
#include <gtest/gtest.h>
#include <openssl/md5.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "base/QOVADynamicBuffer.h"
#include "media/ICameraControl.h"
#include "talk/CAudioInReceiver.h"
#include "talk/CPostRTSP.h"

namespace {

// Counts how often the client asks its session for a restart. The client does not reconnect by
// itself in these tests; a talk-closed report is the visible sign that it wants a new connection.
class CountingSession : public ICameraControl {
  public:
    void OnVideoLost() override {}
    void OnAudioLost() override {}
    void OnTalkClosed() override { ++closed; }
    std::atomic<int> closed{0};
};

// Computes the hash directly with OpenSSL, so the expected digests do not come from the client's
// own hashing code. The result is 32 lower-case hex digits.
std::string Md5(const std::string& text) {
    unsigned char d[MD5_DIGEST_LENGTH];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    MD5(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
#pragma GCC diagnostic pop
    // Each snprintf writes two digits and a terminator that the next round overwrites. The last
    // terminator lands in hex[32], hence 33 bytes for 32 digits.
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    }
    return std::string(hex, 32);
}

// The one path serves as request path and as digest URI. A model text takes precedence over the
// make when the request is chosen: make 8 with "SPD-200-S 30X" gets the model's XML calls instead
// of the audio/basic POST.
TalkTarget Target(int32_t make, const std::string& path, const std::string& model = "") {
    TalkTarget t;
    t.user = "admin";
    t.password = "secret";
    t.digestUri = path;
    t.path = path;
    t.hostText = "cam.local:8080";
    t.make = make;
    t.model = model;
    return t;
}

// Hands bytes to the client as if they had just arrived, on the calling thread, so a test can
// check state and counters as soon as it returns.
void Feed(CAudioInReceiver& c, const std::string& bytes) {
    c.FeedForTest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

const char* kUa = "User-Agent: Tarvella_Agent/99.9_A\r\n";

// One request to build: make, model and status choose the text, and index is the argument of
// BuildRequest. In this table only the make 24 chunk row puts the index into its text, as decimal
// digits after "&i=".
struct RequestCase {
    const char* name;
    int32_t make;
    const char* model;
    const char* path;
    int32_t status;
    int32_t index;
    std::string expected;
};

// Every make's request, as the camera must receive it, written out in full.
TEST(TalkRequests, EachMakeByteForByte) {
    const std::string ua = kUa;
    const std::string host = "Host: cam.local:8080\r\n";
    const std::string wvaRecv = "/-wvaudio-01-/recv?t=win-a-300&l=100";
    const std::string prepareBody =
        "<contentroot><authenticationinfo><username>admin</username><password>" + std::string() +
        "PASSWORD</password><authenticationid>A17</authenticationid>" +
        "</authenticationinfo></contentroot>";
    // Make 24 shows how the status picks the step: 1 asks for info, 2 opens recv, 8 sends a chunk
    // and 7 sends only a line end. Its lengths can be checked by hand: "0\r\n\r\n...\r\n\r\n" is 3
    // + 2 + 3 + 4 = 12 bytes, and 925 is the size of the body that BuildWvaBody makes.
    const RequestCase cases[] = {
        {"make 8", 8, "", "/cgi-bin/instream.cgi", 1, 0,
         "POST /cgi-bin/instream.cgi HTTP/1.1\r\nContent-Type: audio/basic\r\n"
         "Cache-Control: no-cache\r\nContent-Length: 30000000\r\nConnection: Keep-Alive\r\n" +
             ua + "\r\n"},
        {"make 9", 9, "", "/axis-cgi/audio/transmit.cgi", 1, 0,
         "POST /axis-cgi/audio/transmit.cgi HTTP/1.1\r\n" + ua + host +
             "Content-Length: 0\r\nDNT: 1\r\nConnection: Keep-Alive\r\nCache-Control: no-cache\r\n"
             "Content-Type: audio/basic\r\n\r\n"},
        {"make 23", 23, "", "/audio-out/g711_64.cgi", 2, 0,
         "POST /audio-out/g711_64.cgi HTTP/1.1\r\n" + ua + host + "Connection: Close\r\n\r\n"},
        {"make 24 info", 24, "", "/-wvaudio-01-/info", 1, 0,
         "GET /-wvaudio-01-/info HTTP/1.1\r\nConnection: Keep-Alive\r\n" + ua + host + "\r\n"},
        {"make 24 recv", 24, "", "/-wvaudio-01-/info", 2, 0,
         "POST " + wvaRecv +
             " HTTP/1.1\r\nConnection: Keep-Alive\r\nContent-Type: application/x-wva-100\r\n" + ua +
             "Content-Length: 12\r\n" + host + "\r\n0\r\n\r\n...\r\n\r\n"},
        {"make 24 chunk", 24, "", "/-wvaudio-01-/info", 8, 305419896,
         "POST " + wvaRecv +
             "&i=305419896 HTTP/1.1\r\nConnection: Keep-Alive\r\n"
             "Content-Type: application/x-wva-100\r\n" +
             ua + "Content-Length: 925\r\n" + host + "\r\n"},
        {"make 24 after a challenge", 24, "", "/-wvaudio-01-/info", 7, 0, "\r\n"},
        {"make 59", 59, "",
         "/cgi-bin/audio.cgi?userName=admin&password=secret&action=send&cameraID=1&"
         "EncoderType=G711_ULAW",
         1, 0,
         "POST /cgi-bin/audio.cgi?userName=admin&password=secret&action=send&cameraID=1&"
         "EncoderType=G711_ULAW HTTP/1.1\r\n" +
             ua +
             "Content-Length: 0\r\nConnection: Keep-Alive\r\nCache-Control: no-cache\r\n"
             "Content-Type:multipart/form-data;boundary=myboundary\r\n\r\n"},
        {"make 62", 62, "", "/cgi-bin/audio.fcgi", 1, 0,
         "PUT /cgi-bin/audio.fcgi HTTP/1.1\r\n" + host +
             "Cache-Control: no-cache\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n" + ua +
             "\r\n"},
        {"make 66", 66, "", "/unicast/codec1", 1, 0,
         "GET /unicast/codec1 HTTP/1.1\r\nx-sessioncookie: 70b4e2c9d13fa865\r\n"
         "Accept: application/x-rtsp-tunnelled\r\n" +
             ua + "\r\n"},
        {"make 67 with a path", 67, "", "/audio", 1, 0, "POST /audio HTTP/1.1\r\n" + ua + "\r\n"},
        {"model authentication id", 8, "SPD-200-S 30X", "", 1, 0,
         "POST /kdsapi/link/authenticationid HTTP/1.1\r\nConnection: Keep-Alive\r\n" + ua + "\r\n"},
        {"model between steps", 8, "SPD-200-S 30X", "", 5, 0, "\r\n"},
    };
    // A new client for each row keeps state from leaking between rows. PrepareForFeed puts it into
    // the row's status without a connection.
    for (const RequestCase& c : cases) {
        CAudioInReceiver client;
        client.Configure(Target(c.make, c.path, c.model));
        client.PrepareForFeed("127.0.0.1", c.status);
        EXPECT_EQ(client.BuildRequest(c.index), c.expected) << c.name;
    }
}

// Makes without an upload protocol build nothing, so nothing is ever sent.
TEST(TalkRequests, MakesWithoutProtocolBuildNothing) {
    // A path is set on purpose: the empty text must come from the make, not from a missing path.
    for (int32_t make : {12, 13, 5}) {
        CAudioInReceiver client;
        client.Configure(Target(make, "/x"));
        EXPECT_EQ(client.BuildRequest(0), "") << make;
    }
}

// The model's XML steps: the password digest is Base64 of the MD5 hex of "user,password,id";
// the call-start length counts the body without its final line end.
TEST(TalkRequests, UdpModelCallSteps) {
    CAudioInReceiver client;
    client.Configure(Target(8, "", "SPD-200-S 30X"));
    // Sets the two ids that a real call takes from the camera's replies;
    // ModelRepliesGiveTheCallValues covers that reading.
    client.SetCallIdsForTest("A17", "C5");
    client.PrepareForFeed("127.0.0.1", CAudioInReceiver::kSecond);
    const std::string md5 = Md5("admin,secret,A17");
    // Base64 of 32 hex characters, computed by hand-rolled reference below.
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    // Each round turns three characters into four. 32 hex digits make ten full groups and one of
    // two characters, so the text is 44 characters long and ends in a single '='.
    for (size_t i = 0; i < md5.size(); i += 3) {
        uint32_t v = static_cast<uint8_t>(md5[i]) << 16;
        if (i + 1 < md5.size())
            v |= static_cast<uint8_t>(md5[i + 1]) << 8;
        if (i + 2 < md5.size())
            v |= static_cast<uint8_t>(md5[i + 2]);
        b64 += kAlphabet[(v >> 18) & 63];
        b64 += kAlphabet[(v >> 12) & 63];
        b64 += i + 1 < md5.size() ? kAlphabet[(v >> 6) & 63] : '=';
        b64 += i + 2 < md5.size() ? kAlphabet[v & 63] : '=';
    }
    // The root element is left open here, because the prepare body closes it at once while the
    // start and stop bodies first add the call id.
    const std::string info =
        "<contentroot><authenticationinfo><username>admin</username>"
        "<password>" +
        b64 +
        "</password><authenticationid>A17</authenticationid>"
        "</authenticationinfo>";
    EXPECT_EQ(client.BuildRequest(0),
              "POST /kdsapi/video/call/prepare HTTP/1.1\r\n"
              "Connecton: Keep-Alive\r\n" +
                  std::string(kUa) + "\r\n" + info + "</contentroot>\r\n");
    // Call start and call stop send this same body. Only the start request announces its length.
    const std::string call = info + "<callstartinfo><id>C5</id></callstartinfo></contentroot>";
    client.PrepareForFeed("127.0.0.1", CAudioInReceiver::kStreaming);
    EXPECT_EQ(client.BuildRequest(0),
              "POST /kdsapi/video/call/start HTTP/1.1\r\n"
              "Connection: Keep-Alive\r\n" +
                  std::string(kUa) + "Content-Length: " + std::to_string(call.size()) + "\r\n\r\n" +
                  call + "\r\n");
    // The stop step is a state of its own, so the same client with the same ids builds a different
    // request line from the one it built while streaming.
    client.PrepareForFeed("127.0.0.1", CAudioInReceiver::kCallStop);
    EXPECT_EQ(client.BuildRequest(0),
              "POST /kdsapi/video/call/stop HTTP/1.1\r\n"
              "Connection: Keep-Alive\r\n" +
                  std::string(kUa) + "\r\n" + call + "\r\n");
}

// Basic after a Basic challenge; Digest after a Digest one, with the hashes worked out
// independently for MD5 and MD5-sess, with and without qop.
TEST(TalkRequests, AuthorizationLines) {
    {
        CAudioInReceiver client;
        client.Configure(Target(62, "/cgi-bin/audio.fcgi"));
        client.PrepareForFeed("127.0.0.1", 1);
        ASSERT_TRUE(
            client.ParseChallenge("HTTP/1.1 401 Unauthorized\r\n"
                                  "WWW-Authenticate: Basic realm=\"r\"\r\n\r\n"));
        // Kind 0 stands for Basic and kind 2, further down, for Digest. SetAuthForTest takes the
        // same numbers.
        EXPECT_EQ(client.AuthKind(), 0);
        // Switches the answer on by hand, because this test parses the challenge directly instead
        // of feeding a whole reply, which would also move the state and report a close.
        client.SetAuthForTest(true, 0);
        const std::string r = client.BuildRequest(0);
        // The value is Base64 of "admin:secret". The search text runs to the blank line, which
        // proves that the authorization is the last header.
        EXPECT_NE(r.find("Connection: Keep-Alive\r\n" + std::string(kUa) +
                         "Authorization: Basic YWRtaW46c2VjcmV0\r\n\r\n"),
                  std::string::npos)
            << r;
    }
    // A challenge with the algorithm the client must read from it, empty when none is named, and
    // the qop that goes into the answer.
    struct DigestCase {
        const char* challenge;
        const char* algorithm;
        const char* qop;
    };
    // The algorithm must be understood both in quotes and bare: the second row has "MD5-sess"
    // quoted, the last one has it without quotes.
    const DigestCase cases[] = {
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", "", "auth"},
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\", "
         "algorithm=\"MD5-sess\"",
         "MD5-sess", "auth"},
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"", "", ""},
        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess", "MD5-sess", ""},
    };
    for (const DigestCase& d : cases) {
        CAudioInReceiver client;
        client.Configure(Target(9, "/axis-cgi/audio/transmit.cgi"));
        // Status 7 is where a make 9 client stands after a 401 it can answer, as StateTable shows.
        client.PrepareForFeed("127.0.0.1", 7);
        ASSERT_TRUE(client.ParseChallenge(std::string("HTTP/1.1 401 Unauthorized\r\n") +
                                          d.challenge + "\r\n\r\n"));
        EXPECT_EQ(client.AuthKind(), 2) << d.challenge;
        EXPECT_EQ(client.Algorithm(), d.algorithm) << d.challenge;
        client.SetAuthForTest(true, 2);
        std::string ha1 = Md5("admin:r:secret");
        // For MD5-sess the first hash is hashed again with the server nonce and the client nonce.
        // The client nonce is a fixed text, which is what makes the whole answer predictable here.
        if (std::string(d.algorithm) == "MD5-sess") {
            ha1 = Md5(ha1 + ":n:4k8m3p6q2r");
        }
        const std::string ha2 = Md5("POST:/axis-cgi/audio/transmit.cgi");
        const std::string qop = d.qop;
        // With qop the hash also covers the request count, the client nonce and the qop itself.
        // Without qop it covers only the first hash, the nonce and the hash of method and URI.
        const std::string response = qop == "auth" ? Md5(ha1 + ":n:00000001:4k8m3p6q2r:auth:" + ha2)
                                                   : Md5(ha1 + ":n:" + ha2);
        // Between the rows only qop and the response differ; the count stays 00000001 because each
        // client answers once.
        const std::string line =
            "Authorization: Digest username=\"admin\", realm=\"r\", algorithm=\"MD5\", "
            "nonce=\"n\", uri=\"/axis-cgi/audio/transmit.cgi\",qop=" +
            qop + ", nc=00000001, cnonce=\"4k8m3p6q2r\", response=\"" + response + "\"\r\n";
        const std::string r = client.BuildRequest(0);
        EXPECT_NE(r.find("Content-Type: audio/basic\r\n" + line + "\r\n"), std::string::npos)
            << d.challenge << "\n"
            << r;
    }
}

// Make 62 answers with the PUT method in its Digest hash.
TEST(TalkRequests, DigestHashesTheRequestsOwnMethod) {
    CAudioInReceiver client;
    client.Configure(Target(62, "/cgi-bin/audio.fcgi"));
    client.PrepareForFeed("127.0.0.1", 7);
    // A bare header line is enough for the parser; no status line has to come before it. The
    // challenge has no qop, so the short form of the hash applies.
    ASSERT_TRUE(client.ParseChallenge("WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"));
    client.SetAuthForTest(true, 2);
    const std::string response =
        Md5(Md5("admin:r:secret") + ":n:" + Md5("PUT:/cgi-bin/audio.fcgi"));
    EXPECT_NE(client.BuildRequest(0).find("response=\"" + response + "\""), std::string::npos);
}

// The two realms are stored differently: the Basic realm keeps its quotes, so "cam" is expected
// with them, while the Digest realm and the nonce come without. When parsing fails all three are
// empty.
struct ChallengeCase {
    const char* name;
    std::string reply;
    bool parsed;
    const char* basicRealm;
    const char* digestRealm;
    const char* nonce;
};

// Challenge texts from the network: short lines at the fixed offsets read nothing beyond
// them, unterminated quotes give empty values, only the header block is read.
TEST(TalkRequests, ChallengeTable) {
    // A header line counts only once its line end has arrived: the "no line end" row has a
    // complete quoted realm and still gives nothing.
    const ChallengeCase cases[] = {
        {"basic", "WWW-Authenticate: Basic realm=\"cam\"\r\n\r\n", true, "\"cam\"", "", ""},
        {"basic without space", "WWW-Authenticate:Basic realm=\"cam\"\r\n\r\n", true, "\"cam\"", "",
         ""},
        {"basic line ends at the scheme", "WWW-Authenticate: Basic\r\n\r\n", false, "", "", ""},
        {"basic line shorter than the realm offset", "WWW-Authenticate: Basic rea\r\n", false, "",
         "", ""},
        {"digest scheme only", "WWW-Authenticate: Digest\r\n\r\n", false, "", "", ""},
        {"digest unterminated realm", "WWW-Authenticate: Digest realm=\"abc\r\n", false, "", "",
         ""},
        {"digest", "WWW-Authenticate: Digest realm=\"r\",nonce=\"n\",stale=FALSE\r\n", true, "",
         "r", "n"},
        {"no line end", "WWW-Authenticate: Digest realm=\"r\"", false, "", "", ""},
        {"after the blank line",
         "HTTP/1.1 401\r\nWWW-X: y\r\n\r\nWWW-Authenticate: Basic "
         "realm=\"late\"\r\n",
         false, "", "", ""},
        {"nothing", "HTTP/1.1 401 Unauthorized\r\n\r\n", false, "", "", ""},
    };
    // The client is not configured, since reading a challenge needs neither make nor credentials.
    for (const ChallengeCase& c : cases) {
        CAudioInReceiver client;
        EXPECT_EQ(client.ParseChallenge(c.reply), c.parsed) << c.name;
        EXPECT_EQ(client.BasicRealm(), c.basicRealm) << c.name;
        EXPECT_EQ(client.DigestRealm(), c.digestRealm) << c.name;
        EXPECT_EQ(client.Nonce(), c.nonce) << c.name;
    }
}

struct IndexCase {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t index;
};

TEST(TalkReplies, WvaIndexTable) {
    // A record is 09 00, four index bytes with the highest first, then a line end. So 00 00 01 02
    // gives 258. If the record is incomplete, as in the row without its last byte, the first four
    // bytes of the reply are taken instead: 00 00 00 07 gives 7. With fewer than four bytes the
    // result is -1.
    const IndexCase cases[] = {
        {"record", {'x', 0x09, 0x00, 0x12, 0x34, 0x56, 0x78, 0x0D, 0x0A}, 0x12345678},
        {"record at the very end", {'a', 'b', 'c', 0x09, 0x00, 0, 0, 1, 2, 0x0D, 0x0A}, 258},
        {"cut record falls back to the first four bytes",
         {0, 0, 0, 7, 0x09, 0x00, 1, 2, 3, 4, 0x0D},
         7},
        {"three bytes", {0x09, 0x00, 0x01}, -1},
        {"nothing", {}, -1},
    };
    for (const IndexCase& c : cases) {
        // A copy of exactly the given length, so a read beyond it is caught.
        std::vector<uint8_t> exact(c.bytes);
        EXPECT_EQ(
            CAudioInReceiver::ParseWvaIndex(exact.empty() ? nullptr : exact.data(), exact.size()),
            c.index)
            << c.name;
    }
}

TEST(TalkReplies, PortTextTable) {
    // Only digits with a value from 1 to 65535 make a port, and 0 means there is none. Leading
    // zeros are accepted, but a sign, a space or a trailing letter is not. Large values must not
    // wrap: 999999 cut to 16 bits would give 16959.
    const std::pair<const char*, uint16_t> cases[] = {
        {"5004", 5004}, {"1", 1},   {"65535", 65535}, {"65536", 0},  {"0", 0},      {"", 0},
        {"-1", 0},      {"12a", 0}, {" 80", 0},       {"999999", 0}, {"00080", 80},
    };
    for (const auto& [text, port] : cases) {
        EXPECT_EQ(CAudioInReceiver::ParsePortText(text), port) << text;
    }
}

TEST(TalkWire, WvaBodyAndInterleavedPacket) {
    uint8_t mu[800];
    for (int i = 0; i < 800; ++i) {
        // Stepping by 7 makes each of the ten 80-byte parts start with a different value, so
        // swapped or shifted parts cannot pass unnoticed.
        mu[i] = static_cast<uint8_t>(i * 7);
    }
    const std::vector<uint8_t> body = CAudioInReceiver::BuildWvaBody(mu);
    // Ten chunks of 92 bytes and a closing chunk of 5 make 925. Each chunk is 4 bytes of size
    // line, 6 bytes of prefix, 80 of audio and 2 of line end. The size line says hex 56, which is
    // 86, the prefix and the audio together.
    ASSERT_EQ(body.size(), 925u);
    for (int c = 0; c < 10; ++c) {
        const uint8_t* chunk = body.data() + 92 * c;
        EXPECT_EQ(std::string(chunk, chunk + 4), "56\r\n");
        EXPECT_EQ(std::vector<uint8_t>(chunk + 4, chunk + 10),
                  (std::vector<uint8_t>{2, 0, 0, 0, 0, 1}));
        EXPECT_EQ(std::vector<uint8_t>(chunk + 10, chunk + 90),
                  std::vector<uint8_t>(mu + 80 * c, mu + 80 * (c + 1)));
        EXPECT_EQ(std::string(chunk + 90, chunk + 92), "\r\n");
    }
    EXPECT_EQ(std::string(body.end() - 5, body.end()), "0\r\n\r\n");

    const std::vector<uint8_t> packet = CAudioInReceiver::BuildInterleavedPacket(1, 800, mu);
    // 816 is 4 bytes of interleave header, 12 of RTP header and 800 of audio. The length field 03
    // 2C is 812, which leaves out its own 4 bytes. Sequence 1 and timestamp 800 (03 20) are the
    // first two arguments.
    ASSERT_EQ(packet.size(), 816u);
    EXPECT_EQ(
        std::vector<uint8_t>(packet.begin(), packet.begin() + 16),
        (std::vector<uint8_t>{0x24, 0, 0x03, 0x2C, 0x80, 0, 0, 1, 0, 0, 0x03, 0x20, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 16, packet.end()),
              std::vector<uint8_t>(mu, mu + 800));
}

// What the send loops keep after a send: up to 4000 bytes lose one block, more are all
// dropped; a short buffer is emptied.
TEST(TalkWire, ConsumeThresholds) {
    // One block is 1600 bytes, so 3999 leaves 2399 and 4000 leaves 2400. One byte more, 4001,
    // crosses the limit and everything goes. With 100 bytes, less than a block, the result is 0
    // and not a negative length.
    const std::pair<int32_t, int32_t> cases[] = {
        {1600, 0}, {3999, 2399}, {4000, 2400}, {4001, 0}, {9000, 0}, {100, 0},
    };
    for (const auto& [held, left] : cases) {
        QOVA::QOVAByteBuffer b;
        std::vector<uint8_t> bytes(static_cast<size_t>(held), 1);
        b.Append(bytes.data(), held);
        CAudioInReceiver::ConsumeAfterSend(b);
        EXPECT_EQ(b.Length(), left) << held;
    }
}

// A reply fed in a given status, and what must follow from it: the new status, whether the next
// request needs credentials, and how many restarts were asked for.
struct ReplyCase {
    const char* name;
    int32_t make;
    const char* model;
    int32_t status;
    std::string reply;
    int32_t statusAfter;
    bool authNeeded;
    int closed;  // talk-closed reports
};

// Replies move the state as the protocol of each make says; a 401 without a challenge that
// parses changes nothing.
TEST(TalkReplies, StateTable) {
    const std::string digest401 =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", "
        "qop=\"auth\"\r\n\r\n";
    // A first 200 means different things: make 9 moves to 2 and asks again, make 62 goes straight
    // to streaming at 8. The model's rows report a close after a good reply because each of its
    // steps uses a connection of its own.
    const ReplyCase cases[] = {
        {"make 9 first 200 asks again", 9, "", 1, "HTTP/1.1 200 OK\r\n\r\n", 2, false, 0},
        {"make 9 401 reconnects with credentials", 9, "", 1, digest401, 7, true, 1},
        {"make 9 401 without challenge", 9, "", 1, "HTTP/1.1 401 Unauthorized\r\n\r\n", 1, false,
         0},
        {"make 62 first 200 streams", 62, "", 1, "HTTP/1.0 200 OK\r\n\r\n", 8, false, 0},
        {"make 24 info 200", 24, "", 1, "HTTP/1.1 200 OK\r\n\r\n", 2, false, 0},
        {"make 24 recv 200", 24, "", 2, "HTTP/1.1 200 OK\r\n\r\n", 8, false, 0},
        {"make 24 Connection: close", 24, "", 8, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 8,
         false, 1},
        {"model id reply", 8, "SPD-200-S 30X", 1,
         "HTTP/1.1 200 OK\r\n\r\n<authenticationid>A</authenticationid>", 2, false, 1},
        {"model prepare reply", 8, "SPD-200-S 30X", 2,
         "HTTP/1.1 200 OK\r\n\r\n<id>C</id><rtp>5004</rtp>", 8, false, 1},
        {"call stop ignores replies", 8, "SPD-200-S 30X", 9, "HTTP/1.1 200 OK\r\n\r\n", 9, false,
         0},
        {"make 13 ignores replies", 13, "", 1, "HTTP/1.1 200 OK\r\n\r\n", 2, false, 0},
    };
    for (const ReplyCase& c : cases) {
        // Declared before the client, so it is destroyed after it and the callback pointer never
        // outlives its target.
        CountingSession session;
        CAudioInReceiver client;
        client.Configure(Target(c.make, "/p", c.model));
        client.SetCallback(&session);
        client.PrepareForFeed("127.0.0.1", c.status);
        Feed(client, c.reply);
        EXPECT_EQ(client.Status(), c.statusAfter) << c.name;
        EXPECT_EQ(client.AuthNeeded(), c.authNeeded) << c.name;
        EXPECT_EQ(session.closed.load(), c.closed) << c.name;
        client.ClearCallback();
    }
}

TEST(TalkReplies, ModelRepliesGiveTheCallValues) {
    CAudioInReceiver client;
    client.Configure(Target(8, "", "SPD-200-S 30X"));
    client.PrepareForFeed("127.0.0.1", 1);
    // This reply also moves the status from 1 to 2, so the next one is read as the answer to the
    // prepare step without another PrepareForFeed.
    Feed(client, "HTTP/1.1 200 OK\r\n\r\n<authenticationid>A9</authenticationid>");
    EXPECT_EQ(client.AuthenticationId(), "A9");
    // The values are found by their tags wherever they stand in the body, here inside another
    // element. The port is kept as text at this stage.
    Feed(client, "HTTP/1.1 200 OK\r\n\r\n<x><id>C3</id><rtp>6970</rtp></x>");
    EXPECT_EQ(client.CallId(), "C3");
    EXPECT_EQ(client.UdpPortText(), "6970");
}

// Make 24's index comes from the record in each 200.
TEST(TalkReplies, WvaIndexFromEachReply) {
    CAudioInReceiver client;
    client.Configure(Target(24, "/-wvaudio-01-/info"));
    client.PrepareForFeed("127.0.0.1", 2);
    // The explicit length of 8 is needed because the record contains zero bytes; without it the
    // string would end after the first byte.
    Feed(client,
         std::string("HTTP/1.1 200 OK\r\n\r\n") + std::string("\x09\x00\x00\x00\x01\x02\r\n", 8));
    EXPECT_EQ(client.ChunkIndex(), 258);
    // Handling the reply already builds the next request, which carries the index just read.
    EXPECT_NE(client.RequestText().find("&i=258 HTTP/1.1"), std::string::npos);
    // No record: the first four bytes, "HTTP".
    Feed(client, "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(client.ChunkIndex(), 0x48545450);
}

// Make 24 reconnects after 1000 streaming replies, and the count starts again.
TEST(TalkReplies, WvaReconnectsAfterAThousandReplies) {
    CountingSession session;
    CAudioInReceiver client;
    client.Configure(Target(24, "/-wvaudio-01-/info"));
    client.SetCallback(&session);
    client.PrepareForFeed("127.0.0.1", 8);
    const std::string reply = "HTTP/1.1 200 OK\r\n\r\n";
    // The first thousand replies pass quietly and number 1001 asks for the reconnect. That reply
    // counts towards the next round, so 999 more are quiet and number 2001 asks again.
    for (int i = 0; i < 1000; ++i) {
        Feed(client, reply);
    }
    EXPECT_EQ(session.closed.load(), 0);
    Feed(client, reply);
    EXPECT_EQ(session.closed.load(), 1);
    for (int i = 0; i < 999; ++i) {
        Feed(client, reply);
    }
    EXPECT_EQ(session.closed.load(), 1);
    Feed(client, reply);
    EXPECT_EQ(session.closed.load(), 2);
    client.ClearCallback();
}

// Hostile or endless replies: nothing is read beyond what arrived, and what matches no row is
// never kept beyond the bound.
TEST(TalkReplies, HostileRepliesStayBounded) {
    // One megabyte with no line end and no tag, so no parser can finish with it and only the bound
    // limits what is kept.
    const std::string garbage(1 << 20, 'x');
    for (int32_t make : {9, 24, 62, 66, 8}) {
        CAudioInReceiver client;
        client.Configure(Target(make, "/p", make == 8 ? "SPD-200-S 30X" : ""));
        // Make 24 is fed in its streaming state and the others in their second step. Make 8 gets
        // the model, so that the XML reading is exercised too.
        client.PrepareForFeed("127.0.0.1", make == 24 ? 8 : 2);
        Feed(client, garbage);
        EXPECT_LE(client.ReceivedBytes(), CAudioInReceiver::kMaxReplyBytes) << make;
        // The pieces come separately, so each leaves something open for the next: a Basic line
        // without a realm, a quote that never closes, an <id> without its end, and a port of
        // twenty digits.
        Feed(client, "HTTP/1.1 401\r\nWWW-Authenticate: Basic\r\n");
        Feed(client, "WWW-Authenticate: Digest realm=\"");
        Feed(client, "\r\n<id>");
        Feed(client, "<rtp>99999999999999999999</rtp>\r\n\r\n");
        EXPECT_LE(client.ReceivedBytes(), CAudioInReceiver::kMaxReplyBytes) << make;
    }
}

// A camera that refuses every answer is not asked again and again: after a few answered
// refusals the client leaves it to the time-out.
TEST(TalkReplies, RepeatedRefusalsAreBounded) {
    CountingSession session;
    CAudioInReceiver client;
    client.Configure(Target(9, "/axis-cgi/audio/transmit.cgi"));
    client.SetCallback(&session);
    const std::string refusal =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n";
    // Setting the state back to 1 acts like a restart, but the count of refusals survives it: of
    // ten refusals only the first three ask for a new connection.
    for (int i = 0; i < 10; ++i) {
        client.PrepareForFeed("127.0.0.1", 1);
        Feed(client, refusal);
    }
    EXPECT_EQ(session.closed.load(), 3);
    // The refusals that get no answer are dropped from the buffer as well, so they do not pile up.
    EXPECT_EQ(client.ReceivedBytes(), 0);
    client.ClearCallback();
}

TEST(TalkTunnel, UrlsAndRequests) {
    // A path that contains "##" brings its own host: the text before the mark is dropped and the
    // host and port after it replace the connected address.
    EXPECT_EQ(CPostRTSP::TunnelUrl("10.0.0.5", "/unicast/codec1"),
              "http://10.0.0.5/unicast/codec1");
    EXPECT_EQ(CPostRTSP::TunnelUrl("10.0.0.5", "x##cam.example:8080/unicast/codec1"),
              "http://cam.example:8080/unicast/codec1");

    // Make 9 has no tunnel protocol, so even with a path its request is empty.
    CPostRTSP other(9, "", "/unicast/codec1");
    EXPECT_EQ(other.BuildRequest(), "");
}

}  // namespace
