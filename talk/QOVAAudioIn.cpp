#include "talk/QOVAAudioIn.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/DebugTrace.h"
#include "base/G711.h"
#include "platform/Clock.h"
#include "talk/MicrophoneCapture.h"

namespace QOVA {

namespace {

bool Contains(std::string_view text, std::string_view what) {
    return text.find(what) != std::string_view::npos;
}

}  // namespace

QOVAAudioIn::QOVAAudioIn() = default;

QOVAAudioIn::~QOVAAudioIn() {
    Stop();
}

void QOVAAudioIn::Configure(const Target& target) {
    user_ = target.user;
    password_ = target.password;
    digestUri_ = target.digestUri;
    path_ = target.path;
    hostText_ = target.hostText;
    make_ = target.make;
    state_.store(target.state);
}

bool QOVAAudioIn::Open(const std::string& host, uint16_t port) {
    if (IsRunning()) {
        return false;
    }
    // Reaps a loop that ended by itself (the camera closed), so the thread can start again.
    QOVABaseThread::Stop();
    host_ = host;
    port_ = port;
    receive_.SetLength(0);
    stopWake_.Reset();
    return Start() == 2;
}

void QOVAAudioIn::Stop() {
    {
        std::lock_guard<std::mutex> g(sampleLock_);
        stopping_ = true;
    }
    QOVABaseThread::Stop();
    StopCapture();
    std::lock_guard<std::mutex> g(sampleLock_);
    samples_.SetLength(0);
    refusedBytes_ = 0;
}

void QOVAAudioIn::OnStopRequested() {
    stopWake_.Set();
    QOVAEventClient::OnStopRequested();
}

// --- Capture ---

bool QOVAAudioIn::StartCapture() {
    std::lock_guard<std::mutex> device(deviceLock_);
    {
        std::lock_guard<std::mutex> g(sampleLock_);
        stopping_ = false;
    }
    if (!capture_) {
        capture_ = std::make_unique<MicrophoneCapture>();
    }
    const bool ok = capture_->Open(
        static_cast<size_t>(kBlockBytes),
        [this](const uint8_t* block, size_t length) { OnCaptureBlock(block, length); });
    capturing_.store(ok ? 1 : 0);
    return ok;
}

bool QOVAAudioIn::StopCapture() {
    std::lock_guard<std::mutex> device(deviceLock_);
    if (capturing_.load() != 0) {
        capturing_.store(0);
        // Once Close returns the sink runs no more.
        capture_->Close();
    }
    std::lock_guard<std::mutex> g(sampleLock_);
    stopping_ = false;
    return true;
}

void QOVAAudioIn::OnCaptureBlock(const uint8_t* block, size_t length) {
    // SDL's audio thread: never sleeps. Blocks captured before streaming, or while stopping,
    // are dropped.
    if (block == nullptr || length == 0 || length > static_cast<size_t>(kMaxSampleBytes)) {
        return;
    }
    std::lock_guard<std::mutex> g(sampleLock_);
    if (stopping_ || !IsRunning() || state_.load() != kStreaming) {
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

int32_t QOVAAudioIn::BufferedSampleBytes() {
    std::lock_guard<std::mutex> g(sampleLock_);
    return samples_.Length();
}

// --- Requests and replies ---

bool QOVAAudioIn::ParseChallenge(std::string_view reply) {
    return challenge_.Parse(reply, &authKind_);
}

std::string QOVAAudioIn::AuthorizationLine() const {
    if (!authNeeded_.load()) {
        return {};
    }
    if (authKind_ == TalkChallenge::kBasic) {
        return TalkChallenge::BasicLine(user_, password_);
    }
    if (authKind_ != TalkChallenge::kDigest) {
        return {};
    }
    // Both requests of this client are POSTs.
    const std::string response = challenge_.Response("POST", user_, password_, digestUri_);
    std::string line = "Authorization: Digest username=\"" + user_ + "\",";
    line += "realm=\"" + challenge_.HeaderRealm() + "\",";
    line += "algorithm=\"MD5\",";
    line += "nonce=\"" + challenge_.nonce + "\",";
    line += "uri=\"" + digestUri_ + "\",";
    line += "qop=" + challenge_.qop + ", ";
    line += std::string("nc=") + TalkChallenge::kNonceCount + ",";
    line += std::string("cnonce=\"") + TalkChallenge::kClientNonce + "\", ";
    line += "response=\"" + response + "\"";
    line += "\r\n";
    return line;
}

const std::string& QOVAAudioIn::BuildRequest() {
    switch (make_) {
        case 9:
            request_ = "POST " + path_ + " HTTP/1.1\r\n" + kUserAgentLine + "Host: " + hostText_ +
                       "\r\n"
                       "Content-Length: 0\r\n"
                       "DNT: 1\r\n"
                       "Connection: Keep-Alive\r\n"
                       "Cache-Control: no-cache\r\n"
                       "Content-Type: audio/basic\r\n" +
                       AuthorizationLine() + "\r\n";
            break;
        case 8:
            request_ = "POST " + path_ +
                       " HTTP/1.1\r\n"
                       "Content-Type: audio/basic\r\n"
                       "Cache-Control: no-cache\r\n"
                       "Content-Length: 30000000\r\n"
                       "Connection: Keep-Alive\r\n" +
                       kUserAgentLine + AuthorizationLine() + "\r\n";
            break;
        default:
            break;
    }
    return request_;
}

void QOVAAudioIn::Feed(const uint8_t* bytes, size_t length) {
    while (length > 0) {
        const int32_t take = static_cast<int32_t>(std::min<size_t>(length, kReceiveStep));
        // A reply that matches nothing is not kept for ever.
        if (receive_.Length() + take > kMaxReplyBytes) {
            receive_.SetLength(0);
        }
        receive_.Append(bytes, take);
        bytes += take;
        length -= static_cast<size_t>(take);
        const int32_t state = state_.load();
        if (state != kRequestOnly && state != kRequestThenStream) {
            continue;
        }
        const std::string_view text(reinterpret_cast<const char*>(receive_.Data()),
                                    static_cast<size_t>(receive_.Length()));
        if (Contains(text, "HTTP/1.0 200") || Contains(text, "HTTP/1.1 200")) {
            state_.store(kStreaming);
        } else if (Contains(text, "401") && ParseChallenge(text)) {
            authNeeded_.store(true);
            receive_.SetLength(0);
        }
    }
}

// --- Event handlers (client thread) ---

void QOVAAudioIn::OnReceive() {
    uint8_t bytes[kReceiveStep];
    const ssize_t n = ::recv(socket_.Handle(), bytes, sizeof bytes, 0);
    if (n > 0) {
        Feed(bytes, static_cast<size_t>(n));
    }
}

void QOVAAudioIn::OnClose() {
    SetRunning(false);
}

bool QOVAAudioIn::WaitForRunning() {
    for (int i = 0; i < kRunningWaits; ++i) {
        if (IsRunning()) {
            return true;
        }
        if (tarv::Clock().WaitMs(stopWake_, kRunningWaitMs)) {
            return false;
        }
    }
    return IsRunning();
}

int QOVAAudioIn::SendWhole(const void* bytes, size_t length) {
    const char* at = static_cast<const char*>(bytes);
    int rc = 0;
    while (length > 0 && IsRunning()) {
        rc = SendLocked(at, static_cast<int>(length));
        if (rc <= 0) {
            break;
        }
        at += rc;
        length -= static_cast<size_t>(rc);
    }
    return rc;
}

void QOVAAudioIn::OnSend() {
    const int32_t state = state_.load();
    if (state != kRequestOnly && state != kRequestThenStream) {
        return;
    }
    if (!WaitForRunning()) {
        return;
    }
    BuildRequest();
    if (request_.empty()) {
        return;
    }
    SendWhole(request_.data(), request_.size());
    if (state == kRequestOnly) {
        return;
    }
    state_.store(kStreaming);
    SendLoop();
}

void QOVAAudioIn::SendLoop() {
    int16_t samples[kBlockBytes / 2];
    // The mu-law bytes of the block on its way out that the socket has not taken yet: they go
    // out before the next block is taken. The block stays at the front of the buffer until all
    // of it has gone: the sink only appends behind it, so nothing else moves it.
    int32_t unsent = 0;
    while (IsRunning()) {
        int32_t held = 0;
        if (unsent == 0) {
            int64_t refused = 0;
            {
                std::lock_guard<std::mutex> g(sampleLock_);
                held = samples_.Length();
                refused = refusedBytes_;
                refusedBytes_ = 0;
                if (held >= kBlockBytes) {
                    std::memcpy(samples, samples_.Data(), kBlockBytes);
                }
            }
            if (refused > 0) {
                DebugTrace("%s :%lld Refused! SiteNO:%d\r\n", "QOVAAudioIn::AudioIn Buffer Full",
                           static_cast<long long>(refused), siteNumber_);
            }
            if (held >= kBlockBytes) {
                if (blockTakenHook_) {
                    blockTakenHook_();
                }
                MuLawEncodeBuffer(samples, kMuLawBytes, muLaw_, kMuLawBytes);
                unsent = kMuLawBytes;
            }
        }
        if (unsent > 0) {
            const int rc = SendLocked(muLaw_ + (kMuLawBytes - unsent), unsent);
            const int error = rc < 0 ? LastSocketError() : 0;
            if (held == kTraceAtBytes) {
                DebugTrace("%s size:%d TCPAUDIOBUFFER:%d SiteNO:%d\r\n",
                           "QOVAAudioIn::Sock Send Inbound Audio ", rc, kTraceAtBytes, siteNumber_);
            }
            if (rc > 0) {
                // A part sent: the rest goes out first on the next pass.
                unsent -= rc;
            }
            if (rc < 0 && error != WSAEWOULDBLOCK) {
                // The connection failed: the talk ends, and what it held goes with it.
                {
                    std::lock_guard<std::mutex> g(sampleLock_);
                    DebugTrace("%s :%d Remove! SiteNO:%d\r\n", "QOVAAudioIn::AudioIn Send Failed",
                               samples_.Length(), siteNumber_);
                    samples_.SetLength(0);
                }
                unsent = 0;
                SetRunning(false);
                StopCapture();
            } else if (rc > 0 && unsent == 0) {
                // The block has gone: it leaves the buffer. When more than kDropAboveBytes
                // are held, what piled up is thrown away rather than sent late.
                std::lock_guard<std::mutex> g(sampleLock_);
                if (samples_.Length() > kDropAboveBytes) {
                    DebugTrace("%s :%d Remove! SiteNO:%d\r\n",
                               "QOVAAudioIn::AudioIn Still Larger Size", samples_.Length(),
                               siteNumber_);
                    samples_.SetLength(0);
                } else {
                    samples_.EraseFront(kBlockBytes);
                }
            }
            // A socket that took nothing keeps the rest of the block for the next pass.
        }
        if (IsRunning()) {
            tarv::Clock().SleepMs(kLoopPollMs);
        }
    }
}

}  // namespace QOVA
