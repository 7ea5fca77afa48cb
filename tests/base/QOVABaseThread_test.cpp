#include "base/QOVABaseThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Clock.h"

namespace {

class Looper : public QOVA::QOVABaseThread {
  public:
    ~Looper() override { Stop(); }
    std::atomic<int> runs{0};
    std::atomic<bool> sawStop{false};
    bool oneShot = false;

  protected:
    uint32_t Run() override {
        runs.fetch_add(1);
        if (oneShot) {
            SetRunning(false);
            return 7;
        }
        while (IsRunning()) {
            tarv::PreciseSleepMs(1);
        }
        sawStop = true;
        return 0;
    }
};

TEST(QOVABaseThread, StartResults) {
    struct Row {
        const char* what;
        bool oneShot;
        bool stopBetween;
        bool failCreation;
        int first, second;
    } rows[] = {
        {"second start while running", false, false, false, 2, 1},
        {"one-shot ended, not reaped", true, false, false, 2, 1},
        {"restart after stop", false, true, false, 2, 2},
        {"failed creation then retry", false, false, true, 0, 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Looper l;
        l.oneShot = r.oneShot;
        if (r.failCreation) {
            struct Hook : QOVA::QOVABaseThread {
                using QOVA::QOVABaseThread::FailNextThreadCreationForTest;
            };
            Hook::FailNextThreadCreationForTest();
        }
        EXPECT_EQ(l.Start(), r.first);
        if (r.oneShot) {
            l.ThreadEnded().Wait(5000);
        }
        if (r.stopBetween) {
            l.Stop();
        }
        EXPECT_EQ(l.Start(), r.second);
        l.Stop();
    }
}

TEST(QOVABaseThread, StopIsIdempotentAndHarmlessWhenNeverStarted) {
    Looper l;
    l.Stop();
    l.Stop();
    EXPECT_EQ(l.Start(), 2);
    l.Stop();
    l.Stop();
    EXPECT_TRUE(l.sawStop);
    EXPECT_FALSE(l.HasThread());
}

// Observers that outlive the thread object, so Run may report after its object's derived
// part is gone.
std::atomic<bool> g_bareReturned{false};
tarv::Event g_bareStarted{tarv::Event::Mode::Manual, false};

// Run touches only base state: its owner relies on the base destructor to end the thread.
class Bare : public QOVA::QOVABaseThread {
  protected:
    uint32_t Run() override {
        g_bareStarted.Set();
        while (IsRunning()) {
            tarv::PreciseSleepMs(1);
        }
        g_bareReturned = true;
        return 0;
    }
};

// The usual shape: the derived destructor stops the thread itself.
class StoppingBare : public Bare {
  public:
    ~StoppingBare() override { Stop(); }
};

TEST(QOVABaseThread, DestroyingARunningObjectEndsItsThread) {
    const struct {
        const char* what;
        std::unique_ptr<QOVA::QOVABaseThread> (*make)();
    } rows[] = {
        {"derived destructor stops",
         [] { return std::unique_ptr<QOVA::QOVABaseThread>(new StoppingBare); }},
        {"base destructor is the last guard",
         [] { return std::unique_ptr<QOVA::QOVABaseThread>(new Bare); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        g_bareReturned = false;
        g_bareStarted.Reset();
        auto t = r.make();
        ASSERT_EQ(t->Start(), 2);
        // Run has been entered before the object goes, so the dispatch to Run is complete.
        ASSERT_TRUE(g_bareStarted.Wait(5000));
        EXPECT_FALSE(g_bareReturned.load());
        t.reset();
        EXPECT_TRUE(g_bareReturned.load());
    }
}

TEST(QOVABaseThread, ThreadEndedIsSetWhenRunReturnsAndClearedByTheNextStart) {
    Looper l;
    l.oneShot = true;
    ASSERT_EQ(l.Start(), 2);
    ASSERT_TRUE(l.ThreadEnded().Wait(5000));
    EXPECT_TRUE(l.ThreadEnded().IsSet());  // manual reset: stays set for every waiter
    EXPECT_FALSE(l.IsRunning());
    EXPECT_TRUE(l.HasThread());  // ended by itself, not reaped yet
    l.Stop();
    EXPECT_FALSE(l.HasThread());
    l.oneShot = false;
    ASSERT_EQ(l.Start(), 2);
    EXPECT_FALSE(l.ThreadEnded().IsSet());
    l.Stop();
    EXPECT_TRUE(l.ThreadEnded().IsSet());
}

// A worker that stops its own object while the owner may be stopping it too.
class SelfStopper : public QOVA::QOVABaseThread {
  public:
    ~SelfStopper() override { Stop(); }
    tarv::Event reached{tarv::Event::Mode::Manual, false};

  protected:
    uint32_t Run() override {
        reached.Set();
        Stop();  // must neither wait for itself nor block on the zone
        return 0;
    }
};

TEST(QOVABaseThread, StopFromItsOwnWorkerOnlyClearsTheFlag) {
    for (int round = 0; round < 50; ++round) {
        SelfStopper s;
        ASSERT_EQ(s.Start(), 2);
        if (round % 2 == 0) {
            s.reached.Wait();
        }
        s.Stop();  // the owner joins; the worker's own Stop may run at the same time
        EXPECT_FALSE(s.IsRunning());
        EXPECT_FALSE(s.HasThread());
    }
}

TEST(QOVABaseThread, StopRacingStartNeverLeavesAThreadBehind) {
    // A Stop whose flag write lands before a racing Start sets the flag must still end the
    // thread that Start created, instead of joining a worker that keeps running.
    for (int round = 0; round < 100; ++round) {
        Looper l;
        std::thread starter([&] { l.Start(); });
        std::thread stopper([&] { l.Stop(); });
        starter.join();
        stopper.join();
        // Whichever came last decides, and the object must agree with itself: either the
        // Stop came last and nothing is left, or the Start came last and its thread still
        // loops with the flag set. A thread that ended by itself, or a flag without a loop,
        // is a thread left behind.
        if (l.HasThread()) {
            EXPECT_TRUE(l.IsRunning());
            EXPECT_FALSE(l.ThreadEnded().IsSet());
        } else {
            EXPECT_FALSE(l.IsRunning());
        }
        l.Stop();
        EXPECT_FALSE(l.HasThread());
        EXPECT_FALSE(l.IsRunning());
    }
}

// A Run that returns without clearing the flag (as a loop whose set-up failed did).
class ForgetfulRun : public QOVA::QOVABaseThread {
  public:
    ~ForgetfulRun() override { Stop(); }

  protected:
    uint32_t Run() override { return 1; }
};

TEST(QOVABaseThread, ARunThatEndsByItselfLeavesTheFlagCleared) {
    ForgetfulRun f;
    ASSERT_EQ(f.Start(), 2);
    ASSERT_TRUE(f.ThreadEnded().Wait(5000));
    EXPECT_FALSE(f.IsRunning());
    f.Stop();
    EXPECT_EQ(f.Start(), 2) << "a new start after the reap";
}

TEST(QOVABaseThread, RacingStartsCreateOneThread) {
    for (int round = 0; round < 50; ++round) {
        Looper l;
        std::atomic<int> twos{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < 4; ++i) {
            ts.emplace_back([&] {
                if (l.Start() == 2) {
                    twos.fetch_add(1);
                }
            });
        }
        for (auto& t : ts) {
            t.join();
        }
        l.Stop();
        EXPECT_EQ(twos.load(), 1);
        EXPECT_EQ(l.runs.load(), 1);
    }
}

}  // namespace
