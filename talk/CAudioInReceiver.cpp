/*
 * Sends microphone audio to a network camera, with the make and model selecting the protocol. The
 * audio thread fills samples_ under sampleLock_; the client thread takes blocks from it, encodes
 * them where needed and sends them. OnSend, HandleTunnelReply and HandleUploadReply advance
 * status_, and BuildRequest words the request to match. Some exchanges span several connections:
 * the handler stores the next status, closes and reports through the callback, and Restart
 * continues from there. Configure comes before Open, and Stop joins the client thread before
 * freeing what it uses.
 */
#include "talk/CAudioInReceiver.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/Base64.h"
#include "base/DebugTrace.h"
#include "base/G711.h"
#include "base/Md5.h"
#include "base/UrlEncode.h"
#include "media/ICameraControl.h"
#include "platform/Clock.h"
#include "talk/CPostRTSP.h"
#include "talk/MicrophoneCapture.h"
#include "talk/QOVAAudioIn_UDP.h"

namespace {

constexpr uint32_t kLoopPollMs = 5;
// A 401 answered with credentials this many times in a row is left to the time-out.
constexpr int32_t kMaxAuthRepeats = 3;
constexpr const char* kWvaRecvPath = "/-wvaudio-01-/recv?t=win-a-300&l=100";

bool Contains(std::string_view text, std::string_view what) {
    return text.find(what) != std::string_view::npos;
}

bool IsHttp200(std::string_view text) {
    return Contains(text, "HTTP/1.0 200") || Contains(text, "HTTP/1.1 200");
}

bool Is401(std::string_view text) {
    return Contains(text, "401");
}

// The count is cut to 32 bits and wraps after about 49.7 days, so ticks are compared by unsigned
// difference, not by order: 10 - 0xFFFFFFF6 is 20.
uint32_t NowTick() {
    return static_cast<uint32_t>(tarv::Clock().NowMs());
}

std::string Base64Of(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = Base64Encode(out.data(), reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// The text between the first open tag and the close tag after it; empty when either is missing.
std::string TagValue(std::string_view text, std::string_view open, std::string_view close) {
    const size_t start = text.find(open);
    if (start == std::string_view::npos) {
        return {};
    }
    const size_t from = start + open.size();
    const size_t end = text.find(close, from);
    if (end == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(from, end - from));
}

// True when the RTSP reply in the text holds all the body its Content-Length announces.
bool DescribeReplyComplete(std::string_view text) {
    size_t at = text.find("RTSP/1.0 200");
    // npos is the largest size_t, so min picks whichever version line comes first. Without either
    // there is nothing to wait for, and the text counts as complete.
    at = std::min(at, text.find("RTSP/1.1 200"));
    if (at == std::string_view::npos) {
        return true;
    }
    int64_t length = 0;
    return CRTSPRequester::IsReplyBodyComplete(text.substr(at), &length);
}

}  // namespace

// The stored chunk body starts at full size, so a repeat after a 401 carries a body even before
// SendWvaChunk has built one.
CAudioInReceiver::CAudioInReceiver() : chunkBody_(kChunkBodyBytes, 0) {}

// Stopping here, not in the base destructor, lets the thread end while the members its handlers
// use still exist.
CAudioInReceiver::~CAudioInReceiver() {
    Stop();
}

// Writes without a lock the fields that the client thread reads, so it must not run beside that
// thread. Stop leaves status_ at kIdle and Open does not change it, so a stopped receiver is
// configured again before its next Open.
void CAudioInReceiver::Configure(const TalkTarget& target) {
    user_ = target.user;
    password_ = target.password;
    digestUri_ = target.digestUri;
    path_ = target.path;
    hostText_ = target.hostText;
    make_ = target.make;
    model_ = target.model;
    status_.store(kFirst);
}

// callbackLock_ is held while the callback runs, so once SetCallback(nullptr) returns no call is
// in progress. For the same reason the callback must not call SetCallback: the mutex is not
// recursive.
void CAudioInReceiver::SetCallback(ICameraControl* callback) {
    std::lock_guard<std::mutex> g(callbackLock_);
    callback_ = callback;
}

bool CAudioInReceiver::IsModel() const {
    return make_ == 8 && model_ == kUdpModel;
}

// --- Capture and the sample buffer ---

bool CAudioInReceiver::StartCapture() {
    if (!capture_) {
        capture_ = std::make_unique<MicrophoneCapture>();
    }
    {
        std::lock_guard<std::mutex> g(sampleLock_);
        stopping_ = false;
    }
    const bool ok = capture_->Open(
        static_cast<size_t>(kBlockBytes),
        [this](const uint8_t* block, size_t length) { OnCaptureBlock(block, length); });
    capturing_.store(ok);
    if (!ok) {
        StopCapture();
    }
    return ok;
}

bool CAudioInReceiver::StopCapture() {
    if (capture_) {
        capture_->Close();
    }
    capturing_.store(false);
    std::lock_guard<std::mutex> g(sampleLock_);
    stopping_ = false;
    return true;
}

void CAudioInReceiver::OnCaptureBlock(const uint8_t* block, size_t length) {
    // Runs on the audio thread: it takes the sample lock (held elsewhere only for copies) and
    // never sleeps. Blocks captured before streaming, or while stopping, are dropped.
    if (block == nullptr || length == 0 || length > static_cast<size_t>(kMaxSampleBytes)) {
        return;
    }
    std::lock_guard<std::mutex> g(sampleLock_);
    if (stopping_ || !IsRunning() || status_.load() != kStreaming) {
        return;
    }
    if (samples_.Length() + static_cast<int32_t>(length) > kMaxSampleBytes) {
        // The queued bytes stay: the block that does not fit is refused, and the send loop
        // traces it.
        refusedBytes_ += static_cast<int64_t>(length);
        return;
    }
    samples_.Append(block, static_cast<int32_t>(length));
}

int32_t CAudioInReceiver::BufferedSampleBytes() {
    std::lock_guard<std::mutex> g(sampleLock_);
    return samples_.Length();
}

// --- Lifecycle ---

bool CAudioInReceiver::Open(const std::string& host, uint16_t port) {
    lastActivity_.store(NowTick());
    host_ = host;
    port_ = port;
    return Start() == 2;
}

void CAudioInReceiver::DeleteTunnel() {
    // The tunnel's destructor sends its TEARDOWN and joins its thread.
    tunnel_.reset();
}

// Opens a new connection but keeps status_, credentials and ids, so the exchange goes on with the
// step the last reply chose. notifyOnClose_ is set only after a successful start, so that the next
// close is reported again.
bool CAudioInReceiver::Restart() {
    // The client thread uses the tunnel and the receive buffer: it is joined first.
    QOVABaseThread::Stop();
    DeleteTunnel();
    ClearReceive();
    if (Start() != 2) {
        return false;
    }
    notifyOnClose_.store(true);
    return true;
}

bool CAudioInReceiver::IsStreaming() {
    if (IsModel()) {
        bool on = false;
        {
            std::lock_guard<std::mutex> g(udpLock_);
            on = udp_ && udp_->IsStreaming();
        }
        DebugTrace("[twa]=======================UDP  m_bStreaming:%d\r\n", on ? 1 : 0);
        return on;
    }
    const bool on = streaming_.load();
    DebugTrace("[twa]=======================TCP  m_bStreaming:%d\r\n", on ? 1 : 0);
    return on;
}

bool CAudioInReceiver::Stop() {
    {
        std::lock_guard<std::mutex> g(sampleLock_);
        stopping_ = true;
    }
    streaming_.store(false);
    // Switched off before the thread is joined, so that this deliberate close is not reported
    // through OnClose as one to recover from.
    notifyOnClose_.store(false);
    QOVABaseThread::Stop();
    // The status test keeps a second Stop, such as the destructor's after an explicit one, from
    // sending another call stop, as the first leaves kIdle.
    if (IsModel() && !feedMode_ && !host_.empty() && status_.load() != kIdle) {
        // The call stop goes out on a fresh connection once it has connected; the stop waits
        // for it (bounded) so that the camera's call does not stay open.
        ClearReceive();
        status_.store(kCallStop);
        // Status and event are prepared before Start: OnConnect, OnSend and OnClose test for
        // kCallStop, and a Reset after the start could wipe out their signal.
        callStopSent_.Reset();
        if (Start() == 2) {
            callStopSent_.Wait(kCallStopWaitMs);
        }
        QOVABaseThread::Stop();
        std::unique_ptr<QOVA::QOVAAudioIn_UDP> udp;
        {
            std::lock_guard<std::mutex> g(udpLock_);
            // Moved out under the lock and stopped outside it, so IsStreaming does not wait for
            // the sender to finish.
            udp = std::move(udp_);
        }
        if (udp) {
            udp->Stop();
        }
    }
    DeleteTunnel();
    ClearReceive();
    authNeeded_ = false;
    authKind_ = 0;
    StopCapture();
    {
        std::lock_guard<std::mutex> g(sampleLock_);
        samples_.SetLength(0);
        refusedBytes_ = 0;
    }
    streaming_.store(false);
    status_.store(kIdle);
    return true;
}

void CAudioInReceiver::Notify() {
    std::lock_guard<std::mutex> g(callbackLock_);
    if (callback_ != nullptr) {
        callback_->OnTalkClosed();
    }
}

// --- Event handlers ---

void CAudioInReceiver::OnClose() {
    // Clearing the running flag is what ends SendLoop and SendWhole. Reply handlers call this
    // method directly to force a new connection, and set status_ and notifyOnClose_ beforehand
    // because both are read here.
    SetRunning(false);
    ClearReceive();
    if (status_.load() == kCallStop) {
        callStopSent_.Set();
    }
    if (notifyOnClose_.load()) {
        Notify();
    }
}

void CAudioInReceiver::OnConnect() {
    // A refused connect leaves the loop idling until the time-out asks for a restart, which
    // paces the retries; only the call stop gives up at once.
    if (ConnectError() != 0) {
        DebugTrace("[twa]connect failed: %d\r\n", ConnectError());
        if (status_.load() == kCallStop) {
            SetRunning(false);
            callStopSent_.Set();
        }
    }
}

// AfterSend calls this too, so the time-out also works while a send loop occupies the client
// thread. Once it has passed, the running flag drops and, with a callback set, the exchange goes
// back to kFirst without credentials.
void CAudioInReceiver::OnIdle() {
    const uint32_t now = NowTick();
    if (now - lastActivity_.load() <= kTimeoutMs) {
        return;
    }
    DebugTrace("[twa]dTime > m_Timeout\r\n");
    SetRunning(false);
    ClearReceive();
    std::lock_guard<std::mutex> g(callbackLock_);
    if (callback_ != nullptr) {
        lastActivity_.store(now);
        DebugTrace("[twa]OnAudioInReceiveTimeout\r\n");
        status_.store(kFirst);
        authNeeded_ = false;
        // Called directly because Notify would lock callbackLock_ a second time.
        callback_->OnTalkClosed();
    }
}

void CAudioInReceiver::OnReceive() {
    uint8_t bytes[kReceiveStep];
    const ssize_t n = ::recv(socket_.Handle(), bytes, sizeof bytes, 0);
    if (n <= 0) {
        return;
    }
    FeedForTest(bytes, static_cast<size_t>(n));
}

// With feedMode_ set, no tunnel connection is opened and Stop sends no call stop, so replies can
// be played through the state machine without a network.
void CAudioInReceiver::PrepareForFeed(const std::string& host, int32_t status) {
    host_ = host;
    feedMode_ = true;
    status_.store(status);
}

// Live bytes from OnReceive pass through here as well. HandleReply sees the whole buffer after
// each step, so a reply split over several reads is recognised once enough of it is there. It may
// also enter a send loop and return only when the thread is to stop.
void CAudioInReceiver::FeedForTest(const uint8_t* bytes, size_t length) {
    while (length > 0) {
        const int32_t take = static_cast<int32_t>(std::min<size_t>(length, kReceiveStep));
        // A reply that matched nothing and keeps growing is dropped rather than kept forever.
        if (receive_.Length() + take > kMaxReplyBytes) {
            DebugTrace("[twa]reply over %d bytes dropped\r\n", kMaxReplyBytes);
            ClearReceive();
        }
        receive_.Append(bytes, take);
        bytes += take;
        length -= static_cast<size_t>(take);
        DebugTrace("[twa]m_Status = %d\r\n", status_.load());
        HandleReply();
    }
}

void CAudioInReceiver::HandleReply() {
    // A copy, so that the handlers can call ClearReceive and go on using the text.
    const std::string text(reinterpret_cast<const char*>(receive_.Data()),
                           static_cast<size_t>(receive_.Length()));
    if (make_ == 66) {
        HandleTunnelReply(text);
    } else {
        HandleUploadReply(text);
    }
}

// Steps an RTSP exchange along: replies arrive on this connection, while requests leave through
// tunnel_. A 200 to the GET creates the tunnel with DESCRIBE, then each accepted reply moves on to
// SETUP, PLAY and streaming. The buffer is cleared before the switch, so replies that do not fit
// the status are dropped.
void CAudioInReceiver::HandleTunnelReply(std::string_view text) {
    lastActivity_.store(NowTick());
    const bool rtsp200 = Contains(text, "RTSP/1.0 200") || Contains(text, "RTSP/1.1 200");
    if (status_.load() == kSecond && rtsp200 && tunnel_ && !DescribeReplyComplete(text)) {
        // The description names the back channel: wait for all of it (the receive buffer's
        // bound ends the wait for one that never completes).
        return;
    }
    ClearReceive();
    const bool step200 = Contains(text, "RTSP/1.0 200") || Contains(text, "HTTP/1.1 200");
    auto retryWithCredentials = [&](int32_t status) {
        if (!tunnel_ || authRepeats_ >= kMaxAuthRepeats) {
            return;
        }
        ++authRepeats_;
        status_.store(status);
        tunnel_->TakeChallenge(user_, password_, text);
        tunnel_->SendRequest();
    };
    switch (status_.load()) {
        case kIdle:
        case kFirst:
            if (IsHttp200(text) && !tunnel_) {
                tunnel_ = std::make_unique<CPostRTSP>(make_, model_, path_);
                tunnel_->SetTunnelState(CPostRTSP::kDescribe);
                if (!feedMode_ && !tunnel_->Open(host_, port_)) {
                    DebugTrace("[twa]tunnel did not start\r\n");
                }
                status_.store(kSecond);
            }
            break;
        case kSecond:
            if (rtsp200 && tunnel_) {
                authRepeats_ = 0;
                tunnel_->TakeDescribe(text);
                tunnel_->SetTunnelState(CPostRTSP::kSetup);
                status_.store(kSetup);
                tunnel_->SendRequest();
            } else if (Is401(text)) {
                DebugTrace("[twa]E_DESCRIBE 401\r\n");
                retryWithCredentials(kSecond);
            }
            break;
        case kSetup:
            if (step200 && tunnel_ && tunnel_->TunnelState() == CPostRTSP::kSetup) {
                authRepeats_ = 0;
                tunnel_->TakeSetup(text);
                tunnel_->SetTunnelState(CPostRTSP::kPlay);
                status_.store(kAuthorised);
                tunnel_->SendRequest();
            } else if (Is401(text)) {
                DebugTrace("[twa]E_AUDIO_BACK_SETUP 401\r\n");
                retryWithCredentials(kSetup);
            }
            break;
        case kAuthorised:
            if (step200 && tunnel_ && tunnel_->TunnelState() == CPostRTSP::kPlay) {
                authRepeats_ = 0;
                tunnel_->SetTunnelState(CPostRTSP::kStreaming);
                status_.store(kStreaming);
                SendRtpInterleavedLoop();
            }
            break;
        default:
            break;
    }
}

// Moves the HTTP exchanges along by status_ and make. A step either goes on over the same
// connection or closes it and leaves the next step to the one that follows. Text that is neither a
// 200 nor a usable 401 stays in the buffer, so later bytes can complete it.
void CAudioInReceiver::HandleUploadReply(std::string_view text) {
    const int32_t status = status_.load();
    const bool ok = IsHttp200(text);
    // A 401 counts only when its challenge parses, and only a bounded number of times in a
    // row: a camera that refuses every answer is left to the time-out.
    auto challenged = [&] {
        if (ok || !Is401(text) || !ParseChallenge(text)) {
            return false;
        }
        if (authRepeats_ >= kMaxAuthRepeats) {
            ClearReceive();
            return false;
        }
        ++authRepeats_;
        return true;
    };
    if (ok) {
        authRepeats_ = 0;
    }
    if (status == kIdle || status == kFirst) {
        if (ok) {
            ClearReceive();
            if (make_ == 62) {
                status_.store(kStreaming);
                SendMuLawLoop();
            } else if (IsModel()) {
                // The id goes into the password digest of the next step, which runs on a new
                // connection: status and notifyOnClose_ are set first, then the close is reported.
                authenticationId_ = TagValue(text, "<authenticationid>", "</authenticationid>");
                notifyOnClose_.store(true);
                status_.store(kSecond);
                OnClose();
            } else {
                status_.store(kSecond);
                OnSend();
            }
        } else if (challenged()) {
            authNeeded_ = true;
            ClearReceive();
            notifyOnClose_.store(true);
            // For the plain upload makes the credentials go out on a new connection; there OnSend
            // sees kAuthorised, sends the request and starts the audio without waiting for a
            // reply.
            status_.store(kAuthorised);
            OnClose();
        }
        return;
    }
    if (status == kSecond) {
        if (ok) {
            if (make_ == 24) {
                DebugTrace("[twa]E_DESCRIBE ok\r\n");
                authNeeded_ = false;
                status_.store(kStreaming);
                // The index from this reply goes into the URL of the next chunk, and is kept for a
                // repeat after a 401. One reply releases one chunk.
                chunkIndex_ =
                    ParseWvaIndex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
                BuildRequest(chunkIndex_);
                ClearReceive();
                SendWvaChunk();
            } else if (IsModel()) {
                callId_ = TagValue(text, "<id>", "</id>");
                udpPortText_ = TagValue(text, "<rtp>", "</rtp>");
                ClearReceive();
                notifyOnClose_.store(true);
                status_.store(kStreaming);
                DebugTrace("[tarvtwa]OnRecv() OnDisconnect() m_Status = %d\r\n", kStreaming);
                OnClose();
            }
        } else if (challenged()) {
            DebugTrace("[twa]E_DESCRIBE 401\r\n");
            authNeeded_ = true;
            ClearReceive();
            OnSend();
        }
        return;
    }
    if (status >= 3 && status <= kStreaming) {
        if (ok) {
            if (make_ == 24) {
                DebugTrace("[twa]E_STREAMING ok\r\n");
                authNeeded_ = false;
                status_.store(kStreaming);
                chunkIndex_ =
                    ParseWvaIndex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
                // Built before a possible close: on the next connection OnSend goes straight to
                // SendWvaChunk, which uses request_ as it finds it.
                BuildRequest(chunkIndex_);
                if (Contains(text, "Connection: close") || replyCount_ >= kReconnectReplies) {
                    DebugTrace("[twa]Connection: close\r\n");
                    notifyOnClose_.store(true);
                    replyCount_ = 0;
                    OnClose();
                }
                ++replyCount_;
                ClearReceive();
                // After a forced close the next connection sends the chunk.
                if (IsRunning()) {
                    SendWvaChunk();
                }
            } else if (IsModel()) {
                ClearReceive();
                // The audio leaves by UDP from now on, so this close is intended and must not be
                // reported to the callback.
                notifyOnClose_.store(false);
                OnClose();
                StartUdpSender();
            }
        } else if (challenged()) {
            DebugTrace("[twa]E_STREAMING 401\r\n");
            authNeeded_ = true;
            ClearReceive();
            // The request is rebuilt so that its credentials answer the new challenge, and the
            // same body is sent again: its samples left the buffer when the chunk was first sent.
            BuildRequest(chunkIndex_);
            std::vector<uint8_t> repeat(request_.begin(), request_.end());
            if (make_ == 24) {
                repeat.insert(repeat.end(), chunkBody_.begin(), chunkBody_.end());
            }
            SendWhole(repeat.data(), repeat.size());
        }
    }
}

// The old sender is moved out under udpLock_ and stopped outside it, and the new one is published
// only after its setup, so IsStreaming does not see a half-prepared object.
void CAudioInReceiver::StartUdpSender() {
    std::unique_ptr<QOVA::QOVAAudioIn_UDP> old;
    {
        std::lock_guard<std::mutex> g(udpLock_);
        old = std::move(udp_);
    }
    if (old) {
        old->Stop();
        old.reset();
    }
    auto udp = std::make_unique<QOVA::QOVAAudioIn_UDP>();
    if (!udp->StartCapture()) {
        std::lock_guard<std::mutex> g(udpLock_);
        udp_ = std::move(udp);
        return;
    }
    DebugTrace("[udp]m_udpPort %s\r\n", udpPortText_.c_str());
    const uint16_t port = ParsePortText(udpPortText_);
    if (port != 0) {
        udp->Connect(host_, port);
    }
    std::lock_guard<std::mutex> g(udpLock_);
    udp_ = std::move(udp);
}

// Sends what status_ calls for and, for several makes, stays in a send loop afterwards. Makes 67
// and 59 stream right behind their request without waiting for a reply; with an empty path, make
// 67 sends raw samples with no request at all.
void CAudioInReceiver::OnSend() {
    if (!IsRunning()) {
        return;
    }
    if (make_ == 67) {
        if (!path_.empty()) {
            BuildRequest(0);
            SendWhole(request_.data(), request_.size());
        }
        status_.store(kStreaming);
        SendPcmLoop();
        return;
    }
    if (make_ == 59) {
        BuildRequest(0);
        SendWhole(request_.data(), request_.size());
        status_.store(kStreaming);
        SendMuLawLoop();
        return;
    }
    if (IsModel()) {
        BuildRequest(0);
        const int rc = SendWhole(request_.data(), request_.size());
        // Stop waits for this signal. A positive result means the request went out whole or the
        // thread was told to stop meanwhile.
        if (status_.load() == kCallStop && rc > 0) {
            callStopSent_.Set();
        }
        return;
    }
    if (status_.load() == kStreaming) {
        SendWvaChunk();
        return;
    }
    BuildRequest(0);
    if (request_.empty()) {
        return;
    }
    SendWhole(request_.data(), request_.size());
    if (status_.load() == kAuthorised) {
        status_.store(kStreaming);
        SendMuLawLoop();
    }
}

// Returns the result of the last SendLocked call, not a byte total, and gives up at the first
// result of zero or less. Pieces are capped at 1 MiB so the length fits an int.
int CAudioInReceiver::SendWhole(const void* bytes, size_t length) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    size_t sent = 0;
    int rc = 0;
    while (sent < length && IsRunning()) {
        rc = SendLocked(p + sent, static_cast<int>(std::min<size_t>(length - sent, 1 << 20)));
        if (rc <= 0) {
            break;
        }
        sent += static_cast<size_t>(rc);
    }
    return rc;
}

// --- Send loops ---

bool CAudioInReceiver::TakeBlock(int16_t* samples800) {
    // Copies the front block but leaves it in the buffer; ConsumeBlock removes it after the send.
    // The refused count is picked up here and traced after the lock is released, so tracing does
    // not hold up the audio thread.
    int64_t refused = 0;
    bool taken = false;
    {
        std::lock_guard<std::mutex> g(sampleLock_);
        refused = refusedBytes_;
        refusedBytes_ = 0;
        if (samples_.Length() >= kBlockBytes) {
            std::memcpy(samples800, samples_.Data(), kBlockBytes);
            taken = true;
        }
    }
    if (refused > 0) {
        DebugTrace("[twa]sample buffer full: %lld captured bytes refused\r\n",
                   static_cast<long long>(refused));
    }
    return taken;
}

void CAudioInReceiver::ConsumeBlock() {
    std::lock_guard<std::mutex> g(sampleLock_);
    ConsumeAfterSend(samples_);
}

// The length tested still includes the block just sent. Up to the limit only that block goes and
// newer samples stay queued.
void CAudioInReceiver::ConsumeAfterSend(QOVA::QOVAByteBuffer& samples) {
    // What piled up beyond 250 ms is thrown away rather than sent late.
    if (samples.Length() > kDropAboveBytes) {
        samples.SetLength(0);
    } else {
        samples.EraseFront(kBlockBytes);
    }
}

void CAudioInReceiver::DropAfterFailedSend() {
    std::lock_guard<std::mutex> g(sampleLock_);
    DebugTrace("[twa]send failed: %d sample bytes dropped\r\n", samples_.Length());
    samples_.SetLength(0);
}

// A would-block result is negative as well: it marks the stream as stalled and lets OnIdle check
// the clock, which ends the loop only once the time-out has passed. Zero changes nothing; progress
// renews the activity tick.
void CAudioInReceiver::AfterSend(int result) {
    if (result < 0) {
        streaming_.store(false);
        OnIdle();
    } else if (result > 0) {
        streaming_.store(true);
        lastActivity_.store(NowTick());
    }
}

// Has build turn a block into wire bytes and sends these over as many passes as the socket needs.
// If 600 of 1000 bytes are taken, unsent is 400 and the next pass starts at offset 600 without
// building again. With once set, the loop returns after one block has gone or was dropped;
// otherwise it runs until the running flag drops.
template <typename Build>
void CAudioInReceiver::SendLoop(bool once, Build&& build) {
    int16_t samples[kBlockBytes / 2];
    std::vector<uint8_t> out;
    // The bytes of the block on its way out that the socket has not taken yet: they go out
    // before the next block is built. The block stays at the front of the sample buffer until
    // all of it has gone; the capture sink only appends behind it, so nothing else moves it.
    size_t unsent = 0;
    while (IsRunning()) {
        if (unsent == 0 && TakeBlock(samples)) {
            if (blockTakenHook_) {
                blockTakenHook_();
            }
            build(samples, &out);
            unsent = out.size();
        }
        if (unsent > 0) {
            const size_t from = out.size() - unsent;
            const int rc = SendLocked(out.data() + from, static_cast<int>(unsent));
            const int error = rc < 0 ? QOVA::LastSocketError() : 0;
            if (rc > 0) {
                // A part sent: the rest goes out first on the next pass.
                unsent -= std::min(unsent, static_cast<size_t>(rc));
                if (unsent == 0) {
                    // The block has gone: it leaves the buffer, with what piled up past the
                    // latency bound.
                    ConsumeBlock();
                }
            } else if (rc < 0 && error != QOVA::WSAEWOULDBLOCK) {
                // The connection failed: what the buffer holds cannot go out on it.
                DropAfterFailedSend();
                unsent = 0;
            }
            // A socket that took nothing keeps the rest of the block for the next pass.
            AfterSend(rc);
            if (once && unsent == 0) {
                return;
            }
        }
        tarv::Clock().SleepMs(kLoopPollMs);
    }
}

// Each 16-bit sample becomes one mu-law byte, so a block shrinks to half its size and goes out
// with no framing.
void CAudioInReceiver::SendMuLawLoop() {
    SendLoop(false, [this](const int16_t* samples, std::vector<uint8_t>* out) {
        MuLawEncodeBuffer(samples, kMuLawBytes, muLaw_, kMuLawBytes);
        out->assign(muLaw_, muLaw_ + kMuLawBytes);
    });
}

void CAudioInReceiver::SendPcmLoop() {
    SendLoop(false, [](const int16_t* samples, std::vector<uint8_t>* out) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(samples);
        out->assign(bytes, bytes + kBlockBytes);
    });
}

void CAudioInReceiver::SendRtpInterleavedLoop() {
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    // The channel the camera's SETUP reply gave the back channel (a SETUP repeated after a
    // challenge asks for a later pair).
    const uint8_t channel = tunnel_ ? static_cast<uint8_t>(tunnel_->BackChannel()) : 0;
    SendLoop(false, [&](const int16_t* samples, std::vector<uint8_t>* out) {
        // Both counters advance before use: the first packet carries sequence 1 and timestamp 800,
        // the second 2 and 1600. The timestamp counts samples, and mu-law has one byte for each.
        ++sequence;
        timestamp += kMuLawBytes;
        MuLawEncodeBuffer(samples, kMuLawBytes, muLaw_, kMuLawBytes);
        *out = BuildInterleavedPacket(sequence, timestamp, muLaw_, channel);
    });
}

// Sends one chunk with the request built beforehand in request_, head and body in a single buffer.
// chunkBody_ keeps the body for a repeat after a 401.
void CAudioInReceiver::SendWvaChunk() {
    SendLoop(true, [this](const int16_t* samples, std::vector<uint8_t>* out) {
        DebugTrace("TCPAudio.Length():%d\r\n", BufferedSampleBytes());
        for (int i = 0; i < kMuLawBytes; ++i) {
            muLaw_[i] = LinearToMuLaw(samples[i]);
        }
        chunkBody_ = BuildWvaBody(muLaw_);
        out->assign(request_.begin(), request_.end());
        out->insert(out->end(), chunkBody_.begin(), chunkBody_.end());
    });
}

// Each chunk is 10 head bytes, 80 audio bytes and a line end, 92 in all; the size line says hex
// 56, or 86, for the 6 bytes after it plus the audio. Ten chunks and the 5-byte end make 925, the
// Content-Length that BuildRequest announces, so the two must change together.
std::vector<uint8_t> CAudioInReceiver::BuildWvaBody(const uint8_t* muLaw800) {
    std::vector<uint8_t> body;
    body.reserve(kChunkBodyBytes);
    static constexpr uint8_t kChunkHead[] = {'5',  '6',  '\r', '\n', 0x02,
                                             0x00, 0x00, 0x00, 0x00, 0x01};
    for (int chunk = 0; chunk < 10; ++chunk) {
        body.insert(body.end(), std::begin(kChunkHead), std::end(kChunkHead));
        body.insert(body.end(), muLaw800 + chunk * 80, muLaw800 + (chunk + 1) * 80);
        body.push_back('\r');
        body.push_back('\n');
    }
    static constexpr char kLast[] = "0\r\n\r\n";
    body.insert(body.end(), kLast, kLast + 5);
    return body;
}

// Four bytes of interleaved framing precede a 12-byte RTP header and 800 mu-law bytes. The length
// field holds 0x032C = 812, header and audio without the framing; it is a constant, so the payload
// size cannot change alone. Multi-byte fields go high byte first.
std::vector<uint8_t> CAudioInReceiver::BuildInterleavedPacket(uint16_t sequence, uint32_t timestamp,
                                                              const uint8_t* muLaw800,
                                                              uint8_t channel) {
    std::vector<uint8_t> packet(kInterleavedPacketBytes, 0);
    packet[0] = 0x24;
    packet[1] = channel;
    packet[2] = 0x03;
    packet[3] = 0x2C;
    packet[4] = 0x80;
    packet[5] = 0x00;
    packet[6] = static_cast<uint8_t>(sequence >> 8);
    packet[7] = static_cast<uint8_t>(sequence);
    packet[8] = static_cast<uint8_t>(timestamp >> 24);
    packet[9] = static_cast<uint8_t>(timestamp >> 16);
    packet[10] = static_cast<uint8_t>(timestamp >> 8);
    packet[11] = static_cast<uint8_t>(timestamp);
    std::memcpy(packet.data() + 16, muLaw800, kMuLawBytes);
    return packet;
}

// --- Replies ---

int32_t CAudioInReceiver::ParseWvaIndex(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr || length < 4) {
        return -1;
    }
    auto be32 = [](const uint8_t* p) {
        return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                                    (uint32_t{p[2]} << 8) | uint32_t{p[3]});
    };
    // Looks for 09 00, four index bytes and a line end: 09 00 00 00 01 2C 0D 0A gives 300. The
    // first match wins; without one the first four bytes are read as the number. The bound i + 8
    // keeps the whole pattern inside the input.
    for (size_t i = 0; i + 8 <= length; ++i) {
        if (bytes[i] == 0x09 && bytes[i + 1] == 0x00 && bytes[i + 6] == 0x0D &&
            bytes[i + 7] == 0x0A) {
            return be32(bytes + i + 2);
        }
    }
    return be32(bytes);
}

// Accepts digits only, and 0 stands for no usable port: "70000" and " 80" both give 0, "00080"
// gives 80. Five digits at most keep the value within 99999, so it cannot overflow.
uint16_t CAudioInReceiver::ParsePortText(std::string_view text) {
    if (text.empty() || text.size() > 5) {
        return 0;
    }
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return 0;
        }
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

bool CAudioInReceiver::ParseChallenge(std::string_view reply) {
    return challenge_.Parse(reply, &authKind_);
}

// --- Requests ---

std::string CAudioInReceiver::DigestLine(const std::string& method) const {
    // The response covers the method, so the one passed in must match the request line being
    // built; case 62 passes PUT for that reason. The uri field repeats the digestUri_ used for the
    // response.
    const std::string response = challenge_.Response(method, user_, password_, digestUri_);
    std::string line = "Authorization: Digest username=\"" + user_ + "\", ";
    line += "realm=\"" + challenge_.HeaderRealm() + "\", ";
    line += "algorithm=\"MD5\", ";
    line += "nonce=\"" + challenge_.nonce + "\", ";
    line += "uri=\"" + digestUri_ + "\",";
    line += "qop=" + challenge_.qop + ", ";
    line += "nc=00000001, ";
    line += std::string("cnonce=\"") + kClientNonce + "\", ";
    line += "response=\"" + response + "\"";
    line += "\r\n";
    return line;
}

// Adds nothing until a challenge has been accepted, nor for a kind other than 0 (Basic) and 2
// (Digest).
void CAudioInReceiver::AppendAuthorization(std::string* out, const std::string& method) const {
    if (!authNeeded_) {
        return;
    }
    if (authKind_ == 0) {
        *out += TalkChallenge::BasicLine(user_, password_);
    } else if (authKind_ == 2) {
        *out += DigestLine(method);
    }
}

// passwordDigest_ is filled in the kSecond step and callId_ from its reply, so the start and stop
// bodies depend on that step having run.
std::string CAudioInReceiver::ModelBody(bool call) const {
    std::string body = "<contentroot><authenticationinfo>";
    body += "<username>" + user_ + "</username>";
    body += "<password>" + passwordDigest_ + "</password>";
    body += "<authenticationid>" + authenticationId_ + "</authenticationid>";
    body += "</authenticationinfo>";
    if (call) {
        body += "<callstartinfo><id>" + callId_ + "</id></callstartinfo>";
    }
    body += "</contentroot>";
    return body;
}

// Picks the text by make and, for the UDP model and make 24, by status_. The returned reference
// points to request_, which the next call overwrites. The user agent constant brings its own line
// end, so an extra CRLF after it closes the head.
const std::string& CAudioInReceiver::BuildRequest(int32_t index) {
    const std::string ua = kUserAgentLine;
    const std::string host = "Host: " + hostText_ + "\r\n";
    const int32_t status = status_.load();
    std::string r;
    if (IsModel()) {
        switch (status) {
            case kFirst:
                r = "POST /kdsapi/link/authenticationid HTTP/1.1\r\n"
                    "Connection: Keep-Alive\r\n" +
                    ua + "\r\n";
                break;
            case kSecond:
                // The digest needs the id from the previous reply, so it is made only here: user
                // u, password p and id 7 hash the text u,p,7.
                passwordDigest_ =
                    Base64Of(Md5HexDigest(user_ + "," + password_ + "," + authenticationId_));
                r = "POST /kdsapi/video/call/prepare HTTP/1.1\r\n"
                    "Connecton: Keep-Alive\r\n" +
                    ua + "\r\n" + ModelBody(false) + "\r\n";
                break;
            case kStreaming: {
                const std::string body = ModelBody(true);
                r = "POST /kdsapi/video/call/start HTTP/1.1\r\n"
                    "Connection: Keep-Alive\r\n" +
                    ua + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                    "\r\n";
                break;
            }
            case kCallStop:
                r = "POST /kdsapi/video/call/stop HTTP/1.1\r\n"
                    "Connection: Keep-Alive\r\n" +
                    ua + "\r\n" + ModelBody(true) + "\r\n";
                break;
            default:
                r = "\r\n";
                break;
        }
        request_ = r;
        return request_;
    }
    switch (make_) {
        case 8:
            // The length announced is far more than one block, 37,500 blocks of 800 bytes, because
            // the audio follows as one long body.
            r = "POST " + path_ +
                " HTTP/1.1\r\n"
                "Content-Type: audio/basic\r\n"
                "Cache-Control: no-cache\r\n"
                "Content-Length: 30000000\r\n"
                "Connection: Keep-Alive\r\n" +
                ua;
            AppendAuthorization(&r, "POST");
            r += "\r\n";
            break;
        case 9:
            r = "POST " + path_ + " HTTP/1.1\r\n" + ua + host +
                "Content-Length: 0\r\n"
                "DNT: 1\r\n"
                "Connection: Keep-Alive\r\n"
                "Cache-Control: no-cache\r\n"
                "Content-Type: audio/basic\r\n";
            AppendAuthorization(&r, "POST");
            r += "\r\n";
            break;
        case 23:
            r = "POST " + path_ + " HTTP/1.1\r\n" + ua + host + "Connection: Close\r\n";
            AppendAuthorization(&r, "POST");
            r += "\r\n";
            break;
        case 24:
            if (status == kFirst) {
                r = "GET " + path_ + " HTTP/1.1\r\nConnection: Keep-Alive\r\n" + ua + host + "\r\n";
            } else if (status == kSecond || status == kStreaming) {
                // The data channel: its own target, which is also what a Digest answer names.
                std::string target = kWvaRecvPath;
                if (status == kStreaming) {
                    target += "&i=" + std::to_string(index);
                }
                // Stored before AppendAuthorization, whose Digest line uses this target; while
                // streaming, the index is part of it.
                digestUri_ = target;
                r = "POST " + target +
                    " HTTP/1.1\r\n"
                    "Connection: Keep-Alive\r\n"
                    "Content-Type: application/x-wva-100\r\n" +
                    ua +
                    (status == kSecond ? "Content-Length: 12\r\n" : "Content-Length: 925\r\n") +
                    host;
                AppendAuthorization(&r, "POST");
                r += "\r\n";
                if (status == kSecond) {
                    // Twelve bytes, as announced: 5 up to the first blank line, 3 dots and 4 for
                    // the two line ends.
                    r += "0\r\n\r\n...\r\n\r\n";
                }
            } else {
                r = "\r\n";
            }
            break;
        case 59:
            r = "POST " + path_ + " HTTP/1.1\r\n" + ua +
                "Content-Length: 0\r\n"
                "Connection: Keep-Alive\r\n"
                "Cache-Control: no-cache\r\n"
                "Content-Type:multipart/form-data;boundary=myboundary\r\n"
                "\r\n";
            break;
        case 62:
            r = "PUT " + path_ + " HTTP/1.1\r\n" + host +
                "Cache-Control: no-cache\r\n"
                "Content-Length: 0\r\n"
                "Connection: Keep-Alive\r\n" +
                ua;
            AppendAuthorization(&r, "PUT");
            r += "\r\n";
            break;
        case 66:
            r = "GET " + path_ + " HTTP/1.1\r\nx-sessioncookie: " + kSessionCookie +
                "\r\nAccept: application/x-rtsp-tunnelled\r\n" + ua + "\r\n";
            break;
        case 67:
            r = "POST " + path_ + " HTTP/1.1\r\n" + ua + "\r\n";
            break;
        default:
            // Makes without an upload protocol send nothing and wait for the time-out.
            return request_;
    }
    request_ = r;
    return request_;
}
