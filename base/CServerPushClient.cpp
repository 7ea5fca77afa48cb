#include "base/CServerPushClient.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace QOVA {

namespace {

bool IsPrintable(unsigned char c) {
    return c >= 0x20 && c < 0x7f;
}

// Parses the decimal value behind "Content-Length: " the way atoi would, but without a
// sign and bounded: false for no digits, a sign, or a value above the limit.
bool ParseContentLength(const std::string& header, size_t valueAt, int32_t limit, int32_t* value) {
    size_t i = valueAt;
    while (i < header.size() && header[i] == ' ') {
        ++i;
    }
    int64_t v = 0;
    size_t digits = 0;
    for (; i < header.size() && header[i] >= '0' && header[i] <= '9'; ++i, ++digits) {
        v = v * 10 + (header[i] - '0');
        if (v > limit) {
            return false;
        }
    }
    if (digits == 0) {
        return false;
    }
    *value = static_cast<int32_t>(v);
    return true;
}

}  // namespace

CServerPushClient::CServerPushClient() = default;

CServerPushClient::~CServerPushClient() {
    // Waits for the loop without a limit: freeing the object while it still runs would
    // leave the thread on freed memory.
    Stop();
}

int CServerPushClient::FindHeaderBlockEnd(const unsigned char* bytes, int length, int* badIndex) {
    if (bytes == nullptr || length <= 0) {
        return 0;
    }
    // Every byte but the last is examined; the look-ahead stays within the data.
    for (int i = 0; i + 1 < length; ++i) {
        const unsigned char c = bytes[i];
        if (c < 128 && c != '\r' && c != '\n' && !IsPrintable(c)) {
            if (badIndex != nullptr) {
                *badIndex = i;
            }
            return -1;
        }
        if (c == '\n') {
            if (bytes[i + 1] == '\n') {
                return i + 2;
            }
            if (bytes[i + 1] == '\r' && i + 2 < length && bytes[i + 2] == '\n') {
                return i + 3;
            }
        }
    }
    return 0;
}

bool CServerPushClient::Start(const std::string& host, int port, const std::string& request) {
    if (port <= 0 || port > 65535) {
        return false;
    }
    if (IsRunning()) {
        return false;
    }
    // Reap a connection that ended by itself before its fields are reused.
    Stop();
    rememberedHost_ = host;
    rememberedPort_ = port;
    {
        ZoneGuard g(zone_);
        pending_ = request;
        sent_ = false;
        replyEvent_.Reset();
        ClearReplyLocked();
        ++connections_;
        ended_ = false;
    }
    receive_.SetLength(0);
    ResetParse();
    host_ = host;
    port_ = static_cast<uint16_t>(port);
    return QOVABaseThread::Start() == 2;
}

uint64_t CServerPushClient::SendRequest(const std::string& request) {
    if (IsRunning()) {
        ZoneGuard g(zone_);
        pending_ = request;
        sent_ = false;
        replyEvent_.Reset();
        ClearReplyLocked();
        SendPendingLocked();
        return replies_;
    }
    // The connection has ended: reap its thread first, so that its last close handling
    // cannot signal the reply event of this new request.
    Stop();
    uint64_t before = 0;
    {
        ZoneGuard g(zone_);
        pending_ = request;
        sent_ = false;
        replyEvent_.Reset();
        ClearReplyLocked();
        ++connections_;
        ended_ = false;
        before = replies_;
    }
    // Bytes left from the old connection are not part of the new one.
    receive_.SetLength(0);
    ResetParse();
    host_ = rememberedHost_;
    port_ = static_cast<uint16_t>(rememberedPort_);
    QOVABaseThread::Start();
    return before;
}

uint64_t CServerPushClient::RepliesReceived() {
    ZoneGuard g(zone_);
    return replies_;
}

uint64_t CServerPushClient::ConnectionsStarted() {
    ZoneGuard g(zone_);
    return connections_;
}

bool CServerPushClient::ArmReplyEventFor(uint64_t count) {
    ZoneGuard g(zone_);
    if (replies_ >= count || ended_) {
        return false;
    }
    replyEvent_.Reset();
    return true;
}

std::string CServerPushClient::GetReply() {
    ZoneGuard g(zone_);
    replyDone_ = true;
    return replyText_;
}

std::vector<unsigned char> CServerPushClient::GetReplyBody() {
    ZoneGuard g(zone_);
    return replyBody_;
}

void CServerPushClient::ClearReplyLocked() {
    replyDone_ = false;
    replyText_.clear();
    replyBody_.clear();
    replyBody_.shrink_to_fit();
}

void CServerPushClient::SendPendingLocked() {
    while (IsRunning() && !pending_.empty()) {
        const int chunk =
            static_cast<int>(std::min<size_t>(pending_.size(), std::numeric_limits<int>::max()));
        const int n = SendLocked(pending_.data(), chunk);
        if (n <= 0) {
            // Kept pending; after EAGAIN the writable event sends the rest.
            return;
        }
        // What went out is dropped, so a retry continues where this send stopped instead
        // of repeating the start of the request.
        pending_.erase(0, static_cast<size_t>(n));
    }
    if (pending_.empty()) {
        sent_ = true;
    }
}

void CServerPushClient::OnSend() {
    ZoneGuard g(zone_);
    if (pending_.empty()) {
        // A writable event with nothing to send must not wipe a reply already received.
        return;
    }
    ClearReplyLocked();
    SendPendingLocked();
}

void CServerPushClient::OnConnect() {
    if (ConnectError() == 0) {
        return;
    }
    // The connect failed: end the loop so that the next SendRequest reconnects instead of
    // sending on a dead socket. The caller's wait for a reply runs into its time limit.
    {
        ZoneGuard g(zone_);
        pending_.clear();
        ended_ = true;
    }
    SetRunning(false);
}

void CServerPushClient::OnClose() {
    {
        ZoneGuard g(zone_);
        pending_.clear();
    }
    SetRunning(false);
    // A stop during this pause ends it.
    SleepUnlessStopped(100);
    ZoneGuard g(zone_);
    ended_ = true;
    // Wakes a caller waiting for a reply: one that waits for a later reply than the one kept
    // finds the connection ended (ArmReplyEventFor).
    replyEvent_.Set();
    replyDone_ = true;
}

void CServerPushClient::ResetParse() {
    header_.clear();
    eventHeader_.clear();
    headerParsed_ = false;
    hasContentLength_ = false;
    contentLength_ = 0;
    skippingBrokenBlock_ = false;
}

void CServerPushClient::FailConnection() {
    // Hostile or broken framing: drop what was buffered and end the connection the way a
    // peer's close does, so a waiting caller wakes and the next request reconnects.
    receive_.SetLength(0);
    ResetParse();
    OnClose();
}

void CServerPushClient::Notify(const std::string& text) {
    IServerPushListener* listener = listener_.load();
    if (listener != nullptr) {
        listener->OnServerPushEvent(text);
    }
}

void CServerPushClient::OnReceive() {
    constexpr int32_t kMaxBuffered = kMaxHeaderBlock + kMaxContentLength + kReadChunk;
    if (receive_.FreeSpace() < kReadChunk) {
        // Grows geometrically, bounded by the largest message the parser accepts.
        const int32_t need = receive_.Length() + kReadChunk;
        const int32_t doubled =
            receive_.Capacity() > kMaxBuffered / 2 ? kMaxBuffered : receive_.Capacity() * 2;
        if (need > kMaxBuffered || !receive_.Resize(std::max(need, doubled))) {
            FailConnection();
            return;
        }
    }
    const ssize_t n =
        recv(socket_.Handle(), receive_.Data() + receive_.Length(), kReadChunk, MSG_DONTWAIT);
    if (n <= 0) {
        // Nothing yet, or the close that the event reports on its own.
        return;
    }
    receive_.SetLength(receive_.Length() + static_cast<int32_t>(n));
    while (IsRunning() && receive_.Length() > 0) {
        const Step step = ParseOne();
        if (step == Step::kFailed) {
            FailConnection();
            return;
        }
        if (step == Step::kNeedMore) {
            break;
        }
    }
}

CServerPushClient::Step CServerPushClient::ParseOne() {
    const unsigned char* d = receive_.Data();
    int32_t len = receive_.Length();

    if (skippingBrokenBlock_) {
        // Drop the rest of a header block that held a control character, through its blank
        // line, then parse again from there.
        for (int32_t i = 0; i + 1 < len; ++i) {
            if (d[i] != '\n') {
                continue;
            }
            int32_t end = 0;
            if (d[i + 1] == '\n') {
                end = i + 2;
            } else if (d[i + 1] == '\r' && i + 2 < len && d[i + 2] == '\n') {
                end = i + 3;
            }
            if (end > 0) {
                receive_.EraseFront(end);
                skippingBrokenBlock_ = false;
                return Step::kDone;
            }
        }
        // Keep the last two bytes: they may start the blank line.
        receive_.EraseFront(len > 2 ? len - 2 : 0);
        return Step::kNeedMore;
    }

    if (!headerParsed_) {
        int32_t lead = 0;
        while (lead < len && !IsPrintable(d[lead])) {
            ++lead;
        }
        receive_.EraseFront(lead);
        d = receive_.Data();
        len = receive_.Length();
        if (len == 0) {
            return Step::kNeedMore;
        }
        int bad = 0;
        const int end = FindHeaderBlockEnd(d, len, &bad);
        if (end < 0) {
            receive_.EraseFront(bad + 1);
            skippingBrokenBlock_ = true;
            return Step::kDone;
        }
        if (end == 0) {
            return len > kMaxHeaderBlock ? Step::kFailed : Step::kNeedMore;
        }
        header_.assign(reinterpret_cast<const char*>(d), static_cast<size_t>(end));
        receive_.EraseFront(end);
        headerParsed_ = true;
        static const char kLength[] = "Content-Length: ";
        const size_t at = header_.find(kLength);
        if (at != std::string::npos) {
            if (!ParseContentLength(header_, at + sizeof kLength - 1, kMaxContentLength,
                                    &contentLength_)) {
                return Step::kFailed;
            }
            hasContentLength_ = true;
        } else if (header_.find("Event:") != std::string::npos) {
            eventHeader_ = header_;
        }
        d = receive_.Data();
        len = receive_.Length();
    }

    // The body: exactly Content-Length bytes when the header announced them; otherwise
    // through the next blank line, or empty when there is none.
    int32_t bodyLen;
    if (hasContentLength_) {
        if (len < contentLength_) {
            return Step::kNeedMore;
        }
        bodyLen = contentLength_;
    } else {
        const int end = FindHeaderBlockEnd(d, len);
        bodyLen = end > 0 ? end : 0;
    }
    const char* body = reinterpret_cast<const char*>(d);
    const std::string bodyText(body, strnlen(body, static_cast<size_t>(bodyLen)));

    std::string notification;
    bool notify = false;
    if (bodyText.find("<CONN") != std::string::npos) {
        notification = bodyText;
        notify = true;
    } else if (bodyText.find("--myboundary") != std::string::npos) {
        notification = eventHeader_;
        notify = true;
    } else {
        ZoneGuard g(zone_);
        replyDone_ = true;
        if (bodyText.find("8@") != std::string::npos) {
            // A framed binary reply: the bytes themselves, zero bytes included.
            replyBody_.assign(d, d + bodyLen);
        } else {
            replyBody_.assign(bodyText.begin(), bodyText.end());
        }
        replyText_ = header_;
        ++replies_;
        replyEvent_.Set();
    }
    receive_.EraseFront(bodyLen);
    ResetParse();
    if (notify) {
        Notify(notification);
    }
    return Step::kDone;
}

}  // namespace QOVA
