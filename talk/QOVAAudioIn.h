// Two-way-audio input client, a TCP event client. In this configuration it is only ever
// constructed and destroyed: receivers and the wave-out player embed it, nothing starts its
// thread, and it opens no device and no socket.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/QOVAEventClient.h"

namespace QOVA {

class QOVAAudioIn : public QOVAEventClient {
  public:
    QOVAAudioIn();
    ~QOVAAudioIn() override;
    QOVAAudioIn(const QOVAAudioIn&) = delete;
    QOVAAudioIn& operator=(const QOVAAudioIn&) = delete;

    // 1 while microphone capture runs; stays 0 here because capture is never started.
    uint8_t CaptureFlag() const { return capturing_.load(); }

  private:
    std::atomic<uint8_t> capturing_{0};
};

}  // namespace QOVA
