// The protocol half of the RTSP 1.0 client: the state of one conversation (request URL,
// credentials, session id, CSeq, interleaved channels, the server's challenge) turned into
// request texts, and reply texts turned into that state. It owns no socket and no thread; its
// owner sends what it builds and hands it what it received, on one thread.
//
// Contract:
// - Each request increments CSeq first (the first request after SetUrls carries 2) and
//   carries "User-Agent: Tarvella_Agent/99.9". No request carries credentials before the
//   server challenged them; after a challenge Digest (RFC 2069, no qop) is used when the
//   challenge offered it, else Basic. TEARDOWN never carries credentials.
// - A reply's status is the code of its status line ("RTSP/1.0 200 OK"); a reply without one
//   is rejected. Header names are matched without regard to case.
// - HandleFailedReply answers whether the same request is worth sending again: a 401 only
//   when it brings a challenge not answered yet (a repeated identical challenge after
//   credentials went out is final, as is a 401 without credentials to give); a 461 switches
//   the transport; other failures are left to the owner's retry budget.
// - Lengths from the network are bounded: a Content-Length above kMaxContentLength rejects
//   the reply, and a DESCRIBE body is read only as far as it arrived.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/CSDP.h"

class CRTSPRequester : public CSDP {
  public:
    static constexpr int64_t kMaxContentLength = 1 << 20;
    static constexpr const char* kUserAgent = "Tarvella_Agent/99.9";
    static constexpr const char* kInterleaved = "RTP/AVP/TCP";
    static constexpr const char* kUdp = "RTP/AVP";
    static constexpr const char* kBackChannelControl = "trackID=audio_back";

    CRTSPRequester() { ResetRequestState(); }
    ~CRTSPRequester() override = default;

    // Starts a conversation: CSeq, channels, session, timeout, Public flags and the
    // description are reset; the authentication state is kept.
    void ResetRequestState();
    void SetUrls(const std::string& requestUrl, const std::string& path);
    void SetRequestUrl(const std::string& url) { requestUrl_ = url; }
    // Stored only when both are non-empty.
    void SetCredentials(const std::string& user, const std::string& password);
    void SetTransportText(const std::string& transport) { transport_ = transport; }
    void ToggleTransport();

    // Builders: each empties out and writes a whole request; false (nothing built) when the
    // request has no control to name.
    bool BuildOptions(std::string* out, const std::string& cameraModel);
    bool BuildDescribe(std::string* out, const std::string& cameraModel, const std::string& extra);
    bool BuildSetupVideo(std::string* out, int32_t cameraMake);
    bool BuildSetupAudio(std::string* out);
    // SETUP of a camera's audio back channel: the sendonly audio track of the description,
    // or "trackID=audio_back" when none was read; the audio transport; the extra line after
    // the authorization.
    bool BuildSetupBackChannel(std::string* out, const std::string& extra);
    // SETUP of the description's third control into the running session, always interleaved;
    // false while that control is empty.
    bool BuildSetupWithSession(std::string* out);
    bool BuildPlay(std::string* out, const std::string& extra);
    bool BuildTeardown(std::string* out);
    bool BuildKeepAlive(std::string* out, int32_t cameraMake);
    bool AppendBasicAuthorization(std::string* out) const;
    bool AppendDigestAuthorization(std::string* out, const std::string& method) const;

    // Parsers: true when the reply is accepted.
    bool ParseOptionsReply(std::string_view reply, bool ignoreCSeq);
    // Complete when the bytes after the blank line hold the announced Content-Length (or none
    // is announced). contentLength receives the announced length, -1 when it is unreadable
    // or above kMaxContentLength.
    static bool IsReplyBodyComplete(std::string_view reply, int64_t* contentLength);
    bool ParseDescribeReply(std::string_view reply, bool ignoreCSeq, int32_t cameraMake,
                            int64_t* contentLength);
    bool ParseSetupVideoReply(std::string_view reply, bool ignoreCSeq);
    bool ParseSetupAudioReply(std::string_view reply, bool ignoreCSeq);
    bool ParsePlayReply(std::string_view reply, bool ignoreCSeq);
    // Reads a challenge; true when a realm or nonce is known afterwards.
    bool ParseAuthenticate(std::string_view reply);
    bool HandleFailedReply(std::string_view reply);
    // The code of the status line; -1 when the first line is not one.
    static int32_t ReplyStatus(std::string_view reply);
    static bool ReplyHasStatus200(std::string_view reply);

    // The request URI of OPTIONS and DESCRIBE for a camera model.
    std::string RequestUri(const std::string& cameraModel) const;

    int32_t CSeq() const { return cseq_; }
    const std::string& SessionId() const { return sessionId_; }
    int32_t SessionTimeout() const { return sessionTimeout_; }
    void SetSessionTimeout(int32_t seconds) { sessionTimeout_ = seconds; }
    const std::string& RequestUrl() const { return requestUrl_; }
    const std::string& Transport() const { return transport_; }
    int32_t VideoChannel() const { return videoChannel_; }
    int32_t AudioChannel() const { return audioChannel_; }
    int32_t PublicFlags() const { return publicFlags_; }
    bool DigestActive() const { return digestActive_; }
    bool BasicActive() const { return basicActive_; }
    void SetForceDigestForPlay(bool on) { forceDigestForPlay_ = on; }
    // True when the last failed reply was a refused authentication that cannot be answered.
    bool AuthenticationFinal() const { return authFinal_; }

  protected:
    // The UDP transport's client ports; without UDP sockets nothing is built.
    virtual bool SetupVideoUdp(int32_t* /*rtp*/, int32_t* /*rtcp*/) { return false; }
    virtual bool SetupAudioUdp(int32_t* /*rtp*/, int32_t* /*rtcp*/) { return false; }
    virtual void StartUdpReports(int32_t /*serverRtcpPort*/) {}
    // An accepted SETUP reply over UDP: the server's ports ("server_port=", 0 when the reply
    // names none), the address it sends from ("source=", empty when named none) and the SSRC
    // of its stream ("ssrc=", 1 to 8 hex digits; none when named none or not read).
    virtual void ExpectUdpServer(bool /*video*/, const std::string& /*source*/, int32_t /*rtpPort*/,
                                 int32_t /*rtcpPort*/, std::optional<uint32_t> /*ssrc*/) {}

  private:
    void BeginRequest(std::string* out, const std::string& firstLine);
    void AppendAuthorization(std::string* out, const std::string& method, bool play);
    std::string SetupLine(const std::string& control) const;
    bool AppendTransport(std::string* out, bool video);
    // The SETUP of an audio track (the audio or the back-channel control): Session before
    // User-Agent, then the authorization and an extra header line when one is given.
    bool BuildAudioTrackSetup(std::string* out, const std::string& control,
                              const std::string& extra);
    std::string DigestUri() const;
    // The common walk: status 200 and a matching CSeq; calls line(name, value) for every
    // other header line. False when a check or the callback rejects the reply.
    template <typename Line>
    bool Walk(std::string_view reply, bool ignoreCSeq, Line&& line);
    bool ReadSession(std::string_view value, bool withTimeout);
    bool ReadInterleaved(std::string_view value, int32_t* rtp, int32_t* rtcp);
    // The "source=" parameter of a Transport value; empty when absent.
    static std::string ReadSource(std::string_view value);
    // The "ssrc=" parameter of a Transport value; none when absent or not 1 to 8 hex digits.
    static std::optional<uint32_t> ReadSsrc(std::string_view value);
    std::string ChallengeText() const;

    int32_t cseq_ = 1;
    int32_t channelCounter_ = 0;
    std::string sessionId_;
    int32_t sessionTimeout_ = -1;
    int32_t publicFlags_ = 0;
    bool toggle_ = false;
    std::string basicRealm_;
    std::string nonce_;
    std::string digestRealm_;
    std::string requestUrl_;
    std::string path_;
    std::string rtspUser_;
    std::string rtspPassword_;
    bool digestActive_ = false;
    bool basicActive_ = false;
    bool forceDigestForPlay_ = false;
    int32_t videoChannel_ = -1;
    int32_t videoRtcpChannel_ = -1;
    int32_t audioChannel_ = -1;
    int32_t audioRtcpChannel_ = -1;
    int32_t askedVideoChannel_ = -1;
    int32_t askedAudioChannel_ = -1;
    int32_t serverVideoPort_ = 0;
    int32_t serverRtcpPort_ = 0;
    std::string transport_ = kInterleaved;
    // The challenge the last request's credentials answered; empty when it carried none.
    std::string answeredChallenge_;
    bool authFinal_ = false;
};
