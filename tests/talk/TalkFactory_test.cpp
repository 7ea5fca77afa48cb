// The talk factory that the engine installs into media/: the objects it makes are the talk
// classes, made idle (no thread, nothing captured, no challenge seen), and what a receiver
// reads through media's interfaces is the talk objects' own state.
#include "talk/TalkFactory.h"

#include <gtest/gtest.h>

#include <memory>

#include "media/CReceiver.h"
#include "talk/CAudioInReceiver.h"
#include "talk/QOVAAudioIn.h"
#include "talk/QOVAAudioInAuthorizateTest.h"
#include "tests/support/FakeTalkCamera.h"
#include "tests/support/ScopedPlugIn.h"
#include "tests/support/TempDir.h"

namespace {

using tarv::test::MicrophoneFixture;

TEST(TalkFactory, MakesTheTalkClassesIdle) {
    TalkFactory& factory = TalkFactory::Instance();
    std::unique_ptr<ITalkClient> talk = factory.CreateTalkClient();
    auto* client = dynamic_cast<CAudioInReceiver*>(talk.get());
    ASSERT_NE(client, nullptr);
    EXPECT_FALSE(client->HasThread());
    EXPECT_EQ(client->Status(), CAudioInReceiver::kIdle);
    EXPECT_FALSE(talk->IsStreaming());

    std::unique_ptr<IAudioInClient> audioIn = factory.CreateAudioInClient();
    auto* upload = dynamic_cast<QOVA::QOVAAudioIn*>(audioIn.get());
    ASSERT_NE(upload, nullptr);
    EXPECT_FALSE(upload->HasThread());
    EXPECT_EQ(audioIn->CaptureFlag(), 0);

    std::unique_ptr<IAudioInProbe> probe = factory.CreateAudioInProbe();
    auto* test = dynamic_cast<QOVA::QOVAAudioInAuthorizateTest*>(probe.get());
    ASSERT_NE(test, nullptr);
    EXPECT_FALSE(test->IsStarted());
    EXPECT_FALSE(probe->ChallengeSeen());
}

// The capture flag media/ reads is the upload client's own: 1 while its microphone runs.
TEST(TalkFactory, TheCaptureFlagIsTheUploadClientsOwn) {
    tarv::test::TempDir dir;
    MicrophoneFixture mic(dir.File("mic.raw"), 20);
    std::unique_ptr<IAudioInClient> audioIn = TalkFactory::Instance().CreateAudioInClient();
    auto& upload = dynamic_cast<QOVA::QOVAAudioIn&>(*audioIn);
    ASSERT_TRUE(upload.StartCapture());
    EXPECT_EQ(audioIn->CaptureFlag(), 1);
    upload.StopCapture();
    EXPECT_EQ(audioIn->CaptureFlag(), 0);
}

class IdleReceiver : public CReceiver {
  public:
    bool Close() override { return true; }
    bool Reopen() override { return false; }
    void SetPause(bool) override {}
    bool RestartAudioIn() override { return false; }
    bool ReservedQuery() override { return false; }
};

// A receiver made with the talk factory installed holds idle upload clients: a make-8 or
// make-9 camera is not capturing.
TEST(TalkFactory, AReceiversUploadClientsAreIdle) {
    tarv::test::ScopedTalkFactory installed(&TalkFactory::Instance());
    for (int32_t make : {8, 9}) {
        IdleReceiver receiver;
        receiver.SetCameraMake(make);
        EXPECT_FALSE(receiver.IsAudioInCapturing()) << make;
    }
}

}  // namespace
