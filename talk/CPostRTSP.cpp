#include "talk/CPostRTSP.h"

#include <sys/socket.h>

#include "base/Base64.h"
#include "base/DebugTrace.h"

using QOVA::FD_CLOSE;
using QOVA::FD_CONNECT;
using QOVA::FD_READ;
using QOVA::FD_WRITE;
using QOVA::NetworkEvents;

CPostRTSP::CPostRTSP(int32_t make, const std::string& model, const std::string& path)
    : make_(make), model_(model), path_(path) {}

CPostRTSP::~CPostRTSP() {
    if (IsRunning()) {
        tunnelState_.store(kTeardown);
        SendRequest();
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
    url_ = TunnelUrl(host, path_);
    SetUrls(url_, path_);
    return Start() == 2;
}

void CPostRTSP::TakeChallenge(const std::string& user, const std::string& password,
                              std::string_view reply) {
    std::lock_guard<std::mutex> g(outLock_);
    SetCredentials(user, password);
    ParseAuthenticate(reply);
}

void CPostRTSP::TakeSession(std::string_view reply) {
    size_t at = reply.find("\r\nSession:");
    if (at == std::string_view::npos) {
        return;
    }
    std::string_view value = reply.substr(at + 10);
    const size_t end = value.find_first_of(";\r\n");
    value = value.substr(0, end);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    if (value.empty() || value.size() > kMaxSessionId) {
        return;
    }
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) {
            return;
        }
    }
    std::lock_guard<std::mutex> g(outLock_);
    session_ = std::string(value);
}

std::string CPostRTSP::BackChannelSession() {
    std::lock_guard<std::mutex> g(outLock_);
    return session_;
}

std::string CPostRTSP::BuildRtsp() {
    std::lock_guard<std::mutex> g(outLock_);
    return BuildRtspLocked();
}

std::string CPostRTSP::BuildRtspLocked() {
    const int32_t state = tunnelState_.load();
    std::string first;
    std::string method;
    switch (state) {
        case kDescribe:
            method = "DESCRIBE";
            first = "DESCRIBE " + url_ + " RTSP/1.0\r\n";
            break;
        case kSetup:
            method = "SETUP";
            first = "SETUP " + url_ + (!url_.empty() && url_.back() == '/' ? "" : "/") +
                    "trackID=audio_back RTSP/1.0\r\n";
            break;
        case kPlay:
            method = "PLAY";
            first = "PLAY " + url_ + " RTSP/1.0\r\n";
            break;
        case kTeardown:
            method = "TEARDOWN";
            first = "TEARDOWN " + url_ + " RTSP/1.0\r\n";
            break;
        default:
            return {};
    }
    std::string r = first + "CSeq: " + std::to_string(++cseq_) + "\r\n";
    if (state == kDescribe) {
        r += "Accept: application/sdp\r\n";
    } else if (state == kSetup) {
        r += "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    } else if (state == kPlay) {
        r += "Range: npt=0.000-\r\n";
    }
    r += std::string("User-Agent: ") + kUserAgent + "\r\n";
    if ((state == kPlay || state == kTeardown) && !session_.empty()) {
        r += "Session: " + session_ + "\r\n";
    }
    if (DigestActive()) {
        AppendDigestAuthorization(&r, method);
    } else if (BasicActive()) {
        AppendBasicAuthorization(&r);
    }
    if (state != kTeardown) {
        r += kRequireLine;
    }
    r += "\r\n";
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

int CPostRTSP::SendRequest() {
    if (make_ != 66) {
        return 0;
    }
    std::lock_guard<std::mutex> g(outLock_);
    if (!socket_.IsOpen()) {
        return -1;
    }
    const std::string text = BuildRequestLocked();
    size_t sent = 0;
    int rc = 0;
    while (sent < text.size() && IsRunning()) {
        rc = socket_.Send(text.data() + sent, static_cast<int>(text.size() - sent));
        if (rc <= 0) {
            break;
        }
        sent += static_cast<size_t>(rc);
    }
    return rc;
}

void CPostRTSP::CloseSocketLocked() {
    if (socket_.IsOpen()) {
        socket_.Shutdown();
        socket_.Close();
    }
    event_.Clear();
}

uint32_t CPostRTSP::Run() {
    {
        std::lock_guard<std::mutex> g(outLock_);
        const bool ipv6 = host_.find(':') != std::string::npos;
        if (socket_.Create(ipv6) != 0 ||
            event_.Select(socket_, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE) != 0) {
            CloseSocketLocked();
            SetRunning(false);
            return 1;
        }
        const int rc = socket_.Connect(host_, port_);
        if (rc != 0 && rc != QOVA::WSAEWOULDBLOCK) {
            DebugTrace("[twa]tunnel connect failed: %d\r\n", rc);
            CloseSocketLocked();
            SetRunning(false);
            return 1;
        }
    }
    NetworkEvents events;
    while (IsRunning()) {
        if (!event_.Wait(100, events)) {
            continue;
        }
        if (events.Has(FD_READ)) {
            // The camera answers on the GET half; whatever arrives here is not read.
            char discard[512];
            while (::recv(socket_.Handle(), discard, sizeof discard, MSG_DONTWAIT) > 0) {
            }
        }
        if (events.Has(FD_WRITE)) {
            SendRequest();
        }
        if (events.Has(FD_CLOSE)) {
            break;
        }
    }
    std::lock_guard<std::mutex> g(outLock_);
    CloseSocketLocked();
    SetRunning(false);
    return 0;
}
