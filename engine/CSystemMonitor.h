// The monitor thread of one camera session. Each pass it keeps the one-second statistics
// (CSystemAnalytics), runs the commands the session scheduled (CScheduler: the reconnects that
// receivers' loss reports ask for) and frees frame records some time after their last user
// released them (CGarbageCollector).
//
// Contract:
// - Threads: one monitor thread, started by the constructor (unless a test drives the passes
//   itself), ended by StopMonitor or the destructor. Its passes run in the order statistics,
//   scheduler, collector; see each base for its locks. The monitor's own lock is MonitorWake's
//   idle lock, taken before the bases' locks when the thread decides how long to sleep.
// - The thread sleeps kPeriodMs between passes while anything waits in a base (a command, a
//   frame, a statistics entry), and otherwise sleeps until a schedule, a hand-over or a stop
//   wakes it: an idle session costs no wake-ups. Only a command due now and a stop cut a period
//   short (MonitorWake); the periodic command's re-arm, frames and statistics entries wait for
//   the next pass, so a periodic command runs once per period.
// - What may block: a command the scheduler runs may join a receive thread; StopMonitor waits
//   for a pass under way, so it must not be called from a command.
// - StopMonitor also empties the command list; the destructor stops the thread without
//   emptying it, then the bases free what they hold.
#pragma once

#include <cstdint>

#include "base/QOVABaseThread.h"
#include "engine/CGarbageCollector.h"
#include "engine/CScheduler.h"
#include "engine/CSystemAnalytics.h"
#include "engine/MonitorWake.h"

class CSystemMonitor : public QOVA::QOVABaseThread,
                       public CSystemAnalytics,
                       public CScheduler,
                       public CGarbageCollector {
  public:
    static constexpr uint32_t kPeriodMs = 60;

    // Starts the thread when `start` (tests drive the passes themselves otherwise).
    explicit CSystemMonitor(ISchedulerTarget* first, bool start = true);
    ~CSystemMonitor() override;

    // Stops the thread and empties the command list.
    void StopMonitor();
    // Hands a frame record to the collector (CGarbageCollector::Add).
    void AddFrame(AssembledFrame* frame) { CGarbageCollector::Add(frame); }

    // One whole pass, as the thread makes it.
    void Pass();

  protected:
    uint32_t Run() override;
    void OnStopRequested() override { wake_.Now(); }

  private:
    bool Busy();

    MonitorWake wake_;
};
