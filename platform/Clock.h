// Monotonic time, sleeps and an injectable clock.
//
// Contract:
// - GetTickCount32 is monotonic milliseconds truncated to 32 bits; callers keep wrap-safe
//   arithmetic (unsigned subtraction).
// - Clock() returns the process's current clock. Production code that paces or times out
//   asks it for time and sleeps; tests install a ManualClock with ScopedClock so that long
//   waits run in no time. Safe to call from any thread.
// - WaitMs is the interruptible sleep: it ends at the time or when the given event is
//   signalled, whichever comes first. A worker that must answer a stop or a command at once
//   waits with it on an event that the stop or command sets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/Event.h"

namespace tarv {

// Real monotonic time, never the injected clock.
uint64_t MonotonicMs();
uint64_t MonotonicUs();
uint32_t GetTickCount32();
// Sleeps at least ms milliseconds on CLOCK_MONOTONIC (0 yields).
void PreciseSleepMs(uint32_t ms);

class IClock {
  public:
    virtual ~IClock() = default;
    virtual uint64_t NowMs() = 0;
    virtual void SleepMs(uint32_t ms) = 0;
    // Waits up to ms milliseconds (ms < 0: without limit) or until wake is signalled; true when
    // the signal ended the wait (an auto-reset event's signal is consumed).
    virtual bool WaitMs(Event& wake, int64_t ms) = 0;
};

// The clock in force for pacing, time-outs and back-offs.
IClock& Clock();

// Monotonic clock backed by the real time.
class SystemClock : public IClock {
  public:
    uint64_t NowMs() override;
    void SleepMs(uint32_t ms) override;
    bool WaitMs(Event& wake, int64_t ms) override;
};

// Test clock: time moves only by Advance or by sleeps, which advance it immediately and are
// recorded, so a test can check the exact sleeps code made. A timed WaitMs whose event is not
// signalled is such a sleep (through SleepMs); a wait without limit blocks until the event is
// signalled, as nothing else could end it.
class ManualClock : public IClock {
  public:
    explicit ManualClock(uint64_t startMs = 1000000) : now_(startMs) {}
    uint64_t NowMs() override;
    void SleepMs(uint32_t ms) override;
    bool WaitMs(Event& wake, int64_t ms) override;
    void Advance(uint64_t ms);
    std::vector<uint32_t> Sleeps() const;
    void ClearSleeps();

  private:
    mutable std::mutex sleepsLock_;  // guards sleeps_
    std::vector<uint32_t> sleeps_;
    std::atomic<uint64_t> now_;
};

// Installs a clock for the lifetime of the object (tests only).
class ScopedClock {
  public:
    explicit ScopedClock(IClock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

  private:
    IClock* previous_;
};

}  // namespace tarv
