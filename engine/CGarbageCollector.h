// Deferred freeing of frame records: a record handed over is freed kReleaseDelayMs after the
// collector first saw it idle (busy count 0), so a user that still reads it is never cut off.
//
// Contract:
// - The collector owns every record handed to Add. Add may be called from any thread; Tick runs
//   on the monitor thread; collectorLock_ guards both lists and is held for a whole pass. Busy
//   counts are read without the lock (they are atomics of the record).
// - Stamps are 32-bit ticks of the injectable clock, compared wrap-safe, written into the
//   record's reserved word.
// - Destruction frees what it holds; a record still in use is waited for at most kBusyWaitMs,
//   then left allocated with a trace line (freeing it under its user would be worse).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/MonitorWake.h"

struct AssembledFrame;

class CGarbageCollector {
  public:
    static constexpr uint32_t kReleaseDelayMs = 2000;
    static constexpr uint32_t kBusyWaitMs = 2000;

    CGarbageCollector() = default;
    ~CGarbageCollector();
    CGarbageCollector(const CGarbageCollector&) = delete;
    CGarbageCollector& operator=(const CGarbageCollector&) = delete;

    // Takes ownership of the record (null is ignored).
    void Add(AssembledFrame* frame);
    // Records held: not yet seen idle, and waiting for their delay.
    size_t PendingFrames();
    size_t ReleasingFrames();
    size_t HeldFrames();
    // Time and sequence of every record held, those not yet seen idle first, each list in the
    // order the records came (for inspection).
    std::vector<std::pair<int64_t, int64_t>> HeldStamps();
    // The collector pass.
    void Tick();

  protected:
    // The monitor's wake-up; set before the monitor thread starts. A record handed over waits
    // for the next pass: Add wakes only a monitor that sleeps without a limit.
    void SetWake(MonitorWake* wake) { wake_ = wake; }

  private:
    std::mutex collectorLock_;  // guards pending_ and releasing_
    std::vector<AssembledFrame*> pending_;
    std::vector<AssembledFrame*> releasing_;
    MonitorWake* wake_ = nullptr;
};
