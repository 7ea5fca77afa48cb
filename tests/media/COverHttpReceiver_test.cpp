// The HTTP camera receiver: request texts per make, credentials after a challenge, the
// multipart framings fed in any read sizes, hostile lengths and replies, and the loss rule
// over real sockets.
#include "media/COverHttpReceiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "media/CodecType.h"
#include "media/ICameraControl.h"
#include "tests/support/FakeHttpCamera.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::WaitFor;

// Tests the HTTP receiver's requests, reply parsing and loss reports, partly without a socket and
// partly against loopback cameras. FedReceiver stands in for the connection: after Start, a test
// feeds reply bytes, and the requests and payloads the receiver produces are recorded for
// comparison. Most tests walk a table of cases and build a fresh receiver for each, so no state
// leaks between rows. The socket tests attach a LossCounter before OpenStream, wait for the
// receiver thread to end before counting reports, and detach the counter before Close.
struct Payload {
    int32_t codec;
    std::string bytes;
    // Needed by EXPECT_EQ, which compares whole vectors of payloads.
    bool operator==(const Payload& o) const { return codec == o.codec && bytes == o.bytes; }
};

// A receiver without a socket: requests and payloads are recorded.
class FedReceiver : public COverHttpReceiver {
  public:
    explicit FedReceiver(int32_t make) : COverHttpReceiver(make) {}
    ~FedReceiver() override { SetRunning(false); }
    // Call this before feeding. The expected Authorization lines below were worked out for these
    // default credentials, so changing either default breaks the Basic and Digest rows.
    void Start(const std::string& path, const std::string& user = "admin",
               const std::string& password = "secret") {
        PrepareForFeed("10.1.2.3", path, user, password);
    }
    void Feed(const std::string& bytes) {
        COverHttpReceiver::Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    // Sends the first request by hand. Answers to a 401 reach the same list through the
    // SendRequest override, without the test calling anything.
    void Request() { SendRequest(BuildRequest()); }
    bool Running() const { return IsRunning(); }

    std::vector<std::string> requests;
    std::vector<Payload> payloads;

  protected:
    void SendRequest(const std::string& text) override { requests.push_back(text); }
    void HandOver(int32_t codec, const uint8_t* data, size_t length) override {
        // Copies the bytes, so the record does not depend on the receiver's buffer after the call.
        payloads.push_back({codec, std::string(reinterpret_cast<const char*>(data), length)});
    }
};

TEST(COverHttpReceiverRequest, RequestTextsPerMake) {
    struct Case {
        const char* name;
        int32_t make;
        std::string expect;
    };
    // Stops behind the Host line, where the makes begin to differ. The HTTP/1.0 rows are written
    // out in full because their difference sits in the first line.
    const std::string head =
        "GET /video.cgi HTTP/1.1\r\nUser-Agent: Tarvella_Agent/99.9\r\n"
        "Accept: */*\r\nHost: 10.1.2.3\r\n";
    // The order of lines is part of the check: DNT stands before Cache-Control, while
    // Authorization and CMSID stand behind it.
    const Case cases[] = {
        {"default", 8, head + "Cache-Control: no-cache\r\n\r\n"},
        {"HTTP/1.0 for 65", 65,
         "GET /video.cgi HTTP/1.0\r\nUser-Agent: Tarvella_Agent/99.9\r\nAccept: */*\r\n"
         "Host: 10.1.2.3\r\nCache-Control: no-cache\r\n\r\n"},
        {"HTTP/1.0 for 45", 45,
         "GET /video.cgi HTTP/1.0\r\nUser-Agent: Tarvella_Agent/99.9\r\nAccept: */*\r\n"
         "Host: 10.1.2.3\r\nCache-Control: no-cache\r\n\r\n"},
        {"DNT for 23", 23, head + "DNT: 1\r\nCache-Control: no-cache\r\n\r\n"},
        {"Basic at once for 30", 30,
         head + "Cache-Control: no-cache\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\n\r\n"},
        {"CMSID for 63", 63,
         head + "Cache-Control: no-cache\r\nCMSID: 58203947161038475920316478502913\r\n\r\n"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        FedReceiver r(t.make);
        r.Start("video.cgi");
        // No reply has been fed yet. Every row has credentials from Start, but only make 30 may
        // show them in this first request.
        r.Request();
        ASSERT_EQ(r.requests.size(), 1u);
        EXPECT_EQ(r.requests[0], t.expect);
    }
}

TEST(COverHttpReceiverRequest, CredentialsAnswerTheChallenge) {
    struct Case {
        const char* name;
        int32_t make;
        std::string challenge;
        std::string credentials;  // the lines between Cache-Control and the blank line
    };
    const std::string digestHead =
        "Connection: Keep-Alive\r\nAuthorization: Digest username=\"admin\", ";
    // The uri item includes the query, so it must match the path given to Start below. The
    // expected responses are fixed texts, which works only while the cnonce is constant as well.
    const std::string tail = "nonce=\"abc123\", uri=\"/video.cgi?res=1\", ";
    // Some rows must agree with each other: MD5-sess gives the same response quoted or unquoted,
    // and an empty algorithm item gives the same one as no algorithm at all. An unquoted qop, by
    // contrast, leads to an empty qop item and a different response.
    const Case cases[] = {
        {"Basic", 8, "WWW-Authenticate: Basic realm=\"cam\"",
         "Authorization: Basic YWRtaW46c2VjcmV0"},
        {"Basic without a blank", 8, "WWW-Authenticate:Basic realm=\"cam\"",
         "Authorization: Basic YWRtaW46c2VjcmV0"},
        {"Panasonic realm line", 11, "WWW-Authenticate: Basic realm=\"cam\"",
         "WWW-Authenticate: Basic realm = \"cam\"\r\nAuthorization: Basic YWRtaW46c2VjcmV0"},
        {"Panasonic realm without quotes", 11, "WWW-Authenticate: Basic realm=cam",
         "WWW-Authenticate: Basic realm = cam\r\nAuthorization: Basic YWRtaW46c2VjcmV0"},
        {"Digest qop auth", 8,
         "WWW-Authenticate: Digest realm=\"cam realm\", nonce=\"abc123\", qop=\"auth\"",
         digestHead + "realm=\"cam realm\", " + tail +
             "qop=auth, nc=00000001, cnonce=\"4k8m3p6q2r\", "
             "response=\"0199e1bdcc61d1e8c7c8d46926f095c4\""},
        {"Digest qop unquoted: short form", 8,
         "WWW-Authenticate: Digest realm=\"cam realm\", nonce=\"abc123\", qop=auth",
         digestHead + "realm=\"cam realm\", " + tail +
             "qop=, nc=00000001, cnonce=\"4k8m3p6q2r\", "
             "response=\"fc1b13ab6994c2a445ecb3ff46a77dd1\""},
        {"Digest MD5-sess", 8,
         "WWW-Authenticate: Digest realm=\"cam realm\", nonce=\"abc123\", qop=\"auth\", "
         "algorithm=\"MD5-sess\"",
         digestHead + "realm=\"cam realm\", " + tail +
             "qop=auth, nc=00000001, cnonce=\"4k8m3p6q2r\", "
             "response=\"8f40b35dc61ace5c7fc0925ff64ef54b\""},
        {"Digest MD5-sess unquoted", 8,
         "WWW-Authenticate: Digest realm=\"cam realm\", nonce=\"abc123\", qop=\"auth\", "
         "algorithm=MD5-sess",
         digestHead + "realm=\"cam realm\", " + tail +
             "qop=auth, nc=00000001, cnonce=\"4k8m3p6q2r\", "
             "response=\"8f40b35dc61ace5c7fc0925ff64ef54b\""},
        {"Digest Panasonic realm", 8,
         "WWW-Authenticate: Digest realm=\"Panasonic IP\", nonce=\"abc123\", qop=\"auth\"",
         digestHead + "realm=\"Panasonic IP\", algorithm=\"MD5\", " + tail +
             "qop=auth, nc=00000001, cnonce=\"4k8m3p6q2r\", "
             "response=\"9a9e48f2f48386dbaba19330c5041428\""},
        {"short algorithm item", 8,
         "WWW-Authenticate: Digest realm=\"cam realm\", nonce=\"abc123\", qop=\"auth\", "
         "algorithm=",
         digestHead + "realm=\"cam realm\", " + tail +
             "qop=auth, nc=00000001, cnonce=\"4k8m3p6q2r\", "
             "response=\"0199e1bdcc61d1e8c7c8d46926f095c4\""},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        FedReceiver r(t.make);
        r.Start("video.cgi?res=1");
        r.Request();
        // The receiver answers the challenge from inside Feed, which is why a second request is
        // recorded without another call to Request.
        r.Feed("HTTP/1.1 401 Unauthorized\r\n" + t.challenge + "\r\nContent-Length: 0\r\n\r\n");
        ASSERT_EQ(r.requests.size(), 2u);
        const std::string& again = r.requests[1];
        const size_t from = again.find("Cache-Control: no-cache\r\n");
        ASSERT_NE(from, std::string::npos);
        const size_t start = from + std::strlen("Cache-Control: no-cache\r\n");
        // Takes everything behind the Cache-Control line except the last 4 characters: the CRLF
        // that ends the last credentials line and the CRLF of the blank line. An extra or missing
        // line therefore fails the comparison.
        EXPECT_EQ(again.substr(start, again.size() - start - 4), t.credentials);
        EXPECT_TRUE(r.Running());
    }
}

TEST(COverHttpReceiverRequest, OneAnswerPerConnectionToAChallenge) {
    struct Case {
        const char* name;
        int32_t make;
        std::vector<std::string> replies;
        // Includes the first request, so 1 means that the challenge was not answered.
        size_t requests;
        bool running;
    };
    const std::string basic401 =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"c\"\r\n\r\n";
    // Says that only the nonce was out of date and brings a new one, so it does not count as
    // refused credentials.
    const std::string stale401 =
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"c\", nonce=\"n2\", "
        "stale=true, qop=\"auth\"\r\n\r\n";
    // Traced for the camera that calls every request stale: the first request makes 1, the answer
    // to the first challenge 2, two further stale answers 3 and 4, and the fourth 401 ends the
    // connection with the count still at 4. Make 30 has already sent credentials, so its first 401
    // is a refusal.
    const Case cases[] = {
        {"a second 401 ends the connection", 8, {basic401, basic401}, 2, false},
        {"make 30 sent credentials at once", 30, {basic401}, 1, false},
        {"a stale nonce is answered again", 8, {basic401, stale401}, 3, true},
        {"stale nonces are answered twice in a row, then the connection ends",
         8,
         {basic401, stale401, stale401, stale401},
         4,
         false},
        {"a camera that calls every request stale",
         8,
         {stale401, stale401, stale401, stale401},
         4,
         false},
        {"an unusable challenge ends it",
         8,
         {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\n\r\n"},
         1,
         false},
        {"401 in a body is no challenge",
         8,
         {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nerror 401"},
         1,
         true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        FedReceiver r(t.make);
        r.Start("v");
        r.Request();
        for (const auto& reply : t.replies) {
            r.Feed(reply);
        }
        EXPECT_EQ(r.requests.size(), t.requests);
        EXPECT_EQ(r.Running(), t.running);
    }
}

// A multipart stream: two pictures and an audio part, then a third picture.
struct Stream {
    std::string bytes;
    // What the receiver should hand over, in order. The unfinished part at the end of bytes is not
    // listed.
    std::vector<Payload> payloads;
};

std::string Jpeg(char fill, size_t n) {
    // The result is n + 4 bytes long: the two-byte start marker, the filler and the two-byte end
    // marker.
    std::string j = "\xFF\xD8";
    j += std::string(n, fill);
    j += "\xFF\xD9";
    return j;
}

Stream MakeStream(bool lengths, const std::string& boundary = "--myboundary") {
    Stream s;
    s.bytes = "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=" + boundary +
              "\r\n\r\n";
    // Adds each part to the bytes and to the expected payloads together, so the two cannot drift
    // apart.
    auto part = [&](const char* type, int32_t codec, const std::string& body) {
        s.bytes += boundary + "\r\nContent-Type: " + type + "\r\n";
        // Without this line, the end of a part can be found only by looking for the next boundary.
        if (lengths) {
            s.bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        s.bytes += "\r\n" + body + "\r\n";
        s.payloads.push_back({codec, body});
    };
    // The sizes are chosen against the 1460-byte reads used below: this picture of 3004 bytes
    // needs several reads, while the next one of 504 bytes can share a read with its neighbours.
    part("image/jpeg", CODEC_MJPEG, Jpeg('a', 3000));
    part("image/jpeg", CODEC_MJPEG, Jpeg('b', 500));
    part("audio/PCMU", CODEC_G711U, std::string(320, 'u'));
    part("image/jpeg", CODEC_MJPEG, Jpeg('c', 2000));
    // The next part starts, so the last one is complete in every read pattern.
    s.bytes += boundary + "\r\nContent-Type: image/jpeg\r\n" +
               (lengths ? "Content-Length: 4000\r\n" : "") + "\r\n" + std::string(300, 'z');
    return s;
}

// Joins payloads of the same codec that follow each other: parts handed over in pieces.
std::vector<Payload> Joined(const std::vector<Payload>& in) {
    std::vector<Payload> out;
    for (const auto& p : in) {
        // A picture payload that does not begin with the start marker continues the one before it:
        // 3004 bytes handed over as 1460 and 1544 become one entry again. Two pictures in a row
        // stay apart, because the second begins with the marker.
        if (!out.empty() && out.back().codec == p.codec && p.bytes.rfind("\xFF\xD8", 0) != 0 &&
            p.codec == CODEC_MJPEG) {
            out.back().bytes += p.bytes;
        } else if (!out.empty() && out.back().codec == p.codec && p.codec == CODEC_G711U) {
            // Audio has no start marker, so neighbouring audio payloads are simply joined. That is
            // enough here, as the stream holds a single audio part between pictures.
            out.back().bytes += p.bytes;
        } else {
            out.push_back(p);
        }
    }
    return out;
}

TEST(COverHttpReceiverMultipart, TheSamePartsInAnyReadSizes) {
    struct Case {
        const char* name;
        int32_t make;
        bool lengths;
        std::string boundary;
    };
    const Case cases[] = {
        {"default branch", 10, true, "--myboundary"},
        {"boundary without hyphens", 10, true, "myboundary"},
        {"make-8 branch", 8, true, "--myboundary"},
        {"make-25 branch", 25, true, "--myboundary"},
        {"parts without lengths", 10, false, "--myboundary"},
        {"make 8 without lengths", 8, false, "--myboundary"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // MakeStream gets the boundary with hyphens in every row, because the parts always carry
        // them.
        Stream s =
            MakeStream(t.lengths, t.boundary.rfind("--", 0) == 0 ? t.boundary : "--" + t.boundary);
        if (t.boundary.rfind("--", 0) != 0) {
            // The reply names the boundary without hyphens; parts carry "--" in front.
            const size_t at = s.bytes.find("boundary=--");
            // "boundary=" is 9 characters long, so this removes just the two hyphens behind it.
            // The reply then names "myboundary" while the parts still begin with "--myboundary".
            s.bytes.erase(at + 9, 2);
        }
        // The fixed seed gives the same read sizes in every run, so a failure can be repeated.
        std::mt19937 random(7);
        // One byte at a time cuts every header, boundary and marker at every possible place. 0
        // stands for random sizes from 1 to 1460.
        for (size_t split : {size_t{1}, size_t{1460}, size_t{0}}) {
            SCOPED_TRACE(split);
            FedReceiver r(t.make);
            r.Start("v");
            size_t at = 0;
            while (at < s.bytes.size()) {
                const size_t n = split != 0 ? split : 1 + random() % 1460;
                // substr stops at the end of the text, so the last read may be shorter than n.
                r.Feed(s.bytes.substr(at, n));
                at += n;
            }
            EXPECT_EQ(r.ReceiveState(), 8);
            // The 300 'z' bytes of the unfinished last part are not expected, so handing them over
            // early fails here.
            EXPECT_EQ(Joined(r.payloads), s.payloads);
        }
    }
}

TEST(COverHttpReceiverMultipart, HostileLengthsAndEndlessPartsStayBounded) {
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=--b\r\n\r\n";
    // The body is the 4 bytes the length announces. The escape ends before 'x' because that is no
    // hex digit; a letter from a to f there would be read as part of the escape.
    const std::string good =
        "--b\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\n\r\n"
        "\xFF\xD8xy\r\n";
    // The body is 302 bytes whatever length is claimed, so the parser cannot rely on the claim.
    auto part = [](const std::string& length) {
        return "--b\r\nContent-Type: image/jpeg\r\nContent-Length: " + length + "\r\n\r\n\xFF\xD8" +
               std::string(300, 'q') + "\r\n";
    };
    struct Case {
        const char* name;
        std::string body;
        size_t repeat;  // how often body is fed
    };
    // 4294967295 is the largest 32-bit value: adding even a 4-byte boundary in 32 bits would wrap
    // round to 3 and look like a small part. The last row feeds 300 blocks of 64 KiB, 18.75 MiB in
    // all, with no boundary anywhere.
    const Case cases[] = {
        {"negative length", part("-5"), 1},
        {"huge length", part("99999999999999999999"), 1},
        {"length that overflows 32 bits with the boundary", part("4294967295"), 1},
        {"length past the part cap", part("16777217"), 1},
        {"not a number", part("12abc"), 1},
        {"a part header that never ends",
         "--b\r\nContent-Type: image/jpeg\r\n" + std::string(1000, 'h'), 200},
        {"an endless part without a boundary",
         "--b\r\nContent-Type: image/jpeg\r\n\r\n\xFF\xD8" + std::string(4000, 'e'), 1},
        {"endless continuation", std::string(64 * 1024, 'c'), 300},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        FedReceiver r(10);
        r.Start("v");
        r.Feed(reply);
        for (size_t i = 0; i < t.repeat; ++i) {
            r.Feed(t.body);
            // The slack of 64 KiB is the size of the largest body in the table, as the buffer is
            // measured after a whole body has gone in.
            EXPECT_LE(r.BufferedBytes(), COverHttpReceiver::kMaxPartBytes + 64 * 1024);
        }
        for (const auto& p : r.payloads) {
            EXPECT_LE(p.bytes.size(), COverHttpReceiver::kMaxPartBytes);
        }
        // A good part after the hostile bytes is still found.
        r.payloads.clear();
        // Two good parts are fed and only the last payload is checked, since the first boundary
        // may be used up in ending the hostile part.
        r.Feed(good + good + std::string(300, ' '));
        ASSERT_FALSE(r.payloads.empty());
        EXPECT_EQ(r.payloads.back().bytes, "\xFF\xD8xy");
    }
}

TEST(COverHttpReceiverReply, RepliesThatAreNeverAcceptedEndTheStream) {
    struct Case {
        const char* name;
        std::string reply;
        size_t repeat;
        bool running;
    };
    // The first two rows repeat their text up to 100 times, about 100 KB in all, so they end
    // through the limit on an unaccepted reply. The 503 ends at once, while the 404 leaves the
    // receiver running.
    const Case cases[] = {
        {"a header that never ends", "X-Filler: " + std::string(1000, 'f') + "\r\n", 100, false},
        {"a 200 without a boundary, bytes flowing",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(1000, 'b'), 100,
         false},
        {"a 503", "HTTP/1.0 503 Service Unavailable\r\n\r\n", 1, false},
        {"a 404 to a video request is kept", "HTTP/1.1 404 Not Found\r\n\r\n", 1, true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        FedReceiver r(10);
        r.Start("v");
        // Stops as soon as the receiver gives up, so repeat is an upper limit and nothing is fed
        // to an ended stream.
        for (size_t i = 0; i < t.repeat && r.Running(); ++i) {
            r.Feed(t.reply);
            EXPECT_LE(r.BufferedBytes(), COverHttpReceiver::kMaxReplyBytes + t.reply.size());
        }
        EXPECT_EQ(r.Running(), t.running);
        // Holds for the kept 404 too: still running does not mean that a stream was accepted.
        EXPECT_FALSE(r.StreamUp());
    }
}

TEST(COverHttpReceiverReply, AudioRequestsCutPartsAtTheBoundary) {
    FedReceiver r(10);
    r.SetMode(COverHttpReceiver::kModeAudio);
    r.Start("track3");
    const std::string samples(160, 's');
    std::string bytes =
        "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=--a\r\n\r\n";
    for (int i = 0; i < 3; ++i) {
        // No length is given, so the part is cut at the next boundary. The line end in front of
        // that boundary must not be counted as sound, and each payload has to be exactly the 160
        // samples.
        bytes += "--a\r\nContent-Type: audio/32kadpcm\r\n\r\n" + samples + "\r\n";
    }
    // A further boundary, so that the third part has an end as well.
    bytes += "--a\r\n";
    // One byte per call, so the boundary is never seen whole in a single read.
    for (char c : bytes) {
        r.Feed(std::string(1, c));
    }
    // Two of the three parts are enough; whether the last one has been handed over by now is left
    // open.
    ASSERT_GE(r.payloads.size(), 2u);
    for (const auto& p : r.payloads) {
        EXPECT_EQ(p.codec, CODEC_G726_32);
        EXPECT_EQ(p.bytes, samples);
    }
    // A 404 to an audio request ends it without a report.
    FedReceiver silent(10);
    silent.SetMode(COverHttpReceiver::kModeAudio);
    silent.Start("track3");
    // The same reply leaves a video request running in the table above, so here the mode makes the
    // difference.
    silent.Feed("HTTP/1.1 404 Not Found\r\n\r\n");
    EXPECT_FALSE(silent.Running());
}

// Counts the loss reports of a receiver on sockets.
class LossCounter : public ICameraControl {
  public:
    void OnVideoLost() override { video.fetch_add(1); }
    void OnAudioLost() override { audio.fetch_add(1); }
    void OnTalkClosed() override {}
    // Atomic because the test thread polls it while the receiver's thread may be adding to it.
    std::atomic<int> video{0};
    std::atomic<int> audio{0};
};

std::vector<std::vector<uint8_t>> TinyJpegs() {
    std::vector<std::vector<uint8_t>> out;
    for (char c : {'1', '2', '3'}) {
        // The pictures have the same length, 404 bytes, and differ only in their filler.
        std::string j = Jpeg(c, 400);
        out.emplace_back(j.begin(), j.end());
    }
    return out;
}

TEST(COverHttpReceiverSocket, EveryUnaskedEndReportsTheLossOnce) {
    using tarv::test::FakeCameraRow;
    using tarv::test::FakeHttpCamera;
    struct Case {
        const char* name;
        FakeCameraRow row;
        std::function<void(FakeHttpCamera&)> act;
        // True: the fault comes once the stream is up. False: the camera is set up for it before
        // the receiver connects.
        bool streamsFirst;
    };
    FakeCameraRow plain;
    FakeCameraRow wrong;
    wrong.auth = FakeCameraRow::Auth::Basic;
    // The receiver logs in with "secret" below, so this camera refuses it.
    wrong.password = "other";
    FakeCameraRow wrongClose = wrong;
    wrongClose.closeOn401 = true;
    FakeCameraRow negotiate = wrong;
    FakeCameraRow alwaysStale;
    alwaysStale.auth = FakeCameraRow::Auth::Digest;
    alwaysStale.staleAnswers = -1;
    const Case cases[] = {
        {"camera closes", plain, [](FakeHttpCamera& c) { c.DropConnections(); }, true},
        {"503", plain, [](FakeHttpCamera& c) { c.SetServe503(true); }, false},
        {"wrong password, connection kept", wrong, [](FakeHttpCamera&) {}, false},
        {"wrong password, connection closed", wrongClose, [](FakeHttpCamera&) {}, false},
        {"every request called stale, with a new nonce", alwaysStale, [](FakeHttpCamera&) {},
         false},
        {"stall past the time-out", plain, [](FakeHttpCamera& c) { c.SetStall(true); }, true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        FakeHttpCamera camera(t.row, TinyJpegs());
        // These faults must be in place before OpenStream, as the first reply already has to show
        // them.
        if (!t.streamsFirst) {
            t.act(camera);
        }
        LossCounter losses;
        COverHttpReceiver r(10);
        // The stall row is reported only through this time-out, so it is kept well below the 8000
        // ms wait.
        r.SetTimeoutMs(1500);
        r.SetCallback(&losses);
        ASSERT_TRUE(r.OpenStream("127.0.0.1", camera.Port(), "video", "admin", "secret", false, 0));
        if (t.streamsFirst) {
            // Without this wait the fault could strike during the connect, and the row would no
            // longer test the loss of a running stream.
            ASSERT_TRUE(WaitFor([&] { return r.StreamUp(); }, 5000));
            t.act(camera);
        }
        ASSERT_TRUE(WaitFor([&] { return losses.video.load() > 0; }, 8000));
        // Once the thread has ended no late report can follow, so the count below shows a doubled
        // report as well as a missing one.
        ASSERT_TRUE(r.ThreadEnded().Wait(2000));
        EXPECT_EQ(losses.video.load(), 1);
        EXPECT_FALSE(r.StreamUp());
        // Detached before Close, so the count belongs only to ends that the test did not ask for.
        r.ClearCallback();
        r.Close();
    }
}

TEST(COverHttpReceiverSocket, ARefusedConnectIdlesUntilTheTimeOutAndCloseIsSilent) {
    tarv::test::RefusedPort refused;
    LossCounter losses;
    COverHttpReceiver r(10);
    r.SetTimeoutMs(800);
    r.SetCallback(&losses);
    ASSERT_TRUE(r.OpenStream("127.0.0.1", refused.Port(), "v", "", "", false, 0));
    // The loop keeps idling after the refusal, so the loss comes with the time-out.
    ASSERT_TRUE(WaitFor([&] { return r.GetStatus() == kReceiverConnectFailed; }, 3000));
    // The refusal shows in the status first, and the report must not come with it. The 800 ms
    // time-out keeps the two apart.
    EXPECT_EQ(losses.video.load(), 0);
    ASSERT_TRUE(WaitFor([&] { return losses.video.load() == 1; }, 5000));
    // The time-out replaces the earlier connect failure in the status.
    EXPECT_EQ(r.GetStatus(), kReceiverTimedOut);

    // Close during the reopen wait returns at once and reports nothing.
    losses.video.store(0);
    // No authentication has failed here, so the reopen wait is 3000 ms by the table in the next
    // test. Close has to return within 2 seconds, which it could not do if it sat that wait out.
    ASSERT_TRUE(r.Reopen());
    const auto begin = std::chrono::steady_clock::now();
    r.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    EXPECT_EQ(losses.video.load(), 0);
}

TEST(COverHttpReceiverSocket, FailedAuthenticationBacksOffTheReopens) {
    // The wait is 3000 ms up to the first failure and then doubles: 2 gives 6000, 5 gives 48000. 6
    // would give 96000 and is held at 60000. The row with 1000 failures makes sure that repeated
    // doubling does not overflow into a short wait, and -1 is treated like 0.
    const std::pair<int32_t, uint32_t> waits[] = {{-1, 3000}, {0, 3000},  {1, 3000},
                                                  {2, 6000},  {3, 12000}, {4, 24000},
                                                  {5, 48000}, {6, 60000}, {1000, 60000}};
    for (const auto& [failures, ms] : waits) {
        EXPECT_EQ(COverHttpReceiver::ReopenWaitMs(failures), ms) << failures;
    }
    tarv::test::FakeCameraRow row;
    row.auth = tarv::test::FakeCameraRow::Auth::Digest;
    // Differs from the password the receiver is opened with, so its answer to the challenge is
    // refused.
    row.password = "right";
    tarv::test::FakeHttpCamera camera(row, TinyJpegs());
    LossCounter losses;
    COverHttpReceiver r(10);
    r.SetCallback(&losses);
    ASSERT_TRUE(r.OpenStream("127.0.0.1", camera.Port(), "v", "admin", "wrong", false, 0));
    ASSERT_TRUE(WaitFor([&] { return losses.video.load() == 1; }, 5000));
    // Requests and failures are counted only after the thread has ended, when neither can change
    // any more.
    ASSERT_TRUE(r.ThreadEnded().Wait(2000));
    // One request without credentials, one with them: then the connection is given up.
    EXPECT_EQ(camera.Requests().size(), 2u);
    // Both requests were refused, yet this is 1: failures are counted per connection, not per 401.
    EXPECT_EQ(r.AuthFailures(), 1);
    // The camera now takes the password: the reconnect sends credentials at once, and the
    // accepted reply ends the run of failures.
    camera.SetPassword("wrong");
    // The receiver keeps the credentials it was opened with; only the camera has changed.
    ASSERT_TRUE(r.Reopen());
    // The wait must cover the 3000 ms that one failure puts in front of the reconnect.
    ASSERT_TRUE(WaitFor([&] { return r.StreamUp(); }, 8000));
    EXPECT_EQ(r.AuthFailures(), 0);
    const auto requests = camera.Requests();
    // Two from the first connection and one from the second. A fourth would mean that the
    // reconnect had waited for a new challenge before sending credentials.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_NE(requests[2].text.find("Authorization: Digest"), std::string::npos);
    r.ClearCallback();
    r.Close();
}

}  // namespace
