// The command list of a camera session's monitor: commands that receive threads schedule and
// the monitor thread runs on the session (the first target) or, when there is none, command 4
// on a second target.
//
// Commands: 0 reconnect video, 1 the periodic command (scheduled again after each run),
// 2 restart the talk client, 3 reconnect audio, all on the first target; 4 on the second
// target, only while no first target is set. Any other value, and any command that finds no
// target to run on, is removed without effect.
//
// Contract:
// - Schedule may be called from any thread, receive threads included, while they hold their
//   callback zone: it only appends under listLock_ and wakes the monitor, and never waits for a
//   command to run. An entry due now wakes the monitor at once; a later one only a monitor that
//   sleeps without a limit. The periodic command's next entry, appended by Tick itself, wakes
//   nothing: it runs on the next pass, a period later.
// - Tick (the monitor thread) takes the due entries out under listLock_ and runs them after
//   releasing it, each under targetLock_; so no append ever waits behind a command, and a
//   command may join a receive thread. SetTargets takes targetLock_ too, so clearing a target
//   waits for a command that runs on it, and no command starts on it afterwards.
// - Each entry carries the session's connection generation, which the first target checks.
//   Due times are monotonic seconds of the injectable clock, so a wall-clock step changes
//   nothing.
// - Lock order: listLock_ and targetLock_ are never held together.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/MonitorWake.h"

// The first target: the camera session.
class ISchedulerTarget {
  public:
    virtual ~ISchedulerTarget() = default;
    // Commands 0 to 3 of the scheduled generation.
    virtual void RunScheduledCommand(int32_t command, uint64_t generation) = 0;
};

// The second target: any object with one command operation.
class ISchedulerCommandTarget {
  public:
    virtual ~ISchedulerCommandTarget() = default;
    virtual void RunCommand() = 0;
};

class CScheduler {
  public:
    static constexpr int32_t kReconnectVideo = 0;
    static constexpr int32_t kPeriodic = 1;
    static constexpr int32_t kRestartTalk = 2;
    static constexpr int32_t kReconnectAudio = 3;
    static constexpr int32_t kSecondTarget = 4;

    struct Entry {
        int32_t command = 0;
        uint64_t dueSeconds = 0;
        uint64_t generation = 0;
    };

    explicit CScheduler(ISchedulerTarget* first) : first_(first) {}
    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    void SetTarget(ISchedulerTarget* first);
    // Both targets in one step under the target lock.
    void SetTargets(ISchedulerTarget* first, ISchedulerCommandTarget* second);
    // Appends an entry due now.
    void Schedule(int32_t command, uint64_t generation);
    void ScheduleAt(int32_t command, uint64_t dueSeconds, uint64_t generation);
    size_t PendingCommands();
    std::vector<Entry> PendingEntries();
    // The scheduler pass.
    void Tick();

    // Monotonic seconds of the injectable clock, the unit of due times.
    static uint64_t NowSeconds();

  protected:
    void ClearCommands();
    // The monitor's wake-up; set before the monitor thread starts.
    void SetWake(MonitorWake* wake) { wake_ = wake; }

  private:
    enum class Wake { Now, IfIdle, None };
    void Append(const Entry& entry, Wake wake);

    std::mutex listLock_;  // guards entries_
    std::vector<Entry> entries_;
    std::mutex targetLock_;  // guards first_ and second_; held while a command runs
    ISchedulerTarget* first_ = nullptr;
    ISchedulerCommandTarget* second_ = nullptr;
    MonitorWake* wake_ = nullptr;
};
