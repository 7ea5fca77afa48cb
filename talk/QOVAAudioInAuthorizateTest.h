// Probe of a camera's talk endpoint: sends one request and notes whether the camera asks for
// credentials. Every receiver holds one (as media's IAudioInProbe, made by the talk factory),
// constructed and destroyed with it; nothing starts it in this configuration.
//
// Contract:
// - The owner sets the request with SetRequest and calls Probe (no thread running). The first
//   writable event sends the request; any reply containing "401" sets the challenge flag; the
//   probe ends by itself 500 ms after the send (on the injectable clock), whatever came back.
// - The owner reads ChallengeSeen once the thread has ended (ThreadEnded, or HasThread after
//   Stop). The reply buffer keeps at most kMaxReplyBytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/QOVADynamicBuffer.h"
#include "base/QOVAEventClient.h"
#include "media/IAudioInProbe.h"

namespace QOVA {

class QOVAAudioInAuthorizateTest : public QOVAEventClient, public IAudioInProbe {
  public:
    static constexpr uint32_t kAnswerWaitMs = 500;
    static constexpr int32_t kMaxReplyBytes = 16 * 1024;

    QOVAAudioInAuthorizateTest();
    ~QOVAAudioInAuthorizateTest() override;
    QOVAAudioInAuthorizateTest(const QOVAAudioInAuthorizateTest&) = delete;
    QOVAAudioInAuthorizateTest& operator=(const QOVAAudioInAuthorizateTest&) = delete;

    void SetRequest(const std::string& request) { request_ = request; }
    bool Probe(const std::string& host, uint16_t port);
    bool IsStarted() { return HasThread(); }
    bool ChallengeSeen() const override { return challengeSeen_.load(); }

  protected:
    void OnReceive() override;
    void OnSend() override;
    void OnIdle() override;

  private:
    std::string request_;  // set while no thread runs
    std::atomic<bool> challengeSeen_{false};
    bool sent_ = false;      // client thread
    uint32_t sendTick_ = 0;  // client thread
    QOVAByteBuffer reply_;   // client thread
};

}  // namespace QOVA
