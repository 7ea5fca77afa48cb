/*
 * Receives a camera's picture or sound over one HTTP connection: it sends a GET, answers Basic and
 * Digest challenges, reads the reply header and cuts the body into frames for OnFrame. Received
 * bytes pass from Feed through AppendBody, which undoes a chunked coding, into buffer_;
 * receiveState_ then sends them to HandleReply (1 to 7) or ParseStreaming (8), which picks a
 * framing by mode, make and codec. The framings take bytes off the front of buffer_ and keep their
 * place in members, so a part may spread over several reads. EndStream ends the connection's work,
 * and Run reports the loss after the receive loop has returned.
 */
#include "media/COverHttpReceiver.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>
#include <string_view>

#include "base/Base64.h"
#include "base/Md5.h"
#include "media/CodecType.h"
#include "media/ICameraControl.h"
#include "platform/Clock.h"
#include "platform/Trace.h"

namespace {

constexpr size_t kReadBytes = 1460;
// Reads per read event; each is parsed as one read.
constexpr int kReadsPerEvent = 16;
// The multipart parser waits for more than this many bytes.
constexpr size_t kMultipartMinimum = 200;
// Goes into the hashed Digest response and into the cnonce field; both must carry the same text,
// or the server computes another response and refuses the login.
constexpr const char* kClientNonce = "4k8m3p6q2r";
// Eight hexadecimal digits, the form Digest asks for, hashed and sent alike.
constexpr const char* kNonceCount = "00000001";

// Milliseconds cut to 32 bits, which wrap after about 49 days. Differences must therefore be taken
// unsigned, as OnIdle does: from 0xFFFFFFF0 to 0x00000010 the result is 32 ms, although the later
// tick is the smaller number.
uint32_t NowTick() {
    return static_cast<uint32_t>(tarv::Clock().NowMs());
}

size_t Find(std::string_view hay, std::string_view needle, size_t from = 0) {
    return hay.find(needle, from);
}

bool Contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

// The text between the first pair of double quotes of an item; empty without quotes.
std::string Quoted(std::string_view item) {
    const size_t a = item.find('"');
    if (a == std::string_view::npos) {
        return {};
    }
    const size_t b = item.find('"', a + 1);
    if (b == std::string_view::npos) {
        return {};
    }
    return std::string(item.substr(a + 1, b - a - 1));
}

// Takes off leading blanks and tabs only, which is what the tests in ParseChallenge need, as they
// look at how an item begins.
std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    return s;
}

// The length of the longest end of `t` that may begin `mark`, or the line end before it.
size_t BoundaryStartAtEnd(std::string_view t, const std::string& mark) {
    // Callers have already searched for the whole mark, so only unfinished beginnings are tried,
    // the longest first. With the mark "--ab" and a text ending in "\r\n--" the result is 4: these
    // bytes must wait, because the next read may complete the boundary and they would then not
    // belong to the part.
    const std::string withLineEnd = "\r\n" + mark;
    for (size_t k = std::min(t.size(), withLineEnd.size() - 1); k > 0; --k) {
        const std::string_view end = t.substr(t.size() - k);
        // The first test takes the line end as part of the beginning, the second allows a boundary
        // that follows the data without one.
        if (withLineEnd.compare(0, k, end) == 0 ||
            (k < mark.size() && mark.compare(0, k, end) == 0)) {
            return k;
        }
    }
    return 0;
}

}  // namespace

// A decimal length after a header name, up to the line end: the number, -1 when it is
// missing, signed, not a number or above the cap.
int64_t COverHttpReceiver::ReadLength(std::string_view text, size_t at, size_t cap) {
    // Without a line end the number may be cut off by the end of the text, so it counts as missing
    // rather than as a shorter length.
    const size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) {
        return -1;
    }
    std::string_view digits = text.substr(at, end - at);
    while (!digits.empty() && digits.front() == ' ') {
        digits.remove_prefix(1);
    }
    while (!digits.empty() && digits.back() == ' ') {
        digits.remove_suffix(1);
    }
    uint64_t value = 0;
    // Parsing into an unsigned type refuses a sign, and a number too large for 64 bits sets ec.
    // The ptr test refuses text behind the digits: "12ab" stops at the "a" and gives -1, not 12.
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty() ||
        value > cap) {
        return -1;
    }
    return static_cast<int64_t>(value);
}

COverHttpReceiver::COverHttpReceiver(int32_t cameraMake) {
    SetCameraMake(cameraMake);
    StartSecondCounter();
}

COverHttpReceiver::~COverHttpReceiver() {
    // Set before the stops, so that a Run which ends because of them does not report a loss to the
    // callback.
    closing_.store(true);
    CReceiver::Stop();
    QOVABaseThread::Stop();
}

bool COverHttpReceiver::OpenStream(const std::string& host, uint16_t port, const std::string& path,
                                   const std::string& user, const std::string& password,
                                   bool /*useUdp*/, int32_t urlKind) {
    lastDataTick_.store(NowTick());
    buffer_.clear();
    sourceHost_ = host;
    sourcePort_ = port;
    sourcePath_ = path;
    urlKind_ = urlKind;
    // Host and port come apart, so a colon can only belong to an IPv6 address.
    ipv6_ = host.find(':') != std::string::npos;
    // An open with neither user nor password keeps the credentials of an earlier one.
    if (!user.empty() || !password.empty()) {
        userName_ = user;
        password_ = password;
    }
    host_ = host;
    port_ = port;
    lastSequence_.store(0);
    closing_.store(false);
    wait3s_ = false;
    receiveState_ = 1;
    // Any result but 2 counts as a failed start. The fields above are filled in first, since the
    // receiving thread works from them.
    if (Start() != 2) {
        receiveState_ = 0;
        return false;
    }
    open_.store(true);
    return true;
}

// Puts the object into the state of a waiting receiver without a connection, so that replies can
// be handed to Feed directly. The running flag is needed for that: the multipart and audio loops
// stop before their first step without it.
void COverHttpReceiver::PrepareForFeed(const std::string& host, const std::string& path,
                                       const std::string& user, const std::string& password) {
    sourceHost_ = host;
    sourcePath_ = path;
    userName_ = user;
    password_ = password;
    lastSequence_.store(0);
    open_.store(true);
    receiveState_ = 1;
    SetRunning(true);
}

// Forgets what belongs to one connection's byte stream. The credentials, the last challenge,
// authRequired_, mode_ and receiveState_ are not touched here, so a following request can carry
// credentials without waiting to be challenged again.
void COverHttpReceiver::ResetStreamState() {
    buffer_.clear();
    videoCodec_.store(0);
    audioCodec_.store(0);
    partCodec_ = 0;
    partRemainder_ = 0;
    partOpen_ = false;
    lastSequence_.store(0);
    headerDone_ = false;
    firstPart_ = true;
    subState_ = 1;
    streamUp_.store(false);
    nal_.clear();
    nalSearched_ = 0;
    contentLength_ = 0;
    jpegScan_ = 0;
    jpegSearched_ = 1;
    rtpLength_ = 0;
    rtpCodec_ = 0;
    furtherPath_.clear();
    chunks_.Reset();
    chunked_ = false;
    bodyEnded_ = false;
    loginChunks_.Reset();
    loginChunked_ = false;
    loginBlock_.clear();
}

bool COverHttpReceiver::Close() {
    closing_.store(true);
    receiveState_ = ClosedState();
    open_.store(false);
    flag503_.store(false);
    // The stops come before the resets, because the receiving thread works on the same buffers
    // without a lock. closing_ is already set by then, which keeps Run from reporting this end as
    // a loss.
    CReceiver::Stop();
    QOVABaseThread::Stop();
    ResetStreamState();
    ResetAssemblers();
    QOVA::ZoneGuard guard(sinkZone_);
    // The sinks are told and dropped in one hold of the zone. Reopen closes first, so a reopen
    // drops them as well.
    for (IReceiveFrame* sink : sinks_) {
        sink->OnAttach(false);
    }
    sinks_.clear();
    return true;
}

// Doubles the wait with each failure in a row: 0 or 1 failures give the base wait, 3 give four
// times it, 6 or more give 32 times it, and kMaxReopenWaitMs caps the result. The clamp also keeps
// the shift in range for negative and very large counts.
uint32_t COverHttpReceiver::ReopenWaitMs(int32_t failures) {
    const int32_t doublings = std::clamp(failures - 1, 0, 5);
    return std::min<uint32_t>(kReopenWaitMs << doublings, kMaxReopenWaitMs);
}

bool COverHttpReceiver::Reopen() {
    Close();
    audioSeen_.store(false);
    wait3s_ = true;
    reopenWaitMs_ = NextReopenWaitMs();
    host_ = sourceHost_;
    // The silence of the old connection must not count against the new one, or OnIdle could end it
    // before its first byte.
    lastDataTick_.store(NowTick());
    flag503_.store(false);
    // Close has set this flag. It must be clear before the start, or Run would take the next real
    // loss for a wanted end and report nothing.
    closing_.store(false);
    receiveState_ = ReopenState();
    if (Start() != 2) {
        return false;
    }
    open_.store(true);
    return true;
}

bool COverHttpReceiver::IsStreamAlive() {
    return streamUp_.load() && !IsDataTimedOut(this);
}

// One call serves one connection: the login flags and parser state start afresh, while
// authFailures_ counts on over the runs until a reply is accepted. The loss is reported only here,
// so each connection reports at most one, however many paths called EndStream.
uint32_t COverHttpReceiver::Run() {
    silentEnd_ = false;
    authFailed_ = false;
    credentialsSent_ = false;
    staleAnswers_ = 0;
    ResetStreamState();
    const uint32_t result = CReceiver::Run();
    if (authFailed_) {
        authFailures_.fetch_add(1);
    }
    // An end asked for by the owner and a silent end, such as sound that the camera does not
    // offer, are not losses.
    if (!closing_.load() && !silentEnd_) {
        ReportLoss();
    }
    return result;
}

void COverHttpReceiver::ReportLoss() {
    // The callback runs with the zone held, so it must not wait for another thread that needs
    // callbackZone_.
    QOVA::ZoneGuard guard(callbackZone_);
    if (callback_ == nullptr) {
        return;
    }
    lastDataTick_.store(NowTick());
    if (mode_.load() == kModeAudio) {
        callback_->OnAudioLost();
    } else {
        callback_->OnVideoLost();
    }
}

// Stops the loop and clears the parser state, buffer_ included. A caller must not use views into
// the buffer afterwards, and code that calls a method which may end up here has to check IsRunning
// before going on. Once an end was silent, later calls in the same run cannot make it loud again.
void COverHttpReceiver::EndStream(bool silent) {
    SetRunning(false);
    silentEnd_ = silentEnd_ || silent;
    open_.store(false);
    ResetStreamState();
}

void COverHttpReceiver::OnClose() {
    EndStream(false);
}

void COverHttpReceiver::OnIdle() {
    // The unsigned difference stays right when the tick wraps. A 503 reply ends the stream here
    // without waiting for the time-out.
    if (NowTick() - lastDataTick_.load() > timeoutMs_.load() || flag503_.load()) {
        status_.store(kReceiverTimedOut);
        flag503_.store(false);
        EndStream(false);
    }
}

std::string COverHttpReceiver::BasicLine() const {
    const std::string pair = userName_ + ":" + password_;
    // Base64 makes four characters of every three bytes begun, and one byte is added to spare: a
    // pair of 10 bytes needs 16 characters and gets room for 17. The resize below cuts the text to
    // the count really written.
    std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
    const int n = Base64Encode(encoded.data(), reinterpret_cast<const uint8_t*>(pair.data()),
                               static_cast<int>(pair.size()));
    encoded.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return "Authorization: Basic " + encoded;
}

// Gives the header lines that answer the last challenge, without a line end behind the last one,
// since BuildRequest adds it. An empty result means that there is nothing to log in with, and
// BuildRequest then notes that no credentials were sent.
std::string COverHttpReceiver::CredentialLines() {
    if (authKind_ == 2) {
        const std::string& realm = !digestRealm_.empty() ? digestRealm_ : basicRealm_;
        std::string ha1 = Md5HexDigest(userName_ + ":" + digestRealm_ + ":" + password_);
        // The session variant hashes the first hash once more together with both nonces.
        if (Contains(algorithm_, "MD5-sess")) {
            ha1 = Md5HexDigest(ha1 + ":" + nonce_ + ":" + kClientNonce);
        }
        // The path hashed here must be the one in the request line and in the uri field, with the
        // leading slash, or the server's own hash will differ.
        const std::string ha2 = Md5HexDigest("GET:/" + sourcePath_);
        std::string response;
        // With a quality of protection the count, the client nonce and the qop text are hashed
        // too; without one the older, shorter form applies.
        if (Contains(qop_, "auth")) {
            response = Md5HexDigest(ha1 + ":" + nonce_ + ":" + kNonceCount + ":" + kClientNonce +
                                    ":" + qop_ + ":" + ha2);
        } else {
            response = Md5HexDigest(ha1 + ":" + nonce_ + ":" + ha2);
        }
        std::string text = "Connection: Keep-Alive\r\n";
        text += "Authorization: Digest username=\"" + userName_ + "\", ";
        text += "realm=\"" + realm + "\", ";
        // Searching backwards from position 0 can match only at the very start, so this tests how
        // the realm begins. ParseChallenge uses the same form for its line and item names.
        if (digestRealm_.rfind("Panasonic", 0) == 0) {
            text += "algorithm=\"MD5\", ";
        }
        text += "nonce=\"" + nonce_ + "\", ";
        text += "uri=\"/" + sourcePath_ + "\", ";
        text += "qop=" + qop_ + ", ";
        text += std::string("nc=") + kNonceCount + ", ";
        text += std::string("cnonce=\"") + kClientNonce + "\", ";
        text += "response=\"" + response + "\"";
        return text;
    }
    if (authKind_ == 1) {
        return "WWW-Authenticate: Basic realm = " + basicRealm_ + "\r\n" + BasicLine();
    }
    // A plain Basic challenge also arrives here, because ParseChallenge sets kind 1 for one make
    // only. Both the name and the password must be present.
    if (userName_.empty() || password_.empty()) {
        return {};
    }
    return BasicLine();
}

std::string COverHttpReceiver::BuildRequest() {
    const int32_t make = CameraMake();
    std::string text = "GET /" + sourcePath_;
    text += (make == kMakeHttp10 || make == kMakeSamsung) ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
    text += "User-Agent: Tarvella_Agent/99.9\r\n";
    text += "Accept: */*\r\n";
    text += "Host: " + sourceHost_ + "\r\n";
    if (make == kMakeSony) {
        text += "DNT: 1\r\n";
    }
    // Left without its line end: each optional line below brings one in front, and the closing
    // text ends whichever line came last.
    text += "Cache-Control: no-cache";
    credentialsSent_ = false;
    if (authRequired_) {
        const std::string lines = CredentialLines();
        text += "\r\n" + lines;
        // HandleReply reads this to tell a first challenge, which is answered, from a refusal of
        // credentials already sent.
        credentialsSent_ = !lines.empty();
    } else if (make == kMakeMobotix) {
        // This make gets Basic credentials with the first request, before it has asked for any.
        const std::string lines = userName_.empty() || password_.empty() ? "" : BasicLine();
        text += "\r\n" + lines;
        credentialsSent_ = !lines.empty();
    }
    if (make == kMakeCmsid) {
        text += "\r\nCMSID: 58203947161038475920316478502913";
    }
    text += "\r\n\r\n";
    return text;
}

void COverHttpReceiver::SendRequest(const std::string& text) {
    SendAll(text);
}

void COverHttpReceiver::OnWrite() {
    // The wait for the reply is counted from here, not from the start of the connection attempt.
    lastDataTick_.store(NowTick());
    if (receiveState_ != 1 && receiveState_ != 2) {
        return;  // state 2: a subclass's own request phase
    }
    SendRequest(BuildRequest());
}

void COverHttpReceiver::OnRead() {
    DrainSocket(kReadBytes, kReadsPerEvent);
}

void COverHttpReceiver::Feed(const uint8_t* data, size_t length) {
    if (data == nullptr || length == 0) {
        return;
    }
    lastDataTick_.store(NowTick());
    // On false the coding was broken and EndStream has already emptied the buffer, so nothing is
    // left to parse.
    if (!AppendBody(data, length)) {
        return;
    }
    // Only one branch runs for each call. When HandleReply accepts the stream and moves to state
    // 8, the bytes behind the header are parsed from AcceptReply, not a second time here.
    const int32_t state = receiveState_;
    if (state >= 1 && state < 8) {
        HandleReply();
    } else if (state == 8) {
        ParseStreaming();
    } else {
        buffer_.clear();
    }
    // Comes after the parsing, so that the last decoded bytes still reach the parsers before the
    // stream is ended.
    EndChunkedBody();
}

// Collects bytes as Feed does, chunk decoding included, but parses nothing. The size check stands
// in for the one in ParseStreaming, which would otherwise bound the buffer.
void COverHttpReceiver::BufferUnparsed(const uint8_t* data, size_t length) {
    if (data == nullptr || length == 0) {
        return;
    }
    if (!AppendBody(data, length)) {
        return;
    }
    if (buffer_.size() > kMaxPartBytes) {
        DropStreamBuffer();
    }
    EndChunkedBody();
}

// While this holds, the end of a chunked body ends one reply and not the stream.
bool COverHttpReceiver::LoginAudio() const {
    return CameraMake() == kMakeHitachi && mode_.load() == kModeAudio;
}

bool COverHttpReceiver::AppendBody(const uint8_t* data, size_t length) {
    if (!chunked_) {
        buffer_.insert(buffer_.end(), data, data + length);
        return true;
    }
    size_t used = 0;
    const HttpChunkDecoder::Result result = chunks_.Decode(data, length, &buffer_, &used);
    if (result == HttpChunkDecoder::Result::kError) {
        ChunkingFailed(chunks_.Error());
        return false;
    }
    if (result == HttpChunkDecoder::Result::kEnd) {
        // Later bytes are no longer decoded. bodyEnded_ stays set until EndChunkedBody has seen
        // it, and also keeps HandleReply from starting the decoder again on a reply that is
        // already plain.
        chunked_ = false;
        bodyEnded_ = true;
        if (LoginAudio()) {
            // Make 64 asks again on the same connection: what follows is the next reply.
            buffer_.insert(buffer_.end(), data + used, data + length);
        }
    }
    return true;
}

void COverHttpReceiver::StartChunkedBody(size_t bodyStart) {
    if (bodyStart > buffer_.size()) {
        return;
    }
    // The first coded bytes came in with the header and lie undecoded behind it. They are copied
    // out first, because decoding appends to the same buffer: with a header of 200 bytes in a
    // buffer of 1000, the last 800 are cut off and come back decoded from byte 200 on.
    const std::vector<uint8_t> coded(buffer_.begin() + static_cast<long>(bodyStart), buffer_.end());
    buffer_.resize(bodyStart);
    chunks_.Reset();
    chunked_ = true;
    bodyEnded_ = false;
    if (!coded.empty()) {
        AppendBody(coded.data(), coded.size());
    }
}

void COverHttpReceiver::ChunkingFailed(const std::string& what) {
    tarv::TraceWrite("[http]chunked body: " + what + ", the stream ends\r\n");
    EndStream(false);
}

void COverHttpReceiver::EndChunkedBody() {
    if (!bodyEnded_) {
        return;
    }
    bodyEnded_ = false;
    // A parser may have ended the stream on these last bytes already; it is not ended twice.
    if (LoginAudio() || !IsRunning()) {
        return;
    }
    // The reply is complete: nothing of the stream can follow on this connection.
    tarv::TraceWrite("[http]chunked body ended, the stream ends\r\n");
    EndStream(false);
}

// Drops n bytes from the front, and a count at or past the size empties the buffer. The remaining
// bytes move, so views, pointers and offsets into buffer_ taken before the call no longer fit
// after it.
void COverHttpReceiver::Consume(size_t n) {
    if (n >= buffer_.size()) {
        buffer_.clear();
        return;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(n));
}

// Reads the challenge lines from the first "WWW" to the end of the header and gives true when a
// realm or nonce is known. Fields that the new header does not name keep their earlier values,
// which is why HandleReply clears stale_ before the call.
bool COverHttpReceiver::ParseChallenge(const std::string& header) {
    size_t at = header.find("WWW");
    while (at != std::string::npos) {
        const size_t end = header.find("\r\n", at);
        // A line end found right at the start is the blank line that closes the header.
        if (end == std::string::npos || end == at) {
            break;
        }
        const std::string_view line(header.data() + at, end - at);
        if (line.rfind("WWW-Authenticate: Basic", 0) == 0 ||
            line.rfind("WWW-Authenticate:Basic", 0) == 0) {
            const size_t quote = line.find('"');
            const size_t equals = line.find('=');
            if (quote != std::string_view::npos) {
                // The Basic realm keeps its quotes, as CredentialLines writes it back without
                // adding any. The Digest values are kept without quotes, and CredentialLines adds
                // them where they are needed.
                basicRealm_ = std::string(line.substr(quote));
            } else if (equals != std::string_view::npos) {
                basicRealm_ = std::string(line.substr(equals + 1));
            }
        } else if (line.rfind("WWW-Authenticate: Digest", 0) == 0) {
            std::string_view rest = line.substr(std::strlen("WWW-Authenticate: Digest"));
            while (!rest.empty()) {
                const size_t comma = rest.find(',');
                const std::string_view item =
                    Trimmed(rest.substr(0, comma == std::string_view::npos ? rest.size() : comma));
                rest =
                    comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
                if (item.rfind("realm=", 0) == 0) {
                    digestRealm_ = Quoted(item);
                } else if (item.rfind("nonce=", 0) == 0) {
                    nonce_ = Quoted(item);
                } else if (item.rfind("stale=", 0) == 0) {
                    stale_ = Quoted(item);
                    // Servers commonly send this value without quotes, as in stale=true; the text
                    // behind the six characters of the name is then taken.
                    if (stale_.empty()) {
                        stale_ = std::string(item.substr(6));
                    }
                } else if (item.rfind("qop=", 0) == 0) {
                    qop_ = Quoted(item);
                } else if (item.rfind("algorithm=", 0) == 0) {
                    algorithm_ = Quoted(item);
                    if (algorithm_.empty() && item.find('"') == std::string_view::npos) {
                        // Unquoted: the value behind "algorithm=" (bounded by the item).
                        algorithm_ = std::string(item.substr(std::strlen("algorithm=")));
                    }
                }
            }
        }
        at = end + 2;
    }
    // Digest is preferred whenever its realm is known, except for the make tested next, which gets
    // Basic if it offers it.
    authKind_ = !digestRealm_.empty() ? 2 : 0;
    if (CameraMake() == kMakePanasonic && !basicRealm_.empty()) {
        authKind_ = 1;
    }
    return !basicRealm_.empty() || !digestRealm_.empty() || !nonce_.empty();
}

void COverHttpReceiver::HandleReply() {
    const std::string_view all(reinterpret_cast<const char*>(buffer_.data()), buffer_.size());
    // Nothing is decided on part of a header. Until the blank line arrives the bytes stay in the
    // buffer, up to kMaxReplyBytes.
    const size_t blank = all.find("\r\n\r\n");
    if (blank == std::string_view::npos) {
        if (buffer_.size() > kMaxReplyBytes) {
            EndStream(false);  // a reply header that never ends
        }
        return;
    }
    // Status tests look at the reply header only, so a body that happens to hold "401"
    // is not taken for a challenge.
    const std::string header(all.substr(0, blank + 4));
    if (Contains(header, "HTTP/1.0 200") || Contains(header, "HTTP/1.1 200")) {
        staleAnswers_ = 0;
        // AcceptReply may leave a reply undecided, and this branch then runs again on the next
        // read. The two flags keep a body that is being decoded, or has been, from going through
        // the decoder twice.
        if (!chunked_ && !bodyEnded_ && HttpChunkDecoder::IsChunked(header)) {
            StartChunkedBody(blank + 4);
            if (!IsRunning()) {
                return;  // the coding was broken
            }
        }
        AcceptReply();
        return;
    }
    if (Contains(header, "401")) {
        stale_.clear();
        const bool usable = ParseChallenge(header);
        const bool stale = Contains(stale_, "true") || Contains(stale_, "TRUE");
        // A stale nonce is answered with the new one, but only a few times in a row: a camera
        // that calls every answer stale would otherwise be asked again at wire speed.
        const bool staleAnswer = credentialsSent_ && stale && staleAnswers_ < kMaxStaleAnswers;
        if (usable && (!credentialsSent_ || staleAnswer)) {
            if (staleAnswer) {
                ++staleAnswers_;
            }
            buffer_.clear();
            authRequired_ = true;
            // Goes out on the same connection. receiveState_ stays below 8, so the answer comes
            // back to this method.
            SendRequest(BuildRequest());
            return;
        }
        // Wrong credentials, a challenge that cannot be answered, or stale nonces past the
        // bound: this connection failed.
        authFailed_ = true;
        EndStream(false);
        return;
    }
    if (Contains(header, "HTTP/1.0 503") || Contains(header, "HTTP/1.1 503")) {
        flag503_.store(true);
        SetRunning(false);
        buffer_.clear();
        // The loss is reported when the thread ends; the status says it timed out.
        status_.store(kReceiverTimedOut);
        return;
    }
    if (Contains(header, "404") && mode_.load() == kModeAudio) {
        buffer_.clear();
        // Ends silently: a camera without sound at this path is no loss, and Run then does not
        // call the callback.
        EndStream(true);
        return;
    }
    if (buffer_.size() > kMaxReplyBytes) {
        EndStream(false);  // a reply that is never accepted while bytes flow
    }
}

// Decides from the whole buffer, header and first body bytes, what the stream is. It may run
// several times on the same reply: an undecided one returns with the buffer kept, so that the next
// read can add what is missing, until kMaxReplyBytes ends the wait.
void COverHttpReceiver::AcceptReply() {
    const std::string_view all(reinterpret_cast<const char*>(buffer_.data()), buffer_.size());
    const bool audio = mode_.load() == kModeAudio;
    const size_t login = all.find("LOGIN_SUCCESS:");
    if (login != std::string_view::npos) {
        // Make 64's audio login: the four characters behind it name the user whose audio
        // the next requests ask for.
        const size_t id = login + std::strlen("LOGIN_SUCCESS:");
        if (all.size() < id + 4) {
            return;  // the id is still on its way
        }
        furtherPath_ =
            "ptipaudio.cgi?get_audio=user&audio_user_id=" + std::string(all.substr(id, 4)) +
            "&blocks=1&request_tail=on";
        streamUp_.store(true);
        receiveState_ = 8;
        mode_.store(kModeAudio);
        audioCodec_.store(CODEC_G726_16_LE);
        subState_ = 1;
        authFailures_.store(0);
        buffer_.clear();
        SendRequest(AudioLoginRequest());
        return;
    }
    if ((octetStreamRecords_ && Contains(all, "octet-stream")) || Contains(all, "Server: PDR")) {
        // Binary frame records; the record framing skips the reply header.
        streamUp_.store(true);
        receiveState_ = 8;
        mode_.store(kModeBinary);
        authFailures_.store(0);
        ParseStreaming();
        return;
    }
    bool boundary = false;
    size_t at = all.find("boundary=");
    size_t skip = std::strlen("boundary=");
    if (at == std::string_view::npos) {
        at = all.find("boundary =");
        skip = std::strlen("boundary =");
    }
    if (at != std::string_view::npos) {
        std::string value;
        const size_t start = at + skip;
        const size_t quoted = all.find("boundary=\"");
        if (quoted != std::string_view::npos) {
            const size_t from = quoted + std::strlen("boundary=\"");
            const size_t to = all.find('"', from);
            if (to != std::string_view::npos) {
                value = std::string(all.substr(from, to - from));
            }
        } else {
            const size_t cr = all.find('\r', start);
            const size_t lf = all.find('\n', start);
            // A line end that is not found is npos, the largest value, so the minimum takes the
            // one that exists. With neither, the value may be incomplete and stays empty until
            // more bytes come.
            const size_t end = std::min(cr, lf);
            if (end != std::string_view::npos) {
                value = std::string(all.substr(start, end - start));
            }
        }
        if (!value.empty()) {
            // Multipart bodies put "--" in front of the announced name, but some replies announce
            // it with the dashes included: "frame" becomes "--frame", while "--frame" is kept.
            boundaryText_ = Contains(value, "--") ? value : "--" + value;
            boundaryLine_ = boundaryText_ + "\r\n";
            boundary = true;
        }
    }
    // Set by the types whose stream can start without a boundary. Any other reply has to name one
    // before it is accepted.
    bool startNow = false;
    if (!audio) {
        if (Contains(all, "Content-Type: video/h264")) {
            videoCodec_.store(CODEC_H264);
        }
        if (Contains(all, "Content-Type: video/mp4v-es")) {
            videoCodec_.store(CODEC_H264);
            audioCodec_.store(CODEC_G711U);
            startNow = true;
        } else if (Contains(all, "Content-Type: video/mpeg")) {
            videoCodec_.store(CODEC_MPEG4);
        }
        if (Contains(all, "Content-type: video/x-pcc-nwc-rtp")) {
            videoCodec_.store(CODEC_MPEG4);
            audioCodec_.store(CODEC_G726_32);
            startNow = true;
        }
        if (Contains(all, "Content-Type: multipart")) {
            videoCodec_.store(CODEC_MJPEG);
        }
        if (Contains(all, "Content-type: multipart/x-mixed-replace")) {
            // One make sends different codecs under the same multipart type, so its request path
            // decides; for tunnelled streams the kind given to OpenStream is the codec.
            if (CameraMake() != kMakeMobotix) {
                videoCodec_.store(CODEC_MJPEG);
            } else if (Contains(sourcePath_, "MxPEG")) {
                videoCodec_.store(CODEC_MXPEG);
                audioCodec_.store(CODEC_G711A);
            } else if (Contains(sourcePath_, "full")) {
                videoCodec_.store(CODEC_MJPEG);
            } else if (Contains(sourcePath_, "ss-Tunnel")) {
                videoCodec_.store(urlKind_);
            }
        }
    } else {
        static const struct {
            const char* text;
            int32_t codec;
        } kAudioTypes[] = {
            {"Content-Type: audio/40kadpcm", CODEC_G726_40},
            {"Content-Type: audio/32kadpcm", CODEC_G726_32},
            {"Content-Type: audio/g.726-32k", CODEC_G726_32},
            {"Content-type: audio/g726-mixed", CODEC_G726_32_LE},
            {"Content-Type: audio/24kadpcm", CODEC_G726_24},
            {"Content-Type: audio/16kadpcm", CODEC_G726_16},
            {"Content-Type: audio/g.726-16k", CODEC_G726_16},
            {"Content-Type: audio/PCMU", CODEC_G711U},
        };
        for (const auto& t : kAudioTypes) {
            if (Contains(all, t.text)) {
                audioCodec_.store(t.codec);
                break;
            }
        }
        if (audioCodec_.load() == 0) {
            if (buffer_.size() > kMaxReplyBytes) {
                EndStream(false);
            }
            return;
        }
    }
    if (!boundary && !startNow) {
        if (buffer_.size() > kMaxReplyBytes) {
            EndStream(false);
        }
        return;
    }
    headerDone_ = true;
    streamUp_.store(true);
    status_.store(kReceiverReceiving);
    authFailures_.store(0);
    // The position is worked out before the bytes go. From here on "all" no longer matches the
    // buffer and must not be used.
    Consume(all.find("\r\n\r\n") + 4);
    subState_ = 1;
    receiveState_ = 8;
    // Body bytes that came with the header are parsed now; otherwise they would lie until the next
    // read.
    if (!buffer_.empty()) {
        ParseStreaming();
    }
}

void COverHttpReceiver::HandOver(int32_t codec, const uint8_t* data, size_t length) {
    if (length == 0 || length > kMaxPartBytes) {
        return;
    }
    const int64_t sequence = lastSequence_.load();
    // The sequence runs from 0 to 511. Frame 511 goes out as 511, the counter becomes 512, and the
    // mask after the call brings it back to 0. It is loaded again for the mask, so a change made
    // during OnFrame is not lost.
    lastSequence_.store(sequence + 1);
    OnFrame(static_cast<int64_t>(std::time(nullptr)), codec, sequence, data,
            static_cast<uint32_t>(length), nullptr, 0, &audioConfig_, -1, 0, false, -1);
    lastSequence_.store(lastSequence_.load() & 511);
}

// May get a whole part or only a piece of one, as the reads deliver it. H.264 goes through the
// splitter, and other codecs go on at once, so OnFrame can see one picture in several calls.
void COverHttpReceiver::HandOverPart(const uint8_t* data, size_t length) {
    if (length == 0) {
        return;
    }
    if (partCodec_ == CODEC_H264) {
        SplitH264(data, length);
        return;
    }
    HandOver(partCodec_, data, length);
    // The rate is counted in bits. The bound is applied before the multiplication, so that the
    // product still fits in 32 bits.
    rate_.Update(static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX / 8) * 8));
}

// The mode decides first, then the make, and the codec only where the make does not fix the
// framing. A framing may leave unfinished bytes in the buffer; the check at the end bounds them
// after every pass.
void COverHttpReceiver::ParseStreaming() {
    const int32_t mode = mode_.load();
    const int32_t make = CameraMake();
    if (mode == kModeAudio) {
        if (make == kMakeHitachi) {
            ParseLoginAudio();
        } else {
            ParseAudioParts();
        }
    } else if (mode == kModeBinary) {
        if (parseRecords_) {
            ParseBinaryRecords();
        } else {
            buffer_.clear();
        }
    } else if (make == kMakeSony || make == kMakeArecont || make == kMakeNakayo) {
        ParseJpegScan();
    } else if (make == kMakeMobotix || make == kMakeSamsung || make == kMakeForenix ||
               make == kMakeToa) {
        ParseContentLength();
    } else if (videoCodec_.load() == CODEC_MPEG4 && audioCodec_.load() == CODEC_G726_32) {
        // This pair is tested before MPEG-4 alone, which would match it too and treat the
        // interleaved packets as a plain stream.
        ParseInterleavedRtp();
    } else if (videoCodec_.load() == CODEC_H264) {
        SplitH264(buffer_.data(), buffer_.size());
        // The splitter gets every byte once. What it needs of an unfinished unit it has to keep
        // itself, because nothing stays here.
        buffer_.clear();
    } else if (videoCodec_.load() == CODEC_MPEG4) {
        HandOverMpeg4Stream();
    } else {
        ParseMultipart();
    }
    if (buffer_.size() > kMaxPartBytes) {
        DropStreamBuffer();
    }
}

void COverHttpReceiver::DropStreamBuffer() {
    // A unit that outgrew every bound: dropped, and each framing looks for its marker again.
    buffer_.clear();
    // These fields describe a place in bytes that are now gone. One left over would make its
    // framing skip or hand on bytes of the next unit.
    firstPart_ = true;
    partRemainder_ = 0;
    partOpen_ = false;
    subState_ = 1;
    contentLength_ = 0;
    jpegScan_ = 0;
    jpegSearched_ = 1;
    rtpLength_ = 0;
}

// The last 200 bytes or fewer wait for the next read, so that a step seldom meets a header cut
// short. The step bound limits the work of one call, and what remains is taken up by the next.
void COverHttpReceiver::ParseMultipart() {
    // Each step takes one part header or one continuation; it stops when it needs more data.
    for (int guard = 0; guard < 4096 && buffer_.size() > kMultipartMinimum && IsRunning();
         ++guard) {
        if (!MultipartStep()) {
            return;
        }
    }
}

// Gives true when another step may follow and false when more bytes are needed. There are three
// situations: partRemainder_ above 0 is a part of known length with bytes still to come, partOpen_
// with a remainder of 0 is a part that runs to its boundary, and neither means that a boundary is
// being looked for.
bool COverHttpReceiver::MultipartStep() {
    const int32_t make = CameraMake();
    const std::string_view t(reinterpret_cast<const char*>(buffer_.data()), buffer_.size());
    size_t start = std::string_view::npos;
    if (firstPart_) {
        start = Find(t, boundaryText_);
        matchOnText_ = true;
        firstPart_ = false;
    } else if (make != kMakeUnknown) {
        start = Find(t, boundaryText_);
        matchOnText_ = true;
    }
    // While bytes of a known length are outstanding, a boundary text found in the buffer is
    // ignored: the length decides where that part ends.
    if (start != std::string_view::npos && partRemainder_ == 0) {
        // Bytes before the boundary close the part in progress (a part sent without a
        // usable length, or one whose length the camera does not keep).
        if (partOpen_ && start > 0) {
            // The line end in front of a boundary belongs to the boundary. With the boundary at
            // 100 and "\r\n" at 98, the part gets 98 bytes.
            const size_t tail = start >= 2 && t.substr(start - 2, 2) == "\r\n" ? start - 2 : start;
            HandOverPart(buffer_.data(), tail);
        }
        partOpen_ = false;
        partRemainder_ = 0;
        // The part header.
        const size_t blank = Find(t, "\r\n\r\n", start);
        if (blank == std::string_view::npos) {
            if (t.size() - start > kMaxReplyBytes) {
                Consume(start + boundaryText_.size());  // a header that never ends: resync
                firstPart_ = true;
                return true;
            }
            // Brings the unfinished header to the front, so the next step finds its boundary at 0
            // with no part data before it.
            Consume(start);
            return false;
        }
        const std::string_view header = t.substr(start, blank + 4 - start);
        static const struct {
            const char* text;
            int32_t codec;
        } kPartTypes[] = {
            {"Content-Type: audio/PCMU", CODEC_G711U},
            {"Content-Type: audio/40kadpcm", CODEC_G726_40},
            {"Content-Type: audio/32kadpcm", CODEC_G726_32},
            {"Content-Type: audio/24kadpcm", CODEC_G726_24},
            {"Content-Type: audio/16kadpcm", CODEC_G726_16},
            {"Content-type: audio/g726-mixed", CODEC_G726_32},
            {"Content-Type: audio/g.726-32k", CODEC_G726_32},
            {"Content-Type: video/h264", CODEC_H264},
            {"Content-Type: video/mpeg4", CODEC_MPEG4},
            {"Content-Type: video/mpeg", CODEC_MPEG4},
            {"Content-Type: image/jpeg", CODEC_MJPEG},
            {"Content-type: image/jpeg", CODEC_MJPEG},
        };
        size_t earliest = std::string_view::npos;
        for (const auto& p : kPartTypes) {
            const size_t at = header.find(p.text);
            // npos is larger than any position, so the first hit replaces it, and the type
            // standing earliest in the header wins whatever its place in the table. Without a hit
            // the codec of the previous part stays in force.
            if (at < earliest) {
                earliest = at;
                partCodec_ = p.codec;
            }
        }
        int64_t length = -1;
        bool lengthLine = false;
        for (const char* name : {"Content-Length: ", "Content-length: ", "Content-Length:"}) {
            const size_t at = header.find(name);
            if (at != std::string_view::npos) {
                lengthLine = true;
                length = ReadLength(header, at + std::strlen(name), kMaxPartBytes);
                break;
            }
        }
        const size_t bodyStart = blank + 4;
        // The views t and header are out of date after this; only the values read from them may be
        // used below.
        Consume(bodyStart);
        if (lengthLine && length < 0) {
            // A negative, unreadable or huge length: skip to the next boundary.
            firstPart_ = true;
            return true;
        }
        const bool jpeg = partCodec_ == CODEC_MJPEG;
        size_t skip = 0;
        if (jpeg) {
            const std::string_view body(reinterpret_cast<const char*>(buffer_.data()),
                                        buffer_.size());
            // FF D8 is the marker that starts a JPEG picture. Bytes a camera puts in front of it
            // are skipped.
            const size_t soi = body.find("\xFF\xD8");
            if (soi == std::string_view::npos) {
                if (buffer_.size() < 3) {
                    return false;  // wait for the picture's start
                }
                firstPart_ = true;  // no picture in this part: resync
                return true;
            }
            skip = soi;
        }
        if (length < 0 || make == kMakeCnb) {
            // Without a length: the part runs to the next boundary.
            const std::string_view body(reinterpret_cast<const char*>(buffer_.data()),
                                        buffer_.size());
            const size_t next = body.find(boundaryText_, skip);
            if (next == std::string_view::npos) {
                // What may begin the boundary (and the line end before it) waits for the
                // next read.
                const size_t keep =
                    std::min(BoundaryStartAtEnd(body, boundaryText_), buffer_.size() - skip);
                HandOverPart(buffer_.data() + skip, buffer_.size() - skip - keep);
                partOpen_ = true;
                Consume(buffer_.size() - keep);
                return false;
            }
            const size_t end = next >= 2 && body.substr(next - 2, 2) == "\r\n" ? next - 2 : next;
            // Taking off the line end can move the end in front of the picture's start; the
            // unsigned difference would then wrap to a huge length, so 0 is passed, which
            // HandOverPart ignores.
            HandOverPart(buffer_.data() + skip, end > skip ? end - skip : 0);
            Consume(next);
            return true;
        }
        const size_t want = static_cast<size_t>(length);
        // The skipped bytes count towards the stated length: with 5000 stated and the picture
        // starting at 2, 4998 bytes are handed over. A start marker found beyond this part belongs
        // to later data, and the minimum then leaves nothing to hand over.
        const size_t partSkip = std::min(skip, want);
        if (buffer_.size() < want) {
            HandOverPart(buffer_.data() + partSkip, buffer_.size() - partSkip);
            // Worked out before the buffer is emptied: of 5000 stated bytes with 1400 present,
            // 3600 are still to come.
            partRemainder_ = static_cast<int64_t>(want - buffer_.size());
            partOpen_ = true;
            buffer_.clear();
            return false;
        }
        HandOverPart(buffer_.data() + partSkip, want - partSkip);
        Consume(want);
        return true;
    }
    // Continuation of the part in progress.
    if (partRemainder_ == 0) {
        // For the unknown make the line end behind the boundary must match too, so a closing
        // boundary, which has "--" there, does not count as the start of a part.
        const std::string& mark = make == kMakeUnknown ? boundaryLine_ : boundaryText_;
        const size_t next = Find(t, mark);
        if (next == std::string_view::npos) {
            if (partOpen_) {
                // A part without a usable length goes on until its boundary; what may begin
                // the boundary waits for the next read.
                const size_t keep = BoundaryStartAtEnd(t, mark);
                HandOverPart(buffer_.data(), buffer_.size() - keep);
                Consume(buffer_.size() - keep);
                return false;
            }
            firstPart_ = true;
            buffer_.clear();
            return false;
        }
        if (partOpen_ && next > 0) {
            const size_t tail = next >= 2 && t.substr(next - 2, 2) == "\r\n" ? next - 2 : next;
            HandOverPart(buffer_.data(), tail);
        }
        partOpen_ = false;
        // The boundary now stands at the front, and this flag sends the next step to the header
        // branch for every make.
        firstPart_ = true;
        Consume(next);
        return true;
    }
    const size_t remainder = static_cast<size_t>(partRemainder_);
    if (buffer_.size() >= remainder) {
        HandOverPart(buffer_.data(), remainder);
        Consume(remainder);
        if (buffer_.size() > 1) {
            // Takes off the line end behind the part. If it has not arrived yet, the next boundary
            // search passes over it, because partOpen_ is false and bytes before the boundary are
            // then not handed on.
            Consume(2);
        }
        partRemainder_ = 0;
        partOpen_ = false;
        return true;
    }
    HandOverPart(buffer_.data(), buffer_.size());
    // Counted down before the buffer is emptied: 3600 outstanding bytes and a buffer of 1460 leave
    // 2140.
    partRemainder_ -= static_cast<int64_t>(buffer_.size());
    buffer_.clear();
    return false;
}

// Works in two steps, kept in subState_ between reads: 1 looks for the end of a part header, 2 for
// the boundary behind the sound. The codec is the one AcceptReply took from the reply; the part
// headers are skipped unread.
void COverHttpReceiver::ParseAudioParts() {
    const int32_t codec = audioCodec_.load();
    if (codec == 0) {
        buffer_.clear();
        return;
    }
    while (buffer_.size() > boundaryText_.size() && IsRunning()) {
        const std::string_view t(reinterpret_cast<const char*>(buffer_.data()), buffer_.size());
        if (subState_ == 1) {
            const size_t blank = t.find("\r\n\r\n");
            if (blank == std::string_view::npos) {
                if (buffer_.size() > kMaxReplyBytes) {
                    buffer_.clear();
                }
                return;
            }
            Consume(blank + 4);
            subState_ = 2;
            // The buffer has moved, so the view must be made anew before the sound is searched.
            continue;
        }
        // A part is handed over whole. Until its boundary is here the bytes stay in the buffer,
        // which ParseStreaming bounds.
        const size_t b = t.find(boundaryText_);
        if (b == std::string_view::npos || b == 0) {
            return;
        }
        if (b >= 2) {
            // The two bytes before the boundary are its line end: a boundary at 322 gives 320
            // bytes of sound.
            HandOver(codec, buffer_.data(), b - 2);
            rate_.Update(static_cast<uint32_t>((b - 2) * 8));
        }
        // The rest of the boundary line may stay, because the next step looks for the blank line
        // and takes off everything up to it.
        Consume(b + boundaryText_.size() + 1);
        subState_ = 1;
    }
}
