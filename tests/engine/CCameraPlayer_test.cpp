// The camera session on its own, with recording receivers in place of the real ones: which
// receivers a connect makes for each make, model and protocol (and what it opens them with),
// the reconnects that loss reports schedule (a stale one is harmless), resume and disconnect,
// the sound routing and the queries that have no caller in the engine.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/CCameraPlayer.h"
#include "media/ICameraControl.h"
#include "media/IReceiveFrame.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::WaitFor;

// One OpenStream call as the receiver saw it. OpenStream fills it by position from its own
// arguments, so the fields must stay in parameter order: two swapped strings would still compile
// and every comparison would then read the wrong field.
struct OpenCall {
    std::string host;
    uint16_t port = 0;
    std::string path;
    std::string user;
    std::string password;
    bool useUdp = false;
    int32_t urlKind = 0;
};

// Records what the session asks of a receiver. Close and Reopen drop the sinks, as the real
// receivers do; with `startThread` an open starts a receive thread that waits for a stop.
class RecordingReceiver : public CReceiver {
  public:
    // Keeps the factory's arguments as they came. The make is not handed on to CReceiver, so
    // Make() can only return the row's code if the session also gives it to the receiver; the
    // tests compare both values.
    RecordingReceiver(CameraReceiverKind kind, int32_t make, uint8_t option)
        : kind(kind), factoryMake(make), rtspOption(option) {}
    // Stops the thread while Run and the members of this class still exist; the base destructors
    // run too late for that.
    ~RecordingReceiver() override { QOVABaseThread::Stop(); }

    bool OpenStream(const std::string& host, uint16_t port, const std::string& path,
                    const std::string& user, const std::string& password, bool useUdp,
                    int32_t urlKind) override {
        // The lock covers the record and the start together. A receiver told to fail still records
        // the call and still starts its thread when asked to; only the answer changes.
        std::lock_guard<std::mutex> lock(callsLock_);
        opens.push_back({host, port, path, user, password, useUdp, urlKind});
        Begin();
        return openResult;
    }
    bool Close() override {
        closes.fetch_add(1);
        End();
        return true;
    }
    // Ends and begins again on the same object, so the sinks are gone afterwards. A test that
    // finds its sink attached after a reopen therefore knows that the session put it back.
    bool Reopen() override {
        reopens.fetch_add(1);
        End();
        Begin();
        return reopenResult;
    }
    void SetPause(bool paused) override {
        std::lock_guard<std::mutex> lock(callsLock_);
        pauses.push_back(paused);
    }
    // Answers false on each call, so tests read the counter and not the result.
    bool RestartAudioIn() override {
        talkRestarts.fetch_add(1);
        return false;
    }
    bool ReservedQuery() override { return false; }
    bool SetStreamValue(int32_t value) override {
        streamValues.push_back(value);
        return true;
    }
    void SetAudioVolume(int volume) override { volume_.store(volume); }

    // The receive thread's loss report, as a real receiver makes it.
    void ReportVideoLost() {
        // The check and the call happen under one hold of the zone, so code that changes the
        // callback under the same zone cannot clear it in between.
        QOVA::ZoneGuard guard(callbackZone_);
        if (callback_ != nullptr) {
            callback_->OnVideoLost();
        }
    }
    bool HasCallback() {
        QOVA::ZoneGuard guard(callbackZone_);
        return callback_ != nullptr;
    }
    bool HasSink(IReceiveFrame* sink) {
        QOVA::ZoneGuard guard(sinkZone_);
        return std::find(sinks_.begin(), sinks_.end(), sink) != sinks_.end();
    }
    // Sets the flag and stamps the data tick from the current clock, also when the stream goes
    // down. The connection queries measure their time-out from this stamp, so under a manual clock
    // the age starts at 0 here.
    void SetStreamUp(bool up) {
        streamUp_.store(up);
        lastDataTick_.store(static_cast<uint32_t>(tarv::Clock().NowMs()));
    }
    void SetStatus(ReceiverStatus status) { status_.store(status); }
    // Returns a copy taken under the lock, so the caller can walk it while the session goes on
    // calling the receiver.
    std::vector<OpenCall> Opens() {
        std::lock_guard<std::mutex> lock(callsLock_);
        return opens;
    }
    std::vector<bool> Pauses() {
        std::lock_guard<std::mutex> lock(callsLock_);
        return pauses;
    }
    // Opens up the base class's make for comparison with factoryMake.
    int32_t Make() const { return CameraMake(); }
    int Volume() const { return volume_.load(); }

    const CameraReceiverKind kind;
    const int32_t factoryMake;
    const uint8_t rtspOption;
    // The results and startThread are plain fields without a lock: the bench sets them before the
    // session gets the receiver, and they must not change once other threads can use it.
    bool openResult = true;
    bool reopenResult = true;
    bool startThread = false;
    std::atomic<int> closes{0};
    std::atomic<int> reopens{0};
    std::atomic<int> talkRestarts{0};
    std::vector<int32_t> streamValues;  // written under the session's lifecycle lock

  protected:
    uint32_t Run() override {
        // Does no receiving. A wake that is not a stop only leads back to the check and into the
        // next wait.
        while (IsRunning()) {
            WaitForWake(-1);
        }
        return 0;
    }

  private:
    // Without startThread an open leaves no thread behind, which is enough for every test that
    // does not ask for the run state.
    void Begin() {
        if (startThread) {
            Start();
        }
    }
    void End() {
        // Both stops come before the sinks are cleared, so the list is emptied only when the
        // receiver is no longer running. The calls are qualified to reach each base class's own
        // Stop.
        CReceiver::Stop();
        QOVABaseThread::Stop();
        QOVA::ZoneGuard guard(sinkZone_);
        sinks_.clear();
    }

    std::mutex callsLock_;  // guards opens and pauses
    std::vector<OpenCall> opens;
    std::vector<bool> pauses;
    // -1 means that no volume was ever set, which the sound test uses to show that a receiver was
    // left alone.
    std::atomic<int> volume_{-1};
};

// Hands the session recording receivers and keeps them for inspection.
class ReceiverBench {
  public:
    // The factory captures this bench by pointer. Make the bench before the Connect it is to
    // record, and keep it alive for each later Connect of that session.
    explicit ReceiverBench(CCameraPlayer& camera) {
        camera.SetReceiverFactory([this](CameraReceiverKind kind, int32_t make, uint8_t option) {
            auto receiver = std::make_shared<RecordingReceiver>(kind, make, option);
            std::lock_guard<std::mutex> lock(lock_);
            // The index is taken before the push: with no receivers made it is 0 (video), with one
            // it is 1 (audio). This matches the roles only while each earlier connect made two
            // receivers; after a connect without audio the next video receiver would read index 1.
            receiver->openResult = nextOpenResult[made_.size() % 2];
            receiver->startThread = startThreads;
            made_.push_back(receiver);
            return receiver;
        });
    }
    // The copied shared pointers keep receivers alive after the session has dropped them, so tests
    // can still look at closed ones.
    std::vector<std::shared_ptr<RecordingReceiver>> Made() {
        std::lock_guard<std::mutex> lock(lock_);
        return made_;
    }
    // Open results of the receivers made at even and odd positions (video, then audio).
    bool nextOpenResult[2] = {true, true};
    // Read when a receiver is made, so it has to be set before Connect.
    bool startThreads = false;

  private:
    std::mutex lock_;  // guards made_
    std::vector<std::shared_ptr<RecordingReceiver>> made_;
};

// A sink that ignores what it gets. Only its address matters, since HasSink looks for it in a
// receiver's list.
class NullSink : public IReceiveFrame {
  public:
    void OnAttach(bool) override {}
    void ReceiveFrame(AssembledFrame*) override {}
};

// Builds a complete profile from the parts that decide the choice of receivers. The two ports
// differ on purpose in value, 8080 and 8081, so a test can tell which of them an audio open used.
CameraStreamProfile Profile(const std::string& make, const std::string& model,
                            const std::string& protocol, const std::string& path = "video",
                            int32_t urlKind = 0) {
    CameraStreamProfile profile;
    profile.host = "127.0.0.1";
    profile.port = 8080;
    profile.secondPort = 8081;
    profile.protocol = protocol;
    profile.path = path;
    profile.user = "admin";
    profile.password = "secret";
    profile.make = make;
    profile.model = model;
    profile.urlKind = urlKind;
    return profile;
}

// The cast holds only because the bench's factory made every receiver of the session. The result
// is a bare pointer that the session or the bench must keep alive, and it is null when there is no
// receiver.
RecordingReceiver* Video(CCameraPlayer& camera) {
    return static_cast<RecordingReceiver*>(camera.VideoReceiver().get());
}

// As Video, with null as an ordinary answer: many makes get no audio receiver.
RecordingReceiver* Audio(CCameraPlayer& camera) {
    return static_cast<RecordingReceiver*>(camera.AudioReceiver().get());
}

// One profile and what the session must do with it. The rows are filled by position; audioPort is
// not looked at when audioPath is null, so those rows put 0.
struct ChoiceRow {
    const char* name;
    const char* make;
    const char* model;
    const char* protocol;
    const char* path;
    int32_t urlKind;
    CameraReceiverKind video;
    int32_t makeCode;
    bool useUdp;
    const char* videoPath;
    const char* audioPath;  // nullptr: no audio receiver
    uint16_t audioPort;
};

constexpr auto kHttp = CameraReceiverKind::kHttpVideo;
constexpr auto kSanyo = CameraReceiverKind::kSanyoVideo;
constexpr auto kRtsp = CameraReceiverKind::kRtspVideo;

// Several rows form pairs that pin a matching rule. DI-CD32X still gets audio under the DI-CD32
// rule while DI-CF3100 gets none, so one model is matched loosely and the other exactly.
// Lower-case http is accepted, but lower-case rtsp_udp opens RTSP without UDP. With URL kind 3,
// "cam##stream" opens video at "cam/TARVELLA_MEDIA_PLAYER/Tarvella/stream", while audio keeps only
// the part before the ## and opens "cam/track3".
const ChoiceRow kChoices[] = {
    {"http in lower case is HTTP", "AXIS", "P1311", "http", "mjpg/video.mjpg", 0, kHttp, 9, false,
     "mjpg/video.mjpg", nullptr, 0},
    {"plain RTSP", "AXIS", "P1311", "RTSP", "axis-media", 0, kRtsp, 9, false, "axis-media", nullptr,
     0},
    {"RTSP_UDP takes UDP", "AXIS", "P1311", "RTSP_UDP", "axis-media", 0, kRtsp, 9, true,
     "axis-media", nullptr, 0},
    {"rtsp_udp in lower case stays on TCP", "AXIS", "P1311", "rtsp_udp", "axis-media", 0, kRtsp, 9,
     false, "axis-media", nullptr, 0},
    {"an unknown make is code 8", "NOBODY", "", "HTTP", "v", 0, kHttp, 8, false, "v", nullptr, 0},
    {"Sanyo over HTTP: the Sanyo receiver, no audio", "SANYO", "VCC-HD2300", "HTTP",
     "##10.0.0.5:80/liveimg.cgi", 0, kSanyo, 38, false, "##10.0.0.5:80/liveimg.cgi", nullptr, 0},
    {"Sanyo over RTSP", "SANYO", "VCC-HD2300", "RTSP", "v", 0, kRtsp, 38, false, "v", nullptr, 0},
    {"Panasonic BB-HCM527", "PANASONIC", "BB-HCM527", "HTTP", "nphMotionJpeg", 0, kHttp, 11, false,
     "nphMotionJpeg", "nphAudio?Mode=Mixed", 8080},
    {"Panasonic model in lower case", "Panasonic", "bb-hcm715", "HTTP", "nphMotionJpeg", 0, kHttp,
     11, false, "nphMotionJpeg", "nphAudio?Mode=Mixed", 8080},
    {"Panasonic BB-SC384", "PANASONIC", "BB-SC384", "HTTP", "cgi-bin/mjpeg", 0, kHttp, 11, false,
     "cgi-bin/mjpeg", "cgi-bin/audio?connect=start&protocol=http&mode=in", 8080},
    {"Panasonic model not listed", "PANASONIC", "BB-HCM999", "HTTP", "nphMotionJpeg", 0, kHttp, 11,
     false, "nphMotionJpeg", nullptr, 0},
    {"Panasonic listed model over RTSP", "PANASONIC", "BB-HCM527", "RTSP", "MediaInput/h264", 0,
     kRtsp, 11, false, "MediaInput/h264", nullptr, 0},
    {"ACTI", "ACTI", "KCM-5211", "HTTP", "mjpeg", 0, kHttp, 10, false, "mjpeg", "track3", 8080},
    {"Canon", "CANON", "VB-H41", "HTTP", "-wvhttp-01-/video.cgi", 0, kHttp, 24, false,
     "-wvhttp-01-/video.cgi", "api/audio?lowdelay=1", 8080},
    {"Elmo", "ELMO", "PTC-400C", "HTTP", "v", 0, kHttp, 36, false, "v", "api/audio?lowdelay=1",
     8080},
    {"Hitachi DI-CD32 over RTSP_UDP: audio on the web port", "HITACHI", "DI-CD32X", "RTSP_UDP", "v",
     0, kRtsp, 64, true, "v", "ptipaudio.cgi?audio_login=user", 8081},
    {"Hitachi DI-CF310 over RTSP_UDP", "HITACHI", "DI-CF310", "RTSP_UDP", "v", 0, kRtsp, 64, true,
     "v", "ptipaudio.cgi?audio_login=user", 8081},
    {"Hitachi DI-CF3100 is not DI-CF310", "HITACHI", "DI-CF3100", "RTSP_UDP", "v", 0, kRtsp, 64,
     true, "v", nullptr, 0},
    {"Hitachi DI-CD32 over plain RTSP: no audio", "HITACHI", "DI-CD32", "RTSP", "v", 0, kRtsp, 64,
     false, "v", nullptr, 0},
    {"Hitachi DI-CD32 over HTTP: no audio", "HITACHI", "DI-CD32", "HTTP", "v", 0, kHttp, 64, false,
     "v", nullptr, 0},
    {"a host prefix goes in front of the audio path", "ACTI", "", "HTTP", "##10.0.0.5:80/mjpeg", 0,
     kHttp, 10, false, "##10.0.0.5:80/mjpeg", "##10.0.0.5:80/track3", 8080},
    {"a tunnel goes in front of the audio path", "ACTI", "", "HTTP",
     "ss-Tunnel/media?stream=0&channel=1", 0, kHttp, 10, false,
     "ss-Tunnel/media?stream=0&channel=1", "ss-Tunnel/media?stream=0&channel=1/track3", 8080},
    {"prefix and tunnel", "ACTI", "", "HTTP", "TARVELLA/ss-Tunnel/x", 0, kHttp, 10, false,
     "TARVELLA/ss-Tunnel/x", "TARVELLA/ss-Tunnel/x/track3", 8080},
    {"URL kind 3 replaces the first ## only", "AXIS", "", "HTTP", "a##b##c", 3, kHttp, 9, false,
     "a/TARVELLA_MEDIA_PLAYER/Tarvella/b##c", nullptr, 0},
    {"URL kind 3 path prefixes the audio path", "ACTI", "", "HTTP", "cam##stream", 3, kHttp, 10,
     false, "cam/TARVELLA_MEDIA_PLAYER/Tarvella/stream", "cam/track3", 8080},
    {"## is kept for other URL kinds", "AXIS", "", "HTTP", "a##b", 2, kHttp, 9, false, "a##b",
     nullptr, 0},
};

TEST(CCameraPlayer, ChoosesAndOpensReceiversByMakeModelAndProtocol) {
    for (const ChoiceRow& row : kChoices) {
        SCOPED_TRACE(row.name);
        // A new session for each row, so no receiver or state carries over. With false it has no
        // monitor thread, and nothing runs beside the checks.
        CCameraPlayer camera(false);
        ReceiverBench bench(camera);
        EXPECT_TRUE(
            camera.Connect(Profile(row.make, row.model, row.protocol, row.path, row.urlKind)));
        EXPECT_EQ(camera.PlayState(), kCameraPlaying);

        auto made = bench.Made();
        // An assertion and not an expectation, because made[0] and made[1] are indexed below. A
        // wrong count ends the whole test, not just this row.
        ASSERT_EQ(made.size(), row.audioPath != nullptr ? 2u : 1u);
        RecordingReceiver* video = Video(camera);
        // The video receiver must be made first; the bench's even and odd open results rest on
        // that order.
        ASSERT_EQ(video, made[0].get());
        EXPECT_EQ(video->kind, row.video);
        EXPECT_EQ(video->factoryMake, row.makeCode);
        EXPECT_EQ(video->Make(), row.makeCode);
        EXPECT_TRUE(video->HasCallback());
        auto opens = video->Opens();
        ASSERT_EQ(opens.size(), 1u);
        EXPECT_EQ(opens[0].host, "127.0.0.1");
        EXPECT_EQ(opens[0].port, 8080);
        EXPECT_EQ(opens[0].path, row.videoPath);
        EXPECT_EQ(opens[0].user, "admin");
        EXPECT_EQ(opens[0].password, "secret");
        EXPECT_EQ(opens[0].useUdp, row.useUdp);
        EXPECT_EQ(opens[0].urlKind, row.urlKind);

        if (row.audioPath == nullptr) {
            EXPECT_EQ(camera.AudioReceiver(), nullptr);
            continue;
        }
        RecordingReceiver* audio = Audio(camera);
        ASSERT_EQ(audio, made[1].get());
        EXPECT_EQ(audio->kind, CameraReceiverKind::kHttpAudio);
        EXPECT_EQ(audio->Make(), row.makeCode);
        EXPECT_TRUE(audio->HasCallback());
        auto audioOpens = audio->Opens();
        ASSERT_EQ(audioOpens.size(), 1u);
        EXPECT_EQ(audioOpens[0].path, row.audioPath);
        EXPECT_EQ(audioOpens[0].port, row.audioPort);
        EXPECT_EQ(audioOpens[0].user, "admin");
        // Audio goes over HTTP even when the video does not: the Hitachi RTSP_UDP rows open video
        // with UDP and audio without. In the same way the URL kind stays 0 here when the video was
        // opened with kind 3.
        EXPECT_FALSE(audioOpens[0].useUdp);
        EXPECT_EQ(audioOpens[0].urlKind, 0);
    }
}

TEST(CCameraPlayer, ConnectAnswersTheLastOpenAndTheRtspReceiverGetsItsOption) {
    struct Row {
        const char* make;
        const char* model;
        bool videoOpens;
        bool audioOpens;
        bool expected;
    };
    // Video opens first and audio second, and the later result replaces the earlier one. In the
    // last row video fails and audio opens, so Connect answers true. AXIS makes no audio receiver,
    // so in the second row the video's false stands and audioOpens is never read.
    const Row rows[] = {
        {"AXIS", "", true, true, true},
        {"AXIS", "", false, true, false},
        {"PANASONIC", "BB-HCM527", true, false, false},  // the audio open decides
        {"PANASONIC", "BB-HCM527", false, true, true},
    };
    for (const Row& row : rows) {
        CCameraPlayer camera(false);
        ReceiverBench bench(camera);
        bench.nextOpenResult[0] = row.videoOpens;
        bench.nextOpenResult[1] = row.audioOpens;
        EXPECT_EQ(camera.Connect(Profile(row.make, row.model, "HTTP")), row.expected)
            << row.make << " " << row.videoOpens << row.audioOpens;
        EXPECT_EQ(camera.Connected(), row.expected);
    }

    CCameraPlayer camera(false);
    ReceiverBench bench(camera);
    CameraStreamProfile profile = Profile("AXIS", "", "RTSP");
    // This option reaches the receiver through the factory and not through OpenStream, which is
    // why OpenCall has no field for it.
    profile.rtspOption = 1;
    camera.Connect(profile);
    EXPECT_EQ(Video(camera)->rtspOption, 1);
}

TEST(CCameraPlayer, DisconnectWithoutReceiversAndAfterAConnect) {
    CCameraPlayer idle(false);
    idle.Disconnect();
    EXPECT_EQ(idle.PlayState(), kCameraReady);
    EXPECT_FALSE(idle.Connected());
    EXPECT_FALSE(idle.Disconnecting());
    EXPECT_TRUE(idle.IsVideoLost());

    CCameraPlayer camera(false);
    ReceiverBench bench(camera);
    ASSERT_TRUE(camera.Connect(Profile("PANASONIC", "BB-HCM527", "HTTP")));
    // Taken before Disconnect, because the session's own pointers are null afterwards.
    auto made = bench.Made();
    ASSERT_EQ(made.size(), 2u);
    camera.Disconnect();
    EXPECT_EQ(camera.PlayState(), kCameraReady);
    EXPECT_FALSE(camera.Connected());
    EXPECT_EQ(camera.VideoReceiver(), nullptr);
    EXPECT_EQ(camera.AudioReceiver(), nullptr);
    for (const auto& receiver : made) {
        EXPECT_EQ(receiver->closes.load(), 1);
        // With the callback cleared, a late loss report from an old receiver reaches no session.
        EXPECT_FALSE(receiver->HasCallback());
    }
    // A second connect starts afresh: the old receivers are not touched again.
    ASSERT_TRUE(camera.Connect(Profile("AXIS", "", "RTSP")));
    EXPECT_EQ(made[0]->closes.load(), 1);
    // Two from the first connect and one from the second, as AXIS over RTSP has no audio receiver.
    EXPECT_EQ(bench.Made().size(), 3u);
}

TEST(CCameraPlayer, LossReportReopensWithTheSinksAttachedAgain) {
    NullSink sink;         // outlives the session that delivers to it
    CCameraPlayer camera;  // its monitor thread runs the command
    ReceiverBench bench(camera);
    ASSERT_TRUE(camera.Connect(Profile("AXIS", "", "HTTP")));
    camera.AddSink(&sink);
    RecordingReceiver* video = Video(camera);
    ASSERT_TRUE(video->HasSink(&sink));

    // The report comes from a thread of its own, as from a receive thread. It only queues a
    // command, so the join returns without waiting for the reopen, which the monitor thread does
    // later.
    std::thread receiveThread([video] { video->ReportVideoLost(); });
    receiveThread.join();
    ASSERT_TRUE(WaitFor([&] { return video->reopens.load() == 1; }));
    EXPECT_TRUE(WaitFor([&] { return video->HasSink(&sink); }));
    EXPECT_EQ(camera.PlayState(), kCameraPlaying);
    EXPECT_EQ(camera.Monitor().PendingCommands(), 0u);
    camera.RemoveSink(&sink);
    EXPECT_FALSE(video->HasSink(&sink));
}

TEST(CCameraPlayer, StaleReconnectsAreHarmless) {
    NullSink sink;                // outlives the session that delivers to it
    CCameraPlayer camera(false);  // the test runs the monitor's passes
    ReceiverBench bench(camera);
    // Added before there is any receiver: the session has to remember the sink and attach it to
    // the receivers that later connects make.
    camera.AddSink(&sink);
    ASSERT_TRUE(camera.Connect(Profile("ACTI", "", "HTTP")));
    auto first = bench.Made();
    ASSERT_EQ(first.size(), 2u);

    // Reports of the first connection, still queued when a newer connect replaced it.
    first[0]->ReportVideoLost();
    // Called on the session directly, since the recording receiver has a helper only for the loss
    // of video.
    camera.OnAudioLost();
    camera.OnTalkClosed();
    ASSERT_TRUE(camera.Connect(Profile("ACTI", "", "HTTP")));
    auto second = bench.Made();
    // Positions 0 and 1 are the replaced pair, 2 is the new video receiver and 3 the new audio
    // receiver.
    ASSERT_EQ(second.size(), 4u);
    // The pass takes all three old entries off the list without effect. If one acted, it would
    // reopen a connection that never reported a loss.
    camera.Monitor().Pass();
    EXPECT_EQ(camera.Monitor().PendingCommands(), 0u);
    for (const auto& receiver : second) {
        EXPECT_EQ(receiver->reopens.load(), 0);
        EXPECT_EQ(receiver->talkRestarts.load(), 0);
    }
    EXPECT_EQ(second[2]->closes.load(), 0);
    EXPECT_TRUE(second[2]->HasSink(&sink));

    // Two reports of the newer connection in one second: both reopen it, one after the other,
    // and the stream ends up attached and playing.
    second[2]->ReportVideoLost();
    second[2]->ReportVideoLost();
    camera.OnAudioLost();
    camera.OnTalkClosed();
    camera.Monitor().Pass();
    // Reports are not merged: two for video give two reopens, one for audio gives one. The closed
    // talk restarts on the video receiver, not on the audio one.
    EXPECT_EQ(second[2]->reopens.load(), 2);
    EXPECT_EQ(second[3]->reopens.load(), 1);
    EXPECT_EQ(second[2]->talkRestarts.load(), 1);
    EXPECT_TRUE(second[2]->HasSink(&sink));
    EXPECT_FALSE(second[3]->HasSink(&sink));  // the audio receiver delivers no pictures
    EXPECT_EQ(camera.PlayState(), kCameraPlaying);

    // After a disconnect a queued report finds nothing to reopen.
    second[2]->ReportVideoLost();
    // Disconnects between the report and the pass that would serve it. The counts below stay at 2
    // reopens and 4 receivers, so the queued command neither touches the old receiver nor makes a
    // new one.
    camera.Disconnect();
    camera.Monitor().Pass();
    EXPECT_EQ(second[2]->reopens.load(), 2);
    EXPECT_EQ(bench.Made().size(), 4u);
}

TEST(CCameraPlayer, ResumeUnpausesOrReconnects) {
    {
        NullSink sink;  // outlives the session that delivers to it
        CCameraPlayer camera(false);
        ReceiverBench bench(camera);
        ASSERT_TRUE(camera.Connect(Profile("AXIS", "", "RTSP")));
        camera.AddSink(&sink);
        camera.Pause();
        EXPECT_EQ(camera.PlayState(), kCameraPaused);
        camera.ResumeVideo();
        EXPECT_EQ(camera.PlayState(), kCameraPlaying);
        // Resuming from a pause sends just the matching unpause to the same receiver; the stream
        // is not opened again.
        EXPECT_EQ(Video(camera)->Pauses(), (std::vector<bool>{true, false}));
        EXPECT_EQ(Video(camera)->reopens.load(), 0);
        EXPECT_TRUE(Video(camera)->HasSink(&sink));
    }
    {
        // Resume while playing forces a reconnect, and the pictures come back to the sinks.
        NullSink sink;  // outlives the session that delivers to it
        CCameraPlayer camera(false);
        ReceiverBench bench(camera);
        ASSERT_TRUE(camera.Connect(Profile("AXIS", "", "RTSP")));
        camera.AddSink(&sink);
        camera.ResumeVideo();
        // No pass was run and there is no monitor thread, so this reconnect happens inside the
        // ResumeVideo call itself, unlike one that follows a loss report.
        EXPECT_EQ(Video(camera)->reopens.load(), 1);
        EXPECT_TRUE(Video(camera)->HasSink(&sink));
        EXPECT_EQ(camera.PlayState(), kCameraPlaying);
    }
    {
        // Without receivers neither resume nor pause has anything to act on.
        CCameraPlayer camera(false);
        camera.ResumeVideo();
        EXPECT_EQ(camera.PlayState(), kCameraReady);
    }
}

TEST(CCameraPlayer, SoundGoesToTheReceiverThatCarriesIt) {
    struct Row {
        const char* make;
        const char* model;
        const char* protocol;
        // The route that make, model and protocol select, whether or not a receiver exists to take
        // it.
        bool audioReceiver;
    };
    const Row rows[] = {
        {"PANASONIC", "BB-HCM527", "HTTP", true},
        {"CANON", "", "HTTP", true},
        {"AXIS", "", "HTTP", false},
        {"AXIS", "", "RTSP", false},
        // The model names the audio receiver, which plain RTSP never makes: nothing takes it.
        {"HITACHI", "DI-CD32", "RTSP", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.make) + " " + row.protocol);
        CCameraPlayer camera(false);
        ReceiverBench bench(camera);
        camera.SetAudioOutput(false);
        ASSERT_TRUE(camera.Connect(Profile(row.make, row.model, row.protocol)));
        EXPECT_EQ(camera.UsesAudioReceiver(), row.audioReceiver);
        camera.SetAudioListen(true);
        camera.SetVolume(40);
        // The taker is null only in the Hitachi row, where the sound must not fall back to the
        // video receiver. The other is null for AXIS, which has just the one receiver.
        RecordingReceiver* taker = row.audioReceiver ? Audio(camera) : Video(camera);
        RecordingReceiver* other = row.audioReceiver ? Video(camera) : Audio(camera);
        if (taker == nullptr) {
            EXPECT_EQ(camera.SoundReceiver(), nullptr);
            EXPECT_FALSE(Video(camera)->AudioEnabled());
            EXPECT_EQ(Video(camera)->Volume(), -1);
            continue;
        }
        EXPECT_TRUE(taker->AudioEnabled());
        EXPECT_EQ(taker->Volume(), 40);
        if (other != nullptr) {
            EXPECT_FALSE(other->AudioEnabled());
            EXPECT_EQ(other->Volume(), -1);
        }
        camera.SetAudioListen(false);
        EXPECT_FALSE(taker->AudioEnabled());
    }
}

TEST(CCameraPlayer, QueriesWithoutAReceiverAnswerTheirDefaults) {
    tarv::TraceCapture trace;
    CCameraPlayer camera(false);
    EXPECT_FALSE(camera.IsVideoConnected());
    // 4 is also the answer while a receive thread runs, so this value alone does not show that a
    // receiver is missing.
    EXPECT_EQ(camera.GetRunState(), 4);
    EXPECT_EQ(camera.GetReceiverStatus(), kReceiverConnectFailed);
    EXPECT_FALSE(camera.IsAudioInCapturing());
    EXPECT_FALSE(camera.IsAudioInStreaming());
    EXPECT_EQ(camera.GetDecodeFrameRate(), -1);
    // Without a receiver the rate query leaves no trace line; with one it writes the line even
    // when the rate is -1.
    EXPECT_FALSE(trace.Contains("GetDecodeFrameRate"));
    EXPECT_FALSE(camera.SetTalk("ON", "127.0.0.1", 80, "p", ""));
    EXPECT_FALSE(camera.IsAudioListening());
    EXPECT_EQ(camera.GetVolume(), 0);
    camera.SetVolume(50);  // nothing to set
}

TEST(CCameraPlayer, QueriesReadTheVideoReceiver) {
    tarv::ManualClock clock;
    // The manual clock goes in before the session is built, so the data stamp and the time-out
    // checks read the same time.
    tarv::ScopedClock scoped(clock);
    tarv::TraceCapture trace;
    CCameraPlayer camera(false);
    ReceiverBench bench(camera);
    // Set before Connect so that the run state below has a real thread to report on.
    bench.startThreads = true;
    ASSERT_TRUE(camera.Connect(Profile("AXIS", "", "RTSP")));
    RecordingReceiver* video = Video(camera);

    EXPECT_FALSE(camera.IsVideoConnected());  // no reply accepted yet
    video->SetStreamUp(true);
    EXPECT_TRUE(camera.IsVideoConnected());
    EXPECT_FALSE(camera.IsVideoLost());
    // The limit itself still counts as connected: at an age of 10000 ms the stream is up, at 10001
    // ms it is lost.
    clock.Advance(10000);  // the RTSP time-out of 10000 ms is not passed yet
    EXPECT_TRUE(camera.IsVideoConnected());
    clock.Advance(1);
    EXPECT_FALSE(camera.IsVideoConnected());
    EXPECT_TRUE(camera.IsVideoLost());

    video->SetStatus(kReceiverReceiving);
    EXPECT_EQ(camera.GetReceiverStatus(), kReceiverReceiving);
    EXPECT_EQ(camera.GetRunState(), 4);  // its receive thread runs
    // Closes the receiver behind the session's back. Disconnect would drop the receiver, and the
    // query would answer its default instead of the stopped state.
    video->Close();
    EXPECT_EQ(camera.GetRunState(), 1);

    EXPECT_EQ(camera.GetDecodeFrameRate(), -1);
    EXPECT_TRUE(trace.Contains("GetDecodeFrameRate = -1/sec\r\n"));
    EXPECT_FALSE(camera.IsAudioInStreaming());
}

TEST(CCameraPlayer, ReceiverOptionIsKeptOnlyWithoutAReceiver) {
    CCameraPlayer camera(false);
    ReceiverBench bench(camera);
    // False says that no receiver took the value. The session keeps it and hands it to the
    // receiver that the next Connect makes.
    EXPECT_FALSE(camera.SetReceiverOption(7));
    EXPECT_EQ(camera.GetReceiverOption(), 7);
    ASSERT_TRUE(camera.Connect(Profile("AXIS", "", "RTSP")));
    EXPECT_EQ(Video(camera)->streamValues, (std::vector<int32_t>{7}));

    // With a receiver the value goes to it and is not kept.
    EXPECT_TRUE(camera.SetReceiverOption(9));
    EXPECT_EQ(Video(camera)->streamValues, (std::vector<int32_t>{7, 9}));
    EXPECT_EQ(camera.GetReceiverOption(), 7);
    camera.Disconnect();
    ASSERT_TRUE(camera.Connect(Profile("AXIS", "", "RTSP")));
    // The new receiver gets the kept 7. The 9 went only to the earlier receiver and is gone with
    // it.
    EXPECT_EQ(Video(camera)->streamValues, (std::vector<int32_t>{7}));
}

TEST(CCameraPlayer, StampedBytesHoldForTenSeconds) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    CCameraPlayer camera(false);
    // A and B start out equal. They are only compared with each other here, while C and D below
    // expire.
    EXPECT_FALSE(camera.ByteBDiffersFromA());
    camera.SetByteA(1);
    EXPECT_TRUE(camera.ByteBDiffersFromA());
    camera.SetByteB(1);
    EXPECT_FALSE(camera.ByteBDiffersFromA());
    EXPECT_EQ(camera.GetByteB(), 1);

    camera.SetByteC(5);
    clock.Advance(5000);
    camera.SetByteD(6);
    // At 5000 ms C holds 5, stamped at 0. Had this zero been stored, C would read 0 at once; had
    // it renewed the stamp, C would still hold at 10001 ms.
    camera.SetByteC(0);  // a zero is not kept, and does not stamp
    clock.Advance(5000);
    EXPECT_EQ(camera.GetByteC(), 5);  // exactly 10000 ms: still held
    clock.Advance(1);
    EXPECT_EQ(camera.GetByteC(), 0);
    EXPECT_EQ(camera.GetByteD(), 6);
    clock.Advance(5000);
    // D was stamped at 5000 ms and the clock now stands at 15001 ms, so it is 10001 ms old. C and
    // D have separate stamps: C ran out 5000 ms earlier.
    EXPECT_EQ(camera.GetByteD(), 0);
    camera.SetByteD(2);
    EXPECT_EQ(camera.GetByteD(), 2);  // a new stamp holds again
}

}  // namespace
