#include "base/WaitForObjectsPumpingMessages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/QOVABaseThread.h"
#include "platform/Clock.h"
#include "platform/Trace.h"

namespace {

// Signals every event once from a worker; the last one only after a pause, marking that it
// has not been signalled yet, so a wait that returned early sees lastSignalled still false.
struct Signaller {
    std::vector<std::unique_ptr<tarv::Event>> events;
    std::atomic<bool> lastSignalled{false};
    std::thread worker;

    explicit Signaller(int count) {
        for (int i = 0; i < count; ++i) {
            events.push_back(std::make_unique<tarv::Event>(tarv::Event::Mode::Auto));
        }
    }
    std::vector<tarv::Event*> Handles() {
        std::vector<tarv::Event*> out;
        for (auto& e : events)
            out.push_back(e.get());
        return out;
    }
    void Run(size_t lateIndex) {
        worker = std::thread([this, lateIndex] {
            for (size_t i = 0; i < events.size(); ++i) {
                if (i != lateIndex)
                    events[i]->Set();
            }
            tarv::PreciseSleepMs(20);
            lastSignalled = true;
            events[lateIndex]->Set();
        });
    }
    ~Signaller() { worker.join(); }
};

TEST(WaitForObjectsPumpingMessages, ReturnsOnlyWhenEveryEventWasSignalled) {
    const struct {
        int count;
        size_t lateIndex;
    } rows[] = {{1, 0}, {63, 62}, {64, 0}, {64, 63}, {130, 70}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.count);
        Signaller s(r.count);
        s.Run(r.lateIndex);
        WaitForObjectsPumpingMessages(s.Handles());
        EXPECT_TRUE(s.lastSignalled.load());
        // Each auto-reset event was consumed by the wait.
        for (auto& e : s.events)
            EXPECT_FALSE(e->IsSet());
    }
}

class OneShot : public QOVA::QOVABaseThread {
  public:
    ~OneShot() override { Stop(); }

  protected:
    uint32_t Run() override {
        SetRunning(false);
        return 0;
    }
};

TEST(WaitForObjectsPumpingMessages, ThreadEndsCanBeWaitedTogetherAndAgain) {
    OneShot a, b;
    ASSERT_EQ(a.Start(), 2);
    ASSERT_EQ(b.Start(), 2);
    WaitForObjectsPumpingMessages({&a.ThreadEnded(), &b.ThreadEnded()});
    EXPECT_TRUE(a.ThreadEnded().IsSet());
    // A thread that has already ended returns at once, as often as asked.
    WaitForObjectsPumpingMessages({&a.ThreadEnded()});
    WaitForObjectsPumpingMessages({&a.ThreadEnded()});
}

TEST(WaitForObjectsPumpingMessages, EmptyOrNullListReturnsAtOnceAndTraces) {
    tarv::TraceCapture trace;
    WaitForObjectsPumpingMessages({});
    EXPECT_TRUE(trace.Contains("Wait Size is 0!"));
    WaitForObjectsPumpingMessages({nullptr});
    EXPECT_TRUE(trace.Contains("null"));
    tarv::Event set(tarv::Event::Mode::Auto, true);
    WaitForObjectsPumpingMessages({nullptr, &set});
    EXPECT_FALSE(set.IsSet());
}

}  // namespace
