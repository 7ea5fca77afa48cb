// Closing an SDL sound output while SDL's own close is slow (as with a sound server that takes
// half a second to let a device go): Close returns at once and the device closes on the closer
// thread; an Open that follows closes the device still waiting first; the closer thread is
// joined by Shutdown, after which closes run on the caller's thread; the closer thread closes
// devices only, and the audio subsystem is quit by the next Open or by Shutdown on their own
// threads. Its own process: the closer and SDL's driver are process-wide. SDL's dummy driver, or
// whatever SDL_AUDIODRIVER says.
#include "platform/AudioDeviceCloser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/AudioOutSdl.h"
#include "tests/support/SlowSdlClose.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::AudioOutSdl;
using tarv::test::HoldSdlCloses;
using tarv::test::ReleaseSdlCloses;
using tarv::test::SdlAudioQuitsDone;
using tarv::test::SdlAudioQuitThreads;
using tarv::test::SdlClosesDone;
using tarv::test::SdlCloseThreads;
using tarv::test::SetSdlCloseDelayMs;
using tarv::test::WaitFor;

constexpr int kSlowCloseMs = 1500;

void QueueTone(AudioOutSdl& out) {
    std::vector<int16_t> tone(8000);
    for (size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<int16_t>((i % 40) * 500 - 10000);
    }
    ASSERT_TRUE(out.Queue(tone.data(), tone.size() * 2));
}

// Returns once the closer has finished its pass: it holds the audio lock while it closes.
void WaitForCloserPass() {
    std::lock_guard<std::mutex> sdl(tarv::SdlAudioLock());
}

// The threads of the audio subsystem's quits from the index first on.
std::vector<std::thread::id> QuitThreadsFrom(int first) {
    const std::vector<std::thread::id> all = SdlAudioQuitThreads();
    return {all.begin() + std::min<size_t>(size_t(first), all.size()), all.end()};
}

class AudioDeviceCloserTest : public ::testing::Test {
  protected:
    void TearDown() override {
        ReleaseSdlCloses();
        SetSdlCloseDelayMs(0);
    }
};

TEST_F(AudioDeviceCloserTest, CloseReturnsAtOnceAndTheDeviceClosesOnTheCloser) {
    AudioOutSdl out;
    ASSERT_TRUE(out.Open(8000, 1));
    ASSERT_NO_FATAL_FAILURE(QueueTone(out));
    const int before = SdlClosesDone();
    // SDL's close waits until released (a Close that waited for it would return only after a
    // minute, with the device closed).
    HoldSdlCloses();

    out.Close();
    EXPECT_EQ(SdlClosesDone(), before) << "Close waited for SDL's close";
    ReleaseSdlCloses();
    // Closed: nothing more is taken.
    EXPECT_EQ(out.QueuedBytes(), 0u);
    EXPECT_FALSE(out.Queue("\0\0", 2));

    ASSERT_TRUE(WaitFor([&] { return SdlClosesDone() == before + 1; }, 20000));
    EXPECT_NE(SdlCloseThreads().back(), std::this_thread::get_id());
}

// Play, stop, play: the next Open does not run beside the old device; it closes it first (so a
// subsystem that quit starts again and reads its driver afresh), and the new device plays.
TEST_F(AudioDeviceCloserTest, AnOpenClosesTheDeviceStillWaitingFirst) {
    for (int round = 0; round < 3; ++round) {
        AudioOutSdl first;
        ASSERT_TRUE(first.Open(8000, 1)) << round;
        ASSERT_NO_FATAL_FAILURE(QueueTone(first));
        const int before = SdlClosesDone();
        SetSdlCloseDelayMs(round == 0 ? kSlowCloseMs : 0);
        first.Close();

        AudioOutSdl second;
        ASSERT_TRUE(second.Open(16000, 2)) << round;
        EXPECT_GE(SdlClosesDone(), before + 1) << round;
        ASSERT_NO_FATAL_FAILURE(QueueTone(second));
        second.Close();
    }
    SetSdlCloseDelayMs(0);
    AudioOutSdl last;
    EXPECT_TRUE(last.Open(8000, 1));
}

// The closer thread closes devices and nothing else: quitting SDL's audio subsystem unloads the
// sound server's libraries, which needs the loader's lock, and the closer is joined from a static
// destructor that runs under that lock when the library is unloaded. The subsystem stays up after
// the last close until the next Open quits it (so the driver is read afresh) on the opener's
// thread.
TEST_F(AudioDeviceCloserTest, TheCloserThreadClosesDevicesOnly) {
    const std::thread::id self = std::this_thread::get_id();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        AudioOutSdl out;
        const int quitsBeforeOpen = SdlAudioQuitsDone();
        ASSERT_TRUE(out.Open(8000, 1));
        // An earlier device left the subsystem up: this Open quit it, here, and started it again.
        for (const std::thread::id quit : QuitThreadsFrom(quitsBeforeOpen)) {
            EXPECT_EQ(quit, self);
        }
        ASSERT_NO_FATAL_FAILURE(QueueTone(out));
        const int closesBefore = SdlClosesDone();
        const int quitsBefore = SdlAudioQuitsDone();
        SetSdlCloseDelayMs(round == 0 ? 300 : 0);
        out.Close();
        ASSERT_TRUE(WaitFor([&] { return SdlClosesDone() == closesBefore + 1; }, 20000));
        WaitForCloserPass();
        EXPECT_NE(SdlCloseThreads().back(), self);
        EXPECT_EQ(QuitThreadsFrom(quitsBefore), std::vector<std::thread::id>{})
            << "the audio subsystem was quit on the closer thread";
        EXPECT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u);
    }
}

// Outputs opened and closed on several threads at once (SDL's dummy and disk drivers hold one
// output device at a time, so an Open may find another thread's device open and fail): every
// device opened queues, is closed on the closer, and every quit of the subsystem runs on an
// opening thread.
TEST_F(AudioDeviceCloserTest, OpensOnSeveralThreadsShareTheSubsystem) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 8;
    const int quitsBefore = SdlAudioQuitsDone();
    const int closesBefore = SdlClosesDone();
    std::atomic<int> opened{0};
    std::atomic<int> queueFailures{0};
    std::mutex idsLock;  // guards openers
    std::set<std::thread::id> openers{std::this_thread::get_id()};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            {
                std::lock_guard<std::mutex> guard(idsLock);
                openers.insert(std::this_thread::get_id());
            }
            for (int round = 0; round < kRounds; ++round) {
                AudioOutSdl out;
                if (!out.Open(t % 2 == 0 ? 8000 : 16000, 1 + t % 2)) {
                    continue;
                }
                ++opened;
                std::vector<int16_t> tone(800, int16_t(1000 * t));
                if (!out.Queue(tone.data(), tone.size() * 2)) {
                    ++queueFailures;
                }
                out.Close();
            }
            tarv::ReleaseAudioThreadState();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_GT(opened.load(), 0);
    EXPECT_EQ(queueFailures.load(), 0);
    ASSERT_TRUE(WaitFor([&] { return SdlClosesDone() == closesBefore + opened.load(); }, 20000));
    WaitForCloserPass();
    for (const std::thread::id quit : QuitThreadsFrom(quitsBefore)) {
        EXPECT_EQ(openers.count(quit), 1u) << "the audio subsystem was quit on the closer thread";
    }
    // Left up for the next Open, which quits it on its own thread and starts it afresh.
    EXPECT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u);
    const int quitsBeforeNext = SdlAudioQuitsDone();
    AudioOutSdl next;
    ASSERT_TRUE(next.Open(8000, 1));
    EXPECT_EQ(QuitThreadsFrom(quitsBeforeNext),
              std::vector<std::thread::id>{std::this_thread::get_id()});
}

// Runs last in this program: the closer cannot start again after Shutdown.
TEST_F(AudioDeviceCloserTest, ShutdownJoinsTheCloserThenClosesRunOnTheCaller) {
    AudioOutSdl out;
    ASSERT_TRUE(out.Open(8000, 1));
    SetSdlCloseDelayMs(300);
    const int before = SdlClosesDone();
    out.Close();  // handed to the closer, which is busy for 300 ms
    tarv::AudioDeviceCloser::Instance().Shutdown();
    // Joined: everything handed over has closed.
    EXPECT_EQ(SdlClosesDone(), before + 1);
    EXPECT_NE(SdlCloseThreads().back(), std::this_thread::get_id());
    // And the audio subsystem, idle now, was quit here, not on the closer.
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
    ASSERT_FALSE(SdlAudioQuitThreads().empty());
    EXPECT_EQ(SdlAudioQuitThreads().back(), std::this_thread::get_id());

    SetSdlCloseDelayMs(0);
    AudioOutSdl late;
    ASSERT_TRUE(late.Open(8000, 1));
    late.Close();
    EXPECT_EQ(SdlClosesDone(), before + 2);
    EXPECT_EQ(SdlCloseThreads().back(), std::this_thread::get_id());
    // After the shutdown nothing waits for a next Open: the last close quits the subsystem too.
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
    EXPECT_EQ(SdlAudioQuitThreads().back(), std::this_thread::get_id());
}

}  // namespace
