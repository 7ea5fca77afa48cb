// The user-interface thread's wait for worker threads: a nested event loop that returns once
// every worker has reported, while timers, painting and input go on being handled.
//
// Contract:
// - A CompletionEvent belongs to the thread that created it (the user-interface thread). A
//   worker calls Signal once, from any thread; Signal touches no Qt object: it publishes through
//   an atomic and wakes the owner's event loop through an event descriptor that a socket
//   notifier of the owner watches. After Signal returns, the worker must not touch the event.
// - Everything the worker wrote before Signal is visible to the owner once IsSignalled is true.
// - WaitForObjectsPumpingMessages runs on the owner thread only. It has no time limit.
// - While a wait runs, the event loop may deliver remote-control messages and user commands
//   that would close or reopen the very channels a worker is still opening. Such actions go
//   through RunAfterPumpingWait, which runs them at once when no wait is active and otherwise
//   queues them until the outermost wait has returned.
#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class CompletionEvent;
int WaitForObjectsPumpingMessages(const std::vector<CompletionEvent*>& events);

class CompletionEvent : public QObject {
    Q_OBJECT
  public:
    explicit CompletionEvent(QObject* parent = nullptr);
    ~CompletionEvent() override;

    // Marks the event signalled and wakes the owner's wait. Any thread, once per Reset.
    void Signal();
    // Owner thread: true once the signal has been delivered to the owner.
    bool IsSignalled() const { return delivered_; }
    // Owner thread only: makes the event unsignalled again.
    void Reset();

  signals:
    // Emitted on the owner thread when the signal arrives.
    void signalled();

  private:
    friend int WaitForObjectsPumpingMessages(const std::vector<CompletionEvent*>& events);
    void Deliver();

    int fd_ = -1;                         // event descriptor written by Signal
    std::unique_ptr<QObject> notifier_;   // the owner's watch on fd_
    std::atomic<bool> signalled_{false};  // published by Signal before it wakes the owner
    bool delivered_ = false;              // owner thread only
};

// Waits until every event has been signalled, dispatching the owner thread's events meanwhile.
// Returns the number of events waited for; an empty list returns 0 at once. Null entries are
// ignored.
int WaitForObjectsPumpingMessages(const std::vector<CompletionEvent*>& events);

// True while a WaitForObjectsPumpingMessages is running on the calling thread's loop.
bool PumpingWaitActive();

// Marks a stretch of user-interface work as part of a wait (for example completing the workers'
// results after the wait proper): actions queued by RunAfterPumpingWait meanwhile run when the
// outermost scope ends.
class PumpingWaitScope {
  public:
    PumpingWaitScope();
    ~PumpingWaitScope();
    PumpingWaitScope(const PumpingWaitScope&) = delete;
    PumpingWaitScope& operator=(const PumpingWaitScope&) = delete;
};

// Runs action now when no wait is active, otherwise once the outermost wait has returned (in
// the order queued). User-interface thread only.
void RunAfterPumpingWait(std::function<void()> action);

// Tests: called on the waiting thread right before each wait starts its nested loop (for
// example to start a timer and see it fire during the wait). Null removes the hook.
void SetPumpingWaitHookForTest(std::function<void()> onWaitStarted);
