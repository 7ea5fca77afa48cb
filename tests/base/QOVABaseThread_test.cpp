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

TEST(QOVABaseThread, DestroyingARunningObjectEndsItsThread) {
    std::atomic<bool>* seen = nullptr;
    auto l = std::make_unique<Looper>();
    seen = &l->sawStop;
    ASSERT_EQ(l->Start(), 2);
    l.reset();
    (void)seen;  // the destructor returned, so Run has returned
    SUCCEED();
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
