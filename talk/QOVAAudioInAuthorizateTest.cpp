/*
 * Sends a prepared request once the socket can be written, then gathers the reply and watches it
 * for "401" until a fixed wait after the send has passed.
 */
#include "talk/QOVAAudioInAuthorizateTest.h"

#include <sys/socket.h>

#include <string_view>

#include "platform/Clock.h"

namespace QOVA {

QOVAAudioInAuthorizateTest::QOVAAudioInAuthorizateTest() = default;

QOVAAudioInAuthorizateTest::~QOVAAudioInAuthorizateTest() {
    Stop();
}

bool QOVAAudioInAuthorizateTest::Probe(const std::string& host, uint16_t port) {
    host_ = host;
    port_ = port;
    // Cleared before Start, because the handlers on the client thread use these fields from then
    // on.
    sent_ = false;
    sendTick_ = 0;
    reply_.SetLength(0);
    challengeSeen_.store(false);
    return Start() == 2;
}

void QOVAAudioInAuthorizateTest::OnSend() {
    if (!request_.empty()) {
        SendLocked(request_.data(), static_cast<int>(request_.size()));
    }
    sent_ = true;
    sendTick_ = static_cast<uint32_t>(tarv::Clock().NowMs());
}

void QOVAAudioInAuthorizateTest::OnReceive() {
    uint8_t bytes[1460];
    const ssize_t n = ::recv(socket_.Handle(), bytes, sizeof bytes, 0);
    if (n <= 0) {
        return;
    }
    // With 15000 bytes held and 1460 more read, 16460 exceeds 16384, so just the last 2 stay
    // before the append.
    if (reply_.Length() + n > kMaxReplyBytes) {
        // Only whether "401" was seen matters; keep a tail that a split "401" could span.
        reply_.EraseFront(reply_.Length() - 2);
    }
    reply_.Append(bytes, static_cast<int32_t>(n));
    const std::string_view text(reinterpret_cast<const char*>(reply_.Data()),
                                static_cast<size_t>(reply_.Length()));
    if (text.find("401") != std::string_view::npos) {
        challengeSeen_.store(true);
    }
}

void QOVAAudioInAuthorizateTest::OnIdle() {
    const uint32_t now = static_cast<uint32_t>(tarv::Clock().NowMs());
    // Unsigned subtraction gives the right elapsed time even when the tick wraps; before the send
    // there is no deadline.
    if (sent_ && now - sendTick_ > kAnswerWaitMs) {
        SetRunning(false);
    }
}

}  // namespace QOVA
