// Base of every object that owns one worker thread.
//
// Contract:
// - Start (any thread) creates the worker and returns 2; it returns 1 while a thread runs or
//   has ended without being reaped by Stop, and 0 when the thread could not be created.
//   Start and Stop are serialised by the thread zone, so racing Starts create one thread.
// - Run (worker thread) loops while IsRunning() and returns once it is false. A Run that ends
//   by itself (a one-shot job, a failed set-up, a closed connection) clears the flag before
//   returning; the base clears it too once Run has returned, so IsRunning() is false
//   whenever no Run is under way. Run must never take the thread zone and must never call
//   Stop on its own object (that would wait for itself).
// - Stop (any thread but the worker) clears the flag and joins the worker without a limit.
//   Called on the worker itself it only clears the flag (and traces it): it neither waits
//   for itself nor takes the zone, which an owner's concurrent Stop holds while it joins.
//   Derived classes whose Run uses their own members call Stop in their own destructor; the
//   base destructor's join is the last guard.
// - OnStopRequested runs on the stopping thread right after Stop clears the flag and before it
//   joins: a worker that sleeps on an event of its own is woken there, so no wait outlives a
//   stop. It must not block and must not take the thread zone.
// - ThreadEnded() is a manual-reset event set when Run returns; waits over thread ends use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "base/QOVA_CRITICAL_ZONE.h"
#include "platform/Event.h"

namespace QOVA {

class QOVABaseThread {
  public:
    QOVABaseThread();
    virtual ~QOVABaseThread();
    QOVABaseThread(const QOVABaseThread&) = delete;
    QOVABaseThread& operator=(const QOVABaseThread&) = delete;

    int Start();
    void Stop();

    bool IsRunning() const { return running_.load(std::memory_order_acquire); }
    // True while a thread exists that Stop has not reaped (running or ended by itself).
    // Takes the thread zone: never call it from Run.
    bool HasThread();
    uint32_t ThreadId() const { return threadId_.load(); }
    tarv::Event& ThreadEnded() { return ended_; }
    // True when called on this object's own worker thread.
    bool IsWorkerThread() const;

  protected:
    virtual uint32_t Run() = 0;
    virtual void OnStopRequested() {}
    void SetRunning(bool running) { running_.store(running, std::memory_order_release); }

    // Test hook: makes the next thread creation fail, as an exhausted system would.
    static void FailNextThreadCreationForTest();

  private:
    static uint32_t ThreadProc(QOVABaseThread* self);
    void JoinLocked();

    std::thread thread_;  // the worker; guarded by threadZone_
    std::atomic<uint32_t> threadId_{0};
    std::atomic<bool> running_{false};
    QOVA_CRITICAL_ZONE threadZone_;  // guards thread_ (creation, joining, reaping)
    tarv::Event ended_{tarv::Event::Mode::Manual, false};
    std::atomic<uint32_t> exitCode_{0};
    std::atomic<std::thread::id> workerId_{};
};

}  // namespace QOVA
