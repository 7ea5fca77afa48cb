#include "talk/CPostRTSP.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>

#include "base/Base64.h"
#include "base/DebugTrace.h"

using QOVA::FD_CLOSE;
using QOVA::FD_CONNECT;
using QOVA::FD_READ;
using QOVA::FD_WRITE;
using QOVA::NetworkEvents;

namespace {

std::atomic<uint32_t> g_connectWaitMs{CPostRTSP::kConnectWaitMs};
std::atomic<int> g_sliceMs{CPostRTSP::kSliceMs};

// Where the reply with the status that the talk client matched begins: the first of the
// status texts found, or npos.
size_t StatusLineAt(std::string_view reply, std::initializer_list<std::string_view> statuses) {
    size_t at = std::string_view::npos;
    for (std::string_view status : statuses) {
        at = std::min(at, reply.find(status));
    }
    return at;
}

}  // namespace

void CPostRTSP::SetConnectWaitForTest(uint32_t ms) {
    g_connectWaitMs.store(ms);
}

void CPostRTSP::SetSliceForTest(int ms) {
    g_sliceMs.store(ms);
}

CPostRTSP::CPostRTSP(int32_t make, const std::string& model, const std::string& path)
    : make_(make), model_(model), path_(path) {}

CPostRTSP::~CPostRTSP() {
    if (IsRunning()) {
        // The state changes under the lock that the connection's first writable event builds
        // under, and whether the connection is up is read in the same hold: that build either
        // carries the TEARDOWN (only the flush is left here) or came before the state changed
        // (the TEARDOWN is built here). Read apart, a connection coming up between the two
        // would send the TEARDOWN twice.
        std::unique_lock<std::mutex> g(outLock_);
        tunnelState_.store(kTeardown);
        if (make_ == 66) {
            SendRequestLocked(g, !connected_);
        }
    }
    Stop();
    std::lock_guard<std::mutex> g(outLock_);
    CloseSocketLocked();
}

std::string CPostRTSP::TunnelUrl(const std::string& host, const std::string& path) {
    const size_t marker = path.find("##");
    if (marker == std::string::npos) {
        return "http://" + host + path;
    }
    return "http://" + path.substr(marker + 2);
}

bool CPostRTSP::Open(const std::string& host, uint16_t port) {
    host_ = host;
    port_ = port;
    {
        std::lock_guard<std::mutex> g(outLock_);
        SetUrls(TunnelUrl(host, path_), path_);
        firstRequest_ = true;
        connected_ = false;
        queued_.clear();
    }
    return Start() == 2;
}

void CPostRTSP::TakeChallenge(const std::string& user, const std::string& password,
                              std::string_view reply) {
    std::lock_guard<std::mutex> g(outLock_);
    SetCredentials(user, password);
    ParseAuthenticate(reply);
}

void CPostRTSP::TakeDescribe(std::string_view reply) {
    const size_t at = StatusLineAt(reply, {"RTSP/1.0 200", "RTSP/1.1 200"});
    if (at == std::string_view::npos) {
        return;
    }
    std::lock_guard<std::mutex> g(outLock_);
    // The requests keep naming the tunnel's own URL: a Content-Base of the reply is not
    // followed, only the description is read.
    const std::string url = RequestUrl();
    ParseDescribeReply(reply.substr(at), true, make_, nullptr);
    SetRequestUrl(url);
}

void CPostRTSP::TakeSetup(std::string_view reply) {
    const size_t at = StatusLineAt(reply, {"RTSP/1.0 200", "RTSP/1.1 200", "HTTP/1.1 200"});
    if (at == std::string_view::npos) {
        return;
    }
    std::lock_guard<std::mutex> g(outLock_);
    ParseSetupAudioReply(reply.substr(at), true);
}

std::string CPostRTSP::BackChannelSession() {
    std::lock_guard<std::mutex> g(outLock_);
    return SessionId();
}

int32_t CPostRTSP::BackChannel() {
    std::lock_guard<std::mutex> g(outLock_);
    return AudioChannel() >= 0 ? AudioChannel() : 0;
}

bool CPostRTSP::Connected() {
    std::lock_guard<std::mutex> g(outLock_);
    return connected_;
}

size_t CPostRTSP::QueuedBytes() {
    std::lock_guard<std::mutex> g(outLock_);
    return queued_.size();
}

std::string CPostRTSP::BuildRtsp() {
    std::lock_guard<std::mutex> g(outLock_);
    return BuildRtspLocked();
}

std::string CPostRTSP::BuildRtspLocked() {
    std::string r;
    switch (tunnelState_.load()) {
        case kDescribe:
            BuildDescribe(&r, model_, kRequireLine);
            break;
        case kSetup:
            BuildSetupBackChannel(&r, kRequireLine);
            break;
        case kPlay:
            BuildPlay(&r, kRequireLine);
            break;
        case kTeardown:
            BuildTeardown(&r);
            break;
        default:
            break;
    }
    return r;
}

std::string CPostRTSP::BuildRequest() {
    std::lock_guard<std::mutex> g(outLock_);
    return BuildRequestLocked();
}

std::string CPostRTSP::BuildRequestLocked() {
    if (make_ != 66) {
        return {};
    }
    std::string text;
    if (firstRequest_) {
        firstRequest_ = false;
        text = "POST " + path_ +
               " HTTP/1.1\r\n"
               "x-sessioncookie: 70b4e2c9d13fa865\r\n"
               "Accept: application/x-rtsp-tunnelled\r\n"
               "User-Agent: Tarvella_Agent/99.9_A\r\n"
               "\r\n";
    }
    const std::string rtsp = BuildRtspLocked();
    if (!rtsp.empty()) {
        std::string encoded(4 * ((rtsp.size() + 2) / 3) + 1, '\0');
        const int n = Base64Encode(encoded.data(), reinterpret_cast<const uint8_t*>(rtsp.data()),
                                   static_cast<int>(rtsp.size()));
        encoded.resize(n > 0 ? static_cast<size_t>(n) : 0);
        text += encoded;
    }
    return text;
}

int CPostRTSP::FlushLocked() {
    int rc = 0;
    while (!queued_.empty() && IsRunning() && socket_.IsOpen()) {
        rc = socket_.Send(queued_.data(), static_cast<int>(queued_.size()));
        if (rc <= 0) {
            if (QOVA::LastSocketError() != QOVA::WSAEWOULDBLOCK) {
                // The connection failed: nothing is retried on it.
                queued_.clear();
                return -1;
            }
            // The socket took nothing now: the next writable event sends the rest.
            return 0;
        }
        queued_.erase(0, static_cast<size_t>(rc));
    }
    return rc;
}

int CPostRTSP::SendRequest() {
    if (make_ != 66) {
        return 0;
    }
    std::unique_lock<std::mutex> g(outLock_);
    return SendRequestLocked(g, !connected_);
}

int CPostRTSP::SendRequestLocked(std::unique_lock<std::mutex>& g, bool waited) {
    // Right after Open the connection may not be up yet. The connection's first writable
    // event builds the request of the state (set before this call), so a request that waited
    // for it is not built a second time, and past the wait nothing is built here.
    connectedCv_.wait_for(g, std::chrono::milliseconds(g_connectWaitMs.load()),
                          [&] { return connected_ || !IsRunning(); });
    if (!connected_ || !socket_.IsOpen() || !IsRunning()) {
        return -1;
    }
    if (waited) {
        return FlushLocked();
    }
    const std::string text = BuildRequestLocked();
    if (text.empty()) {
        return 0;
    }
    if (queued_.size() + text.size() > kMaxQueuedBytes) {
        DebugTrace("[twa]tunnel: %zu bytes not taken by the camera, request dropped\r\n",
                   queued_.size());
        return kQueueFull;
    }
    queued_ += text;
    return FlushLocked();
}

void CPostRTSP::OnStopRequested() {
    {
        std::lock_guard<std::mutex> g(outLock_);
        connectedCv_.notify_all();
    }
    // The loop's socket wait ends now rather than at the end of its slice.
    event_.Wake();
}

void CPostRTSP::CloseSocketLocked() {
    if (socket_.IsOpen()) {
        socket_.Shutdown();
        socket_.Close();
    }
    event_.Clear();
    connected_ = false;
    queued_.clear();
}

uint32_t CPostRTSP::Run() {
    {
        std::lock_guard<std::mutex> g(outLock_);
        const bool ipv6 = host_.find(':') != std::string::npos;
        if (socket_.Create(ipv6) != 0 ||
            event_.Select(socket_, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE) != 0) {
            CloseSocketLocked();
            SetRunning(false);
            connectedCv_.notify_all();
            return 1;
        }
        const int rc = socket_.Connect(host_, port_);
        if (rc != 0 && rc != QOVA::WSAEWOULDBLOCK) {
            DebugTrace("[twa]tunnel connect failed: %d\r\n", rc);
            CloseSocketLocked();
            SetRunning(false);
            connectedCv_.notify_all();
            return 1;
        }
    }
    NetworkEvents events;
    const int slice = g_sliceMs.load();
    while (IsRunning()) {
        if (!event_.Wait(slice, events)) {
            continue;
        }
        if (events.Has(FD_READ)) {
            // The camera answers on the GET half; whatever arrives here is not read.
            char discard[512];
            while (::recv(socket_.Handle(), discard, sizeof discard, MSG_DONTWAIT) > 0) {
            }
        }
        if (events.Has(FD_CONNECT) && events.iErrorCode[QOVA::FD_CONNECT_BIT] != 0) {
            DebugTrace("[twa]tunnel connect failed: %d\r\n",
                       events.iErrorCode[QOVA::FD_CONNECT_BIT]);
            break;
        }
        if (events.Has(FD_WRITE)) {
            std::lock_guard<std::mutex> g(outLock_);
            if (!connected_) {
                // The header of the POST half and the request of the state go out first.
                connected_ = true;
                queued_ += BuildRequestLocked();
                connectedCv_.notify_all();
            }
            FlushLocked();
        }
        if (events.Has(FD_CLOSE)) {
            break;
        }
    }
    std::lock_guard<std::mutex> g(outLock_);
    CloseSocketLocked();
    SetRunning(false);
    connectedCv_.notify_all();
    return 0;
}
