#include "engine/NvrControlConnection.h"

#include "engine/NvsmgrRequest.h"
#include "platform/Clock.h"

namespace {

int64_t NowMs() {
    return static_cast<int64_t>(tarv::Clock().NowMs());
}

// Waits for the reply event or one of the abort events; true when the reply event fired.
bool WaitForReply(tarv::Event& reply, const std::vector<tarv::Event*>& aborts, int64_t waitMs) {
    if (waitMs <= 0) {
        return reply.IsSet();
    }
    std::vector<tarv::Event*> events;
    events.reserve(aborts.size() + 1);
    events.push_back(&reply);
    for (tarv::Event* abort : aborts) {
        if (abort != nullptr) {
            if (abort->IsSet()) {
                return reply.IsSet();
            }
            events.push_back(abort);
        }
    }
    return tarv::WaitAny(events, waitMs) == 0;
}

}  // namespace

bool NvrControlConnection::Reply::Ok() const {
    return answered && NvsmgrRequest::IsSuccessReply(header);
}

void NvrControlConnection::Client::OnConnect() {
    CServerPushClient::OnConnect();
    if (ConnectError() == 0) {
        connected_.Set();
    }
}

NvrControlConnection::NvrControlConnection(std::string host, uint16_t port,
                                           IServerPushListener* listener)
    : host_(std::move(host)), port_(port) {
    client_.SetListener(listener);
}

NvrControlConnection::~NvrControlConnection() {
    client_.SetListener(nullptr);
    client_.Stop();
}

void NvrControlConnection::Open(const std::vector<tarv::Event*>& aborts) {
    std::lock_guard<std::mutex> guard(requestLock_);
    if (!client_.Start(host_, port_, kConnectionRequest)) {
        return;
    }
    owedSinceMs_ = NowMs();
    owed_ = !WaitForReply(client_.ReplyEvent(), aborts, kConnectWaitMs);
    if (!owed_) {
        client_.GetReply();
    }
}

void NvrControlConnection::OpenWithoutRequest(const std::vector<tarv::Event*>& aborts) {
    std::lock_guard<std::mutex> guard(requestLock_);
    client_.ConnectedEvent().Reset();
    if (!client_.Start(host_, port_, std::string())) {
        return;
    }
    // Nothing was sent, so nothing answers: the wait ends once the connection is up (or
    // closed, which wakes the reply event).
    std::vector<tarv::Event*> ends = aborts;
    ends.push_back(&client_.ReplyEvent());
    WaitForReply(client_.ConnectedEvent(), ends, kConnectWaitMs);
}

NvrControlConnection::Reply NvrControlConnection::Request(const std::string& text, int waitMs,
                                                          const std::vector<tarv::Event*>& aborts,
                                                          bool withBody) {
    std::lock_guard<std::mutex> guard(requestLock_);
    return RequestLocked(text, waitMs, aborts, true, withBody);
}

NvrControlConnection::Reply NvrControlConnection::RequestLocked(
    const std::string& text, int waitMs, const std::vector<tarv::Event*>& aborts, bool drainOwed,
    bool withBody) {
    if (owed_ && drainOwed) {
        // Drop an answer that is still on its way, so it is not taken for this request's.
        const int64_t left = owedSinceMs_ + kLateAnswerMs - NowMs();
        if (WaitForReply(client_.ReplyEvent(), aborts, left)) {
            client_.GetReply();
        }
        owed_ = false;
    }
    client_.SendRequest(text);
    Reply reply;
    reply.answered = WaitForReply(client_.ReplyEvent(), aborts, waitMs);
    if (reply.answered) {
        reply.header = client_.GetReply();
        // A connection that closed wakes the wait with an empty reply: no answer.
        reply.answered = !reply.header.empty();
        if (reply.answered && withBody) {
            reply.body = client_.GetReplyBody();
        }
    } else {
        owed_ = true;
        owedSinceMs_ = NowMs();
    }
    return reply;
}

std::string NvrControlConnection::KickRequest(const std::string& threadId,
                                              const std::string& hostText, const char* role) {
    return "GET /Forcekick.set?ITSELF&THREAD_ID=" + threadId + " HTTP/1.1\r\nHost: " + hostText +
           "\r\nAccept-Encoding: gzip, deflate\r\n" + role + "\r\n\r\n";
}

void NvrControlConnection::Kick(const std::string& threadId, const std::string& hostText) {
    std::lock_guard<std::mutex> guard(requestLock_);
    for (const char* role : {"Thumbnail Socket", "Control Socket"}) {
        // A stop does not wait for owed answers: the kicks' own answers are not examined.
        RequestLocked(KickRequest(threadId, hostText, role), kKickWaitMs, {}, false);
    }
}
