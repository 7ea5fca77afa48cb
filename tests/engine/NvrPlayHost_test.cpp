// labels: slow
// NVR playback as an integrator drives it: the shared library loaded with dlopen, a kind-2
// registration without a media path against the loopback NVR, command 1 at status 5, the
// pictures of the NVR's framed stream against FFmpeg's decode of the frames sent, every command
// and its request, the stop in its order against a responsive and a silent NVR, the play starts
// that fail, and many players and host threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/TarvPlayerLibrary.h"
#include "tests/support/EngineLibrary.h"
#include "tests/support/LoopbackNvr.h"
#include "tests/support/NvrHostSupport.h"
#include "tests/support/NvrStreamPeer.h"
#include "tests/support/NvrWireText.h"
#include "tests/support/TestEncoder.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::LoopbackNvr;
using tarv::test::Normalized;
using tarv::test::RecordInfoReply;
using tarv::test::TestVideoCodec;
using tarv::test::WaitFor;
using Service = LoopbackNvr::Service;
using Fault = LoopbackNvr::Fault;
using Clock = std::chrono::steady_clock;

#define NVR_PLAY_FUNCTIONS(X)                                                                     \
    X(Create, CreateTarvPlayer, void* (*)(char**, TarvWindow), "_Z16CreateTarvPlayerPPcm")        \
    X(Register, RegisterTarvPlayerInfo, int (*)(const char*, TarvPlayerInfo*, int),               \
      "_Z22RegisterTarvPlayerInfoPKcP14TarvPlayerInfoi")                                          \
    X(Destroy, DestoryTarvPlayer, void (*)(const char*), "_Z17DestoryTarvPlayerPKc")              \
    X(Command, SendTarvPlayerCommand, int (*)(const char*, EnumTarvPlayerControlCommand, void*),  \
      "_Z21SendTarvPlayerCommandPKc28EnumTarvPlayerControlCommandPv")                             \
    X(Status, GetTarvPlayerStatus, EnumTarvPlayerStatus (*)(const char*),                         \
      "_Z19GetTarvPlayerStatusPKc")                                                               \
    X(Speed, GetTarvPlayerSpeed, EnumTarvPlayerSpeed (*)(const char*),                            \
      "_Z18GetTarvPlayerSpeedPKc")                                                                \
    X(PlayTime, GetTarvPlayerPlayTime, int64_t (*)(const char*), "_Z21GetTarvPlayerPlayTimePKc")  \
    X(ImageID, GetTarvPlayerImageID, int (*)(const char*, int*), "_Z20GetTarvPlayerImageIDPKcPi") \
    X(AudioInfo, GetAudioDecoderInfo, int (*)(const char*, char**),                               \
      "_Z19GetAudioDecoderInfoPKcPPc")                                                            \
    X(Image, GetTarvPlayerImageData, CTarvPlayerImageData* (*)(const char*),                      \
      "_Z22GetTarvPlayerImageDataPKc")

TARV_ENGINE_API(Engine, Api, NVR_PLAY_FUNCTIONS)

constexpr int64_t kStart = tarv::test::kNvrStart;
constexpr int64_t kUtc = tarv::test::kNvrUtc;

struct Clip {
    std::vector<LoopbackNvr::ClipFrame> frames;
    std::vector<tarv::test::DecodedPicture> oracle;  // per video frame
};

uint8_t CodecNibble(TestVideoCodec codec) {
    switch (codec) {
        case TestVideoCodec::H264:
            return 0xF;
        case TestVideoCodec::H265:
            return 0xB;
        case TestVideoCodec::Mpeg4:
            return 0xE;
        default:
            return 0xD;
    }
}

// FFmpeg-encoded frames of the test pattern (frame i carries marker i), with mu-law sound after
// every video frame when asked.
Clip MakeClip(TestVideoCodec codec, int frames, bool sound = false) {
    tarv::test::VideoSpec spec;
    spec.codec = codec;
    spec.width = 160;
    spec.height = 96;
    spec.frames = frames;
    spec.gop = 5;
    const auto video = tarv::test::EncodeVideo(spec);
    Clip clip;
    clip.oracle = tarv::test::OracleDecode(video);
    std::vector<tarv::test::EncodedPacket> audio;
    if (sound) {
        tarv::test::AudioSpec a;
        a.codec = tarv::test::TestAudioCodec::Mulaw;
        a.duration_ms = frames * 40;
        audio = tarv::test::EncodeAudio(a).packets;
    }
    for (size_t i = 0; i < video.packets.size(); ++i) {
        const auto& p = video.packets[i];
        LoopbackNvr::ClipFrame f;
        f.payload = tarv::test::MakeVideoPayload(
            CodecNibble(codec),
            std::string(reinterpret_cast<const char*>(p.data.data()), p.data.size()));
        f.key = p.key;
        clip.frames.push_back(std::move(f));
        if (i < audio.size()) {
            LoopbackNvr::ClipFrame s;
            s.audio = true;
            s.audioCode = 4;  // G.711 mu-law
            s.payload.assign(reinterpret_cast<const char*>(audio[i].data.data()),
                             audio[i].data.size());
            clip.frames.push_back(std::move(s));
        }
    }
    return clip;
}

class Player {
  public:
    Player() { Api().Create(&handle_, 0); }
    ~Player() {
        if (handle_ != nullptr) {
            Api().Destroy(handle_);
            std::free(handle_);
        }
    }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    const char* handle() const { return handle_; }
    int Status() const { return Api().Status(handle_); }
    int Speed() const { return Api().Speed(handle_); }
    int Command(EnumTarvPlayerControlCommand command, void* argument = nullptr) const {
        return Api().Command(handle_, command, argument);
    }
    int Int(EnumTarvPlayerControlCommand command, int32_t value) const {
        return Command(command, &value);
    }
    int Seek(int64_t time) const { return Command(TarvPlayerCmdSeek, &time); }
    bool WaitStatus(int status, int limitMs = 20000) const {
        return tarv::test::WaitPlayerStatus(Api().Status, handle_, status, limitMs);
    }
    // Registers channel 3 from 10:00 to 10:30 and waits for status 5.
    void Open(const LoopbackNvr& nvr) {
        tarv::test::NvrRegistration r(nvr);
        TarvPlayerInfo info = r.Info();
        ASSERT_EQ(Api().Register(handle_, &info, 0), 0);
        ASSERT_EQ(tarv::test::WaitPlayerOpened(Api().Status, handle_), TarvPlayerStatusReady);
    }
    void OpenAndPlay(const LoopbackNvr& nvr) {
        ASSERT_NO_FATAL_FAILURE(Open(nvr));
        ASSERT_EQ(Command(TarvPlayerCmdStart), 0);
        ASSERT_TRUE(WaitStatus(TarvPlayerStatusPlaying)) << Status();
    }
    // Marker of the current picture; -1 without a readable picture.
    int Marker() const {
        CTarvPlayerImageData* image = Api().Image(handle_);
        if (image == nullptr || image->plane[0] == nullptr || image->width < 64) {
            return -1;
        }
        return tarv::test::ReadFrameMarker(image->plane[0], image->pitch[0], image->width,
                                           image->height);
    }
    std::string PictureMd5(const tarv::test::DecodedPicture& want) const {
        CTarvPlayerImageData* image = Api().Image(handle_);
        if (image == nullptr || image->plane[0] == nullptr) {
            return "(none)";
        }
        return tarv::test::PlanesMd5(
            image->plane[0], image->pitch[0], image->plane[1], image->pitch[1], image->plane[2],
            image->pitch[2], image->width, image->height, want.chroma_width, want.chroma_height);
    }

  private:
    char* handle_ = nullptr;
};

void SetReplies(LoopbackNvr& nvr) {
    nvr.SetRecordInfoReply(RecordInfoReply({{kUtc - 600, kUtc + 3600, 0, 3, "Door"}}));
    nvr.SetBookmarkReply("<REC></REC>");
}

class NvrPlayHost : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(Api().error.empty()) << Api().error;
        SetReplies(nvr_);
    }

    std::vector<LoopbackNvr::Request> Log(Service service) { return nvr_.RequestsOf(service); }
    std::string ThreadId() {
        const auto streams = Log(Service::Stream);
        return streams.empty() ? std::string() : streams.back().threadId;
    }

    LoopbackNvr nvr_;
};

// Command 1 at status 5: the requests in their order, status 1 and speed 1, then the pictures
// of each codec equal FFmpeg's decode of the frames sent, frame ids and local play times.
TEST_F(NvrPlayHost, PlaysEachCodecFromItsStream) {
    const TestVideoCodec codecs[] = {TestVideoCodec::H264, TestVideoCodec::H265,
                                     TestVideoCodec::Mpeg4, TestVideoCodec::Mjpeg420};
    for (const TestVideoCodec codec : codecs) {
        SCOPED_TRACE(static_cast<int>(codec));
        LoopbackNvr nvr;
        SetReplies(nvr);
        const Clip clip = MakeClip(codec, 12);
        ASSERT_EQ(clip.oracle.size(), 12u);
        nvr.SetStreamClip(clip.frames, 25, false);
        Player player;
        ASSERT_NO_FATAL_FAILURE(player.OpenAndPlay(nvr));
        EXPECT_EQ(player.Speed(), 1);

        // Every picture shown is the one FFmpeg decodes from the same frame.
        int last = -1;
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (last < 11 && Clock::now() < until) {
            const int marker = player.Marker();
            if (marker >= 0 && marker != last && marker < 12) {
                EXPECT_EQ(player.PictureMd5(clip.oracle[static_cast<size_t>(marker)]),
                          clip.oracle[static_cast<size_t>(marker)].md5)
                    << "frame " << marker;
                last = marker;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(last, 11);
        std::string id;
        for (const auto& r : nvr.RequestsOf(Service::Stream)) {
            id = r.threadId;
        }
        int imageId = 0;
        EXPECT_TRUE(WaitFor([&] {
            return Api().ImageID(player.handle(), &imageId) == 0 &&
                   static_cast<uint32_t>(imageId) == nvr.PlaybackOf(id).lastFrameId;
        })) << imageId;
        EXPECT_EQ(nvr.PlaybackOf(id).lastFrameId, 12u);
        // Local seconds of the stream's start: UTC start + offset seconds - zone.
        EXPECT_EQ(Api().PlayTime(player.handle()), kStart);

        if (codec != TestVideoCodec::H264) {
            continue;
        }
        // The requests, in order, byte-exact against texts written from the wire forms, with
        // one thread id in all.
        std::vector<LoopbackNvr::Request> log;
        for (const auto& r : nvr.Requests()) {
            if (r.service == Service::PushConnect || r.service == Service::Play ||
                r.service == Service::Stream || r.service == Service::PlayCommand) {
                log.push_back(r);
            }
        }
        ASSERT_EQ(log.size(), 5u);
        const std::string connect =
            "GET/ login.cgi/cgi_main.cgi HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
        EXPECT_EQ(log[0].raw, connect);
        EXPECT_EQ(log[1].raw, connect);
        EXPECT_EQ(log[2].service, Service::Play);
        EXPECT_EQ(Normalized(log[2].body),
                  tarv::test::CgiEnvelope("rpb_play",
                                          "<RPB_PLAY>\r\n<PLAY_CH Ch=\"3\" SiteName=\"Door\" "
                                          "MAC=\"00:11:22:33:44:55\" Type=\"0\" StartTime=\"" +
                                              std::to_string(kUtc) + "\" StopTime=\"" +
                                              std::to_string(kUtc + 1800) +
                                              "\" Username=\"admin\" SourceMAC=\"\" />\r\n"
                                              "</RPB_PLAY>\r\n"));
        EXPECT_EQ(log[3].service, Service::Stream);
        EXPECT_NE(
            log[3].body.find("<PLAY_CH ch=\"0\" SiteName=\"Door\" MAC=\"00:11:22:33:44:55\" "
                             "SourceMAC=\"\" Type=\"0\" StartTime=\"" +
                             std::to_string(kUtc) + "\" StopTime=\"" + std::to_string(kUtc + 1800) +
                             "\" Scale=\"1\" Direction=\"1\" Offset=\"0\""),
            std::string::npos)
            << log[3].body;
        const std::string body =
            "<?xml version=\"1.a\" encoding=\"UTF-8\"?>\r\n<NVSMGRREQUEST>\r\n"
            "<REQUESTNO>N</REQUESTNO>\r\n<REQUESTNAME>rpb_play.cmd.server</REQUESTNAME>\r\n"
            "<THREADID>ID</THREADID>\r\n<Scale=\"1\" Direction=\"1\" Offset=\"3600\"/>\r\n"
            "</NVSMGRREQUEST>";
        EXPECT_EQ(Normalized(log[4].raw),
                  "POST /nvsmgr/rpb_play.cmd.server HTTP/1.1\r\nConnection: Keep-Alive\r\n"
                  "Cache-Control: no-cache\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  "Host: 127.0.0.1\r\nContent-Length: " +
                      std::to_string(log[4].body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(log[4].connection, log[0].connection);
        for (int i : {2, 3, 4}) {
            EXPECT_EQ(log[i].threadId, id);
        }
        EXPECT_EQ(id.size(), 8u);
    }
}

// The play time follows the stream's header times; sound plays once command 17 turns it on.
TEST_F(NvrPlayHost, PlayTimeAdvancesAndSoundPlays) {
    nvr_.SetStreamClip(MakeClip(TestVideoCodec::H264, 25, true).frames, 25, true);
    Player player;
    ASSERT_NO_FATAL_FAILURE(player.OpenAndPlay(nvr_));
    ASSERT_TRUE(WaitFor([&] { return Api().PlayTime(player.handle()) >= kStart; }));
    const int64_t first = Api().PlayTime(player.handle());
    EXPECT_TRUE(WaitFor([&] { return Api().PlayTime(player.handle()) >= first + 2; }));
    EXPECT_LT(Api().PlayTime(player.handle()), kStart + 60);
    uint8_t on = 1;
    EXPECT_EQ(player.Command(TarvPlayerCmdAudio, &on), 0);
    char* info = nullptr;
    EXPECT_TRUE(WaitFor([&] {
        std::free(info);
        info = nullptr;
        return Api().AudioInfo(player.handle(), &info) == 0 && std::string(info) != "NULL";
    })) << (info ? info : "(none)");
    ASSERT_NE(info, nullptr);
    const std::string tag = info;
    std::free(info);
    EXPECT_EQ(tag.substr(tag.find('_') + 1), "G711MU") << tag;
}

// Each command sends its request; status and speed change only on a 200.
TEST_F(NvrPlayHost, CommandsAndTheirAnswers) {
    nvr_.SetStreamClip(MakeClip(TestVideoCodec::H264, 25).frames, 25, true);
    Player player;
    ASSERT_NO_FATAL_FAILURE(player.OpenAndPlay(nvr_));
    const std::string id = ThreadId();

    ASSERT_EQ(player.Command(TarvPlayerCmdPause), 0);
    EXPECT_EQ(player.Status(), TarvPlayerStatusPaused);
    EXPECT_TRUE(nvr_.PlaybackOf(id).paused);
    EXPECT_NE(Log(Service::Pause).back().body.find("Status=\"pause\"/>"), std::string::npos);
    ASSERT_EQ(player.Int(TarvPlayerCmdFrameStep, 1), 0);
    EXPECT_NE(Log(Service::Step).back().body.find("<TYPE=\"1\""), std::string::npos);
    ASSERT_EQ(player.Command(TarvPlayerCmdResume), 0);
    EXPECT_EQ(player.Status(), TarvPlayerStatusPlaying);
    EXPECT_NE(Log(Service::Pause).back().body.find("Status=\"resume\"/>"), std::string::npos);

    // Speed codes go out as codes.
    ASSERT_EQ(player.Int(TarvPlayerCmdSpeed, TarvPlayerSpeedX4), 0);
    EXPECT_EQ(player.Speed(), TarvPlayerSpeedX4);
    EXPECT_EQ(nvr_.PlaybackOf(id).scale, "3");
    ASSERT_EQ(player.Int(TarvPlayerCmdSpeedStep, -1), 0);
    EXPECT_EQ(player.Speed(), TarvPlayerSpeedX2);
    EXPECT_EQ(nvr_.PlaybackOf(id).scale, "2");

    // Refused: nothing changes.
    nvr_.SetFault(Service::Scale, Fault::Answer(500));
    ASSERT_EQ(player.Int(TarvPlayerCmdSpeed, TarvPlayerSpeedQuarter), 0);
    EXPECT_EQ(player.Speed(), TarvPlayerSpeedX2);
    EXPECT_NE(Log(Service::Scale).back().body.find("Scale=\"-2\"/>"), std::string::npos);
    nvr_.SetFault(Service::Pause, Fault::Answer(500));
    ASSERT_EQ(player.Command(TarvPlayerCmdPause), 0);
    EXPECT_EQ(player.Status(), TarvPlayerStatusPlaying);
    nvr_.SetFault(Service::Pause, Fault::None());
    nvr_.SetFault(Service::Scale, Fault::None());

    // Reverse, then seeks clamped to the stream's range.
    ASSERT_EQ(player.Command(TarvPlayerCmdReverse), 0);
    EXPECT_EQ(player.Status(), TarvPlayerStatusBackward);
    EXPECT_EQ(player.Speed(), 1);
    EXPECT_EQ(player.Seek(kStart + 300), 0);
    EXPECT_NE(Log(Service::Seek).back().body.find("Position=\"300\" Scale=\"1\" Direction=\"-1\""),
              std::string::npos);
    EXPECT_EQ(player.Seek(kStart + 7200), 0);
    EXPECT_NE(Log(Service::Seek).back().body.find("Position=\"1800\""), std::string::npos);
    nvr_.SetFault(Service::Seek, Fault::Answer(500));
    EXPECT_NE(player.Seek(kStart), 0);
    nvr_.SetFault(Service::Seek, Fault::None());

    // Paused seeks: this NVR's firmware (1.0.0.74-1) allows them.
    ASSERT_EQ(player.Command(TarvPlayerCmdPause), 0);
    EXPECT_EQ(player.Seek(kStart + 60), 0);
    EXPECT_NE(Log(Service::Seek).back().body.find("Direction=\"0\""), std::string::npos);

    // No answer at all: the command returns after about five seconds, nothing changed.
    nvr_.SetFault(Service::Pause, Fault::Ignore());
    const auto before = Clock::now();
    ASSERT_EQ(player.Command(TarvPlayerCmdResume), 0);
    // It ends: a loaded machine may add seconds, not the minutes of a wait that never ends.
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(60));
    EXPECT_EQ(player.Status(), TarvPlayerStatusPaused);
}

// Firmware without paused seeks: a paused seek is refused and sends nothing.
TEST_F(NvrPlayHost, PausedSeekRefusedByTheFirmwareSendsNothing) {
    nvr_.SetFirmwarePage("nvr.system.product.firmware.version=1.0.0.73-0\n");
    nvr_.SetStreamClip(MakeClip(TestVideoCodec::H264, 25).frames, 25, true);
    Player player;
    ASSERT_NO_FATAL_FAILURE(player.OpenAndPlay(nvr_));
    ASSERT_EQ(player.Command(TarvPlayerCmdPause), 0);
    ASSERT_EQ(player.Status(), TarvPlayerStatusPaused);
    EXPECT_NE(player.Seek(kStart + 60), 0);
    EXPECT_EQ(nvr_.Count(Service::Seek), 0);
}

// Command 2: the stream closes before the clean-up request, then the four kicks in order, and
// both connections close; promptly against a responsive NVR and against a silent one.
TEST_F(NvrPlayHost, StopInItsOrder) {
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "responsive");
        LoopbackNvr nvr;
        SetReplies(nvr);
        nvr.SetStreamClip(MakeClip(TestVideoCodec::H264, 10).frames, 25, true);
        Player player;
        ASSERT_NO_FATAL_FAILURE(player.OpenAndPlay(nvr));
        nvr.ClearLog();
        nvr.SetSilent(silent);
        const auto before = Clock::now();
        ASSERT_EQ(player.Command(TarvPlayerCmdStop), 0);
        const auto took = Clock::now() - before;
        // The stop does not wait for the silent NVR's answers beyond the clean-up's limit
        // (0.4 s; without it the web services' time-out of ten minutes) and the four kicks'
        // (0.2 s each; at the reply wait of 5 s they would take 20 s): 1.2 s in all. That a stop
        // ends a request's wait for an answer, and does not sit it out, is timed in NvrPlay
        // (NvrPlayback_test) against a reply wait of two minutes.
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_EQ(player.Status(), TarvPlayerStatusIdle);
        EXPECT_EQ(player.Speed(), 0);
        if (silent) {
            EXPECT_EQ(nvr.Count(Service::ClearTemp), 1);
            // The first kick on each connection waits in vain; the silent NVR reads no more.
            EXPECT_EQ(nvr.Count(Service::Kick), 2);
            continue;
        }
        ASSERT_TRUE(WaitFor([&] { return nvr.Count(Service::PushClosed) == 2; }));
        // The requests in order; each connection closes after its own two kicks (the NVR sees a
        // close on its own connection thread, so closes are not ordered against other
        // connections' requests).
        std::vector<Service> order;
        std::vector<int> connections;
        for (const auto& r : nvr.Requests()) {
            if (r.service == Service::PushClosed) {
                const int kicked = static_cast<int>(
                    std::count(connections.begin(), connections.end(), r.connection));
                EXPECT_EQ(kicked, 2) << "connection " << r.connection;
            } else if (r.service != Service::Ack) {
                order.push_back(r.service);
                connections.push_back(r.connection);
            }
        }
        const std::vector<Service> want = {Service::StreamClosed, Service::ClearTemp,
                                           Service::Kick,         Service::Kick,
                                           Service::Kick,         Service::Kick};
        ASSERT_EQ(order, want);
        EXPECT_EQ(connections[2], connections[3]);
        EXPECT_EQ(connections[4], connections[5]);
        EXPECT_NE(connections[2], connections[4]);
        const auto kicks = nvr.RequestsOf(Service::Kick);
        EXPECT_NE(kicks[0].raw.find("\r\nThumbnail Socket\r\n\r\n"), std::string::npos);
        EXPECT_NE(kicks[1].raw.find("\r\nControl Socket\r\n\r\n"), std::string::npos);
        EXPECT_NE(kicks[2].raw.find("\r\nThumbnail Socket\r\n\r\n"), std::string::npos);
        EXPECT_NE(kicks[3].raw.find("\r\nControl Socket\r\n\r\n"), std::string::npos);
    }
}

// rpb_play refused: status 5, no stream, four kicks; a later command 1 plays.
TEST_F(NvrPlayHost, RefusedPlayRequestThenPlay) {
    nvr_.SetStreamClip(MakeClip(TestVideoCodec::H264, 10).frames, 25, true);
    nvr_.SetFault(Service::Play, Fault::Answer(500));
    Player player;
    ASSERT_NO_FATAL_FAILURE(player.Open(nvr_));
    ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
    ASSERT_TRUE(WaitFor([&] { return nvr_.Count(Service::Kick) == 4; }));
    EXPECT_EQ(player.Status(), TarvPlayerStatusReady);
    EXPECT_EQ(nvr_.Count(Service::Stream), 0);
    nvr_.SetFault(Service::Play, Fault::None());
    ASSERT_TRUE(WaitFor([&] {
        player.Command(TarvPlayerCmdStart);
        return player.WaitStatus(TarvPlayerStatusPlaying, 500);
    }));
}

// The play-start command refused: status 5. A later command 1 plays with exactly one stream and
// one acknowledgement thread: ACK_CMD every 3 s on the control connection only. After the NVR
// resets that connection, the next ACK reconnects and a pause works.
TEST_F(NvrPlayHost, RefusedPlayCommandThenOneStreamAndOneAckThread) {
    nvr_.SetStreamClip(MakeClip(TestVideoCodec::H264, 10).frames, 25, true);
    nvr_.SetFault(Service::PlayCommand, Fault::Answer(500));
    Player player;
    ASSERT_NO_FATAL_FAILURE(player.Open(nvr_));
    ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
    ASSERT_TRUE(WaitFor([&] { return nvr_.Count(Service::PlayCommand) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(player.Status(), TarvPlayerStatusReady);
    nvr_.SetFault(Service::PlayCommand, Fault::None());
    ASSERT_TRUE(WaitFor([&] {
        player.Command(TarvPlayerCmdStart);
        return player.WaitStatus(TarvPlayerStatusPlaying, 500);
    }));
    EXPECT_EQ(nvr_.Count(Service::Stream), 2);
    EXPECT_EQ(nvr_.Count(Service::StreamClosed), 1);
    const int control = nvr_.RequestsOf(Service::PlayCommand).back().connection;
    const int acks = nvr_.Count(Service::Ack);
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    const auto all = nvr_.RequestsOf(Service::Ack);
    EXPECT_EQ(static_cast<int>(all.size()) - acks, 2);
    for (size_t i = static_cast<size_t>(acks); i < all.size(); ++i) {
        EXPECT_EQ(all[i].connection, control);
        EXPECT_EQ(all[i].raw, "ACK_CMD\r\n");
    }
    nvr_.ResetPushConnections();
    ASSERT_TRUE(
        WaitFor([&] { return nvr_.Count(Service::Ack) > static_cast<int>(all.size()); }, 8000));
    ASSERT_EQ(player.Command(TarvPlayerCmdPause), 0);
    EXPECT_EQ(player.Status(), TarvPlayerStatusPaused);
}

// The NVR closes the stream: the status stays 1 and the last picture stays.
TEST_F(NvrPlayHost, ClosedStreamKeepsStatusAndPicture) {
    const Clip clip = MakeClip(TestVideoCodec::H264, 10);
    nvr_.SetStreamClip(clip.frames, 25, false);
    Player player;
    ASSERT_NO_FATAL_FAILURE(player.OpenAndPlay(nvr_));
    ASSERT_TRUE(WaitFor([&] { return player.Marker() == 9; }));
    nvr_.CloseStreams();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(player.Status(), TarvPlayerStatusPlaying);
    EXPECT_EQ(player.Marker(), 9);
    EXPECT_EQ(player.PictureMd5(clip.oracle[9]), clip.oracle[9].md5);
}

// Commands from several host threads while ACKs flow and the NVR answers them late: every
// command gets its own answer (seeks answered 200 succeed, refused scales change nothing).
TEST_F(NvrPlayHost, CommandsFromSeveralThreadsWhileAcksComeLate) {
    nvr_.SetStreamClip(MakeClip(TestVideoCodec::H264, 10).frames, 25, true);
    nvr_.SetFault(Service::Ack, Fault::Delay(300));
    nvr_.SetFault(Service::Scale, Fault::Answer(500));
    Player player;
    ASSERT_NO_FATAL_FAILURE(player.OpenAndPlay(nvr_));
    std::atomic<int> wrong{0};
    const auto until = Clock::now() + std::chrono::milliseconds(4000);
    std::thread seeker([&] {
        for (int64_t s = 0; Clock::now() < until; ++s) {
            if (player.Seek(kStart + s % 600) != 0) {
                ++wrong;
            }
        }
    });
    std::thread scaler([&] {
        for (int i = 0; Clock::now() < until; ++i) {
            player.Int(TarvPlayerCmdSpeed, i % 2 == 0 ? TarvPlayerSpeedX4 : TarvPlayerSpeedX2);
            if (player.Speed() != 1) {
                ++wrong;
            }
        }
    });
    seeker.join();
    scaler.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(nvr_.Count(Service::Ack), 1);
    EXPECT_EQ(player.Status(), TarvPlayerStatusPlaying);
}

// Sixteen NVR players created, played and destroyed from several threads.
TEST_F(NvrPlayHost, SixteenPlayersFromSeveralThreads) {
    nvr_.SetStreamClip(MakeClip(TestVideoCodec::H264, 10).frames, 25, true);
    std::atomic<int> playing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            std::vector<std::unique_ptr<Player>> players;
            for (int i = 0; i < 4; ++i) {
                players.push_back(std::make_unique<Player>());
                players.back()->Open(nvr_);
                players.back()->Command(TarvPlayerCmdStart);
            }
            for (auto& p : players) {
                if (p->WaitStatus(TarvPlayerStatusPlaying, 60000) &&
                    WaitFor([&] { return p->Marker() >= 0; }, 60000)) {
                    ++playing;
                }
            }
            players.clear();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(playing.load(), 16);
    EXPECT_EQ(nvr_.Count(Service::Stream), 16);
    EXPECT_TRUE(WaitFor([&] { return nvr_.Count(Service::StreamClosed) == 16; }));
}

}  // namespace
