// The user-interface thread's wait for worker threads: a nested event loop that returns once
// every worker has reported, while timers, painting and input go on being handled.
//
// Contract:
// - A CompletionEvent belongs to the thread that created it (the user-interface thread). A
//   worker calls Signal once, from any thread; the signal reaches the owner by a queued
//   invocation, so a worker never touches the owner's objects directly.
// - WaitForObjectsPumpingMessages runs on the owner thread only. It has no time limit.
// - While a wait runs, the event loop may deliver remote-control messages and user commands
//   that would close or reopen the very channels a worker is still opening. Such actions go
//   through RunAfterPumpingWait, which runs them at once when no wait is active and otherwise
//   queues them until the outermost wait has returned.
#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <vector>

class CompletionEvent : public QObject {
    Q_OBJECT
  public:
    explicit CompletionEvent(QObject* parent = nullptr);
    ~CompletionEvent() override;

    // Marks the event signalled and wakes the owner's wait. Any thread; later calls are no-ops
    // until Reset.
    void Signal();
    bool IsSignalled() const { return signalled_.load(std::memory_order_acquire); }
    // Owner thread only: makes the event unsignalled again.
    void Reset() { signalled_.store(false, std::memory_order_release); }

  signals:
    // Emitted on the owner thread after Signal.
    void signalled();

  private:
    std::atomic<bool> signalled_{false};
};

// Waits until every event has been signalled, dispatching the owner thread's events meanwhile.
// Returns the number of events waited for; an empty list returns 0 at once. Null entries are
// ignored.
int WaitForObjectsPumpingMessages(const std::vector<CompletionEvent*>& events);

// True while a WaitForObjectsPumpingMessages is running on the calling thread's loop.
bool PumpingWaitActive();

// Runs action now when no wait is active, otherwise once the outermost wait has returned (in
// the order queued). User-interface thread only.
void RunAfterPumpingWait(std::function<void()> action);

// Tests: called on the waiting thread right before each wait starts its nested loop (for
// example to start a timer and see it fire during the wait). Null removes the hook.
void SetPumpingWaitHookForTest(std::function<void()> onWaitStarted);
