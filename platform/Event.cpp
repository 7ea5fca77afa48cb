/*
 * Builds waitable events from a mutex, a flag and a condition variable. Wait sleeps on the event's
 * own condition variable, whereas WaitAny registers one Waiter with all its events and sleeps on
 * that. Set raises the flag and then wakes both kinds; whoever wakes must still take the signal
 * through TryConsumeLocked, so an auto-reset signal goes to one waiter only.
 */
#include "platform/Event.h"

#include <algorithm>
#include <chrono>

namespace tarv {

// A waiter registered with several events at once by WaitAny.
struct Event::Waiter {
    std::mutex lock;  // guards fired
    std::condition_variable cv;
    bool fired = false;
};

Event::Event(Mode mode, bool initiallySet) : mode_(mode), signalled_(initiallySet) {}

Event::~Event() = default;

void Event::Set() {
    std::lock_guard<std::mutex> g(stateLock_);
    signalled_ = true;
    for (Waiter* w : waiters_) {
        // Lock order is the event's lock, then the waiter's. WaitAny never takes an event's lock
        // while holding the waiter's, which would risk deadlock.
        std::lock_guard<std::mutex> wg(w->lock);
        w->fired = true;
        w->cv.notify_all();
    }
    if (mode_ == Mode::Manual) {
        cv_.notify_all();
    } else {
        cv_.notify_one();
    }
}

void Event::Reset() {
    std::lock_guard<std::mutex> g(stateLock_);
    signalled_ = false;
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> g(stateLock_);
    return signalled_;
}

// The caller holds stateLock_, so testing and clearing the flag are one step.
bool Event::TryConsumeLocked() {
    if (!signalled_) {
        return false;
    }
    if (mode_ == Mode::Auto) {
        signalled_ = false;
    }
    return true;
}

bool Event::Wait(int64_t timeoutMs) {
    std::unique_lock<std::mutex> g(stateLock_);
    if (timeoutMs < 0) {
        cv_.wait(g, [this] { return signalled_; });
    } else if (!cv_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                             [this] { return signalled_; })) {
        return false;
    }
    return TryConsumeLocked();
}

int WaitAny(const std::vector<Event*>& events, int64_t timeoutMs) {
    if (events.empty()) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Event::Waiter waiter;
    // Registered before the first scan, so a Set that falls between the scan and the sleep still
    // marks the waiter fired.
    for (Event* e : events) {
        std::lock_guard<std::mutex> g(e->stateLock_);
        e->waiters_.push_back(&waiter);
    }
    int result = -1;
    for (;;) {
        // The lowest index wins: with events 1 and 2 both set, 1 is returned and 2 keeps its
        // signal.
        for (size_t i = 0; i < events.size() && result < 0; ++i) {
            std::lock_guard<std::mutex> g(events[i]->stateLock_);
            if (events[i]->TryConsumeLocked()) {
                result = static_cast<int>(i);
            }
        }
        if (result >= 0) {
            break;
        }
        std::unique_lock<std::mutex> wl(waiter.lock);
        if (!waiter.fired) {
            if (timeoutMs < 0) {
                waiter.cv.wait(wl, [&] { return waiter.fired; });
            } else if (!waiter.cv.wait_until(wl, deadline, [&] { return waiter.fired; })) {
                break;
            }
        }
        // Cleared before the next scan, so a Set during that scan is noticed. The scan may find
        // nothing if another thread consumed the signal; the loop then sleeps again until the same
        // deadline.
        waiter.fired = false;
    }
    // The waiter lives on this stack, so every event must forget it before returning. Set touches
    // waiters only under the event's lock, so none can be using it after removal.
    for (Event* e : events) {
        std::lock_guard<std::mutex> g(e->stateLock_);
        auto& ws = e->waiters_;
        ws.erase(std::remove(ws.begin(), ws.end(), &waiter), ws.end());
    }
    return result;
}

bool WaitAll(const std::vector<Event*>& events, int64_t timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    for (Event* e : events) {
        int64_t left = -1;
        if (timeoutMs >= 0) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count();
            // All events share one budget: with 100 ms, if the first takes 30, the second gets 70.
            // At 0 left, a signal already set still counts. Auto-reset events passed before a
            // time-out stay consumed.
            left = std::max<int64_t>(0, timeoutMs - spent);
        }
        if (!e->Wait(left)) {
            return false;
        }
    }
    return true;
}

}  // namespace tarv
