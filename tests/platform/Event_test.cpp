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
