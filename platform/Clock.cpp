/*
 * Reads real time from CLOCK_MONOTONIC and keeps an atomic pointer to the clock in force, which
 * starts at the system clock. Clock() loads that pointer and ScopedClock swaps it, while
 * ManualClock turns sleeps into additions to a counter.
 */
#include "platform/Clock.h"

#include <sched.h>
#include <algorithm>
#include <cerrno>
#include <ctime>

namespace tarv {

namespace {
SystemClock g_systemClock;
std::atomic<IClock*> g_clock{&g_systemClock};
}  // namespace

uint64_t MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL +
           static_cast<uint64_t>(ts.tv_nsec) / 1000U;
}

uint64_t MonotonicMs() {
    return MonotonicUs() / 1000U;
}

uint32_t GetTickCount32() {
    // Wraps after about 49.7 days; unsigned subtraction still works across the wrap: 5 -
    // 4294967290 gives 11.
    return static_cast<uint32_t>(MonotonicMs());
}

void PreciseSleepMs(uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Carries into the seconds, as tv_nsec must stay below one second: 1500 ms from 10.7 s gives
    // 11 s + 1.2e9 ns, then 12.2 s.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    // The deadline is absolute, so resuming after a signal handler does not lengthen the sleep.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

IClock& Clock() {
    return *g_clock.load(std::memory_order_acquire);
}

uint64_t SystemClock::NowMs() {
    return MonotonicMs();
}
void SystemClock::SleepMs(uint32_t ms) {
    PreciseSleepMs(ms);
}

bool SystemClock::WaitMs(Event& wake, int64_t ms) {
    return wake.Wait(ms);
}

uint64_t ManualClock::NowMs() {
    return now_.load();
}

void ManualClock::SleepMs(uint32_t ms) {
    {
        std::lock_guard<std::mutex> g(sleepsLock_);
        sleeps_.push_back(ms);
    }
    now_.fetch_add(ms);
}

bool ManualClock::WaitMs(Event& wake, int64_t ms) {
    if (ms < 0) {
        return wake.Wait(-1);
    }
    // Polled first, so a signal already set is reported without moving the time or recording a
    // sleep.
    if (wake.Wait(0)) {
        return true;
    }
    SleepMs(static_cast<uint32_t>(std::min<int64_t>(ms, UINT32_MAX)));
    return false;
}

void ManualClock::Advance(uint64_t ms) {
    now_.fetch_add(ms);
}

std::vector<uint32_t> ManualClock::Sleeps() const {
    std::lock_guard<std::mutex> g(sleepsLock_);
    return sleeps_;
}

void ManualClock::ClearSleeps() {
    std::lock_guard<std::mutex> g(sleepsLock_);
    sleeps_.clear();
}

// The given clock must outlive this object, and nested scopes must end in reverse order to restore
// the right clock.
ScopedClock::ScopedClock(IClock& clock) : previous_(g_clock.exchange(&clock)) {}
ScopedClock::~ScopedClock() {
    g_clock.store(previous_);
}

}  // namespace tarv
