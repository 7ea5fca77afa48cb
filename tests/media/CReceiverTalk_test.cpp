// The receiver's talk objects as media/ holds them, against a fake talk factory: the two
// upload clients and the probe made and destroyed with the receiver, the capture query of
// makes 8 and 9, and the talk switch driving its client; without a factory nothing is made.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "media/CReceiver.h"
#include "media/ICameraControl.h"
#include "media/IPCamAudio.h"
#include "media/ITalkFactory.h"
#include "tests/support/ScopedPlugIn.h"

namespace {

using tarv::test::ScopedTalkFactory;

// What the fake objects did, kept by the factory because the receiver owns the objects.
struct TalkLog {
    std::vector<std::string> calls;  // talk client operations in order; "~" for its deletion
    // Holds whatever the last SetCallback passed, so a null here after a switch-on shows that the
    // client was told to forget its session.
    ICameraControl* callback = nullptr;
    TalkTarget target;
    std::string host;
    uint16_t port = 0;
    // Set by a test before the switch-on; Open hands it back, so false plays a connection that
    // fails.
    bool openAnswer = true;
    // No fake operation changes this; a test sets it by hand to play a client that has begun to
    // stream.
    bool streaming = false;
    // Only ever grows, while clientsAlive falls again in the destructor; the pair tells "no second
    // client was made" apart from "the client is gone".
    int clientsMade = 0;
    int clientsAlive = 0;
    int audioInAlive = 0;
    int probesAlive = 0;
};

// Writes into the factory's log, not its own fields, so a test can still read what happened after
// the receiver has deleted the client.
class FakeTalkClient : public ITalkClient {
  public:
    explicit FakeTalkClient(TalkLog& log) : log_(log) { ++log_.clientsAlive; }
    ~FakeTalkClient() override {
        // Logging the deletion in the same list as the calls lets a test check that Stop came
        // before it.
        log_.calls.push_back("~");
        --log_.clientsAlive;
    }
    void SetCallback(ICameraControl* callback) override {
        // Null and non-null are logged under different names, so an expected call list shows which
        // of the two was passed.
        log_.calls.push_back(callback != nullptr ? "SetCallback" : "ClearCallback");
        log_.callback = callback;
    }
    bool StartCapture() override {
        log_.calls.push_back("StartCapture");
        return true;
    }
    void Configure(const TalkTarget& target) override {
        log_.calls.push_back("Configure");
        log_.target = target;
    }
    bool Open(const std::string& host, uint16_t port) override {
        log_.calls.push_back("Open");
        log_.host = host;
        log_.port = port;
        return log_.openAnswer;
    }
    bool Restart() override {
        log_.calls.push_back("Restart");
        return true;
    }
    bool IsStreaming() override { return log_.streaming; }
    bool Stop() override {
        log_.calls.push_back("Stop");
        return true;
    }

  private:
    // A reference into the factory, which must therefore outlive every object it made; the tests
    // declare the factory before the receiver, and locals are destroyed in reverse order.
    TalkLog& log_;
};

// Its flag is fixed at construction, so a test decides by position in the factory's list which
// upload client reports capture.
class FakeAudioIn : public IAudioInClient {
  public:
    FakeAudioIn(TalkLog& log, uint8_t flag) : log_(log), flag_(flag) { ++log_.audioInAlive; }
    ~FakeAudioIn() override { --log_.audioInAlive; }
    uint8_t CaptureFlag() const override { return flag_; }

  private:
    TalkLog& log_;
    const uint8_t flag_;
};

class FakeProbe : public IAudioInProbe {
  public:
    explicit FakeProbe(TalkLog& log) : log_(log) { ++log_.probesAlive; }
    ~FakeProbe() override { --log_.probesAlive; }
    bool ChallengeSeen() const override { return false; }

  private:
    TalkLog& log_;
};

// Hands out upload clients whose capture flags are taken from `flags` in the order they are
// made (0 once the list is used up); with makesClients false, no talk client can be made.
class FakeTalkFactory : public ITalkFactory {
  public:
    explicit FakeTalkFactory(std::vector<uint8_t> flags = {}, bool makesClients = true)
        : flags_(std::move(flags)), makesClients_(makesClients) {}
    std::unique_ptr<ITalkClient> CreateTalkClient() override {
        // Refuses before counting, so clientsMade stays 0 for a factory that makes no clients.
        if (!makesClients_) {
            return nullptr;
        }
        ++log.clientsMade;
        return std::make_unique<FakeTalkClient>(log);
    }
    std::unique_ptr<IAudioInClient> CreateAudioInClient() override {
        // With flags {1, 0} the first client gets 1, the second 0 and a third would get 0 as well;
        // next_ moves on even past the end.
        const uint8_t flag = next_ < flags_.size() ? flags_[next_] : 0;
        ++next_;
        return std::make_unique<FakeAudioIn>(log, flag);
    }
    std::unique_ptr<IAudioInProbe> CreateAudioInProbe() override {
        return std::make_unique<FakeProbe>(log);
    }
    TalkLog log;

  private:
    std::vector<uint8_t> flags_;
    size_t next_ = 0;
    bool makesClients_;
};

// The smallest concrete receiver: the overrides are fixed answers, except that RestartAudioIn
// passes on to the base's RestartTalk, which gives the tests a way to reach it.
class TestReceiver : public CReceiver {
  public:
    bool Close() override { return true; }
    bool Reopen() override { return false; }
    void SetPause(bool) override {}
    bool RestartAudioIn() override {
        RestartTalk();
        // True whether or not a talk client exists, so tests judge a restart by the log and not by
        // this answer.
        return true;
    }
    bool ReservedQuery() override { return false; }
    void SetCredentials(const std::string& user, const std::string& password) {
        userName_ = user;
        password_ = password;
    }
};

// The callbacks do nothing; the tests only compare its address with the one the client received.
class QuietSession : public ICameraControl {
  public:
    void OnVideoLost() override {}
    void OnAudioLost() override {}
    void OnTalkClosed() override {}
};

TEST(ReceiverAudioIn, MakesEightAndNineAnswerTheFirstUploadClientsCaptureFlag) {
    struct Case {
        int32_t make;
        uint8_t first;
        uint8_t second;
        bool capturing;
    };
    // The rows with flags 0/1 show that the second client's flag does not count; makes 7 and 10,
    // next to the two that answer, stay false even with both flags set.
    const Case cases[] = {
        {8, 1, 0, true},   {9, 1, 0, true},   {8, 0, 1, false}, {9, 0, 1, false},
        {8, 0, 0, false},  {9, 1, 1, true},   {0, 1, 1, false}, {12, 1, 1, false},
        {13, 1, 0, false}, {29, 1, 0, false}, {7, 1, 1, false}, {10, 1, 1, false},
    };
    for (const Case& c : cases) {
        FakeTalkFactory factory({c.first, c.second});
        // Must come before the receiver, whose constructor already asks the factory for its upload
        // clients.
        ScopedTalkFactory installed(&factory);
        TestReceiver receiver;
        receiver.SetCameraMake(c.make);
        // The flags are widened to int for the message because a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(receiver.IsAudioInCapturing(), c.capturing)
            << "make " << c.make << ", flags " << int{c.first} << "/" << int{c.second};
    }
}

TEST(ReceiverAudioIn, TalkObjectsLiveExactlyAsLongAsTheirOwner) {
    FakeTalkFactory factory;
    ScopedTalkFactory installed(&factory);
    {
        TestReceiver receiver;
        EXPECT_EQ(factory.log.audioInAlive, 2);
        EXPECT_EQ(factory.log.probesAlive, 1);
        EXPECT_EQ(factory.log.clientsMade, 0);  // the talk client only when the switch asks
    }
    EXPECT_EQ(factory.log.audioInAlive, 0);
    EXPECT_EQ(factory.log.probesAlive, 0);
    {
        // The player makes one upload client of its own and no probe, unlike the receiver's two
        // and one.
        QOVA::IPCamAudio player;
        EXPECT_EQ(factory.log.audioInAlive, 1);
        EXPECT_EQ(factory.log.probesAlive, 0);
    }
    EXPECT_EQ(factory.log.audioInAlive, 0);
}

// Without a factory, or with one that cannot make a talk client, the switch answers false and
// nothing runs; the queries answer false.
TEST(ReceiverAudioIn, WithoutATalkClientTheSwitchAnswersFalse) {
    FakeTalkFactory refusing({1, 1}, false);
    ITalkFactory* const factories[] = {nullptr, &refusing};
    for (ITalkFactory* factory : factories) {
        ScopedTalkFactory installed(factory);
        TestReceiver receiver;
        // The refusing factory still hands out upload clients with flag 1, which make 8 would
        // report as capturing; make 12 keeps the answer false. With no factory, make 8 has no
        // upload client to ask.
        receiver.SetCameraMake(factory == nullptr ? 8 : 12);
        EXPECT_FALSE(receiver.IsAudioInCapturing());
        EXPECT_FALSE(receiver.SetAudioIn("ON", "127.0.0.1", 80, "/x", "cam"));
        EXPECT_FALSE(receiver.IsAudioInStreaming());
        // Restart and clearing the callback must both be harmless when there is no client to pass
        // them to.
        receiver.RestartAudioIn();
        receiver.ClearCallback();
        EXPECT_FALSE(receiver.SetAudioIn("OFF", "", 0, "", ""));
    }
    EXPECT_TRUE(refusing.log.calls.empty());
}

TEST(ReceiverTalkSwitch, ConfiguresOpensRestartsAndStopsItsClient) {
    struct Case {
        int32_t make;
        const char* model;
        const char* path;
        bool capture;
        const char* digestUri;
        bool openAnswer;
    };
    // Only make 8 together with kTalkUdpModel skips StartCapture; either one alone does not. For
    // make 24 the digest URI starts at the first slash after the "##" host, and for make 59 after
    // "ss-Tunnel/media", so "ss-Tunnel/media/1/talk" gives "/1/talk"; with nothing left it is
    // empty. The path itself reaches the client uncut.
    const Case cases[] = {
        {9, "", "/axis-cgi/audio/transmit.cgi", true, "/axis-cgi/audio/transmit.cgi", true},
        {8, kTalkUdpModel, "/kdsapi", false, "/kdsapi", true},
        {8, "SPD-200-S", "/cgi-bin/instream.cgi", true, "/cgi-bin/instream.cgi", true},
        {9, kTalkUdpModel, "/a", true, "/a", true},
        {24, "", "##10.0.0.5/-wvaudio-01-/info", true, "/-wvaudio-01-/info", true},
        {24, "", "##10.0.0.5", true, "", true},
        {59, "", "ss-Tunnel/media/1/talk", true, "/1/talk", true},
        {59, "", "ss-Tunnel/media", true, "", true},
        {62, "", "/cgi-bin/audio.fcgi", true, "/cgi-bin/audio.fcgi", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("make ") + std::to_string(c.make) + " path " + c.path);
        // A new factory for each row, so its log starts empty and the call lists can be compared
        // whole.
        FakeTalkFactory factory;
        factory.log.openAnswer = c.openAnswer;
        ScopedTalkFactory installed(&factory);
        QuietSession session;
        TestReceiver receiver;
        receiver.SetCameraMake(c.make);
        receiver.SetCameraModel(c.model);
        receiver.SetCredentials("admin", "pw");
        // Set before any client exists: the receiver keeps the session and hands it to the client
        // as the first call after making it.
        receiver.SetCallback(&session);

        // The switch returns what Open answered. In the last row Open fails, yet the client is
        // kept: the second switch-on below is still refused and OFF still finds something to stop.
        EXPECT_EQ(receiver.SetAudioIn("ON", "192.0.2.7", 8080, c.path, "cam:8080"), c.openAnswer);
        std::vector<std::string> expected = {"SetCallback"};
        if (c.capture) {
            expected.push_back("StartCapture");
        }
        expected.push_back("Configure");
        expected.push_back("Open");
        EXPECT_EQ(factory.log.calls, expected);
        EXPECT_EQ(factory.log.callback, &session);
        const TalkTarget& t = factory.log.target;
        EXPECT_EQ(t.user, "admin");
        EXPECT_EQ(t.password, "pw");
        EXPECT_EQ(t.digestUri, c.digestUri);
        EXPECT_EQ(t.path, c.path);
        EXPECT_EQ(t.hostText, "cam:8080");
        EXPECT_EQ(t.make, c.make);
        EXPECT_EQ(t.model, c.model);
        EXPECT_EQ(factory.log.host, "192.0.2.7");
        EXPECT_EQ(factory.log.port, 8080);

        // A second switch-on while the client exists starts nothing new.
        EXPECT_FALSE(receiver.SetAudioIn("ON", "192.0.2.7", 8080, c.path, "cam:8080"));
        EXPECT_EQ(factory.log.clientsMade, 1);
        EXPECT_FALSE(receiver.IsAudioInStreaming());
        factory.log.streaming = true;
        EXPECT_TRUE(receiver.IsAudioInStreaming());

        // Drops the calls of the switch-on, so the list checked below holds only the restart and
        // the teardown.
        factory.log.calls.clear();
        receiver.RestartAudioIn();
        receiver.ClearCallback();
        EXPECT_EQ(factory.log.callback, nullptr);
        EXPECT_TRUE(receiver.SetAudioIn("OFF", "", 0, "", ""));
        EXPECT_EQ(factory.log.calls,
                  (std::vector<std::string>{"Restart", "ClearCallback", "Stop", "~"}));
        EXPECT_EQ(factory.log.clientsAlive, 0);
        EXPECT_FALSE(receiver.SetAudioIn("OFF", "", 0, "", ""));
        // The log's streaming flag is still true here, so this false can only come from the client
        // being gone.
        EXPECT_FALSE(receiver.IsAudioInStreaming());
    }
}

// A receiver deleted with its talk client running deletes the client with it.
TEST(ReceiverTalkSwitch, TheReceiverDeletesItsClient) {
    FakeTalkFactory factory;
    ScopedTalkFactory installed(&factory);
    {
        TestReceiver receiver;
        // No OFF follows, so only the receiver's own destruction at the end of the block can bring
        // clientsAlive back to 0.
        ASSERT_TRUE(receiver.SetAudioIn("ON", "192.0.2.7", 80, "/a", "cam"));
        EXPECT_EQ(factory.log.clientsAlive, 1);
    }
    EXPECT_EQ(factory.log.clientsAlive, 0);
}

}  // namespace
