// labels: slow
// NVR playback of the session against the loopback NVR: the request texts written from the
// NVR's wire forms, the control connection with its request lock, the acknowledgement thread,
// the play start in its order, the commands and what a 200 (and only a 200) changes, and the
// stop that tears down whatever exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/NvrAckThread.h"
#include "engine/NvrControlConnection.h"
#include "engine/NvrPlaybackRequests.h"
#include "engine/NvsmgrRequest.h"
#include "engine/PlaybackPlayer.h"
#include "media/CPlaybackVideo.h"
#include "tests/support/LoopbackNvr.h"
#include "tests/support/NvrStreamPeer.h"
#include "tests/support/NvrWireText.h"
#include "tests/support/OrderedAnswerNvr.h"
#include "tests/support/StopPrompt.h"
#include "tests/support/TestEncoder.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::LoopbackNvr;
using tarv::test::Normalized;
using tarv::test::RecordInfoReply;
using tarv::test::WaitFor;
using Service = LoopbackNvr::Service;
using Fault = LoopbackNvr::Fault;
using Clock = std::chrono::steady_clock;

constexpr int64_t kStart = 1704189600;  // 2024-01-02 10:00:00 local
constexpr int64_t kOffset = -28800;     // the NVR is eight hours east of UTC
constexpr int64_t kUtc = kStart + kOffset;

// The control-form head, written from the wire form.
std::string ControlHead(const std::string& name, const std::string& version, bool cacheControl,
                        const std::string& host, size_t length) {
    return "POST /nvsmgr/" + name + " " + version + "\r\nConnection: Keep-Alive\r\n" +
           (cacheControl ? "Cache-Control: no-cache\r\n" : "") +
           "Content-Type: application/x-www-form-urlencoded\r\nHost: " + host +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The control-form body, with REQUESTNO "N" and THREADID "ID" as Normalized leaves them.
std::string ControlEnvelope(const std::string& name, const std::string& lines) {
    return "<?xml version=\"1.a\" encoding=\"UTF-8\"?>\r\n<NVSMGRREQUEST>\r\n"
           "<REQUESTNO>N</REQUESTNO>\r\n<REQUESTNAME>" +
           name + "</REQUESTNAME>\r\n<THREADID>ID</THREADID>\r\n" + lines + "</NVSMGRREQUEST>";
}

NvrStreamFields Fields() {
    NvrStreamFields f;
    f.channel = "3";
    f.siteName = "Door";
    f.mac = "00:11:22:33:44:55";
    f.type = "0";
    f.startTime = kUtc;
    f.stopTime = kUtc + 1800;
    return f;
}

TEST(NvrRequestTexts, EveryRequestAgainstItsWireForm) {
    const std::string range = " StartTime=\"" + std::to_string(kUtc) + "\" EndTime=\"" +
                              std::to_string(kUtc + 1800) + "\"";
    const std::string playCh =
        "<PLAY_CH ch=\"3\" SiteName=\"Door\" MAC=\"00:11:22:33:44:55\" SourceMAC=\"\"" + range;
    NvrStreamFields minusThree = Fields();
    minusThree.scale = "-3";
    NvrStreamFields backward = Fields();
    backward.direction = "-2";
    backward.scale = "4";
    struct Row {
        std::string name;
        std::string lines;
        std::string expected;
    };
    const Row rows[] = {
        {"rpb_pause", NvrPlaybackRequests::PauseLines(Fields(), false),
         "<RPB_PAUSE>\r\n" + playCh + " Status=\"pause\"/>\r\n</RPB_PAUSE>\r\n"},
        {"rpb_pause", NvrPlaybackRequests::PauseLines(Fields(), true),
         "<RPB_PAUSE>\r\n" + playCh + " Status=\"resume\"/>\r\n</RPB_PAUSE>\r\n"},
        {"rpb_rewind", NvrPlaybackRequests::RewindLines(Fields()),
         "<RPB_REWIND>\r\n" + playCh + " Scale=\"1\"/>\r\n</RPB_REWIND>\r\n"},
        {"rpb_scale", NvrPlaybackRequests::ScaleLines(minusThree),
         "<RPB_SCALE>\r\n" + playCh + " Scale=\"-3\"/>\r\n</RPB_SCALE>\r\n"},
        {"rpb_step", NvrPlaybackRequests::StepLines(Fields(), 1),
         "<RPB_STEP>\r\n<TYPE=\"1\"" + range + "/>\r\n</RPB_STEP>\r\n"},
        {"rpb_step", NvrPlaybackRequests::StepLines(Fields(), -1),
         "<RPB_STEP>\r\n<TYPE=\"-1\"" + range + "/>\r\n</RPB_STEP>\r\n"},
        {"rpb_seek", NvrPlaybackRequests::SeekLines(Fields(), 600, -2, -1),
         "<RPB_SEEK>\r\n<PLAY_CH Ch=\"3\" SiteName=\"Door\" MAC=\"00:11:22:33:44:55\" "
         "SourceMAC=\"\"" +
             range + " Position=\"600\" Scale=\"-2\" Direction=\"-1\"/>\r\n</RPB_SEEK>\r\n"},
        {"rpb_play.cmd.server", NvrPlaybackRequests::PlayCommandLines(backward),
         "<Scale=\"4\" Direction=\"-2\" Offset=\"3600\"/>\r\n"},
    };
    for (const Row& row : rows) {
        const std::string body = NvsmgrRequest::ControlBody(row.name, "0A1B2C3D", row.lines);
        const std::string text = NvsmgrRequest::ControlRequest(row.name, "127.0.0.1", body);
        const bool playCommand = row.name == "rpb_play.cmd.server";
        EXPECT_EQ(row.lines, row.expected) << row.name;
        EXPECT_EQ(Normalized(text), ControlHead(row.name, playCommand ? "HTTP/1.1" : "HTTP/1.0",
                                                playCommand, "127.0.0.1", body.size()) +
                                        ControlEnvelope(row.name, row.expected))
            << row.name;
    }
}

TEST(NvrRequestTexts, PlayAndCleanUpInTheirCgiForms) {
    EXPECT_EQ(Normalized(NvsmgrRequest::CgiBody("rpb_play", "0A1B2C3D",
                                                NvrPlaybackRequests::PlayLines(Fields(), "admin"))),
              tarv::test::CgiEnvelope(
                  "rpb_play",
                  "<RPB_PLAY>\r\n<PLAY_CH Ch=\"3\" SiteName=\"Door\" "
                  "MAC=\"00:11:22:33:44:55\" Type=\"0\" StartTime=\"" +
                      std::to_string(kUtc) + "\" StopTime=\"" + std::to_string(kUtc + 1800) +
                      "\" Username=\"admin\" SourceMAC=\"\" />\r\n</RPB_PLAY>\r\n"));
    // No THREADID line; the thread id goes into its own CGINAME line.
    EXPECT_EQ(Normalized(NvsmgrRequest::CleanUpBody("0A1B2C3D")),
              "<?xml version=\"1.a\" encoding=\"UTF-8\"?>\r\n<NVSMGRREQUEST>\r\n"
              "<REQUESTNO>N</REQUESTNO>\r\n<REQUESTNAME>clear_temp_file</REQUESTNAME>\r\n"
              "<CGINAME \"&cgiName=playback_preview.cgi&function=CleanUp&filename="
              "playbackThumbnail&threadid=0A1B2C3D\"/>\r\n</NVSMGRREQUEST>");
    EXPECT_EQ(NvrControlConnection::KickRequest("0A1B2C3D", "::1", "Control Socket"),
              "GET /Forcekick.set?ITSELF&THREAD_ID=0A1B2C3D HTTP/1.1\r\nHost: ::1\r\n"
              "Accept-Encoding: gzip, deflate\r\nControl Socket\r\n\r\n");
}

// Content-Length counts bytes, and a site name far beyond any fixed line buffer goes out whole.
TEST(NvrRequestTexts, LongAndWideValuesGoOutWhole) {
    NvrStreamFields f = Fields();
    f.siteName = std::string(700, 'S') + "T\xc3\xbcr";
    const std::string lines = NvrPlaybackRequests::PauseLines(f, false);
    EXPECT_NE(lines.find("SiteName=\"" + f.siteName + "\" MAC="), std::string::npos);
    const std::string body = NvsmgrRequest::ControlBody("rpb_pause", "0A1B2C3D", lines);
    const std::string text = NvsmgrRequest::ControlRequest("rpb_pause", "h", body);
    EXPECT_NE(text.find("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"),
              std::string::npos);
    EXPECT_EQ(text.size() - text.find("\r\n\r\n") - 4, body.size());
}

TEST(NvrRequestTexts, SeekPositionsAreClampedToTheStream) {
    struct Row {
        int64_t target;
        int32_t position;
    };
    const Row rows[] = {
        {kUtc - 1, 0},       {kUtc, 0},      {kUtc + 600, 600}, {kUtc + 1800, 1800},
        {kUtc + 9999, 1800}, {INT64_MIN, 0}, {INT64_MAX, 1800},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(NvrPlaybackRequests::SeekPosition(row.target, kUtc, kUtc + 1800), row.position)
            << row.target;
    }
    // Ranges wider than 32 bits of seconds give the largest position, never a negative one.
    EXPECT_EQ(NvrPlaybackRequests::SeekPosition(INT64_MAX, INT64_MIN, INT64_MAX), INT32_MAX);
}

TEST(NvrRequestTexts, SuccessIsA200LineInEitherVersion) {
    const std::pair<const char*, bool> rows[] = {
        {"HTTP/1.0 200 OK\r\n\r\n", true},     {"HTTP/1.1 200 OK\r\n\r\n", true},
        {"HTTP/1.1 500 Error\r\n\r\n", false}, {"", false},
        {"X: HTTP/1.1 200\r\n\r\n", true},  // anywhere in the header block, as written
        {"HTTP/2 200\r\n\r\n", false},
    };
    for (const auto& [header, ok] : rows) {
        EXPECT_EQ(NvsmgrRequest::IsSuccessReply(header), ok) << header;
    }
}

// One connection, three kinds of senders, answers of three kinds: ACK_CMD answered late, pause
// answered 200, scale answered 500. Each request must get its own answer.
TEST(NvrControlConnectionTest, ConcurrentRequestsTakeTheirOwnAnswers) {
    LoopbackNvr nvr;
    nvr.SetFault(Service::Ack, Fault::Delay(60));
    nvr.SetFault(Service::Scale, Fault::Answer(500));
    auto control = std::make_shared<NvrControlConnection>(nvr.Host(), nvr.Port(), nullptr);
    control->Open({});
    NvrAckThread ack(control, 30);
    std::atomic<int> wrong{0};
    auto sender = [&](const char* name, bool expectOk) {
        const auto until = Clock::now() + std::chrono::milliseconds(800);
        while (Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            const std::string text = NvsmgrRequest::ControlRequest(
                name, nvr.Host(),
                NvsmgrRequest::ControlBody(name, "0A1B2C3D",
                                           NvrPlaybackRequests::PauseLines(Fields(), false)));
            if (control->Request(text, NvrControlConnection::kReplyWaitMs, {}).Ok() != expectOk) {
                ++wrong;
            }
        }
    };
    std::thread pauses(sender, "rpb_pause", true);
    std::thread scales(sender, "rpb_scale", false);
    pauses.join();
    scales.join();
    EXPECT_TRUE(WaitFor([&] { return nvr.Count(Service::Ack) >= 3; }));
    ack.Stop();
    EXPECT_EQ(wrong.load(), 0);
    // Sends never interleaved: every request arrived whole and was sorted.
    for (const auto& r : nvr.Requests()) {
        EXPECT_NE(r.service, Service::Other) << r.raw;
    }
}

// Commands while acknowledgements flow, against an NVR that answers ACK_CMD at once, late, or
// never, and answers every request in its order: each command goes out at once, never behind an
// acknowledgement's answer still owed, and takes its own answer (pause 200, speed change 500),
// never the acknowledgement's. Commands are spaced 0-300 ms apart from a fixed seed, so they fall
// at every moment of an acknowledgement's wait and of the time its late answer is owed.
// TARV_ACK_TABLE_SECONDS sets how long each row runs (a minute for the figures).
TEST(NvrControlConnectionTest, CommandsGoOutAtOnceAndTakeTheirOwnAnswersWhateverTheAckDoes) {
    using Peer = tarv::test::OrderedAnswerNvr;
    struct Row {
        const char* name;
        Peer::AckAnswer ack;
        int lateMs;
    };
    const Row rows[] = {
        {"answered at once", Peer::AckAnswer::AtOnce, 0},
        {"answered 150 ms late", Peer::AckAnswer::Late, 150},
        {"answered 700 ms late", Peer::AckAnswer::Late, 700},
        {"never answered", Peer::AckAnswer::Never, 0},
    };
    const char* env = std::getenv("TARV_ACK_TABLE_SECONDS");
    const int seconds = env != nullptr ? std::max(1, std::atoi(env)) : 4;
    std::string figures;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Peer nvr(row.ack, row.lateMs);
        auto control = std::make_shared<NvrControlConnection>(nvr.Host(), nvr.Port(), nullptr);
        control->Open({});
        NvrAckThread ack(control, 400);
        uint32_t seed = 0x5eed1234u;
        auto next = [&seed](uint32_t bound) {
            seed = seed * 1664525u + 1013904223u;
            return (seed >> 8) % bound;
        };
        struct Call {
            std::string name;
            Clock::time_point at;
            Clock::duration took;
            bool ok;
        };
        std::vector<Call> calls;
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        bool pause = true;
        while (Clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(next(301)));
            const char* name = pause ? "rpb_pause" : "rpb_scale";
            pause = !pause;
            const std::string text = NvsmgrRequest::ControlRequest(
                name, nvr.Host(),
                NvsmgrRequest::ControlBody(name, "0A1B2C3D",
                                           NvrPlaybackRequests::PauseLines(Fields(), false)));
            const auto at = Clock::now();
            const bool ok = control->Request(text, NvrControlConnection::kReplyWaitMs, {}).Ok();
            calls.push_back({name, at, Clock::now() - at, ok});
        }
        ack.Stop();
        // Each command's own answer: a 200 to the pause, a 500 to the speed change.
        int wrong = 0;
        for (const Call& c : calls) {
            if (c.ok != (c.name == "rpb_pause")) {
                ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0) << "commands that took another request's answer";
        // Each command arrived before the next call began, and soon after its own call: an
        // answer still owed to an acknowledgement holds no command back (it was held up to a
        // second).
        const auto arrivals = nvr.Arrivals();
        size_t a = 0;
        auto longestToNvr = Clock::duration::zero();
        auto longestCall = Clock::duration::zero();
        int acks = 0;
        for (const auto& arrival : arrivals) {
            acks += arrival.name == "ACK_CMD" ? 1 : 0;
        }
        for (const Call& c : calls) {
            while (a < arrivals.size() && arrivals[a].name != c.name) {
                ++a;
            }
            ASSERT_LT(a, arrivals.size()) << c.name << " never reached the NVR";
            ASSERT_GE(arrivals[a].at, c.at) << "arrivals out of step with the calls";
            longestToNvr = std::max(longestToNvr, arrivals[a].at - c.at);
            longestCall = std::max(longestCall, c.took);
            ++a;
        }
        EXPECT_LT(longestToNvr, std::chrono::milliseconds(NvrControlConnection::kLateAnswerMs / 2))
            << "a command waited behind an acknowledgement";
        EXPECT_GE(acks, seconds) << "the acknowledgements did not flow";
        auto ms = [](Clock::duration d) {
            return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        };
        figures += "\n  ACK_CMD " + std::string(row.name) + ": " + std::to_string(calls.size()) +
                   " commands, " + std::to_string(acks) + " acknowledgements; longest from call " +
                   "to NVR " + ms(longestToNvr) + " ms, longest call " + ms(longestCall) + " ms";
    }
    std::printf("[ figures ]%s\n", figures.c_str());
}

TEST(NvrControlConnectionTest, AckThreadCadenceAndPromptStop) {
    LoopbackNvr nvr;
    auto control = std::make_shared<NvrControlConnection>(nvr.Host(), nvr.Port(), nullptr);
    control->Open({});
    const auto started = Clock::now();
    auto ack = std::make_unique<NvrAckThread>(control, 200);
    ASSERT_TRUE(WaitFor([&] { return nvr.Count(Service::Ack) >= 3; }));
    // The first acknowledgement comes one interval after the start, not at once.
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(550));
    EXPECT_TRUE(ack->Running());
    ack->Stop();
    EXPECT_FALSE(ack->Running());
    const int acks = nvr.Count(Service::Ack);
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    EXPECT_EQ(nvr.Count(Service::Ack), acks);
    // A stop ends the wait for the next acknowledgement: at an interval of two minutes a stop
    // that sat it out would take them; one that wakes it takes milliseconds.
    auto slow = std::make_unique<NvrAckThread>(control, 120000);
    EXPECT_TRUE(slow->Running());
    // Let the thread get into its wait (a stop that comes earlier passes on a sound build all
    // the same).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto stopping = Clock::now();
    slow->Stop();
    EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(10));
    EXPECT_FALSE(slow->Running());
    for (const auto& r : nvr.RequestsOf(Service::Ack)) {
        EXPECT_EQ(r.raw, "ACK_CMD\r\n");
    }
}

// After the NVR resets the connection, the next acknowledgement reconnects and a request works.
TEST(NvrControlConnectionTest, AckReconnectsAfterAReset) {
    LoopbackNvr nvr;
    auto control = std::make_shared<NvrControlConnection>(nvr.Host(), nvr.Port(), nullptr);
    control->Open({});
    NvrAckThread ack(control, 100);
    ASSERT_TRUE(WaitFor([&] { return nvr.Count(Service::Ack) >= 1; }));
    nvr.ResetPushConnections();
    const int before = nvr.Count(Service::Ack);
    ASSERT_TRUE(WaitFor([&] { return nvr.Count(Service::Ack) >= before + 2; }));
    const std::string text = NvsmgrRequest::ControlRequest(
        "rpb_pause", nvr.Host(),
        NvsmgrRequest::ControlBody("rpb_pause", "0A1B2C3D",
                                   NvrPlaybackRequests::PauseLines(Fields(), false)));
    EXPECT_TRUE(control->Request(text, NvrControlConnection::kReplyWaitMs, {}).Ok());
    const auto acks = nvr.RequestsOf(Service::Ack);
    EXPECT_NE(acks.front().connection, acks.back().connection);
}

// A silent NVR: the waits end on their abort event at once.
TEST(NvrControlConnectionTest, AbortEndsTheWaits) {
    LoopbackNvr nvr;
    nvr.SetSilent(true);
    tarv::Event abort(tarv::Event::Mode::Manual);
    auto control = std::make_shared<NvrControlConnection>(nvr.Host(), nvr.Port(), nullptr);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        abort.Set();
    });
    const auto before = Clock::now();
    control->Open({&abort});
    // A reply wait of two minutes: a request that sat it out would take them.
    const auto reply = control->Request("ACK_CMD\r\n", 120000, {&abort});
    stopper.join();
    EXPECT_FALSE(reply.Ok());
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(10));
}

// Destroying an open control connection, as the session's stop does, ends its client's wait
// itself: with a 30 s slice the destruction still returns long before the slice runs out.
TEST(NvrControlConnectionTest, DestructionEndsTheClientsWaitItself) {
    struct LongSlice {
        LongSlice() { QOVA::QOVAEventClient::SetSliceForTest(tarv::test::kLongSliceMs); }
        ~LongSlice() { QOVA::QOVAEventClient::SetSliceForTest(QOVA::QOVAEventClient::kSliceMs); }
    } slice;
    LoopbackNvr nvr;
    auto control = std::make_unique<NvrControlConnection>(nvr.Host(), nvr.Port(), nullptr);
    control->Open({});
    // An answered request: its reply has been read, and the loop waits for the next bytes.
    ASSERT_TRUE(control->Request("ACK_CMD\r\n", NvrControlConnection::kReplyWaitMs, {}).answered);
    EXPECT_TRUE(tarv::test::ReturnsBeforeTheSliceEnds([&] { control.reset(); }));
}

std::vector<LoopbackNvr::ClipFrame> H264Clip(int frames) {
    tarv::test::VideoSpec spec;
    spec.codec = tarv::test::TestVideoCodec::H264;
    spec.width = 160;
    spec.height = 120;
    spec.frames = frames;
    spec.gop = frames;
    const auto video = tarv::test::EncodeVideo(spec);
    std::vector<LoopbackNvr::ClipFrame> clip;
    for (const auto& p : video.packets) {
        LoopbackNvr::ClipFrame f;
        f.payload = tarv::test::MakeVideoPayload(
            0xF, std::string(reinterpret_cast<const char*>(p.data.data()), p.data.size()));
        f.key = p.key;
        clip.push_back(std::move(f));
    }
    return clip;
}

bool IsPlaybackService(Service s) {
    switch (s) {
        case Service::PushConnect:
        case Service::Kick:
        case Service::Pause:
        case Service::Rewind:
        case Service::Scale:
        case Service::Step:
        case Service::Seek:
        case Service::PlayCommand:
        case Service::Play:
        case Service::ClearTemp:
        case Service::Stream:
        case Service::PushClosed:
        case Service::StreamClosed:
            return true;
        default:
            return false;
    }
}

class NvrPlay : public ::testing::Test {
  protected:
    void SetUp() override {
        record_.serverHost = nvr_.Host();
        record_.serverPort = std::to_string(nvr_.Port());
        record_.serverUser = "admin";
        record_.serverPassword = "secret";
        record_.channel = 3;
        record_.recordType = 0;
        record_.startTime = kStart;
        record_.endTime = kStart + 1800;
        record_.wholeDays = 2;
        nvr_.SetRecordInfoReply(RecordInfoReply({{kUtc - 600, kUtc + 3600, 0, 3, "Door"}}));
        nvr_.SetBookmarkReply("<REC></REC>");
        nvr_.SetStreamClip(H264Clip(10), 25, true);
    }

    // Opened as the player's connect thread opens, ready to play.
    std::unique_ptr<PlaybackPlayer> Ready() {
        auto session = std::make_unique<PlaybackPlayer>(nullptr, &record_);
        EXPECT_TRUE(session->Login() == 0 && session->OpenServerSession());
        session->SetStatus(5);
        session->SetAckIntervalForTest(3000);
        return session;
    }

    // Plays and waits for status 1.
    std::unique_ptr<PlaybackPlayer> Playing() {
        auto session = Ready();
        session->Play();
        EXPECT_TRUE(WaitFor([&] { return session->GetStatus() == 1; }));
        return session;
    }

    // The playback entries of the log from the first connection request on.
    std::vector<LoopbackNvr::Request> PlaybackLog() {
        std::vector<LoopbackNvr::Request> out;
        for (auto& r : nvr_.Requests()) {
            if (IsPlaybackService(r.service)) {
                out.push_back(std::move(r));
            }
        }
        return out;
    }

    LoopbackNvr nvr_;
    TarvPlayerPlaybackRecord record_;
};

TEST_F(NvrPlay, StartsInItsOrder) {
    auto session = Playing();
    EXPECT_EQ(session->GetSpeed(), 1);
    const auto log = PlaybackLog();
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[0].service, Service::PushConnect);
    EXPECT_EQ(log[1].service, Service::PushConnect);
    EXPECT_NE(log[0].connection, log[1].connection);
    EXPECT_EQ(log[2].service, Service::Play);
    EXPECT_EQ(log[3].service, Service::Stream);
    EXPECT_EQ(log[4].service, Service::PlayCommand);
    EXPECT_EQ(log[4].connection, log[0].connection);  // on the control connection
    for (int i : {0, 1}) {
        EXPECT_EQ(log[i].raw,
                  "GET/ login.cgi/cgi_main.cgi HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
    }
    const std::string id = session->ThreadId();
    for (int i : {2, 3, 4}) {
        EXPECT_EQ(log[i].threadId, id) << LoopbackNvr::Name(log[i].service);
    }
    EXPECT_EQ(
        Normalized(log[4].raw),
        ControlHead("rpb_play.cmd.server", "HTTP/1.1", true, nvr_.Host(), log[4].body.size()) +
            ControlEnvelope("rpb_play.cmd.server",
                            "<Scale=\"1\" Direction=\"1\" Offset=\"3600\"/>\r\n"));
    // The stream's range is that of the selected ranges, clipped to the asked one.
    EXPECT_EQ(Normalized(log[2].body),
              tarv::test::CgiEnvelope(
                  "rpb_play",
                  "<RPB_PLAY>\r\n<PLAY_CH Ch=\"3\" SiteName=\"Door\" "
                  "MAC=\"00:11:22:33:44:55\" Type=\"0\" StartTime=\"" +
                      std::to_string(kUtc) + "\" StopTime=\"" + std::to_string(kUtc + 1800) +
                      "\" Username=\"admin\" SourceMAC=\"\" />\r\n</RPB_PLAY>\r\n"));
    // The play time is the local time of the last video header.
    ASSERT_TRUE(WaitFor([&] { return session->GetPlayTime() >= kStart; }));
    EXPECT_LT(session->GetPlayTime(), kStart + 60);
    int32_t id32 = 0;
    ASSERT_TRUE(WaitFor([&] { return session->GetImageID(&id32) && id32 > 3; }));
}

TEST_F(NvrPlay, StopOrderAndPromptness) {
    auto session = Ready();
    // Two minutes between acknowledgements: a stop that sat out the acknowledgement thread's
    // wait would take them; one that wakes it takes milliseconds, far below the 10 s bound.
    session->SetAckIntervalForTest(120000);
    session->Play();
    ASSERT_TRUE(WaitFor([&] { return session->GetStatus() == 1; }));
    const int control = nvr_.RequestsOf(Service::PlayCommand).front().connection;
    nvr_.ClearLog();
    const auto before = Clock::now();
    session->Stop();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(10));
    EXPECT_EQ(session->GetStatus(), 0);
    EXPECT_EQ(session->GetSpeed(), 0);
    EXPECT_FALSE(session->ControlConnection());
    EXPECT_FALSE(session->AckThreadRunning());
    ASSERT_TRUE(WaitFor([&] { return nvr_.Count(Service::PushClosed) == 2; }));
    // The requests in order; each connection closes after its own two kicks (the NVR sees a
    // close on its own connection thread, so closes are not ordered against other
    // connections' requests).
    std::vector<LoopbackNvr::Request> log;
    std::vector<int> kicked;
    for (auto& r : PlaybackLog()) {
        if (r.service == Service::PushClosed) {
            EXPECT_EQ(std::count(kicked.begin(), kicked.end(), r.connection), 2)
                << "connection " << r.connection;
        } else {
            if (r.service == Service::Kick) {
                kicked.push_back(r.connection);
            }
            log.push_back(std::move(r));
        }
    }
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0].service, Service::StreamClosed);
    EXPECT_EQ(log[1].service, Service::ClearTemp);
    EXPECT_EQ(log[1].threadId, session->ThreadId());
    const char* roles[] = {"Thumbnail Socket", "Control Socket"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(log[2 + i].service, Service::Kick);
        EXPECT_EQ(log[2 + i].raw, NvrControlConnection::KickRequest(session->ThreadId(),
                                                                    nvr_.Host(), roles[i % 2]));
    }
    EXPECT_EQ(log[2].connection, log[3].connection);
    EXPECT_EQ(log[4].connection, log[5].connection);
    EXPECT_NE(log[2].connection, log[4].connection);
    EXPECT_EQ(log[2].connection, control);
    EXPECT_EQ(nvr_.Count(Service::Ack), 0);
}

// A refused rpb_play leaves status 5 and nothing running; a later play plays.
TEST_F(NvrPlay, RefusedPlayRequestUndoesThePlayStart) {
    auto session = Ready();
    nvr_.SetFault(Service::Play, Fault::Answer(500));
    session->Play();
    EXPECT_EQ(session->GetStatus(), 5);
    EXPECT_FALSE(session->Stream());
    EXPECT_FALSE(session->ControlConnection());
    EXPECT_FALSE(session->ThumbnailConnection());
    EXPECT_FALSE(session->AckThreadRunning());
    EXPECT_EQ(nvr_.Count(Service::Kick), 4);
    EXPECT_EQ(nvr_.Count(Service::Stream), 0);
    EXPECT_EQ(nvr_.Count(Service::ClearTemp), 0);
    nvr_.SetFault(Service::Play, Fault::None());
    session->Play();
    EXPECT_TRUE(WaitFor([&] { return session->GetStatus() == 1; }));
}

// A refused play-start command leaves status 5 with the stream, the acknowledgement thread and
// the connections alive; a stop and a second play both tear them down first.
TEST_F(NvrPlay, RefusedPlayCommandIsTornDownByTheNextPlayOrStop) {
    auto session = Ready();
    nvr_.SetFault(Service::PlayCommand, Fault::Answer(500));
    session->Play();
    ASSERT_TRUE(WaitFor([&] { return nvr_.Count(Service::PlayCommand) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(session->GetStatus(), 5);
    EXPECT_TRUE(session->AckThreadRunning());
    const auto firstControl = session->ControlConnection();
    nvr_.SetFault(Service::PlayCommand, Fault::None());
    session->Play();
    EXPECT_TRUE(WaitFor([&] { return session->GetStatus() == 1; }));
    EXPECT_NE(session->ControlConnection(), firstControl);
    EXPECT_EQ(firstControl.use_count(), 1);  // nothing but this test holds the first one
    // The first stream closed before the second opened; one stream and one ACK thread remain.
    const auto log = PlaybackLog();
    int streams = 0;
    int closedStreams = 0;
    for (const auto& r : log) {
        if (r.service == Service::Stream) {
            ++streams;
            EXPECT_EQ(closedStreams, streams - 1);
        }
        closedStreams += r.service == Service::StreamClosed ? 1 : 0;
    }
    EXPECT_EQ(streams, 2);
    EXPECT_EQ(closedStreams, 1);
    EXPECT_EQ(nvr_.Count(Service::Kick), 4);

    // Refused again, then stopped at status 5: everything goes and the NVR hears the clean-up.
    auto second = Ready();
    nvr_.SetFault(Service::PlayCommand, Fault::Answer(500));
    nvr_.ClearLog();
    second->Play();
    ASSERT_TRUE(WaitFor([&] { return nvr_.Count(Service::PlayCommand) == 1; }));
    second->Stop();
    EXPECT_FALSE(second->Stream());
    EXPECT_FALSE(second->AckThreadRunning());
    EXPECT_EQ(nvr_.Count(Service::Kick), 4);
    EXPECT_EQ(nvr_.Count(Service::ClearTemp), 1);
}

// A session whose open failed at the record information (status 4, mode 1) sends nothing on
// its stop.
TEST_F(NvrPlay, StopAfterAFailedOpenSendsNothing) {
    nvr_.SetFault(Service::RecordInfo, Fault::Answer(500));
    auto session = std::make_unique<PlaybackPlayer>(nullptr, &record_);
    EXPECT_FALSE(session->Login() == 0 && session->OpenServerSession());
    session->SetStatus(4);
    nvr_.ClearLog();
    session->Stop();
    EXPECT_EQ(session->GetStatus(), 0);
    EXPECT_TRUE(PlaybackLog().empty());
}

// A stop while the play-start command waits for a silent answer does not wait for it. The
// answer is awaited two minutes here: a stop that sat the wait out would take them; one that
// ends it takes milliseconds, far below the 10 s bound.
TEST_F(NvrPlay, StopDuringAnUnansweredPlayCommand) {
    nvr_.SetFault(Service::PlayCommand, Fault::Ignore());
    auto session = Ready();
    session->SetReplyWaitForTest(120000);
    session->Play();
    ASSERT_TRUE(WaitFor([&] { return nvr_.Count(Service::PlayCommand) == 1; }));
    const auto before = Clock::now();
    session->Stop();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(10));
    EXPECT_EQ(session->GetStatus(), 0);
}

// The NVR falls silent at the play-start command: the stop ends the command's wait and waits
// for neither the clean-up's answer nor the kicks' beyond their short limits. The command's
// answer is awaited two minutes here: a stop that sat the wait out would take them; one that
// ends it takes the clean-up's limit and the kicks' (1.2 s in all), far below the 10 s bound.
TEST_F(NvrPlay, StopAgainstAnNvrSilentFromThePlayCommandOn) {
    nvr_.SetFault(Service::PlayCommand, Fault::Stall());
    auto session = Ready();
    session->SetReplyWaitForTest(120000);
    session->Play();
    ASSERT_TRUE(WaitFor([&] { return nvr_.Count(Service::PlayCommand) == 1; }));
    nvr_.SetSilent(true);
    nvr_.ClearLog();
    const auto before = Clock::now();
    session->Stop();
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(10));
    EXPECT_EQ(session->GetStatus(), 0);
    EXPECT_FALSE(session->ControlConnection());
    EXPECT_EQ(nvr_.Count(Service::ClearTemp), 1);
    // The control connection reads nothing after the command; the thumbnail connection reads
    // its first kick only.
    EXPECT_EQ(nvr_.Count(Service::Kick), 1);
}

// Each command at its statuses, answered 200 or 500: status and speed change only on a 200.
TEST_F(NvrPlay, CommandsChangeStatusAndSpeedOnlyOnA200) {
    struct Row {
        const char* what;
        Service service;
        std::function<void(PlaybackPlayer&)> setup;  // from playing (1, speed 1)
        std::function<void(PlaybackPlayer&)> command;
        int status;  // after a 200
        int speed;
    };
    const Row rows[] = {
        {"pause", Service::Pause, [](PlaybackPlayer&) {}, [](PlaybackPlayer& s) { s.Pause(); }, 2,
         1},
        {"resume", Service::Pause, [](PlaybackPlayer& s) { s.Pause(); },
         [](PlaybackPlayer& s) { s.Resume(); }, 1, 1},
        {"rewind", Service::Rewind, [](PlaybackPlayer&) {}, [](PlaybackPlayer& s) { s.Rewind(); },
         3, 1},
        {"speed 4", Service::Scale, [](PlaybackPlayer&) {},
         [](PlaybackPlayer& s) { s.SetSpeed(4); }, 1, 4},
        {"speed step down", Service::Scale, [](PlaybackPlayer&) {},
         [](PlaybackPlayer& s) { s.StepSpeed(-1); }, 1, -1},
    };
    for (const Row& row : rows) {
        for (const int answer : {200, 500}) {
            auto session = Playing();
            row.setup(*session);
            const int status = session->GetStatus();
            const int speed = session->GetSpeed();
            nvr_.SetFault(row.service, answer == 200 ? Fault::None() : Fault::Answer(answer));
            const int sent = nvr_.Count(row.service);
            row.command(*session);
            EXPECT_EQ(nvr_.Count(row.service), sent + 1) << row.what;
            EXPECT_EQ(session->GetStatus(), answer == 200 ? row.status : status)
                << row.what << " " << answer;
            EXPECT_EQ(session->GetSpeed(), answer == 200 ? row.speed : speed)
                << row.what << " " << answer;
            nvr_.SetFault(row.service, Fault::None());
        }
    }
    // The code itself is the scale, not a rate.
    const auto scales = nvr_.RequestsOf(Service::Scale);
    ASSERT_FALSE(scales.empty());
    EXPECT_NE(scales.front().body.find("Scale=\"4\"/>"), std::string::npos);
    EXPECT_NE(scales.back().body.find("Scale=\"-1\"/>"), std::string::npos);
}

// No answer within the wait: the command returns after about five seconds, nothing changed.
TEST_F(NvrPlay, UnansweredCommandReturnsAfterItsWait) {
    auto session = Playing();
    nvr_.SetFault(Service::Pause, Fault::Ignore());
    const auto before = Clock::now();
    session->Pause();
    const auto took = Clock::now() - before;
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    // It ends: a loaded machine may add seconds, not the minutes of a wait that never ends.
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_EQ(session->GetStatus(), 1);
}

TEST_F(NvrPlay, SeeksStepsAndTheirTexts) {
    record_.firmware.clear();
    auto session = Playing();
    // Playing forward: direction 1, clamped positions.
    EXPECT_TRUE(session->Seek(kStart + 600));
    EXPECT_TRUE(session->Seek(kStart - 100));
    EXPECT_TRUE(session->Seek(kStart + 99999));
    auto seeks = nvr_.RequestsOf(Service::Seek);
    ASSERT_EQ(seeks.size(), 3u);
    EXPECT_NE(seeks[0].body.find("Position=\"600\" Scale=\"1\" Direction=\"1\"/>"),
              std::string::npos);
    EXPECT_NE(seeks[1].body.find("Position=\"0\""), std::string::npos);
    EXPECT_NE(seeks[2].body.find("Position=\"1800\""), std::string::npos);
    nvr_.SetFault(Service::Seek, Fault::Answer(500));
    EXPECT_FALSE(session->Seek(kStart + 10));
    nvr_.SetFault(Service::Seek, Fault::None());

    // Paused: the firmware rule refuses and nothing is sent.
    session->Pause();
    ASSERT_EQ(session->GetStatus(), 2);
    for (const char* firmware : {"1.0.0.73-0", "1.0.0.72-9", ""}) {
        record_.firmware = firmware;
        const int sent = nvr_.Count(Service::Seek);
        EXPECT_FALSE(session->Seek(kStart + 5)) << firmware;
        EXPECT_EQ(nvr_.Count(Service::Seek), sent) << firmware;
    }
    record_.firmware = "1.0.0.73-1";
    EXPECT_TRUE(session->Seek(kStart + 5));
    EXPECT_NE(nvr_.RequestsOf(Service::Seek).back().body.find("Direction=\"0\"/>"),
              std::string::npos);

    // Frame steps while paused; their answer changes nothing.
    session->StepFrame(1);
    session->StepFrame(-1);
    const auto steps = nvr_.RequestsOf(Service::Step);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_NE(steps[0].body.find("<TYPE=\"1\""), std::string::npos);
    EXPECT_NE(steps[1].body.find("<TYPE=\"-1\""), std::string::npos);
    EXPECT_EQ(session->GetStatus(), 2);
    // Backward play: direction -1 in a seek.
    session->Rewind();
    ASSERT_EQ(session->GetStatus(), 3);
    EXPECT_TRUE(session->Seek(kStart + 7));
    EXPECT_NE(nvr_.RequestsOf(Service::Seek).back().body.find("Direction=\"-1\"/>"),
              std::string::npos);
}

// The acknowledgement goes on the control connection only, every interval.
TEST_F(NvrPlay, AcksOnTheControlConnectionOnly) {
    auto session = Ready();
    session->SetAckIntervalForTest(150);
    session->Play();
    ASSERT_TRUE(WaitFor([&] { return session->GetStatus() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return nvr_.Count(Service::Ack) >= 3; }));
    const int control = nvr_.RequestsOf(Service::PlayCommand).front().connection;
    for (const auto& r : nvr_.RequestsOf(Service::Ack)) {
        EXPECT_EQ(r.connection, control);
    }
    // After a reset of the connection, the next acknowledgement reconnects and a pause works.
    nvr_.ResetPushConnections();
    const int acks = nvr_.Count(Service::Ack);
    ASSERT_TRUE(WaitFor([&] { return nvr_.Count(Service::Ack) >= acks + 2; }));
    session->Pause();
    EXPECT_EQ(session->GetStatus(), 2);
}

}  // namespace
