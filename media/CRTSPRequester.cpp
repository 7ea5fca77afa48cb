/*
 * Builds the text of each RTSP request and reads the replies, keeping between them what the
 * conversation has learned: CSeq, session id and timeout, channels, authentication challenge and
 * transport. A Build method writes a whole request and moves the CSeq on; the matching Parse
 * method goes through Walk, which checks status and CSeq and hands over the headers one by one. A
 * reply that is not accepted goes to HandleFailedReply, which takes in a new challenge or switches
 * the transport, so the same Build call then gives a different request. SetUrls starts a
 * conversation, and DESCRIBE must be parsed before the SETUPs, since it supplies the track
 * controls and perhaps a new base URL. Nothing here locks, and the only socket work is behind the
 * UDP hooks that a subclass implements.
 */
#include "media/CRTSPRequester.h"

#include <cctype>
#include <charconv>
#include <vector>

#include "base/Base64.h"
#include "base/Md5.h"

namespace {

// Values of cameraMake that change a request: the first adds a Blocksize header to the video
// SETUP, the other two fix the keep-alive method when the server offers both.
constexpr int32_t kMakeBlocksize = 9;
constexpr int32_t kMakeGetParameter = 23;
constexpr int32_t kMakeSetParameter = 59;
// The one model whose OPTIONS and DESCRIBE carry the URL without its port (RequestUri).
constexpr const char* kStcModel = "STCCameraSeries";

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // The cast matters: std::tolower is undefined for a negative char, and a reply may hold
        // bytes above 127.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool Contains(std::string_view s, std::string_view what) {
    return s.find(what) != std::string_view::npos;
}

// A leading decimal number (after spaces); false when there is none or it passes 32 bits.
// A port number as named in a reply; 0 for one outside 1-65535.
int32_t UdpPort(int64_t p) {
    return p >= 1 && p <= 65535 ? static_cast<int32_t>(p) : 0;
}

// Text behind the digits is ignored, so "60;x" gives 60, which lets callers pass the rest of a
// header unsplit. A minus sign is accepted, so callers that need a range check it themselves. On
// failure *out keeps its value.
bool LeadingNumber(std::string_view s, int64_t* out) {
    s = Trim(s);
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end == s.data() || value > INT32_MAX || value < INT32_MIN) {
        return false;
    }
    *out = value;
    return true;
}

// The header part of a reply: up to the blank line, or all of it.
std::string_view HeaderPart(std::string_view reply) {
    // end + 2 keeps the line end of the last header and leaves out the blank line, so the body is
    // never walked as headers.
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string_view::npos ? reply : reply.substr(0, end + 2);
}

// Calls line(text) for each line of the header part (line ends "\r\n" or "\n").
template <typename Line>
void ForEachLine(std::string_view headers, Line&& line) {
    // The callback returns false to stop the walk. It also gets empty lines and has to decide
    // itself whether one ends the headers.
    while (!headers.empty()) {
        const size_t end = headers.find('\n');
        std::string_view text = headers.substr(0, end);
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
        if (!line(text)) {
            return;
        }
        if (end == std::string_view::npos) {
            return;
        }
        headers.remove_prefix(end + 1);
    }
}

// Splits "Name: value"; false without a colon.
bool SplitHeader(std::string_view line, std::string_view* name, std::string_view* value) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    *name = Trim(line.substr(0, colon));
    *value = Trim(line.substr(colon + 1));
    return true;
}

// The text between the first two double quotes after `from`; empty without them.
std::string QuotedAfter(std::string_view piece, size_t from) {
    const size_t a = piece.find('"', from);
    if (a == std::string_view::npos) {
        return {};
    }
    const size_t b = piece.find('"', a + 1);
    if (b == std::string_view::npos) {
        return {};
    }
    return std::string(piece.substr(a + 1, b - a - 1));
}

// The number after "key=" in a ";"-separated value; 0 none found, 1 read, -1 key without one.
int ReadKeyNumber(std::string_view value, std::string_view key, int64_t* out) {
    // The first piece that holds the key decides, even when its number cannot be read: "abc;
    // timeout=30" gives 1 and 30, "abc;timeout=" gives -1, "abc" gives 0. Callers use the
    // difference to reject a broken value but accept a missing one.
    while (true) {
        const size_t semicolon = value.find(';');
        const std::string_view piece = Trim(value.substr(0, semicolon));
        const size_t at = piece.find(key);
        if (at != std::string_view::npos) {
            return LeadingNumber(piece.substr(at + key.size()), out) ? 1 : -1;
        }
        if (semicolon == std::string_view::npos) {
            return 0;
        }
        value.remove_prefix(semicolon + 1);
    }
}

}  // namespace

// Forgets what belongs to one conversation. transport_ is left alone here, so a switch made after
// a 461 outlives the reset.
void CRTSPRequester::ResetRequestState() {
    // BeginRequest counts up before it writes, so the first request carries CSeq 2.
    cseq_ = 1;
    sessionTimeout_ = -1;
    publicFlags_ = 0;
    toggle_ = false;
    sessionId_.clear();
    channelCounter_ = 0;
    // -1 means no channel known. The SETUP parsers rely on it to tell a reply that named channels
    // from one that did not.
    videoChannel_ = videoRtcpChannel_ = audioChannel_ = audioRtcpChannel_ = -1;
    askedVideoChannel_ = askedAudioChannel_ = -1;
    // Without this, the first 401 of a new conversation could match the challenge answered in the
    // previous one and end the authentication at once.
    answeredChallenge_.clear();
    authFinal_ = false;
    Reset();
}

// Has to run again for each conversation, because a Content-Base header in the DESCRIBE reply
// overwrites requestUrl_.
void CRTSPRequester::SetUrls(const std::string& requestUrl, const std::string& path) {
    requestUrl_ = requestUrl;
    path_ = path;
    ResetRequestState();
}

void CRTSPRequester::SetCredentials(const std::string& user, const std::string& password) {
    // Both must be given; if either is empty the stored pair stays as it was.
    if (!user.empty() && !password.empty()) {
        rtspUser_ = user;
        rtspPassword_ = password;
    }
}

void CRTSPRequester::ToggleTransport() {
    transport_ = transport_ == kInterleaved ? kUdp : kInterleaved;
}

std::string CRTSPRequester::RequestUri(const std::string& cameraModel) const {
    if (cameraModel != kStcModel) {
        return requestUrl_;
    }
    size_t colonFrom = 5;
    size_t slashFrom = 7;
    size_t marker = requestUrl_.find("##");
    if (marker == std::string::npos) {
        marker = requestUrl_.find("TARVELLA");
    }
    if (marker != std::string::npos) {
        // With a marker in the URL the searches start there, so a colon or slash in front of it is
        // not taken for the port or the path.
        colonFrom = slashFrom = marker;
    }
    const size_t colon = requestUrl_.find(':', colonFrom);
    const size_t slash = requestUrl_.find('/', slashFrom);
    // A slash before the colon means the colon belongs to the path and there is no port to cut.
    if (colon == std::string::npos || slash == std::string::npos || slash < colon) {
        return requestUrl_;
    }
    return requestUrl_.substr(0, colon) + requestUrl_.substr(slash);
}

std::string CRTSPRequester::DigestUri() const {
    const size_t marker = requestUrl_.find("##");
    if (marker == std::string::npos || marker < 7) {
        return requestUrl_;
    }
    return requestUrl_.substr(0, 7) + requestUrl_.substr(marker + 2);
}

// One comparable text for the whole challenge. A new nonce changes it, which is how
// HandleFailedReply tells a fresh challenge from a repeated one.
std::string CRTSPRequester::ChallengeText() const {
    return digestRealm_ + "\n" + nonce_ + "\n" + basicRealm_;
}

// Replaces whatever *out held. cseq_ always names the request built last, and Walk compares
// replies with it, so a request that is built but not sent makes the reply to the one before it
// fail the check.
void CRTSPRequester::BeginRequest(std::string* out, const std::string& firstLine) {
    ++cseq_;
    *out = firstLine;
    *out += "CSeq: " + std::to_string(cseq_) + "\r\n";
}

bool CRTSPRequester::AppendBasicAuthorization(std::string* out) const {
    if (rtspUser_.empty() || rtspPassword_.empty()) {
        return false;
    }
    const std::string pair = rtspUser_ + ":" + rtspPassword_;
    // Four characters for each begun group of three bytes, and one to spare: a pair of 5 bytes
    // gets 2 * 4 + 1 = 9. The resize below cuts this to the length the encoder returned, or to
    // nothing if that is not positive.
    std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
    const int n = Base64Encode(encoded.data(), reinterpret_cast<const uint8_t*>(pair.data()),
                               static_cast<int>(pair.size()));
    encoded.resize(n > 0 ? static_cast<size_t>(n) : 0);
    *out += "Authorization: Basic " + encoded + "\r\n";
    return true;
}

// The method has to be the word of the request line, because it goes into the hash.
bool CRTSPRequester::AppendDigestAuthorization(std::string* out, const std::string& method) const {
    if (rtspUser_.empty() || rtspPassword_.empty()) {
        return false;
    }
    // The uri is the stream's URL for every method, also for a SETUP whose request line names a
    // track. The same string is hashed and written to the header, and the two must stay equal for
    // the server to get the same response.
    const std::string uri = DigestUri();
    const std::string ha1 = Md5HexDigest(rtspUser_ + ":" + digestRealm_ + ":" + rtspPassword_);
    const std::string ha2 = Md5HexDigest(method + ":" + uri);
    // The digest form without qop: MD5 over HA1, nonce and HA2 only, so no client nonce or request
    // count is kept.
    const std::string response = Md5HexDigest(ha1 + ":" + nonce_ + ":" + ha2);
    *out += "Authorization: Digest username=\"" + rtspUser_ + "\", ";
    *out += "realm=\"" + (!digestRealm_.empty() ? digestRealm_ : basicRealm_) + "\", ";
    *out += "nonce=\"" + nonce_ + "\", ";
    *out += "uri=\"" + uri + "\", ";
    *out += "response=\"" + response + "\"\r\n";
    return true;
}

// Digest goes before Basic when both were offered. PLAY can be made to use Digest although only
// Basic is active.
void CRTSPRequester::AppendAuthorization(std::string* out, const std::string& method, bool play) {
    bool appended = false;
    if (digestActive_ || (play && forceDigestForPlay_ && basicActive_)) {
        appended = AppendDigestAuthorization(out, method);
    } else if (basicActive_) {
        appended = AppendBasicAuthorization(out);
    }
    // Remembers which challenge this request answers. It is empty when no credentials went out, so
    // a 401 to a bare request is never taken for refused credentials.
    answeredChallenge_ = appended ? ChallengeText() : std::string();
}

std::string CRTSPRequester::SetupLine(const std::string& control) const {
    if (Contains(control, "rtsp")) {
        return "SETUP " + control + " RTSP/1.0\r\n";
    }
    const bool slash = !requestUrl_.empty() && requestUrl_.back() == '/';
    return "SETUP " + requestUrl_ + (slash ? "" : "/") + control + " RTSP/1.0\r\n";
}

// Callers move channelCounter_ on by 2 after this call, not before, since the header and the
// remembered channel use its present value. The remembered channel stands in when the reply names
// none.
bool CRTSPRequester::AppendTransport(std::string* out, bool video) {
    if (transport_ == kInterleaved) {
        *out += "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channelCounter_) +
                "-" + std::to_string(channelCounter_ + 1) + "\r\n";
        (video ? askedVideoChannel_ : askedAudioChannel_) = channelCounter_;
        return true;
    }
    int32_t rtp = 0;
    int32_t rtcp = 0;
    // The hook supplies the track's client ports. When it fails there is nothing to announce, and
    // the caller gives up the whole request.
    if (!(video ? SetupVideoUdp(&rtp, &rtcp) : SetupAudioUdp(&rtp, &rtcp))) {
        return false;
    }
    *out += "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp) + "-" +
            std::to_string(rtcp) + "\r\n";
    return true;
}

bool CRTSPRequester::BuildOptions(std::string* out, const std::string& cameraModel) {
    BeginRequest(out, "OPTIONS " + RequestUri(cameraModel) + " RTSP/1.0\r\n");
    *out += std::string("User-Agent: ") + kUserAgent + "\r\n";
    AppendAuthorization(out, "OPTIONS", false);
    *out += "\r\n";
    return true;
}

bool CRTSPRequester::BuildDescribe(std::string* out, const std::string& cameraModel,
                                   const std::string& extra) {
    BeginRequest(out, "DESCRIBE " + RequestUri(cameraModel) + " RTSP/1.0\r\n");
    *out += "Accept: application/sdp\r\n";
    *out += std::string("User-Agent: ") + kUserAgent + "\r\n";
    AppendAuthorization(out, "DESCRIBE", false);
    // extra is a complete header line without its line end, which is added here.
    if (!extra.empty()) {
        *out += extra + "\r\n";
    }
    *out += "\r\n";
    return true;
}

bool CRTSPRequester::BuildSetupVideo(std::string* out, int32_t cameraMake) {
    out->clear();
    if (videoControl_.empty()) {
        return false;
    }
    // Built in a separate string, so a failure leaves *out empty instead of holding half a
    // request.
    std::string text;
    BeginRequest(&text, SetupLine(videoControl_));
    if (cameraMake == kMakeBlocksize) {
        text += "Blocksize: 65535\r\n";
    }
    const bool built = AppendTransport(&text, true);
    // Moves on even if the transport failed and also over UDP, so a pair of channels is not asked
    // for twice: a video SETUP built twice asks for 0-1, then 2-3.
    channelCounter_ += 2;
    if (!built) {
        return false;
    }
    text += std::string("User-Agent: ") + kUserAgent + "\r\n";
    // The first SETUP has no session yet. Once a reply gave an id, later SETUPs name it so that
    // their track joins the same session.
    if (!sessionId_.empty()) {
        text += "Session: " + sessionId_ + "\r\n";
    }
    AppendAuthorization(&text, "SETUP", false);
    text += "\r\n";
    *out = std::move(text);
    return true;
}

// Shared by the audio track and the back channel. Both record their channel in askedAudioChannel_,
// so it holds the one asked for last.
bool CRTSPRequester::BuildAudioTrackSetup(std::string* out, const std::string& control,
                                          const std::string& extra) {
    out->clear();
    std::string text;
    BeginRequest(&text, SetupLine(control));
    const bool built = AppendTransport(&text, false);
    channelCounter_ += 2;
    if (!built) {
        return false;
    }
    if (!sessionId_.empty()) {
        text += "Session: " + sessionId_ + "\r\n";
    }
    text += std::string("User-Agent: ") + kUserAgent + "\r\n";
    AppendAuthorization(&text, "SETUP", false);
    if (!extra.empty()) {
        text += extra + "\r\n";
    }
    text += "\r\n";
    *out = std::move(text);
    return true;
}

bool CRTSPRequester::BuildSetupAudio(std::string* out) {
    if (audioControl_.empty()) {
        out->clear();
        return false;
    }
    return BuildAudioTrackSetup(out, audioControl_, "");
}

bool CRTSPRequester::BuildSetupBackChannel(std::string* out, const std::string& extra) {
    std::string control = BackChannelControl();
    // A description without a back channel control still gets a request, for the default control.
    if (control.empty()) {
        control = kBackChannelControl;
    }
    return BuildAudioTrackSetup(out, control, extra);
}

// Asks for interleaved channels whatever transport_ says, and does not record them as asked, so no
// parser falls back on them.
bool CRTSPRequester::BuildSetupWithSession(std::string* out) {
    out->clear();
    if (thirdControl_.empty()) {
        return false;
    }
    BeginRequest(out, SetupLine(thirdControl_));
    *out += "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channelCounter_) + "-" +
            std::to_string(channelCounter_ + 1) + "\r\n";
    channelCounter_ += 2;
    *out += "Session: " + sessionId_ + "\r\n";
    *out += std::string("User-Agent: ") + kUserAgent + "\r\n";
    AppendAuthorization(out, "SETUP", false);
    *out += "\r\n";
    return true;
}

// Names the whole stream, not a track, so one PLAY starts all tracks set up in the session. Needs
// the session id from a SETUP reply.
bool CRTSPRequester::BuildPlay(std::string* out, const std::string& extra) {
    BeginRequest(out, "PLAY " + requestUrl_ + " RTSP/1.0\r\n");
    *out += "Session: " + sessionId_ + "\r\n";
    *out += "Range: npt=0.000-\r\n";
    *out += std::string("User-Agent: ") + kUserAgent + "\r\n";
    // The true lets forceDigestForPlay_ take effect, which this request alone does.
    AppendAuthorization(out, "PLAY", true);
    if (!extra.empty()) {
        *out += extra + "\r\n";
    }
    *out += "\r\n";
    return true;
}

// answeredChallenge_ stays as the last request left it, because no authorization is appended here.
bool CRTSPRequester::BuildTeardown(std::string* out) {
    BeginRequest(out, "TEARDOWN " + requestUrl_ + " RTSP/1.0\r\n");
    *out += std::string("User-Agent: ") + kUserAgent + "\r\n";
    *out += "Session: " + sessionId_ + "\r\n";
    *out += "\r\n";
    return true;
}

bool CRTSPRequester::BuildKeepAlive(std::string* out, int32_t cameraMake) {
    // Bit 1 stands for SET_PARAMETER and bit 2 for GET_PARAMETER, as ParseOptionsReply found them
    // in the Public header.
    const bool both = (publicFlags_ & 3) == 3;
    bool set = true;
    if (both) {
        if (cameraMake == kMakeSetParameter) {
            set = true;
        } else if (cameraMake == kMakeGetParameter) {
            set = false;
        } else {
            // With both methods offered and no fixed make they alternate. ParseOptionsReply sets
            // toggle_ to true, so the order is SET, GET, SET.
            set = toggle_;
        }
    } else if (publicFlags_ == 2) {
        // Only GET_PARAMETER was offered. With SET_PARAMETER alone, or neither, set stays true.
        set = false;
    }
    const std::string method = set ? "SET_PARAMETER" : "GET_PARAMETER";
    BeginRequest(out, method + " " + requestUrl_ + " RTSP/1.0\r\n");
    *out += std::string("User-Agent: ") + kUserAgent + "\r\n";
    *out += "Session: " + sessionId_ + "\r\n";
    AppendAuthorization(out, method, false);
    *out += "\r\n";
    if (both && cameraMake != kMakeSetParameter) {
        toggle_ = !toggle_;
    }
    return true;
}

// Returns the three-digit code, or -1 when the first line is not a status line. A reply cut off
// before its first line end is judged by what is there.
int32_t CRTSPRequester::ReplyStatus(std::string_view reply) {
    // "RTSP/1.0 200 OK": a protocol word with a slash, a space, three digits.
    const size_t end = reply.find_first_of("\r\n");
    const std::string_view line = reply.substr(0, end);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos ||
        line.substr(0, space).find('/') == std::string_view::npos) {
        return -1;
    }
    const std::string_view code = line.substr(space + 1, 3);
    if (code.size() != 3 || !std::isdigit(static_cast<unsigned char>(code[0])) ||
        !std::isdigit(static_cast<unsigned char>(code[1])) ||
        !std::isdigit(static_cast<unsigned char>(code[2]))) {
        return -1;
    }
    // A fourth character directly behind the code makes it no status: in "RTSP/1.0 2000" the space
    // is at 8 and position 12 holds "0". A line that ends after the code is accepted.
    if (line.size() > space + 4 && line[space + 4] != ' ') {
        return -1;
    }
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

// The number decides when there is a status line; only a reply without one is searched for the
// text.
bool CRTSPRequester::ReplyHasStatus200(std::string_view reply) {
    const int32_t status = ReplyStatus(reply);
    return status >= 0 ? status == 200 : Contains(reply, "200");
}

// Common frame of the reply parsers. line() returns false to reject the reply. What it stored from
// earlier headers is not taken back, so a rejected reply may already have changed the session id
// or a channel.
template <typename Line>
bool CRTSPRequester::Walk(std::string_view reply, bool ignoreCSeq, Line&& line) {
    if (ReplyStatus(reply) != 200) {
        return false;
    }
    bool ok = true;
    bool first = true;
    ForEachLine(HeaderPart(reply), [&](std::string_view text) {
        // The first line is the status line, checked above.
        if (first) {
            first = false;
            return true;
        }
        if (text.empty()) {
            return false;
        }
        std::string_view name;
        std::string_view value;
        // A line without a colon is skipped and does not fail the reply.
        if (!SplitHeader(text, &name, &value)) {
            return true;
        }
        if (EqualsNoCase(name, "CSeq")) {
            int64_t cseq = 0;
            // Only a CSeq that is present can fail the reply; one that lacks the header passes.
            if (!ignoreCSeq && (!LeadingNumber(value, &cseq) || cseq != cseq_)) {
                ok = false;
                return false;
            }
            return true;
        }
        if (!line(name, value)) {
            ok = false;
            return false;
        }
        return true;
    });
    return ok;
}

// "1234;timeout=30" gives id 1234 and a timeout of 30 s. An empty id keeps the earlier one, and a
// missing timeout keeps the value already known, for instance from the OPTIONS reply.
bool CRTSPRequester::ReadSession(std::string_view value, bool withTimeout) {
    const std::string_view id = Trim(value.substr(0, value.find(';')));
    if (!id.empty()) {
        sessionId_ = std::string(id);
    }
    if (!withTimeout) {
        return true;
    }
    int64_t timeout = 0;
    const int read = ReadKeyNumber(value, "timeout=", &timeout);
    // A timeout without a readable number rejects the reply, though the id above is already
    // stored.
    if (read < 0) {
        return false;
    }
    if (read > 0) {
        sessionTimeout_ = static_cast<int32_t>(timeout);
    }
    return true;
}

std::string CRTSPRequester::ReadSource(std::string_view value) {
    while (!value.empty()) {
        const size_t semicolon = value.find(';');
        const std::string_view piece = Trim(value.substr(0, semicolon));
        // The key must start the piece, so a longer key that merely ends in "source=" does not
        // match.
        if (piece.substr(0, 7) == "source=") {
            return std::string(Trim(piece.substr(7)));
        }
        if (semicolon == std::string_view::npos) {
            break;
        }
        value.remove_prefix(semicolon + 1);
    }
    return std::string();
}

std::optional<uint32_t> CRTSPRequester::ReadSsrc(std::string_view value) {
    while (!value.empty()) {
        const size_t semicolon = value.find(';');
        const std::string_view piece = Trim(value.substr(0, semicolon));
        if (piece.substr(0, 5) == "ssrc=") {
            const std::string_view digits = Trim(piece.substr(5));
            // Eight hex digits fill the 32 bits; more would push the first ones out of the shift
            // below.
            if (digits.empty() || digits.size() > 8) {
                return std::nullopt;
            }
            uint32_t ssrc = 0;
            for (const char c : digits) {
                const int digit = c >= '0' && c <= '9'   ? c - '0'
                                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                         : -1;
                // One wrong character discards the whole value, since a partly read SSRC would
                // name a different sender.
                if (digit < 0) {
                    return std::nullopt;
                }
                // Each digit moves the value up by 4 bits: "1A2B" gives 0x1A2B, which is 6699.
                ssrc = (ssrc << 4) | static_cast<uint32_t>(digit);
            }
            return ssrc;
        }
        if (semicolon == std::string_view::npos) {
            break;
        }
        value.remove_prefix(semicolon + 1);
    }
    return std::nullopt;
}

// Without the key this succeeds and leaves both channels untouched; with it, two numbers joined by
// a dash are required. Channels end at 255 because the interleaved frame has one byte for them.
bool CRTSPRequester::ReadInterleaved(std::string_view value, int32_t* rtp, int32_t* rtcp) {
    while (true) {
        const size_t semicolon = value.find(';');
        const std::string_view piece = Trim(value.substr(0, semicolon));
        const size_t at = piece.find("interleaved=");
        if (at != std::string_view::npos) {
            std::string_view numbers = piece.substr(at + 12);
            const size_t dash = numbers.find('-');
            int64_t a = 0;
            int64_t b = 0;
            if (dash == std::string_view::npos || !LeadingNumber(numbers.substr(0, dash), &a) ||
                !LeadingNumber(numbers.substr(dash + 1), &b) || a < 0 || a > 255 || b < 0 ||
                b > 255) {
                return false;
            }
            *rtp = static_cast<int32_t>(a);
            *rtcp = static_cast<int32_t>(b);
            return true;
        }
        if (semicolon == std::string_view::npos) {
            return true;
        }
        value.remove_prefix(semicolon + 1);
    }
}

bool CRTSPRequester::ParseOptionsReply(std::string_view reply, bool ignoreCSeq) {
    return Walk(reply, ignoreCSeq, [&](std::string_view name, std::string_view value) {
        if (EqualsNoCase(name, "Keep-Alive")) {
            // The value is a comma-separated list: "timeout=60, max=5" gives 60. If timeout
            // appears twice the last one holds. A Session header in a later SETUP reply can
            // replace it.
            std::string_view rest = value;
            while (true) {
                const size_t comma = rest.find(',');
                const std::string_view piece = Trim(rest.substr(0, comma));
                const size_t at = piece.find("timeout=");
                if (at != std::string_view::npos) {
                    int64_t timeout = 0;
                    if (!LeadingNumber(piece.substr(at + 8), &timeout)) {
                        return false;
                    }
                    sessionTimeout_ = static_cast<int32_t>(timeout);
                }
                if (comma == std::string_view::npos) {
                    break;
                }
                rest.remove_prefix(comma + 1);
            }
        } else if (EqualsNoCase(name, "Public")) {
            if (Contains(value, "SET_PARAMETER")) {
                publicFlags_ |= 1;
            }
            if (Contains(value, "GET_PARAMETER")) {
                publicFlags_ |= 2;
            }
            if ((publicFlags_ & 3) == 3) {
                toggle_ = true;
            }
        }
        return true;
    });
}

// Tells whether the body has arrived as far as Content-Length asks, whatever the status. With
// several such headers the last one counts.
bool CRTSPRequester::IsReplyBodyComplete(std::string_view reply, int64_t* contentLength) {
    int64_t length = 0;
    bool first = true;
    ForEachLine(HeaderPart(reply), [&](std::string_view text) {
        if (first) {
            first = false;
            return true;
        }
        if (text.empty()) {
            return false;
        }
        std::string_view name;
        std::string_view value;
        if (SplitHeader(text, &name, &value) && EqualsNoCase(name, "Content-Length")) {
            int64_t n = 0;
            // -1 marks a length that is unreadable, negative or above the cap. It counts as
            // complete below, so nobody waits for such a body.
            length = LeadingNumber(value, &n) && n >= 0 && n <= kMaxContentLength ? n : -1;
        }
        return true;
    });
    if (contentLength != nullptr) {
        *contentLength = length;
    }
    const size_t end = reply.find("\r\n\r\n");
    // Without a blank line or a stated body there is nothing to measure, so the answer is true.
    // The caller must know by other means that the headers have ended.
    if (end == std::string_view::npos || length < 1) {
        return true;
    }
    // The 4 is the blank line's "\r\n\r\n": with it at 200 and a length of 120, the body is
    // complete from 324 bytes on.
    return static_cast<int64_t>(reply.size() - end - 4) >= length;
}

bool CRTSPRequester::ParseDescribeReply(std::string_view reply, bool ignoreCSeq, int32_t cameraMake,
                                        int64_t* contentLength) {
    int64_t length = 0;
    const bool accepted =
        Walk(reply, ignoreCSeq, [&](std::string_view name, std::string_view value) {
            if (EqualsNoCase(name, "Content-Type")) {
                // Parameters such as a charset are cut off first. A different type rejects the
                // reply, while a missing header does not.
                return EqualsNoCase(Trim(value.substr(0, value.find(';'))), "application/sdp");
            }
            if (EqualsNoCase(name, "Content-Length")) {
                return LeadingNumber(value, &length) && length >= 0 && length <= kMaxContentLength;
            }
            if (EqualsNoCase(name, "Content-Base")) {
                const std::string_view base = Trim(value.substr(0, value.find(' ')));
                if (!base.empty()) {
                    // From here on SETUP, PLAY, keep-alives, TEARDOWN and the digest uri use this
                    // base instead of the URL given to SetUrls.
                    requestUrl_ = std::string(base);
                }
            }
            return true;
        });
    // Written for a rejected reply too, so the number may lie outside the allowed range, or be 0
    // when the walk stopped before that header.
    if (contentLength != nullptr) {
        *contentLength = length;
    }
    if (!accepted) {
        return false;
    }
    const size_t end = reply.find("\r\n\r\n");
    // An accepted reply without a body still returns true, but leaves the track controls as they
    // were.
    if (end != std::string_view::npos && length > 0) {
        // Ends at the stated length, so bytes of whatever follows on the connection are not parsed
        // as description. A body that is shorter is parsed as far as it came.
        const std::string_view body =
            reply.substr(end + 4, static_cast<size_t>(std::min<int64_t>(
                                      length, static_cast<int64_t>(reply.size() - end - 4))));
        const size_t tracks = ParseAudioTracks(body);
        Parse(body, cameraMake);
        if (tracks > 1) {
            SelectAudioTrack();
        }
    }
    return true;
}

bool CRTSPRequester::ParseSetupVideoReply(std::string_view reply, bool ignoreCSeq) {
    bool sawChannels = false;
    int64_t serverRtp = 0;
    int64_t serverRtcp = 0;
    std::string source;
    std::optional<uint32_t> ssrc;
    const bool accepted =
        Walk(reply, ignoreCSeq, [&](std::string_view name, std::string_view value) {
            if (EqualsNoCase(name, "Session")) {
                return ReadSession(value, true);
            }
            if (EqualsNoCase(name, "Transport")) {
                if (transport_ == kInterleaved) {
                    if (!ReadInterleaved(value, &videoChannel_, &videoRtcpChannel_)) {
                        return false;
                    }
                    // videoChannel_ is -1 after a reset and stays so if the header has no
                    // "interleaved=", which selects the fallback further down.
                    sawChannels = videoChannel_ >= 0;
                    return true;
                }
                source = ReadSource(value);
                ssrc = ReadSsrc(value);
                const size_t at = value.find("server_port=");
                if (at == std::string_view::npos) {
                    return true;
                }
                // 12 is the length of "server_port=". LeadingNumber stops at the next semicolon,
                // so "6970-6971;ssrc=1A2B" gives 6970 and 6971.
                const std::string_view numbers = value.substr(at + 12);
                const size_t dash = numbers.find('-');
                int64_t a = 0;
                int64_t b = 0;
                if (dash == std::string_view::npos || !LeadingNumber(numbers.substr(0, dash), &a) ||
                    !LeadingNumber(numbers.substr(dash + 1), &b)) {
                    return false;
                }
                serverVideoPort_ = static_cast<int32_t>(a);
                serverRtcpPort_ = static_cast<int32_t>(b);
                serverRtp = a;
                serverRtcp = b;
                // Called during the walk, as soon as the ports are read, whereas ExpectUdpServer
                // waits until the whole reply is accepted.
                StartUdpReports(serverRtcpPort_);
            }
            return true;
        });
    // The server accepted without naming channels, so those of the latest request apply: asked for
    // 0-1, RTP is on 0 and RTCP on 1.
    if (accepted && transport_ == kInterleaved && !sawChannels && askedVideoChannel_ >= 0) {
        videoChannel_ = askedVideoChannel_;
        videoRtcpChannel_ = askedVideoChannel_ + 1;
    }
    // Runs also when the reply named no source, ports or SSRC; the hook then gets an empty string,
    // zeros and no value. UdpPort turns a number that is no port into 0.
    if (accepted && transport_ != kInterleaved) {
        ExpectUdpServer(true, source, UdpPort(serverRtp), UdpPort(serverRtcp), ssrc);
    }
    return accepted;
}

bool CRTSPRequester::ParseSetupAudioReply(std::string_view reply, bool ignoreCSeq) {
    bool sawChannels = false;
    int64_t serverRtp = 0;
    int64_t serverRtcp = 0;
    std::string source;
    std::optional<uint32_t> ssrc;
    const bool accepted =
        Walk(reply, ignoreCSeq, [&](std::string_view name, std::string_view value) {
            if (EqualsNoCase(name, "Session")) {
                return ReadSession(value, true);
            }
            if (EqualsNoCase(name, "Transport")) {
                // Read on both transports, unlike for video; over UDP a header without
                // "interleaved=" passes and changes nothing.
                if (!ReadInterleaved(value, &audioChannel_, &audioRtcpChannel_)) {
                    return false;
                }
                sawChannels = audioChannel_ >= 0;
                source = ReadSource(value);
                ssrc = ReadSsrc(value);
                const size_t at = value.find("server_port=");
                if (at != std::string_view::npos) {
                    const std::string_view numbers = value.substr(at + 12);
                    const size_t dash = numbers.find('-');
                    // Unlike in the video reply, unreadable ports do not reject the SETUP.
                    if (dash == std::string_view::npos ||
                        !LeadingNumber(numbers.substr(0, dash), &serverRtp) ||
                        !LeadingNumber(numbers.substr(dash + 1), &serverRtcp)) {
                        serverRtp = serverRtcp = 0;  // no usable ports: the address alone
                    }
                }
            }
            return true;
        });
    // The same fallback as for video: after a video SETUP on 0-1 the audio request asks for 2-3,
    // and those are used.
    if (accepted && transport_ == kInterleaved && !sawChannels && askedAudioChannel_ >= 0) {
        audioChannel_ = askedAudioChannel_;
        audioRtcpChannel_ = askedAudioChannel_ + 1;
    }
    if (accepted && transport_ != kInterleaved) {
        ExpectUdpServer(false, source, UdpPort(serverRtp), UdpPort(serverRtcp), ssrc);
    }
    return accepted;
}

bool CRTSPRequester::ParsePlayReply(std::string_view reply, bool ignoreCSeq) {
    return Walk(reply, ignoreCSeq, [&](std::string_view name, std::string_view value) {
        if (EqualsNoCase(name, "Session")) {
            // The timeout is not read here, so the one from OPTIONS or SETUP stays in force.
            return ReadSession(value, false);
        }
        return true;
    });
}

// Takes the realms and the nonce out of the WWW-Authenticate lines. Values that this reply does
// not name stay from earlier ones and count in the result, so a 401 without a challenge leaves
// ChallengeText unchanged and looks like a repeated one.
bool CRTSPRequester::ParseAuthenticate(std::string_view reply) {
    const size_t www = reply.find("WWW");
    if (www != std::string_view::npos) {
        ForEachLine(HeaderPart(reply.substr(www)), [&](std::string_view line) {
            if (line.empty()) {
                return false;
            }
            if (line.substr(0, 23) == "WWW-Authenticate: Basic") {
                // 30 is the length of "WWW-Authenticate: Basic realm=", so the realm is kept with
                // its quotes. Basic becomes active once this text is not empty.
                basicRealm_ = line.size() > 30 ? std::string(line.substr(30)) : std::string();
            } else if (line.substr(0, 24) == "WWW-Authenticate: Digest") {
                // 25 skips "WWW-Authenticate: Digest" and the space behind it; the rest is read as
                // comma-separated name=\"value\" pieces.
                std::string_view rest = line.size() > 25 ? line.substr(25) : std::string_view();
                while (true) {
                    const size_t comma = rest.find(',');
                    const std::string_view piece = rest.substr(0, comma);
                    const size_t realm = piece.find("realm");
                    const size_t nonce = piece.find("nonce");
                    if (realm != std::string_view::npos) {
                        digestRealm_ = QuotedAfter(piece, realm);
                    } else if (nonce != std::string_view::npos) {
                        nonce_ = QuotedAfter(piece, nonce);
                    }
                    if (comma == std::string_view::npos) {
                        break;
                    }
                    rest.remove_prefix(comma + 1);
                }
            }
            return true;
        });
    }
    // These flags are only ever switched on here. When both are set, AppendAuthorization picks
    // Digest.
    if (!digestRealm_.empty()) {
        digestActive_ = true;
    }
    if (!basicRealm_.empty()) {
        basicActive_ = true;
    }
    return !basicRealm_.empty() || !digestRealm_.empty() || !nonce_.empty();
}

// Returns true when sending the request again makes sense, false when authentication is over, with
// authFinal_ set. It does not limit the number of attempts; that is up to the caller.
bool CRTSPRequester::HandleFailedReply(std::string_view reply) {
    authFinal_ = false;
    int32_t status = ReplyStatus(reply);
    if (status < 0) {
        // A reply without a proper status line is searched for the two codes that need an action;
        // 0 stands for any other failure.
        status = Contains(reply, "401") ? 401 : Contains(reply, "461") ? 461 : 0;
    }
    if (status == 401) {
        // Must run before the comparison below, because it updates the fields ChallengeText reads.
        // A first 401 returns true, since nothing was answered yet. If the next request carries
        // credentials and gets the same nonce back, that is final; a new nonce allows another try.
        const bool challenge = ParseAuthenticate(reply);
        // Nothing to answer with, or the same challenge that our credentials already failed.
        if (!challenge || rtspUser_.empty() || rtspPassword_.empty() ||
            (!answeredChallenge_.empty() && answeredChallenge_ == ChallengeText())) {
            authFinal_ = true;
            return false;
        }
        return true;
    }
    if (status == 461) {
        // The next SETUP built asks for the other transport. Other codes change nothing, so the
        // request is repeated with a new CSeq.
        ToggleTransport();
    }
    return true;
}
