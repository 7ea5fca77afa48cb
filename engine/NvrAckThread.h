// The acknowledgement thread of an NVR playback: "ACK_CMD" on the control connection every
// interval (3 s), the first one interval after the start; its answer is not examined (each
// waits kAckWaitMs).
//
// Contract: the thread starts in the constructor and ends in Stop or the destructor, which
// wake its wait and join it, so a stop takes effect at once. A connection that the NVR closed
// reconnects when the next acknowledgement is sent on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/Event.h"

class NvrControlConnection;

class NvrAckThread {
  public:
    static constexpr int64_t kIntervalMs = 3000;

    NvrAckThread(std::shared_ptr<NvrControlConnection> control, int64_t intervalMs = kIntervalMs);
    ~NvrAckThread();
    NvrAckThread(const NvrAckThread&) = delete;
    NvrAckThread& operator=(const NvrAckThread&) = delete;

    void Stop();
    bool Running() const { return running_.load(); }

  private:
    void Run();

    const std::shared_ptr<NvrControlConnection> control_;
    const int64_t intervalMs_;
    std::atomic<bool> running_{true};
    tarv::Event wake_{tarv::Event::Mode::Manual};
    std::thread thread_;
};
