// The RTSP requester: request texts written out from the protocol's line table (never captured
// from our own output), Basic and Digest with the response computed here from RFC 2069, and
// the reply parsers with their failure handling.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "base/Md5.h"
#include "media/CRTSPRequester.h"

namespace {

// Ends with its own CRLF, as each header line in the expected texts does, so a request that
// finishes with this line needs just one more CRLF for the blank line that closes the header.
const std::string kUa = "User-Agent: Tarvella_Agent/99.9\r\n";
const std::string kUrl = "rtsp://10.0.0.5:554/live";

// Builds a 200 reply without a body. `headers` must be whole lines, each ending in CRLF, because
// the CRLF added after them is the blank line that ends the header. The parsers compare `cseq`
// with the last request built unless their second argument is true.
std::string Ok(int cseq, const std::string& headers = "") {
    return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers + "\r\n";
}

const std::string kSdp =
    "v=0\r\ns=Cam\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n"
    "m=audio 0 RTP/AVP 0\r\na=control:trackID=2\r\n";

// Content-Length is computed from kSdp, so the body counts as complete. `extra` goes between
// header lines and must end in CRLF when it is not empty.
std::string Describe200(int cseq, const std::string& extra = "") {
    return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) +
           "\r\nContent-Type: application/sdp\r\n" + extra +
           "Content-Length: " + std::to_string(kSdp.size()) + "\r\n\r\n" + kSdp;
}

// One requester goes through a whole session, so the steps depend on each other: the first request
// has CSeq 2, and each text built after it takes the next number, up to 9 for the keep-alive.
// Whole texts are compared, so the order of the header lines counts too; it differs by method,
// with Session before User-Agent in PLAY and after it in TEARDOWN.
TEST(CRTSPRequester, RequestTextsFollowTheLineTable) {
    CRTSPRequester r;
    r.SetUrls(kUrl, "live");
    std::string out;
    ASSERT_TRUE(r.BuildOptions(&out, "M1"));
    EXPECT_EQ(out, "OPTIONS " + kUrl + " RTSP/1.0\r\nCSeq: 2\r\n" + kUa + "\r\n");
    ASSERT_TRUE(r.BuildDescribe(&out, "M1", "X-Extra: 1"));
    EXPECT_EQ(out, "DESCRIBE " + kUrl + " RTSP/1.0\r\nCSeq: 3\r\nAccept: application/sdp\r\n" +
                       kUa + "X-Extra: 1\r\n\r\n");
    // No control yet: nothing is built.
    EXPECT_FALSE(r.BuildSetupVideo(&out, 26));
    // A refused build clears the previous text and uses up no CSeq: DESCRIBE was 3, and the next
    // SETUP that succeeds is 4.
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(r.BuildSetupAudio(&out));
    ASSERT_TRUE(r.ParseDescribeReply(Describe200(3), false, 26, nullptr));
    ASSERT_TRUE(r.BuildSetupVideo(&out, 26));
    EXPECT_EQ(out, "SETUP " + kUrl + "/trackID=1 RTSP/1.0\r\nCSeq: 4\r\n" +
                       "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n" + kUa + "\r\n");
    // The session id is cut at the semicolon, so later requests send `Session: 4711` without the
    // timeout.
    ASSERT_TRUE(r.ParseSetupVideoReply(
        Ok(4, "Session: 4711;timeout=60\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"),
        false));
    ASSERT_TRUE(r.BuildSetupAudio(&out));
    EXPECT_EQ(out, "SETUP " + kUrl + "/trackID=2 RTSP/1.0\r\nCSeq: 5\r\n" +
                       "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: 4711\r\n" + kUa +
                       "\r\n");
    // Built again (as after a 401), the video SETUP asks for the next pair and names the
    // session after its User-Agent.
    ASSERT_TRUE(r.BuildSetupVideo(&out, 9));
    // Each interleaved SETUP takes the next two channels: the first video SETUP had 0-1 and the
    // audio 2-3, so this one gets 4-5. This call passes 9 where the first passed 26, and its text
    // has a Blocksize line.
    EXPECT_EQ(out, "SETUP " + kUrl + "/trackID=1 RTSP/1.0\r\nCSeq: 6\r\nBlocksize: 65535\r\n" +
                       "Transport: RTP/AVP/TCP;unicast;interleaved=4-5\r\n" + kUa +
                       "Session: 4711\r\n\r\n");
    ASSERT_TRUE(r.BuildPlay(&out, ""));
    EXPECT_EQ(out, "PLAY " + kUrl + " RTSP/1.0\r\nCSeq: 7\r\nSession: 4711\r\n" +
                       "Range: npt=0.000-\r\n" + kUa + "\r\n");
    ASSERT_TRUE(r.BuildTeardown(&out));
    EXPECT_EQ(out, "TEARDOWN " + kUrl + " RTSP/1.0\r\nCSeq: 8\r\n" + kUa + "Session: 4711\r\n\r\n");
    // Without Public bits the keep-alive is SET_PARAMETER.
    ASSERT_TRUE(r.BuildKeepAlive(&out, 26));
    EXPECT_EQ(out,
              "SET_PARAMETER " + kUrl + " RTSP/1.0\r\nCSeq: 9\r\n" + kUa + "Session: 4711\r\n\r\n");
}

// A requester whose description names a third control, and whose UDP sockets answer fixed
// client ports, as a receiver's would.
class TestRequester : public CRTSPRequester {
  public:
    void SetThirdControl(const std::string& control) { thirdControl_ = control; }

  protected:
    // Returning true reports the ports as ready; the back-channel case over UDP then expects them
    // as client_port=5000-5001.
    bool SetupAudioUdp(int32_t* rtp, int32_t* rtcp) override {
        *rtp = 5000;
        *rtcp = 5001;
        return true;
    }
};

// The CSeq is fixed at 1 while a requester starts at 2, so callers have to pass true as the second
// argument of ParseDescribeReply() to skip the comparison.
std::string DescribeWith(const std::string& sdp) {
    return "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// The back-channel SETUP and the SETUP with session, byte for byte.
TEST(CRTSPRequester, BackChannelAndSessionSetupTexts) {
    const std::string tunnelUrl = "http://10.0.0.5/unicast/codec1";
    const std::string require = "Require: www.onvif.org/ver20/backchannel";
    const std::string interleaved01 = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    const std::string basic = "Authorization: Basic YWRtaW46czNjcmV0\r\n";  // admin:s3cret
    // Answers CSeq 2, the first request of a new requester. A case that parses it without ignoring
    // the CSeq therefore has to build one request beforehand.
    const std::string setupReply =
        "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: 4711;timeout=60\r\n"
        "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
    // Two audio tracks that differ in direction. The sendonly attribute comes after its track's
    // control, so which control belongs to the back channel is settled only further into that
    // section; the expected text has `audioback`, not `audio`.
    const std::string onvifSdp =
        "v=0\r\nm=video 0 RTP/AVP 96\r\na=control:video\r\na=rtpmap:96 H264/90000\r\n"
        "m=audio 0 RTP/AVP 0\r\na=control:audio\r\na=recvonly\r\n"
        "m=audio 0 RTP/AVP 0\r\na=control:audioback\r\na=rtpmap:0 PCMU/8000\r\n"
        "a=sendonly\r\n";
    // `prepare` brings a new requester into the state the case needs, `build` makes the request
    // under test, and `text` is the exact output, empty where `built` is false.
    struct Case {
        const char* name;
        std::string url;
        std::function<void(TestRequester&)> prepare;
        std::function<bool(TestRequester&, std::string*)> build;
        bool built;
        std::string text;
    };
    // The inner lambda copies `extra`, because it is stored in the table and runs after the
    // parameter it came from is gone.
    auto backChannel = [&](const std::string& extra) {
        return [extra](TestRequester& r, std::string* out) {
            return r.BuildSetupBackChannel(out, extra);
        };
    };
    auto withSession = [](TestRequester& r, std::string* out) {
        return r.BuildSetupWithSession(out);
    };
    // Where `prepare` builds nothing, the expected request has CSeq 2 and, if interleaved,
    // channels 0-1; one throwaway request there moves it on to CSeq 3 and channels 2-3. Without a
    // sendonly track the back channel falls back to the track name `trackID=audio_back`.
    const Case cases[] = {
        {"back channel, first request", tunnelUrl, [](TestRequester&) {}, backChannel(require),
         true,
         "SETUP " + tunnelUrl + "/trackID=audio_back RTSP/1.0\r\nCSeq: 2\r\n" + interleaved01 +
             kUa + require + "\r\n\r\n"},
        {"back channel without an extra line, URL ending in a slash", tunnelUrl + "/",
         [](TestRequester&) {}, backChannel(""), true,
         "SETUP " + tunnelUrl + "/trackID=audio_back RTSP/1.0\r\nCSeq: 2\r\n" + interleaved01 +
             kUa + "\r\n"},
        {"back channel in a session after a Basic challenge: Session first, extra line last",
         tunnelUrl,
         [&](TestRequester& r) {
             // Credentials are sent only after a challenge, so the order is credentials, a
             // throwaway SETUP (CSeq 2, channels 0-1), its reply for the session id, then the 401
             // that names Basic. The request under test is then CSeq 3 on channels 2-3 with both
             // Session and Authorization lines.
             r.SetCredentials("admin", "s3cret");
             std::string out;
             r.BuildSetupBackChannel(&out, "");
             // An ASSERT in a lambda returns from the lambda and not from the test, so after a
             // failure here the case still goes on to build and compare.
             ASSERT_TRUE(r.ParseSetupAudioReply(setupReply, false));
             r.HandleFailedReply(
                 "RTSP/1.0 401 Unauthorized\r\nCSeq: 3\r\nWWW-Authenticate: Basic "
                 "realm=\"cam\"\r\n\r\n");
         },
         backChannel(require), true,
         "SETUP " + tunnelUrl + "/trackID=audio_back RTSP/1.0\r\nCSeq: 3\r\n" +
             "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: 4711\r\n" + kUa + basic +
             require + "\r\n\r\n"},
        {"back channel named by the description's sendonly track", kUrl,
         [&](TestRequester& r) {
             ASSERT_TRUE(r.ParseDescribeReply(DescribeWith(onvifSdp), true, 66, nullptr));
         },
         backChannel(""), true,
         "SETUP " + kUrl + "/audioback RTSP/1.0\r\nCSeq: 2\r\n" + interleaved01 + kUa + "\r\n"},
        {"back channel with an absolute sendonly control", kUrl,
         [&](TestRequester& r) {
             ASSERT_TRUE(r.ParseDescribeReply(
                 DescribeWith("m=audio 0 RTP/AVP 0\r\na=control:rtsp://10.0.0.5:554/back\r\n"
                              "a=sendonly\r\n"),
                 true, 66, nullptr));
         },
         backChannel(""), true,
         "SETUP rtsp://10.0.0.5:554/back RTSP/1.0\r\nCSeq: 2\r\n" + interleaved01 + kUa + "\r\n"},
        {"back channel over UDP asks for the audio client ports", kUrl,
         [](TestRequester& r) { r.SetTransportText("RTP/AVP"); }, backChannel(""), true,
         "SETUP " + kUrl + "/trackID=audio_back RTSP/1.0\r\nCSeq: 2\r\n" +
             "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n" + kUa + "\r\n"},
        {"SETUP with session: no third control, nothing built", kUrl, [](TestRequester&) {},
         withSession, false, ""},
        {"SETUP with session: Session line even when empty", kUrl,
         [](TestRequester& r) { r.SetThirdControl("trackID=3"); }, withSession, true,
         "SETUP " + kUrl + "/trackID=3 RTSP/1.0\r\nCSeq: 2\r\n" + interleaved01 + "Session: \r\n" +
             kUa + "\r\n"},
        {"SETUP with session: interleaved whatever the transport, in the session, with Basic", kUrl,
         [&](TestRequester& r) {
             r.SetCredentials("admin", "s3cret");
             std::string out;
             r.BuildSetupBackChannel(&out, "");
             // Switching to UDP after the first SETUP has taken channels 0-1 must not change the
             // result: this kind of SETUP still asks for RTP/AVP/TCP with interleaved=2-3.
             r.SetTransportText("RTP/AVP");
             ASSERT_TRUE(r.ParseSetupAudioReply(setupReply, false));
             r.HandleFailedReply(
                 "RTSP/1.0 401 Unauthorized\r\nCSeq: 3\r\nWWW-Authenticate: Basic "
                 "realm=\"cam\"\r\n\r\n");
             r.SetThirdControl("rtsp://10.0.0.5:554/live/trackID=3");
         },
         withSession, true,
         std::string("SETUP rtsp://10.0.0.5:554/live/trackID=3 RTSP/1.0\r\nCSeq: 3\r\n") +
             "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\nSession: 4711\r\n" + kUa + basic +
             "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestRequester r;
        r.SetUrls(c.url, "");
        c.prepare(r);
        // The old content makes sure that a build replaces the string instead of appending to it,
        // and that a refused build leaves it empty.
        std::string out = "stale";
        EXPECT_EQ(c.build(r, &out), c.built);
        EXPECT_EQ(out, c.text);
    }
}

// The back channel's Digest answer names the session URL, not the track, and the method SETUP.
TEST(CRTSPRequester, BackChannelDigestUsesTheSessionUrl) {
    const std::string url = "http://10.0.0.5/unicast/codec1";
    CRTSPRequester r;
    r.SetUrls(url, "/unicast/codec1");
    r.SetCredentials("admin", "s3cret");
    // The challenge is parsed directly, without a failed request before it, so the first request,
    // CSeq 2, already carries the answer.
    ASSERT_TRUE(
        r.ParseAuthenticate("RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"cam\", "
                            "nonce=\"n1\"\r\n\r\n"));
    std::string out;
    ASSERT_TRUE(r.BuildSetupBackChannel(&out, "Require: x"));
    // The older form of Digest without qop: MD5 of HA1, nonce and HA2 joined by colons. Hashing
    // the track URL, which the request line has, would give another response.
    const std::string response =
        Md5HexDigest(Md5HexDigest("admin:cam:s3cret") + ":n1:" + Md5HexDigest("SETUP:" + url));
    EXPECT_EQ(out, "SETUP " + url + "/trackID=audio_back RTSP/1.0\r\nCSeq: 2\r\n" +
                       "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n" + kUa +
                       "Authorization: Digest username=\"admin\", realm=\"cam\", nonce=\"n1\", "
                       "uri=\"" +
                       url + "\", response=\"" + response + "\"\r\nRequire: x\r\n\r\n");
}

TEST(CRTSPRequester, PlayAndTeardownCarryTheSessionLineEvenWhenEmpty) {
    CRTSPRequester r;
    r.SetUrls(kUrl, "live");
    std::string out;
    // No SETUP reply has been parsed, so the id is empty and the line is `Session: ` with its
    // trailing space. PLAY is built without needing a description either.
    r.BuildPlay(&out, "");
    EXPECT_EQ(out, "PLAY " + kUrl + " RTSP/1.0\r\nCSeq: 2\r\nSession: \r\nRange: npt=0.000-\r\n" +
                       kUa + "\r\n");
}

// Compares just the start of each request, up to ` RTSP/1.0`, to pin which URI each method uses.
// The model is passed to OPTIONS and DESCRIBE alone, so SETUP and PLAY keep the URL with its port
// even for STCCameraSeries.
TEST(CRTSPRequester, SetupLinesAndRequestUris) {
    struct Case {
        const char* name;
        std::string url;
        std::string control;
        std::string model;
        std::string setupLine;
        std::string optionsUri;
    };
    // A slash is added before a relative control only when the URL has none at its end, while
    // OPTIONS keeps a trailing slash as given. With a ## in the URL, the port dropped is the one
    // after it: `A:554/x##B:80/cam` becomes `A:554/x##B/cam`, and the first port stays.
    const Case cases[] = {
        {"relative control", "rtsp://A:554/s", "trackID=1", "", "SETUP rtsp://A:554/s/trackID=1",
         "rtsp://A:554/s"},
        {"URL ending in a slash", "rtsp://A:554/s/", "trackID=1", "",
         "SETUP rtsp://A:554/s/trackID=1", "rtsp://A:554/s/"},
        {"absolute control", "rtsp://A:554/s", "rtsp://A:554/s/trackID=1", "",
         "SETUP rtsp://A:554/s/trackID=1", "rtsp://A:554/s"},
        {"STCCameraSeries drops the port from OPTIONS", "rtsp://A:554/live", "t", "STCCameraSeries",
         "SETUP rtsp://A:554/live/t", "rtsp://A/live"},
        {"a longer model is not the series", "rtsp://A:554/live", "t", "STCCameraSeriesX",
         "SETUP rtsp://A:554/live/t", "rtsp://A:554/live"},
        {"the series with a ## path", "rtsp://A:554/x##B:80/cam", "t", "STCCameraSeries",
         "SETUP rtsp://A:554/x##B:80/cam/t", "rtsp://A:554/x##B/cam"},
        {"the series without a port", "rtsp://A/live", "t", "STCCameraSeries",
         "SETUP rtsp://A/live/t", "rtsp://A/live"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRTSPRequester r;
        r.SetUrls(c.url, "");
        const std::string sdp = "m=video 0 RTP/AVP 96\r\na=control:" + c.control + "\r\n";
        // The control reaches the requester through a description, as BuildSetupVideo() refuses
        // without one. The reply's CSeq 1 matches no request, hence true to ignore it.
        ASSERT_TRUE(r.ParseDescribeReply("RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: " +
                                             std::to_string(sdp.size()) + "\r\n\r\n" + sdp,
                                         true, 26, nullptr));
        std::string out;
        r.BuildSetupVideo(&out, 26);
        EXPECT_EQ(out.substr(0, out.find(" RTSP/1.0")), c.setupLine);
        r.BuildOptions(&out, c.model);
        EXPECT_EQ(out.substr(0, out.find(" RTSP/1.0")), "OPTIONS " + c.optionsUri);
        r.BuildDescribe(&out, c.model, "");
        EXPECT_EQ(out.substr(0, out.find(" RTSP/1.0")), "DESCRIBE " + c.optionsUri);
        r.BuildPlay(&out, "");
        EXPECT_EQ(out.substr(0, out.find(" RTSP/1.0")), "PLAY " + c.url);
    }
}

TEST(CRTSPRequester, CredentialsOnlyAfterAChallenge) {
    const std::string user = "admin";
    const std::string password = "s3cret";
    const std::string realm = "GStreamer RTSP Server";
    const std::string nonce = "a3f9c2";
    // HA2 hashes the method with the URI, so an answer holds for one method and is computed anew
    // for the next. The URI is the session URL for SETUP as well, although its request line ends
    // in /trackID=1.
    auto digest = [&](const std::string& method, const std::string& uri) {
        const std::string ha1 = Md5HexDigest(user + ":" + realm + ":" + password);
        const std::string ha2 = Md5HexDigest(method + ":" + uri);
        return "Authorization: Digest username=\"admin\", realm=\"" + realm + "\", nonce=\"" +
               nonce + "\", uri=\"" + uri + "\", response=\"" +
               Md5HexDigest(ha1 + ":" + nonce + ":" + ha2) + "\"\r\n";
    };
    // Base64 of "admin:s3cret".
    const std::string basic = "Authorization: Basic YWRtaW46czNjcmV0\r\n";
    struct Case {
        const char* name;
        std::string challenge;
        std::string describeAuth;
        std::string setupAuth;
    };
    const Case cases[] = {
        {"Basic", "WWW-Authenticate: Basic realm=\"" + realm + "\"\r\n", basic, basic},
        {"Digest", "WWW-Authenticate: Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\"\r\n",
         digest("DESCRIBE", kUrl), digest("SETUP", kUrl)},
        {"both: Digest wins",
         "WWW-Authenticate: Basic realm=\"" + realm + "\"\r\nWWW-Authenticate: Digest realm=\"" +
             realm + "\", nonce=\"" + nonce + "\"\r\n",
         digest("DESCRIBE", kUrl), digest("SETUP", kUrl)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRTSPRequester r;
        r.SetUrls(kUrl, "live");
        r.SetCredentials(user, password);
        std::string out;
        r.BuildDescribe(&out, "", "");
        EXPECT_EQ(out.find("Authorization"), std::string::npos);
        const std::string reply = "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n" + c.challenge + "\r\n";
        // A 401 goes through two calls: the parser refuses the reply, then HandleFailedReply()
        // reads the challenge from the same text and returns true when the request is worth
        // building again.
        EXPECT_FALSE(r.ParseDescribeReply(reply, false, 26, nullptr));
        ASSERT_TRUE(r.HandleFailedReply(reply));
        r.BuildDescribe(&out, "", "");
        EXPECT_EQ(out, "DESCRIBE " + kUrl + " RTSP/1.0\r\nCSeq: 3\r\nAccept: application/sdp\r\n" +
                           kUa + c.describeAuth + "\r\n");
        ASSERT_TRUE(r.ParseDescribeReply(Describe200(3), false, 26, nullptr));
        r.BuildSetupVideo(&out, 26);
        EXPECT_NE(out.find(c.setupAuth), std::string::npos) << out;
        r.BuildTeardown(&out);
        // TEARDOWN goes out without credentials, even after a challenge has been answered.
        EXPECT_EQ(out.find("Authorization"), std::string::npos);
        // The same challenge again after our credentials went out is final.
        EXPECT_FALSE(r.HandleFailedReply(reply));
        EXPECT_TRUE(r.AuthenticationFinal());
    }
}

TEST(CRTSPRequester, ChallengesThatCannotBeAnswered) {
    struct Case {
        const char* name;
        std::string user;
        std::string reply;
        // What HandleFailedReply() returns: true when trying again can help. In these cases
        // AuthenticationFinal() is its opposite, so a 404 returns true and leaves authentication
        // open.
        bool retry;
    };
    const Case cases[] = {
        {"401 without a challenge", "admin", "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n\r\n", false},
        {"401 without credentials", "",
         "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n",
         false},
        // "401" elsewhere in the reply is no refusal.
        {"404 whose CSeq is 401", "admin", "RTSP/1.0 404 Not Found\r\nCSeq: 401\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRTSPRequester r;
        r.SetUrls(kUrl, "live");
        r.SetCredentials(c.user, "pw");
        EXPECT_EQ(r.HandleFailedReply(c.reply), c.retry);
        EXPECT_EQ(r.AuthenticationFinal(), !c.retry);
    }
    // A new nonce (the old one went stale) is answered again.
    CRTSPRequester r;
    r.SetUrls(kUrl, "live");
    r.SetCredentials("admin", "pw");
    std::string out;
    const std::string first =
        "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authenticate: Digest realm=\"r\", "
        "nonce=\"n1\"\r\n\r\n";
    ASSERT_TRUE(r.HandleFailedReply(first));
    // This build sends credentials for nonce n1. That matters, because a challenge repeated after
    // an answer is final, and the second one has to be told apart by its new nonce n2.
    r.BuildDescribe(&out, "", "");
    const std::string second =
        "RTSP/1.0 401 Unauthorized\r\nCSeq: 3\r\nWWW-Authenticate: Digest realm=\"r\", "
        "nonce=\"n2\", stale=TRUE\r\n\r\n";
    EXPECT_TRUE(r.HandleFailedReply(second));
    r.BuildDescribe(&out, "", "");
    EXPECT_NE(out.find("nonce=\"n2\""), std::string::npos);
}

TEST(CRTSPRequester, StatusComesFromTheStatusLine) {
    struct Case {
        const char* name;
        std::string reply;
        int status;
        // Judged by the status where the status line can be read, and by a search in the text
        // where it cannot. `RTSP/1.0 2000 OK` has no three-digit status, so it gives -1, and the
        // 200 found inside 2000 makes this true; the 200 in a 404's Date line is not considered.
        bool has200;
    };
    const Case cases[] = {
        {"200", "RTSP/1.0 200 OK\r\n", 200, true},
        {"404 with 200 in the date", "RTSP/1.0 404 Not Found\r\nDate: 200 days\r\n", 404, false},
        {"500 with CSeq 461", "RTSP/1.0 500 Error\r\nCSeq: 461\r\n", 500, false},
        {"another version", "RTSP/2.0 461 Unsupported\r\n", 461, false},
        {"no status line: the text decides", "garbage 200\r\n", -1, true},
        {"four digits", "RTSP/1.0 2000 OK\r\n", -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CRTSPRequester::ReplyStatus(c.reply), c.status);
        EXPECT_EQ(CRTSPRequester::ReplyHasStatus200(c.reply), c.has200);
    }
    // A 500 whose CSeq reads 461 does not switch the transport.
    CRTSPRequester r;
    r.SetUrls(kUrl, "live");
    EXPECT_TRUE(r.HandleFailedReply("RTSP/1.0 500 Error\r\nCSeq: 461\r\n\r\n"));
    EXPECT_EQ(r.Transport(), "RTP/AVP/TCP");
    // A real 461 moves the requester from interleaved TCP, its default, to UDP. Both replies
    // return true, so the return value alone does not tell whether the transport changed.
    EXPECT_TRUE(r.HandleFailedReply("RTSP/1.0 461 Unsupported Transport\r\nCSeq: 4\r\n\r\n"));
    EXPECT_EQ(r.Transport(), "RTP/AVP");
}

TEST(CRTSPRequester, ReplyParsers) {
    struct Case {
        const char* name;
        std::string session;
        bool accepted;
        std::string id;
        int timeout;
    };
    // The id is stored before the timeout is read: with `timeout=` and no number the reply is
    // refused, yet the id is already 4711. A timeout of -1 means that none has been learned.
    const Case sessions[] = {
        {"id and timeout", "Session: 4711;timeout=60", true, "4711", 60},
        {"id alone keeps the timeout", "Session: 4711", true, "4711", -1},
        {"no space", "Session:4711;timeout=30", true, "4711", 30},
        {"lower case", "session: 4711; timeout=10", true, "4711", 10},
        {"timeout without a number", "Session: 4711;timeout=", false, "4711", -1},
    };
    for (const auto& c : sessions) {
        SCOPED_TRACE(c.name);
        CRTSPRequester r;
        r.SetUrls(kUrl, "live");
        std::string out;
        r.ParseDescribeReply(Describe200(1), true, 26, nullptr);
        r.BuildSetupVideo(&out, 26);
        EXPECT_EQ(r.ParseSetupVideoReply(
                      Ok(2, c.session + "\r\nTransport: RTP/AVP/TCP;interleaved=6-7\r\n"), false),
                  c.accepted);
        EXPECT_EQ(r.SessionId(), c.id);
        EXPECT_EQ(r.SessionTimeout(), c.timeout);
    }
    struct Transport {
        const char* name;
        std::string line;
        bool accepted;
        int channel;
    };
    // If the server names no pair, the one asked for counts, here 0-1. A lone number is refused,
    // and so is a channel above 255, because the channel is a single byte in interleaved framing.
    // None of these replies has a Session line, which alone is no reason to refuse one.
    const Transport transports[] = {
        {"the server's pair", "Transport: RTP/AVP/TCP;unicast;interleaved=6-7\r\n", true, 6},
        {"no interleaved: the pair asked for", "Transport: RTP/AVP/TCP;unicast\r\n", true, 0},
        {"one number", "Transport: RTP/AVP/TCP;interleaved=6\r\n", false, -1},
        {"a channel past 255", "Transport: RTP/AVP/TCP;interleaved=300-301\r\n", false, -1},
    };
    for (const auto& c : transports) {
        SCOPED_TRACE(c.name);
        CRTSPRequester r;
        r.SetUrls(kUrl, "live");
        std::string out;
        r.ParseDescribeReply(Describe200(1), true, 26, nullptr);
        r.BuildSetupVideo(&out, 26);
        EXPECT_EQ(r.ParseSetupVideoReply(Ok(2, c.line), false), c.accepted);
        EXPECT_EQ(r.VideoChannel(), c.channel);
    }
    // CSeq: compared, in either spelling, unless ignored.
    CRTSPRequester r;
    r.SetUrls(kUrl, "live");
    std::string out;
    r.BuildOptions(&out, "");
    // OPTIONS was built with CSeq 2, so a reply with CSeq 1 passes only when told to ignore it.
    // Parsing does not use the request up: the replies below all answer the same OPTIONS.
    EXPECT_FALSE(r.ParseOptionsReply(Ok(1), false));
    EXPECT_TRUE(r.ParseOptionsReply(Ok(1), true));
    EXPECT_TRUE(r.ParseOptionsReply("RTSP/1.0 200 OK\r\nCseq: 2\r\n\r\n", false));
    EXPECT_FALSE(r.ParseOptionsReply("RTSP/1.0 404 Not Found\r\nCSeq: 2\r\n\r\n", false));
    // Keep-Alive timeout and Public methods.
    EXPECT_TRUE(r.ParseOptionsReply(
        Ok(2, "Keep-Alive: timeout=20, max=5\r\nPublic: OPTIONS, SET_PARAMETER, GET_PARAMETER\r\n"),
        false));
    // The Keep-Alive header feeds the same timeout as the Session header does.
    EXPECT_EQ(r.SessionTimeout(), 20);
    EXPECT_EQ(r.PublicFlags(), 3);
    EXPECT_FALSE(r.ParseOptionsReply(Ok(2, "Keep-Alive: timeout=\r\n"), false));
}

TEST(CRTSPRequester, DescribeBodiesAndLengths) {
    struct Case {
        const char* name;
        std::string reply;
        bool accepted;
        // SdpVideoCodec() after the parse: 2 for H.264, or 0 when the reply was refused.
        int32_t video;
    };
    const std::string header = "RTSP/1.0 200 OK\r\nCSeq: 2\r\n";
    // The cut at 60 bytes falls two bytes after the rtpmap line (5 + 7 + 22 + 24 = 58), so H.264
    // is still recognised from the part that arrived. A reply without Content-Type is accepted,
    // but the one that names text/plain is not.
    const Case cases[] = {
        {"whole", Describe200(2), true, 2},
        {"content type with parameters",
         header + "Content-Type: application/sdp; charset=utf-8\r\nContent-Length: " +
             std::to_string(kSdp.size()) + "\r\n\r\n" + kSdp,
         true, 2},
        {"another content type",
         header + "Content-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc", false, 0},
        // A body shorter than announced is read as far as it arrived, never beyond.
        {"announced longer than arrived",
         header + "Content-Length: 9000\r\n\r\n" + kSdp.substr(0, 60), true, 2},
        {"an announced length past the cap", header + "Content-Length: 2147483647\r\n\r\nxx", false,
         0},
        {"a negative length", header + "Content-Length: -5\r\n\r\nxx", false, 0},
        {"Cseq spelling",
         "RTSP/1.0 200 OK\r\nCseq: 2\r\nContent-Length: " + std::to_string(kSdp.size()) +
             "\r\n\r\n" + kSdp,
         true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRTSPRequester r;
        r.SetUrls(kUrl, "live");
        std::string out;
        r.BuildDescribe(&out, "", "");
        const std::string bytes = c.reply;
        EXPECT_EQ(r.ParseDescribeReply(bytes, false, 26, nullptr), c.accepted);
        EXPECT_EQ(r.SdpVideoCodec(), c.video);
    }
    int64_t length = 0;
    const std::string partial = header + "Content-Length: 10\r\n\r\n12345";
    // Five of ten bytes have arrived. The announced length is reported even when the answer is
    // false, so a caller can tell how much is still to come.
    EXPECT_FALSE(CRTSPRequester::IsReplyBodyComplete(partial, &length));
    EXPECT_EQ(length, 10);
    EXPECT_TRUE(CRTSPRequester::IsReplyBodyComplete(partial + "67890", &length));
    EXPECT_TRUE(CRTSPRequester::IsReplyBodyComplete(header + "\r\n", &length));
    // Without a Content-Length the body counts as complete, and the length is set back to 0
    // instead of keeping the 10 from before.
    EXPECT_EQ(length, 0);
    // Content-Base replaces the URL of later requests and the digest URI.
    CRTSPRequester r;
    r.SetUrls(kUrl, "live");
    ASSERT_TRUE(r.ParseDescribeReply(Describe200(1, "Content-Base: rtsp://10.0.0.5:554/live/\r\n"),
                                     true, 26, nullptr));
    std::string out;
    r.BuildSetupVideo(&out, 26);
    EXPECT_EQ(out.substr(0, out.find("\r\n")), "SETUP rtsp://10.0.0.5:554/live/trackID=1 RTSP/1.0");
}

TEST(CRTSPRequester, KeepAliveMethods) {
    struct Case {
        const char* name;
        std::string publicLine;
        int32_t make;
        // One letter for each of four keep-alives in a row: S for SET_PARAMETER, G for
        // GET_PARAMETER.
        std::string methods;
    };
    // When both methods are offered, make 26 alternates from one call to the next, starting with
    // SET_PARAMETER, while makes 23 and 59 fix the method. When just one is offered it is used
    // each time, and SET_PARAMETER is the fallback when neither is.
    const Case cases[] = {
        {"both: alternate", "Public: SET_PARAMETER, GET_PARAMETER", 26, "SGSG"},
        {"both, make 23: GET", "Public: SET_PARAMETER, GET_PARAMETER", 23, "GGGG"},
        {"both, make 59: SET", "Public: SET_PARAMETER, GET_PARAMETER", 59, "SSSS"},
        {"GET only", "Public: OPTIONS, GET_PARAMETER", 26, "GGGG"},
        {"SET only", "Public: SET_PARAMETER", 26, "SSSS"},
        {"neither", "Public: OPTIONS", 26, "SSSS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRTSPRequester r;
        r.SetUrls(kUrl, "live");
        std::string out;
        r.BuildOptions(&out, "");
        ASSERT_TRUE(r.ParseOptionsReply(Ok(2, c.publicLine + "\r\n"), false));
        std::string methods;
        for (int i = 0; i < 4; ++i) {
            r.BuildKeepAlive(&out, c.make);
            methods += out[0] == 'S' ? 'S' : 'G';
        }
        EXPECT_EQ(methods, c.methods);
    }
}

}  // namespace

namespace {

// A requester that notes the server each accepted SETUP reply over UDP names.
class ServerNotingRequester : public CRTSPRequester {
  public:
    struct Named {
        bool video = false;
        std::string source;
        int32_t rtp = -1;
        int32_t rtcp = -1;
        std::optional<uint32_t> ssrc;
    };
    // One entry for each call of ExpectUdpServer(), in order, so a test can also see that a reply
    // made no call or more than one.
    std::vector<Named> named;

  protected:
    // Called from the base class while it parses a SETUP reply; it records the arguments and does
    // nothing else.
    void ExpectUdpServer(bool video, const std::string& source, int32_t rtp, int32_t rtcp,
                         std::optional<uint32_t> ssrc) override {
        named.push_back({video, source, rtp, rtcp, ssrc});
    }
};

// The server a SETUP reply over UDP names for each track: its ports, the address the stream
// comes from and the SSRC of its stream, 0, empty and none where the reply names none.
TEST(CRTSPRequester, SetupRepliesOverUdpNameTheServer) {
    struct Row {
        const char* name;
        bool video;
        std::string transport;
        std::string source;
        int32_t rtp;
        int32_t rtcp;
        std::optional<uint32_t> ssrc = std::nullopt;
    };
    // A Transport line with a bad value is still accepted, and just that value is dropped: 70000
    // is above 65535, so the ports become 0, and an SSRC that is empty, not hexadecimal or nine
    // digits long becomes none while the ports stay. Eight hex digits fill the 32 bits, in upper
    // or lower case, and the SSRC may come before or after the ports.
    const Row rows[] = {
        {"ports", true, "RTP/AVP;unicast;client_port=2048-2049;server_port=6970-6971", "", 6970,
         6971},
        {"ports and source", true,
         "RTP/AVP;unicast;client_port=2048-2049;source=10.1.2.3;server_port=5000-5001", "10.1.2.3",
         5000, 5001},
        {"no ports", true, "RTP/AVP;unicast;client_port=2048-2049", "", 0, 0},
        {"audio ports", false, "RTP/AVP;unicast;client_port=2050-2051;server_port=7000-7001", "",
         7000, 7001},
        {"audio source without ports", false,
         "RTP/AVP;unicast;client_port=2050-2051;source=192.168.0.9", "192.168.0.9", 0, 0},
        {"ports out of range", true,
         "RTP/AVP;unicast;client_port=2048-2049;server_port=70000-70001", "", 0, 0},
        {"audio ports out of range", false,
         "RTP/AVP;unicast;client_port=2050-2051;server_port=70000-70001", "", 0, 0},
        {"ssrc", true, "RTP/AVP;unicast;client_port=2048-2049;server_port=6970-6971;ssrc=1A2b3C4d",
         "", 6970, 6971, 0x1A2B3C4Du},
        {"audio ssrc before the ports", false,
         "RTP/AVP;unicast;ssrc=00000007;client_port=2050-2051;server_port=7000-7001", "", 7000,
         7001, 7u},
        {"ssrc without ports", true, "RTP/AVP;unicast;client_port=2048-2049;ssrc=FFFFFFFF", "", 0,
         0, 0xFFFFFFFFu},
        {"ssrc of nine digits", true,
         "RTP/AVP;unicast;client_port=2048-2049;server_port=6970-6971;ssrc=123456789", "", 6970,
         6971},
        {"ssrc that is not hex", true,
         "RTP/AVP;unicast;client_port=2048-2049;server_port=6970-6971;ssrc=12G4", "", 6970, 6971},
        {"empty ssrc", true,
         "RTP/AVP;unicast;client_port=2048-2049;server_port=6970-6971;ssrc=", "", 6970, 6971},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ServerNotingRequester requester;
        // Set before parsing, because the parsers report a server under UDP and not under the
        // interleaved default. No SETUP has been built, so true skips the CSeq comparison.
        requester.SetTransportText(CRTSPRequester::kUdp);
        const std::string reply =
            "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 9\r\nTransport: " + row.transport + "\r\n\r\n";
        const bool accepted = row.video ? requester.ParseSetupVideoReply(reply, true)
                                        : requester.ParseSetupAudioReply(reply, true);
        ASSERT_TRUE(accepted);
        // Exactly one report for each reply, also when it names neither ports nor address.
        ASSERT_EQ(requester.named.size(), 1u);
        EXPECT_EQ(requester.named[0].video, row.video);
        EXPECT_EQ(requester.named[0].source, row.source);
        EXPECT_EQ(requester.named[0].rtp, row.rtp);
        EXPECT_EQ(requester.named[0].rtcp, row.rtcp);
        EXPECT_EQ(requester.named[0].ssrc, row.ssrc);
    }
    // Over the interleaved transport no server is named.
    ServerNotingRequester interleaved;
    ASSERT_TRUE(interleaved.ParseSetupVideoReply(
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n", true));
    EXPECT_TRUE(interleaved.named.empty());
}

}  // namespace
