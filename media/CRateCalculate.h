// Averages the counts its callers add over windows of at least one second.
//
// Every receiver adds bits (8 per byte), so Rate() is in bits per second. Update may be called
// from several threads at once (an RTSP receiver's tracks can arrive on threads of their own):
// windowLock_ guards the window; Rate is read by others as a plain word.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

class CRateCalculate {
  public:
    CRateCalculate() = default;
    virtual ~CRateCalculate() = default;

    // The first call after construction only opens the window; its count is not added.
    void Update(uint32_t count);
    uint32_t Rate() const { return rate_.load(std::memory_order_relaxed); }

  private:
    std::mutex windowLock_;  // guards restart_, total_ and windowStart_
    bool restart_ = true;
    uint32_t windowMs_ = 1000;
    uint32_t total_ = 0;
    uint32_t windowStart_ = 0;
    std::atomic<uint32_t> rate_{0};
};
