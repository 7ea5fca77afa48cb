// Waitable events in place of the Windows event objects.
//
// Contract:
// - An Event is auto-reset (a successful wait consumes the signal) or manual-reset
//   (stays signalled until Reset). Set, Reset and Wait may be called from any thread.
// - WaitAny and WaitAll block the calling thread only; they take no lock of the caller.
// - A thread end is represented by a manual-reset Event that the thread's owner sets when
//   the thread body returns (see QOVA::QOVABaseThread); waiting for it is waiting for the end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tarv {

class Event {
  public:
    enum class Mode { Auto, Manual };

    explicit Event(Mode mode = Mode::Auto, bool initiallySet = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // Waits until signalled. timeoutMs < 0 waits without limit. Returns true when the
    // signal was seen (and, for an auto-reset event, consumed).
    bool Wait(int64_t timeoutMs = -1);
    bool IsSet() const;

  private:
    friend int WaitAny(const std::vector<Event*>& events, int64_t timeoutMs);
    struct Waiter;
    bool TryConsumeLocked();

    const Mode mode_;
    mutable std::mutex stateLock_;  // guards signalled_ and waiters_
    std::condition_variable cv_;
    bool signalled_;
    std::vector<Waiter*> waiters_;
};

// Waits until one of the events is signalled; returns its index, or -1 on time-out.
// An auto-reset event that wakes the wait is consumed. timeoutMs < 0 waits without limit.
int WaitAny(const std::vector<Event*>& events, int64_t timeoutMs = -1);

// Waits until every event has been seen signalled (each auto-reset one is consumed once).
// Returns false on time-out. timeoutMs < 0 waits without limit.
bool WaitAll(const std::vector<Event*>& events, int64_t timeoutMs = -1);

}  // namespace tarv
