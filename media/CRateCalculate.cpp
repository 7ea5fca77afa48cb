/*
 * Turns added counts into a per-second rate, recomputed only inside Update, so the last rate
 * stands once calls stop.
 */
#include "media/CRateCalculate.h"

#include "platform/Clock.h"

void CRateCalculate::Update(uint32_t count) {
    const uint32_t now = static_cast<uint32_t>(tarv::Clock().NowMs());
    std::lock_guard<std::mutex> lock(windowLock_);
    if (restart_) {
        windowStart_ = now;
        restart_ = false;
        return;
    }
    total_ += count;
    // Unsigned subtraction keeps the difference right when the 32-bit millisecond count wraps
    // between two calls.
    const uint32_t elapsed = now - windowStart_;
    if (elapsed >= windowMs_) {
        // 64-bit product so that a busy window cannot wrap the rate.
        rate_.store(static_cast<uint32_t>((uint64_t{total_} * 1000 + 500) / elapsed),
                    std::memory_order_relaxed);
        total_ = 0;
        windowStart_ = now;
    }
}
