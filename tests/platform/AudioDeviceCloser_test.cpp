// Closing an SDL sound output while SDL's own close is slow (as with a sound server that takes
// half a second to let a device go): Close returns at once and the device closes on the closer
// thread; an Open that follows closes the device still waiting first; the closer thread is
// joined by Shutdown, after which closes run on the caller's thread. Its own process: the
// closer and SDL's driver are process-wide. SDL's dummy driver, or whatever SDL_AUDIODRIVER says.
#include "platform/AudioDeviceCloser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/AudioOutSdl.h"
#include "tests/support/SlowSdlClose.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::AudioOutSdl;
using tarv::test::SdlClosesDone;
using tarv::test::SdlCloseThreads;
using tarv::test::SetSdlCloseDelayMs;
using tarv::test::WaitFor;

constexpr int kSlowCloseMs = 1500;
// Far above what a close that waits for nothing takes, far below the slow close.
constexpr auto kPromptBound = std::chrono::milliseconds(1000);

void QueueTone(AudioOutSdl& out) {
    std::vector<int16_t> tone(8000);
    for (size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<int16_t>((i % 40) * 500 - 10000);
    }
    ASSERT_TRUE(out.Queue(tone.data(), tone.size() * 2));
}

class AudioDeviceCloserTest : public ::testing::Test {
  protected:
    void TearDown() override { SetSdlCloseDelayMs(0); }
};

TEST_F(AudioDeviceCloserTest, CloseReturnsAtOnceAndTheDeviceClosesOnTheCloser) {
    AudioOutSdl out;
    ASSERT_TRUE(out.Open(8000, 1));
    ASSERT_NO_FATAL_FAILURE(QueueTone(out));
    const int before = SdlClosesDone();
    SetSdlCloseDelayMs(kSlowCloseMs);

    const auto start = std::chrono::steady_clock::now();
    out.Close();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, kPromptBound)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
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

    SetSdlCloseDelayMs(0);
    AudioOutSdl late;
    ASSERT_TRUE(late.Open(8000, 1));
    late.Close();
    EXPECT_EQ(SdlClosesDone(), before + 2);
    EXPECT_EQ(SdlCloseThreads().back(), std::this_thread::get_id());
}

}  // namespace
