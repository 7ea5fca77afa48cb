// The camera session's monitor on its own: the scheduler's commands and targets, the deferred
// freeing of frame records and the one-second statistics, each pass driven on a manual clock;
// and the thread, which must keep running commands that join threads still scheduling more.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/CSystemMonitor.h"
#include "media/AssembledFrame.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::WaitFor;

class RecordingTarget : public ISchedulerTarget {
  public:
    void RunScheduledCommand(int32_t command, uint64_t generation) override {
        std::lock_guard<std::mutex> lock(lock_);
        runs_.emplace_back(command, generation);
    }
    std::vector<std::pair<int32_t, uint64_t>> Runs() {
        std::lock_guard<std::mutex> lock(lock_);
        return runs_;
    }

  private:
    std::mutex lock_;  // guards runs_
    std::vector<std::pair<int32_t, uint64_t>> runs_;
};

class CountingCommand : public ISchedulerCommandTarget {
  public:
    void RunCommand() override { runs.fetch_add(1); }
    std::atomic<int> runs{0};
};

using Runs = std::vector<std::pair<int32_t, uint64_t>>;

TEST(CScheduler, RunsDueCommandsOnTheirTargets) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);

    struct Row {
        const char* name;
        bool first;
        bool second;
        std::vector<int32_t> commands;
        Runs firstRuns;
        int secondRuns;
        size_t leftAfter;  // entries left after the pass
    };
    const Row rows[] = {
        {"0, 2 and 3 run in order on the first target",
         true,
         true,
         {0, 2, 3},
         {{0, 7}, {2, 7}, {3, 7}},
         0,
         0},
        {"two reports in one second both run", true, false, {0, 0}, {{0, 7}, {0, 7}}, 0, 0},
        {"1 runs and is scheduled again", true, false, {1}, {{1, 7}}, 0, 1},
        {"4 is not for the first target", true, true, {4}, {}, 0, 0},
        {"4 runs on the second target without a first", false, true, {4, 0, 1}, {}, 1, 0},
        {"without targets everything goes", false, false, {0, 1, 2, 3, 4}, {}, 0, 0},
        {"negative and unknown commands do nothing", true, true, {-1, 5, 99}, {}, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingTarget first;
        CountingCommand second;
        CSystemMonitor monitor(nullptr, false);
        monitor.SetTargets(row.first ? &first : nullptr, row.second ? &second : nullptr);
        for (int32_t command : row.commands) {
            monitor.Schedule(command, 7);
        }
        monitor.Pass();
        EXPECT_EQ(first.Runs(), row.firstRuns);
        EXPECT_EQ(second.runs.load(), row.secondRuns);
        EXPECT_EQ(monitor.PendingCommands(), row.leftAfter);
    }
}

TEST(CScheduler, PeriodicCommandRunsEveryPassAndLaterEntriesWait) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    RecordingTarget first;
    CSystemMonitor monitor(&first, false);
    monitor.Schedule(CScheduler::kPeriodic, 3);
    monitor.ScheduleAt(CScheduler::kReconnectVideo, CScheduler::NowSeconds() + 5, 3);
    for (int pass = 0; pass < 3; ++pass) {
        monitor.Pass();
    }
    EXPECT_EQ(first.Runs(), (Runs{{1, 3}, {1, 3}, {1, 3}}));
    clock.Advance(5000);
    monitor.Pass();
    EXPECT_EQ(first.Runs().size(), 5u);
    EXPECT_EQ(first.Runs()[3], std::make_pair(0, uint64_t{3}));  // older entries first
    EXPECT_EQ(monitor.PendingCommands(), 1u);                    // the periodic one

    // A cleared target makes every due entry go without effect, the periodic one included.
    monitor.SetTarget(nullptr);
    monitor.Schedule(CScheduler::kReconnectAudio, 3);
    monitor.Pass();
    EXPECT_EQ(first.Runs().size(), 5u);
    EXPECT_EQ(monitor.PendingCommands(), 0u);

    // Stopping the monitor empties the list.
    monitor.SetTarget(&first);
    monitor.ScheduleAt(CScheduler::kReconnectVideo, CScheduler::NowSeconds() + 60, 3);
    monitor.StopMonitor();
    EXPECT_EQ(monitor.PendingCommands(), 0u);
}

// A command that joins a thread which itself schedules (a receive thread reporting a loss while
// it is joined) must finish, and the later report runs on a later pass.
class JoiningTarget : public ISchedulerTarget {
  public:
    explicit JoiningTarget(CSystemMonitor** monitor) : monitor_(monitor) {}
    void RunScheduledCommand(int32_t command, uint64_t generation) override {
        if (command == CScheduler::kReconnectVideo) {
            std::thread reporter([this, generation] {
                (*monitor_)->Schedule(CScheduler::kReconnectAudio, generation);
            });
            reporter.join();
        }
        if (command == CScheduler::kReconnectAudio) {
            audioRuns.fetch_add(1);
        }
    }
    std::atomic<int> audioRuns{0};

  private:
    CSystemMonitor** monitor_;
};

TEST(CSystemMonitor, CommandThatJoinsAReportingThreadFinishes) {
    CSystemMonitor* monitorPointer = nullptr;
    JoiningTarget target(&monitorPointer);
    CSystemMonitor monitor(nullptr, false);
    monitorPointer = &monitor;
    monitor.SetTarget(&target);
    monitor.Start();
    for (int i = 0; i < 20; ++i) {
        monitor.Schedule(CScheduler::kReconnectVideo, 1);
    }
    EXPECT_TRUE(WaitFor([&] { return target.audioRuns.load() == 20; }));
    monitor.StopMonitor();
}

// A periodic target that counts its runs and, from the eleventh on, holds the monitor thread in
// the command until the test lets it go, so the test reads the clock and the sleeps while the
// thread stands still. Each run may also add a statistics entry or hand the collector a frame.
class PeriodicTarget : public ISchedulerTarget {
  public:
    enum class Extra { None, Statistics, Frame };
    static constexpr int kHoldAt = 11;

    PeriodicTarget(CSystemMonitor** monitor, Extra extra) : monitor_(monitor), extra_(extra) {}
    void RunScheduledCommand(int32_t command, uint64_t /*generation*/) override {
        if (command != CScheduler::kPeriodic) {
            return;
        }
        if (extra_ == Extra::Statistics) {
            (*monitor_)->AddA(1);
        } else if (extra_ == Extra::Frame) {
            (*monitor_)->AddFrame(new AssembledFrame());
        }
        std::unique_lock<std::mutex> lock(lock_);
        ++runs_;
        if (runs_ == kHoldAt) {
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        }
    }
    bool WaitHeld() {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, std::chrono::seconds(20),
                                 [this] { return runs_ >= kHoldAt; });
    }
    int Runs() {
        std::lock_guard<std::mutex> lock(lock_);
        return runs_;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(lock_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    CSystemMonitor** monitor_;
    const Extra extra_;
    std::mutex lock_;  // guards runs_ and released_
    std::condition_variable changed_;
    int runs_ = 0;
    bool released_ = false;
};

// With a periodic command the thread makes one pass and then sleeps a whole period: the re-arm of
// the command, and statistics entries or frames added during a pass, never cut the sleep short.
// The manual clock moves only by the thread's sleeps, so the eleventh run must come exactly ten
// periods (600 ms) after the first, each sleep a whole period.
TEST(CSystemMonitor, PeriodicCommandRunsOncePerPeriod) {
    const std::pair<const char*, PeriodicTarget::Extra> rows[] = {
        {"periodic command alone", PeriodicTarget::Extra::None},
        {"each run adds a statistics entry", PeriodicTarget::Extra::Statistics},
        {"each run hands the collector a frame", PeriodicTarget::Extra::Frame},
    };
    for (const auto& [name, extra] : rows) {
        SCOPED_TRACE(name);
        tarv::ManualClock clock;
        tarv::ScopedClock scoped(clock);
        CSystemMonitor* monitorPointer = nullptr;
        PeriodicTarget target(&monitorPointer, extra);
        CSystemMonitor monitor(nullptr, false);
        monitorPointer = &monitor;
        monitor.SetTarget(&target);
        const uint64_t start = clock.NowMs();
        monitor.Schedule(CScheduler::kPeriodic, 1);
        monitor.Start();
        ASSERT_TRUE(target.WaitHeld());
        EXPECT_EQ(target.Runs(), PeriodicTarget::kHoldAt);
        EXPECT_EQ(clock.NowMs() - start, (PeriodicTarget::kHoldAt - 1) * CSystemMonitor::kPeriodMs);
        EXPECT_EQ(clock.Sleeps(),
                  std::vector<uint32_t>(PeriodicTarget::kHoldAt - 1, CSystemMonitor::kPeriodMs));
        target.Release();
        monitor.StopMonitor();
    }
}

// A monitor with nothing to do sleeps without a period; whatever then arrives wakes it.
TEST(CSystemMonitor, IdleMonitorWakesForWhatArrives) {
    enum class What { Command, Statistics, Frame };
    const std::pair<const char*, What> rows[] = {
        {"a command due now", What::Command},
        {"a statistics entry", What::Statistics},
        {"a frame handed over", What::Frame},
    };
    for (const auto& [name, what] : rows) {
        SCOPED_TRACE(name);
        tarv::ManualClock clock;
        tarv::ScopedClock scoped(clock);
        RecordingTarget target;
        CSystemMonitor monitor(&target);
        // Idle: the thread waits without a limit, so the manual clock records no sleep.
        EXPECT_TRUE(clock.Sleeps().empty());
        switch (what) {
            case What::Command:
                monitor.Schedule(CScheduler::kReconnectVideo, 2);
                EXPECT_TRUE(WaitFor([&] { return target.Runs() == Runs{{0, 2}}; }));
                break;
            case What::Statistics:
                // Seen by passes a period apart until a second old (on the manual clock, too
                // quickly to watch the sum), then dropped.
                monitor.AddA(3);
                EXPECT_TRUE(WaitFor([&] { return !monitor.HasEntries(); }));
                break;
            case What::Frame:
                monitor.AddFrame(new AssembledFrame());
                EXPECT_TRUE(WaitFor([&] { return monitor.HeldFrames() == 0; }));
                break;
        }
        monitor.StopMonitor();
    }
}

TEST(CGarbageCollector, FreesARecordTwoSecondsAfterItWasSeenIdle) {
    struct Row {
        const char* name;
        uint64_t startMs;
    };
    const Row rows[] = {
        {"plain", 1000000},
        {"across the 32-bit tick wrap", 0xFFFFFFFFull - 700},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tarv::ManualClock clock(row.startMs);
        tarv::ScopedClock scoped(clock);
        CSystemMonitor monitor(nullptr, false);
        auto* frame = new AssembledFrame();
        ASSERT_TRUE(frame->Assign("abc", 3));
        ASSERT_TRUE(frame->TryAcquire());  // still in use
        monitor.AddFrame(frame);
        monitor.Pass();
        clock.Advance(5000);
        monitor.Pass();
        EXPECT_EQ(monitor.PendingFrames(), 1u);  // a busy record is never stamped

        frame->Release();
        monitor.Pass();
        EXPECT_EQ(monitor.ReleasingFrames(), 1u);
        clock.Advance(1999);
        monitor.Pass();
        EXPECT_EQ(monitor.HeldFrames(), 1u);
        clock.Advance(1);
        monitor.Pass();
        EXPECT_EQ(monitor.HeldFrames(), 0u);  // freed (the sanitizer sees any leak)
    }
}

TEST(CGarbageCollector, DestructionLeavesARecordStillInUse) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    tarv::TraceCapture trace;
    auto* busy = new AssembledFrame();
    ASSERT_TRUE(busy->Assign("busy", 4));
    ASSERT_TRUE(busy->TryAcquire());
    {
        CSystemMonitor monitor(nullptr, false);
        monitor.AddFrame(busy);
        monitor.AddFrame(new AssembledFrame());  // idle: freed by the destruction
    }
    // The wait was bounded (the manual clock moved on by it) and the record is intact.
    EXPECT_TRUE(trace.Contains("left allocated"));
    EXPECT_EQ(busy->length, 4u);
    busy->Release();
    delete busy;
}

TEST(CSystemAnalytics, KeepsOneSecondOfEntries) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    CSystemMonitor monitor(nullptr, false);
    EXPECT_FALSE(monitor.HasEntries());
    monitor.AddA(5);
    monitor.AddA(7);
    monitor.AddB(-3);
    monitor.AddC();
    monitor.AddD(1);
    monitor.AddD(2);
    monitor.AddE(-3);
    monitor.AddE(-4);
    monitor.AddF(10);
    monitor.AddG(4);
    EXPECT_EQ(monitor.SumA(), 0);  // results change only in a pass
    monitor.Pass();
    EXPECT_EQ(monitor.SumA(), 12);
    EXPECT_EQ(monitor.SumB(), -3);
    EXPECT_EQ(monitor.CountC(), 1);
    EXPECT_EQ(monitor.AverageD(), 1);   // integer average
    EXPECT_EQ(monitor.AverageE(), -3);  // truncated towards zero
    EXPECT_EQ(monitor.AverageF(), 10);
    EXPECT_EQ(monitor.SumG(), 4);

    clock.Advance(600);
    monitor.AddA(100);
    monitor.AddC();
    clock.Advance(400);  // the first entries are exactly 1000 ms old: kept
    monitor.Pass();
    EXPECT_EQ(monitor.SumA(), 112);
    EXPECT_EQ(monitor.CountC(), 2);
    clock.Advance(1);  // 1001 ms: dropped
    monitor.Pass();
    EXPECT_EQ(monitor.SumA(), 100);
    EXPECT_EQ(monitor.SumB(), 0);
    EXPECT_EQ(monitor.CountC(), 1);
    EXPECT_EQ(monitor.AverageD(), 0);
    EXPECT_EQ(monitor.AverageE(), 0);
    EXPECT_EQ(monitor.AverageF(), 0);
    EXPECT_EQ(monitor.SumG(), 0);
    clock.Advance(600);
    monitor.Pass();
    EXPECT_EQ(monitor.SumA(), 0);
    EXPECT_EQ(monitor.CountC(), 0);
    EXPECT_FALSE(monitor.HasEntries());
}

TEST(CSystemAnalytics, SumsSaturateAndQueuesAreBounded) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    CSystemMonitor monitor(nullptr, false);
    monitor.AddG(INT32_MAX);
    monitor.AddG(INT32_MAX);
    monitor.AddA(INT32_MIN);
    monitor.AddA(-1);
    for (size_t i = 0; i < CSystemAnalytics::kMaxEntries + 10; ++i) {
        monitor.AddC();
    }
    monitor.Pass();
    EXPECT_EQ(monitor.SumG(), INT32_MAX);
    EXPECT_EQ(monitor.SumA(), INT32_MIN);
    EXPECT_EQ(monitor.CountC(), static_cast<int32_t>(CSystemAnalytics::kMaxEntries));
}

TEST(CSystemMonitor, ThreadKeepsTheStatistics) {
    CSystemMonitor monitor(nullptr);
    monitor.AddA(5);
    EXPECT_TRUE(WaitFor([&] { return monitor.SumA() == 5; }));
    // Dropped once more than a second old, by the thread's own passes.
    EXPECT_TRUE(WaitFor([&] { return monitor.SumA() == 0; }));
    monitor.StopMonitor();
}

}  // namespace
