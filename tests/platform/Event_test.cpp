#include "platform/Event.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/Clock.h"
#include "platform/TimeConv.h"
#include "platform/Trace.h"

namespace tarv {
namespace {

TEST(Event, AutoResetIsConsumedByOneWait) {
    Event e(Event::Mode::Auto, true);
    EXPECT_TRUE(e.Wait(0));
    EXPECT_FALSE(e.Wait(0));
}

TEST(Event, ManualResetStaysSet) {
    Event e(Event::Mode::Manual);
    e.Set();
    EXPECT_TRUE(e.Wait(0));
    EXPECT_TRUE(e.Wait(0));
    e.Reset();
    EXPECT_FALSE(e.Wait(0));
}

TEST(Event, WaitAnyWakesOnLaterSetFromAnotherThread) {
    Event a, b;
    std::thread t([&] {
        PreciseSleepMs(20);
        b.Set();
    });
    EXPECT_EQ(WaitAny({&a, &b}), 1);
    t.join();
    EXPECT_FALSE(b.IsSet());  // consumed
}

TEST(Event, WaitAnyTimesOut) {
    Event a;
    EXPECT_EQ(WaitAny({&a}, 10), -1);
}

TEST(Event, WaitAllNeedsEveryEvent) {
    Event a(Event::Mode::Manual), b;
    a.Set();
    EXPECT_FALSE(WaitAll({&a, &b}, 10));
    std::thread t([&] { b.Set(); });
    EXPECT_TRUE(WaitAll({&a, &b}, 5000));
    t.join();
}

TEST(Clock, ManualClockRecordsSleepsAndAdvances) {
    ManualClock clock(100);
    ScopedClock scope(clock);
    Clock().SleepMs(40);
    Clock().SleepMs(0);
    EXPECT_EQ(Clock().NowMs(), 140u);
    EXPECT_EQ(clock.Sleeps(), (std::vector<uint32_t>{40, 0}));
}

// The interruptible wait of both clocks: a signal ends it at once (and is consumed), a timed
// wait without one runs its time (a recorded sleep on the manual clock), and a wait without
// limit ends only by the signal.
TEST(Clock, WaitEndsAtTheSignalOrTheTime) {
    struct Row {
        const char* name;
        bool signalled;
        int64_t ms;
        bool woken;
        std::vector<uint32_t> sleeps;  // manual clock
    };
    const Row rows[] = {
        // Two minutes: a wait that missed the signal would sit them out, far above the bound.
        {"signalled", true, 120000, true, {}},
        {"timed", false, 30, false, {30}},
        {"signalled, no limit", true, -1, true, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ManualClock manual(100);
        Event wake;
        if (row.signalled) {
            wake.Set();
        }
        EXPECT_EQ(manual.WaitMs(wake, row.ms), row.woken);
        EXPECT_EQ(manual.Sleeps(), row.sleeps);
        EXPECT_FALSE(wake.IsSet());

        SystemClock system;
        if (row.signalled) {
            wake.Set();
        }
        const uint64_t before = MonotonicMs();
        EXPECT_EQ(system.WaitMs(wake, row.ms), row.woken);
        const uint64_t took = MonotonicMs() - before;
        if (row.woken) {
            EXPECT_LT(took, 10000u);
        } else {
            EXPECT_GE(took, static_cast<uint64_t>(row.ms));
        }
    }
    // Without limit, a signal from another thread ends the wait on either clock.
    ManualClock manual;
    SystemClock system;
    for (IClock* clock : {static_cast<IClock*>(&manual), static_cast<IClock*>(&system)}) {
        Event wake;
        std::thread t([&] {
            PreciseSleepMs(20);
            wake.Set();
        });
        EXPECT_TRUE(clock->WaitMs(wake, -1));
        t.join();
    }
    EXPECT_TRUE(manual.Sleeps().empty());
}

TEST(TimeConv, RoundTripsIncludingBefore1970AndPast2038) {
    struct Row {
        int64_t seconds;
        uint16_t y, mo, d, h, mi, s;
    } rows[] = {{0, 1970, 1, 1, 0, 0, 0},
                {-1, 1969, 12, 31, 23, 59, 59},
                {946684800, 2000, 1, 1, 0, 0, 0},
                {4102444800LL, 2100, 1, 1, 0, 0, 0}};
    for (const auto& r : rows) {
        SystemTime st;
        ASSERT_TRUE(UnixToSystemTime(r.seconds, st));
        EXPECT_EQ(st.wYear, r.y);
        EXPECT_EQ(st.wMonth, r.mo);
        EXPECT_EQ(st.wDay, r.d);
        EXPECT_EQ(st.wHour, r.h);
        EXPECT_EQ(st.wMinute, r.mi);
        EXPECT_EQ(st.wSecond, r.s);
        EXPECT_EQ(SystemTimeToUnix(st), r.seconds);
    }
}

TEST(Trace, CaptureCollectsLines) {
    TraceCapture cap;
    TraceWrite("[udp] hello");
    EXPECT_TRUE(cap.Contains("[udp]"));
}

}  // namespace
}  // namespace tarv
