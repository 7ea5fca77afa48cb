#include "engine/NvrControlConnection.h"

#include <algorithm>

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
    const uint64_t before = client_.RepliesReceived();
    if (!client_.Start(host_, port_, kConnectionRequest)) {
        return;
    }
    // A new connection: nothing of an earlier one is owed on it.
    owed_.clear();
    paired_ = before;
    if (WaitForReply(client_.ReplyEvent(), aborts, kConnectWaitMs) &&
        client_.RepliesReceived() > before) {
        client_.GetReply();
        paired_ = before + 1;
    } else {
        owed_.push_back({false, NowMs() + kLateAnswerMs});
    }
}

void NvrControlConnection::OpenWithoutRequest(const std::vector<tarv::Event*>& aborts) {
    std::lock_guard<std::mutex> guard(requestLock_);
    client_.ConnectedEvent().Reset();
    if (!client_.Start(host_, port_, std::string())) {
        return;
    }
    owed_.clear();
    paired_ = client_.RepliesReceived();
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
    return RequestLocked(text, waitMs, aborts, false, withBody);
}

void NvrControlConnection::Acknowledge(const std::vector<tarv::Event*>& aborts) {
    std::lock_guard<std::mutex> guard(requestLock_);
    RequestLocked(kAck, kAckWaitMs, aborts, true);
}

void NvrControlConnection::DropFrontOwedLocked() {
    if (owed_.front().ack && ackHabit_ == AckHabit::kUnknown) {
        // An acknowledgement owed this long: this NVR does not answer them.
        ackHabit_ = AckHabit::kSilent;
    }
    owed_.pop_front();
}

void NvrControlConnection::SettleLocked(uint64_t received, int64_t nowMs) {
    while (paired_ < received) {
        ++paired_;
        if (owed_.empty()) {
            // A reply nothing was owed for: an acknowledgement answered after all.
            if (ackHabit_ == AckHabit::kSilent) {
                ackHabit_ = AckHabit::kUnknown;
            }
            continue;
        }
        if (owed_.front().ack) {
            ackHabit_ = AckHabit::kAnswers;
        }
        owed_.pop_front();
    }
    while (!owed_.empty() && owed_.front().untilMs <= nowMs) {
        DropFrontOwedLocked();
    }
}

NvrControlConnection::Reply NvrControlConnection::RequestLocked(
    const std::string& text, int waitMs, const std::vector<tarv::Event*>& aborts, bool ack,
    bool withBody) {
    const int64_t start = NowMs();
    const uint64_t connection = client_.ConnectionsStarted();
    const uint64_t before = client_.SendRequest(text);
    if (client_.ConnectionsStarted() != connection) {
        // The connection had ended and this request opened a new one: nothing is owed on it.
        owed_.clear();
        paired_ = before;
    }
    SettleLocked(before, start);
    // This request's answer is the reply after those of the owed requests ahead of it that are
    // answered. When r replies have come since it was sent, the last is its own once every
    // owed request from the r-th on can no longer be answered.
    const size_t ahead = owed_.size();
    const int64_t deadline = start + std::max(waitMs, 0);
    Reply reply;
    uint64_t since = 0;  // replies since the send
    for (;;) {
        const int64_t now = NowMs();
        since = client_.RepliesReceived() - before;
        int64_t undecidedUntil = 0;  // when the owed requests that could still answer first end
        if (since > 0 && since <= ahead) {
            for (size_t i = static_cast<size_t>(since) - 1; i < ahead; ++i) {
                undecidedUntil = std::max(undecidedUntil, owed_[i].untilMs);
            }
        }
        if (since > ahead || (since > 0 && undecidedUntil <= now)) {
            reply.answered = true;
            break;
        }
        if (now >= deadline) {
            break;
        }
        int64_t wakeAt = deadline;
        if (since > 0) {
            wakeAt = std::min(wakeAt, undecidedUntil);
        }
        if (client_.ArmReplyEventFor(before + since + 1)) {
            const int64_t left = wakeAt - NowMs();
            if (left > 0 && !WaitForReply(client_.ReplyEvent(), aborts, left)) {
                bool aborted = false;
                for (tarv::Event* abort : aborts) {
                    aborted = aborted || (abort != nullptr && abort->IsSet());
                }
                if (aborted) {
                    since = client_.RepliesReceived() - before;
                    break;
                }
            }
        } else if (client_.RepliesReceived() - before == since) {
            // The connection ended: no further reply comes on it.
            break;
        }
    }
    if (reply.answered) {
        reply.header = client_.GetReply();
        // A connection that closed wakes the wait with an empty reply: no answer.
        reply.answered = !reply.header.empty();
        if (reply.answered && withBody) {
            reply.body = client_.GetReplyBody();
        }
        // The replies before its own answered the owed requests at the front; the rest of those
        // ahead were never answered.
        SettleLocked(before + since - 1, NowMs());
        while (!owed_.empty()) {
            DropFrontOwedLocked();
        }
        paired_ = before + since;
        return reply;
    }
    // Unanswered in its wait: the replies that came answered the owed requests ahead, and this
    // one is owed behind them (an acknowledgement only while the NVR may answer it).
    SettleLocked(before + since, NowMs());
    if (!ack || ackHabit_ != AckHabit::kSilent) {
        owed_.push_back({ack, NowMs() + kLateAnswerMs});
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
        // The kicks' own answers are not examined; each waits at most kKickWaitMs.
        RequestLocked(KickRequest(threadId, hostText, role), kKickWaitMs, {}, false);
    }
}
