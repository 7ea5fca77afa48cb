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
}

void QOVAAudioIn::OnStopRequested() {
    stopWake_.Set();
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
        samples_.SetLength(0);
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
    while (IsRunning()) {
        int32_t held = 0;
        {
            std::lock_guard<std::mutex> g(sampleLock_);
            held = samples_.Length();
            if (held >= kBlockBytes) {
                std::memcpy(samples, samples_.Data(), kBlockBytes);
            }
        }
        if (held >= kBlockBytes) {
            MuLawEncodeBuffer(samples, kMuLawBytes, muLaw_, kMuLawBytes);
            const int rc = SendLocked(muLaw_, kMuLawBytes);
            const int error = rc < 0 ? LastSocketError() : 0;
            if (held == kTraceAtBytes) {
                DebugTrace("%s size:%d TCPAUDIOBUFFER:%d SiteNO:%d\r\n",
                           "QOVAAudioIn::Sock Send Inbound Audio ", rc, kTraceAtBytes, siteNumber_);
            }
            {
                std::lock_guard<std::mutex> g(sampleLock_);
                if (rc < 0) {
                    samples_.SetLength(0);
                } else if (samples_.Length() > kDropAboveBytes) {
                    // What piled up is thrown away rather than sent late.
                    DebugTrace("%s :%d Remove! SiteNO:%d\r\n",
                               "QOVAAudioIn::AudioIn Still Larger Size", samples_.Length(),
                               siteNumber_);
                    samples_.SetLength(0);
                } else {
                    samples_.EraseFront(kBlockBytes);
                }
            }
            if (rc < 0 && error != WSAEWOULDBLOCK) {
                SetRunning(false);
                StopCapture();
            }
        }
        if (IsRunning()) {
            tarv::Clock().SleepMs(kLoopPollMs);
        }
    }
}

}  // namespace QOVA
