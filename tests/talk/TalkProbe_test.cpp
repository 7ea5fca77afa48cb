// The talk endpoint probe against a fake camera: it sends its request, notes a challenge and
// ends half a second after sending, whatever the camera does.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/Clock.h"
#include "talk/QOVAAudioInAuthorizateTest.h"
#include "tests/support/FakeTalkCamera.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::FakeTalkCamera;

// The probe measures its wait on the manual clock, so the test decides when the half second is
// over. Exactly kAnswerWaitMs after sending the probe still runs; one millisecond more ends it.
TEST(TalkProbe, NotesAChallengeAndEndsHalfASecondAfterSending) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    FakeTalkCamera camera;
    QOVA::QOVAAudioInAuthorizateTest probe;
    probe.SetRequest("POST /a HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(probe.Probe(camera.Host(), camera.Port()));
    ASSERT_TRUE(camera.Accept());
    EXPECT_EQ(camera.Conn().ReadRequest(), "POST /a HTTP/1.1\r\n\r\n");
    camera.Conn().Send(FakeTalkCamera::BasicChallenge());
    EXPECT_TRUE(tarv::test::WaitFor([&] { return probe.ChallengeSeen(); }));
    clock.Advance(QOVA::QOVAAudioInAuthorizateTest::kAnswerWaitMs);
    // Real time, not clock time: it gives the probe's thread the chance to end too early, which
    // the next check would catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(probe.IsRunning());
    clock.Advance(1);
    EXPECT_TRUE(probe.ThreadEnded().Wait(20000));
    // The challenge stays readable after the thread has ended.
    EXPECT_TRUE(probe.ChallengeSeen());
}

TEST(TalkProbe, CameraThatAcceptsRaisesNoChallenge) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    FakeTalkCamera camera;
    QOVA::QOVAAudioInAuthorizateTest probe;
    probe.SetRequest("GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(probe.Probe(camera.Host(), camera.Port()));
    ASSERT_TRUE(camera.Accept());
    ASSERT_NE(camera.Conn().ReadRequest(), "");
    camera.Conn().Send(FakeTalkCamera::Ok());
    // The clock stands still during this pause, so the probe can read the 200 before its wait runs
    // out. Without it the thread might end with the reply unread, and the last check would prove
    // nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    clock.Advance(QOVA::QOVAAudioInAuthorizateTest::kAnswerWaitMs + 1);
    EXPECT_TRUE(probe.ThreadEnded().Wait(20000));
    EXPECT_FALSE(probe.ChallengeSeen());
}

}  // namespace
