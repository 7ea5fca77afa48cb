// The monitor thread of one camera session: it runs the commands the session schedules (the
// reconnects that receivers' loss reports ask for) and frees frame records some time after
// their last user released them.
//
// Contract:
// - Schedule may be called from any thread, receive threads included, while they hold their
//   callback zone: it only appends under the list lock and wakes the thread, never waits for
//   a command to run.
// - The monitor takes the due entries out under the list lock and runs them after releasing
//   it, so no append ever waits behind a command; a command may join a receive thread.
// - Each entry carries the session's connection generation; the target drops entries of an
//   older generation. Due times are monotonic seconds, so a wall-clock step changes nothing.
// - Locks: listLock_ guards entries_; targetLock_ guards target_ and is held while a command
//   runs (SetTarget(nullptr) therefore waits for a running command); collectorLock_ guards the
//   collector's lists.
// - The thread waits for a schedule or a stop; it wakes every kPeriodMs only while frames wait
//   to be freed.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/QOVABaseThread.h"
#include "platform/Event.h"

struct AssembledFrame;

class ISchedulerTarget {
  public:
    virtual ~ISchedulerTarget() = default;
    // Command 0 reconnect video, 2 restart talk, 3 reconnect audio.
    virtual void RunScheduledCommand(int32_t command, uint64_t generation) = 0;
};

class CSystemMonitor : public QOVA::QOVABaseThread {
  public:
    static constexpr uint32_t kPeriodMs = 60;
    static constexpr uint32_t kReleaseDelayMs = 2000;
    // How long destruction waits for a record still in use before it leaves it allocated.
    static constexpr uint32_t kBusyWaitMs = 2000;

    struct Entry {
        int32_t command = 0;
        uint64_t dueSeconds = 0;
        uint64_t generation = 0;
    };

    // Starts the thread when `start` (tests drive the passes themselves otherwise).
    explicit CSystemMonitor(ISchedulerTarget* target, bool start = true);
    ~CSystemMonitor() override;

    void SetTarget(ISchedulerTarget* target);
    // Appends an entry due now.
    void Schedule(int32_t command, uint64_t generation);
    void ScheduleAt(int32_t command, uint64_t dueSeconds, uint64_t generation);
    // Stops the thread and empties the command list.
    void StopMonitor();
    size_t PendingCommands();

    // Hands a frame record to the collector, which frees it kReleaseDelayMs after it was
    // first seen idle. The collector owns it from here on.
    void AddFrame(AssembledFrame* frame);
    size_t HeldFrames();

    // One pass each (the thread runs both).
    void TickScheduler();
    void TickCollector();

  protected:
    uint32_t Run() override;
    void OnStopRequested() override { wake_.Set(); }

  private:
    static uint64_t NowSeconds();

    std::mutex listLock_;  // guards entries_
    std::vector<Entry> entries_;
    std::mutex targetLock_;  // guards target_; held while a command runs
    ISchedulerTarget* target_ = nullptr;
    std::mutex collectorLock_;  // guards pending_ and releasing_
    std::vector<AssembledFrame*> pending_;
    std::vector<AssembledFrame*> releasing_;
    tarv::Event wake_{tarv::Event::Mode::Auto, false};
};
