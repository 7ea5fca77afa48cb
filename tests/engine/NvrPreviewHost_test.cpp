// labels: slow
// Preview pictures and export of NVR playback as an integrator drives them: the shared library
// loaded with dlopen, a kind-2 registration without a media path against the loopback NVR.
// Previews on the thumbnail connection while playing and on connections of their own from the
// open on, each picture against FFmpeg's own BGR24 decode of the key frame the NVR answered;
// the requests byte for byte; the answers that give no picture; many previews at once. The
// export request, its download address and name, and the answers that give no export.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/TarvPlayerLibrary.h"
#include "tests/support/Bgr24Oracle.h"
#include "tests/support/EngineLibrary.h"
#include "tests/support/LoopbackNvr.h"
#include "tests/support/NvrHostSupport.h"
#include "tests/support/NvrStreamPeer.h"
#include "tests/support/NvrWireText.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEncoder.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::Bgr24Picture;
using tarv::test::LoopbackNvr;
using tarv::test::Normalized;
using tarv::test::TestVideoCodec;
using tarv::test::WaitFor;
using Service = LoopbackNvr::Service;
using Fault = LoopbackNvr::Fault;
using Clock = std::chrono::steady_clock;

#define NVR_PREVIEW_FUNCTIONS(X)                                                                 \
    X(Create, CreateTarvPlayer, void* (*)(char**, TarvWindow), "_Z16CreateTarvPlayerPPcm")       \
    X(Register, RegisterTarvPlayerInfo, int (*)(const char*, TarvPlayerInfo*, int),              \
      "_Z22RegisterTarvPlayerInfoPKcP14TarvPlayerInfoi")                                         \
    X(Destroy, DestoryTarvPlayer, void (*)(const char*), "_Z17DestoryTarvPlayerPKc")             \
    X(Command, SendTarvPlayerCommand, int (*)(const char*, EnumTarvPlayerControlCommand, void*), \
      "_Z21SendTarvPlayerCommandPKc28EnumTarvPlayerControlCommandPv")                            \
    X(Status, GetTarvPlayerStatus, EnumTarvPlayerStatus (*)(const char*),                        \
      "_Z19GetTarvPlayerStatusPKc")                                                              \
    X(PlayTime, GetTarvPlayerPlayTime, int64_t (*)(const char*), "_Z21GetTarvPlayerPlayTimePKc") \
    X(RegisterCallback, RegisterTarvPlayerCallback, void (*)(const char*, void*),                \
      "_Z26RegisterTarvPlayerCallbackPKcPv")                                                     \
    X(Preview, GetTarvPlayerPreviewImage,                                                        \
      int (*)(const char*, int64_t, CTarvPlayerImageRGBData**),                                  \
      "_Z25GetTarvPlayerPreviewImagePKclPP23CTarvPlayerImageRGBData")                            \
    X(PreviewByThread, GetTarvPlayerPreviewImageByThread,                                        \
      int (*)(const char*, int64_t, CTarvPlayerImageRGBData**),                                  \
      "_Z33GetTarvPlayerPreviewImageByThreadPKclPP23CTarvPlayerImageRGBData")                    \
    X(Export, ExportPlaybackPlayingVideo, int (*)(const char*, char**, char**),                  \
      "_Z26ExportPlaybackPlayingVideoPKcPPcS2_")

TARV_ENGINE_API(Engine, Api, NVR_PREVIEW_FUNCTIONS)

constexpr int64_t kStart = tarv::test::kNvrStart;
constexpr int64_t kOffset = tarv::test::kNvrOffset;
constexpr int64_t kUtc = tarv::test::kNvrUtc;
const std::string kMac = "00:11:22:33:44:55";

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

// Key frames of the test pattern (frame i carries marker first + i), each with FFmpeg's BGR24
// picture of it.
struct KeyFrames {
    std::vector<std::string> payloads;  // video payloads as the NVR frames them
    std::vector<Bgr24Picture> oracle;
};

KeyFrames MakeKeyFrames(TestVideoCodec codec, int count) {
    tarv::test::VideoSpec spec;
    spec.codec = codec;
    spec.width = 160;
    spec.height = 96;
    spec.frames = count;
    spec.gop = 1;  // every frame a key frame, with its parameter sets in front
    const auto video = tarv::test::EncodeVideo(spec);
    KeyFrames out;
    for (const auto& p : video.packets) {
        out.payloads.push_back(tarv::test::MakeVideoPayload(
            CodecNibble(codec),
            std::string(reinterpret_cast<const char*>(p.data.data()), p.data.size())));
        out.oracle.push_back(tarv::test::OracleBgr24(p.data, video.av_codec_id));
    }
    return out;
}

// A stream clip of ten H.264 frames that does not loop: the play time stays at the start.
std::vector<LoopbackNvr::ClipFrame> StreamClip() {
    tarv::test::VideoSpec spec;
    spec.codec = TestVideoCodec::H264;
    spec.width = 160;
    spec.height = 96;
    spec.frames = 10;
    spec.gop = 5;
    std::vector<LoopbackNvr::ClipFrame> frames;
    for (const auto& p : tarv::test::EncodeVideo(spec).packets) {
        LoopbackNvr::ClipFrame f;
        f.payload = tarv::test::MakeVideoPayload(
            0xF, std::string(reinterpret_cast<const char*>(p.data.data()), p.data.size()));
        f.key = p.key;
        frames.push_back(std::move(f));
    }
    return frames;
}

// The record information: channel 3 "Door" with a backup source, event recordings (type 1),
// on an NVR whose zone is biasMinutes west of UTC (UTC = local + bias).
std::string RecordInfo(const std::string& siteName = "Door", int biasMinutes = kOffset / 60) {
    const int64_t utc = kStart + int64_t{biasMinutes} * 60;
    return "<?xml version=\"1.0\"?><NVSMGRRESPONSE><REC sTime=\"0\" eTime=\"0\">"
           "<PBTIMEINFO StartTime=\"" +
           std::to_string(utc - 600) + "\" EndTime=\"" + std::to_string(utc + 3600) +
           "\" type=\"1\" site=\"3\" SiteName=\"" + siteName + "\" MAC=\"" + kMac +
           "\" BackUpSource=\"Vault-2\" />"
           "</REC>" +
           tarv::test::TimeZoneElement(biasMinutes) + "</NVSMGRRESPONSE>";
}

bool SamePicture(const CTarvPlayerImageRGBData* got, const Bgr24Picture& want) {
    return got != nullptr && !want.pixels.empty() && got->header.biWidth == want.width &&
           got->header.biHeight == want.height && got->header.biBitCount == 24 &&
           got->length == static_cast<int32_t>(want.pixels.size()) &&
           std::memcmp(got->pixels, want.pixels.data(), want.pixels.size()) == 0;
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
    bool WaitStatus(int status, int limitMs = 20000) const {
        return tarv::test::WaitPlayerStatus(Api().Status, handle_, status, limitMs);
    }
    // Registers event recordings of channel 3 from 10:00 to 10:30 and waits for status 5.
    void Open(const LoopbackNvr& nvr) {
        tarv::test::NvrRegistration r(nvr);
        r.recordType = 1;
        TarvPlayerInfo info = r.Info();
        ASSERT_EQ(Api().Register(handle_, &info, 0), 0);
        ASSERT_EQ(tarv::test::WaitPlayerOpened(Api().Status, handle_), TarvPlayerStatusReady);
    }
    void OpenAndPlay(const LoopbackNvr& nvr) {
        ASSERT_NO_FATAL_FAILURE(Open(nvr));
        ASSERT_EQ(Api().Command(handle_, TarvPlayerCmdStart, nullptr), 0);
        ASSERT_TRUE(WaitStatus(TarvPlayerStatusPlaying)) << Status();
    }
    // The export's two texts, or the result number when it failed.
    struct Exported {
        int result = -1;
        std::string address;
        std::string name;
    };
    Exported Export() const {
        Exported out;
        char* address = nullptr;
        char* name = nullptr;
        out.result = Api().Export(handle_, &address, &name);
        if (address != nullptr) {
            out.address = address;
        }
        if (name != nullptr) {
            out.name = name;
        }
        std::free(address);
        std::free(name);
        return out;
    }

  private:
    char* handle_ = nullptr;
};

class NvrPreviewHost : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(Api().error.empty()) << Api().error;
        nvr_.SetRecordInfoReply(RecordInfo());
        nvr_.SetBookmarkReply("<REC></REC>");
        nvr_.SetStreamClip(StreamClip(), 25, false);
    }

    // The session's thread id, as its record-information request carried it.
    std::string ThreadId() const {
        const auto info = nvr_.RequestsOf(Service::RecordInfo);
        return info.empty() ? std::string() : info.back().threadId;
    }
    // The connection that carried the second connection request: the thumbnail connection.
    int ThumbnailConnection() const {
        const auto connects = nvr_.RequestsOf(Service::PushConnect);
        return connects.size() < 2 ? -1 : connects[1].connection;
    }
    // Everything logged on one connection, in order.
    std::vector<LoopbackNvr::Request> OnConnection(int connection) const {
        std::vector<LoopbackNvr::Request> out;
        for (const auto& r : nvr_.Requests()) {
            if (r.connection == connection) {
                out.push_back(r);
            }
        }
        return out;
    }

    LoopbackNvr nvr_;
};

// Times at the ends of the 64-bit range, on an NVR west of UTC (a positive offset): the request
// carries the time saturated, and no picture comes back.
TEST_F(NvrPreviewHost, ExtremeTimesGiveNoPicture) {
    nvr_.SetRecordInfoReply(RecordInfo("Door", 480));
    Player player;
    ASSERT_NO_FATAL_FAILURE(player.Open(nvr_));
    for (const int64_t time : {INT64_MAX, INT64_MIN}) {
        SCOPED_TRACE(time);
        CTarvPlayerImageRGBData* out = nullptr;
        EXPECT_EQ(Api().PreviewByThread(player.handle(), time, &out), -1);
        EXPECT_EQ(out, nullptr);
    }
    const auto asked = nvr_.RequestsOf(Service::Frame);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[0].body.find(" SelTime=\"9223372036854775807\" "), std::string::npos);
    EXPECT_NE(asked[1].body.find(" SelTime=\"-9223372036854747008\" "), std::string::npos);
}

// The rpb_frame request for a local time, written from its wire form, normalised (Normalized);
// bodyBytes is the length of the body as sent.
std::string FrameRequest(int64_t local, size_t bodyBytes) {
    const std::string body =
        "<?xml version=\"1.a\" encoding=\"UTF-8\"?>\r\n<NVSMGRREQUEST>\r\n"
        "<REQUESTNO>N</REQUESTNO>\r\n<REQUESTNAME>rpb_frame</REQUESTNAME>\r\n"
        "<THREADID>ID</THREADID>\r\n<RPB_FRAME>\r\n<FRAME GroupNo=\"1\" SiteName=\"Door\" MAC=\"" +
        kMac + "\" SourceMAC=\"Vault-2\" Type=\"Event\" SelTime=\"" +
        std::to_string(local + kOffset) +
        "\" CH=\"3\"/>\r\n</RPB_FRAME>\r\n"
        "</NVSMGRREQUEST>";
    return "POST /nvsmgr/rpb_frame HTTP/1.1\r\nConnection: Keep-Alive\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nHost: 127.0.0.1\r\n"
           "Content-Length: " +
           std::to_string(bodyBytes) + "\r\n\r\n" + body;
}

std::string KickRequest(const std::string& threadId, const std::string& role) {
    return "GET /Forcekick.set?ITSELF&THREAD_ID=" + threadId +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, deflate\r\n" + role + "\r\n\r\n";
}

// Before play there is no thumbnail connection: no picture, and nothing reaches the NVR.
TEST_F(NvrPreviewHost, PreviewBeforePlayAsksNothing) {
    const KeyFrames frames = MakeKeyFrames(TestVideoCodec::H264, 1);
    nvr_.SetPreviewFrame(kUtc + 60, frames.payloads[0]);
    Player player;
    ASSERT_NO_FATAL_FAILURE(player.Open(nvr_));
    CTarvPlayerImageRGBData* out = nullptr;
    EXPECT_EQ(Api().Preview(player.handle(), kStart + 60, &out), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(nvr_.Count(Service::Frame), 0);
    EXPECT_EQ(nvr_.Count(Service::PushConnect), 0);
}

// While playing, each codec's key frame comes back as FFmpeg's BGR24 decode of it, bottom-up,
// asked for on the thumbnail connection; the host owns the picture.
TEST_F(NvrPreviewHost, PreviewWhilePlayingEachCodec) {
    Player player;
    ASSERT_NO_FATAL_FAILURE(player.OpenAndPlay(nvr_));
    const TestVideoCodec codecs[] = {TestVideoCodec::H264, TestVideoCodec::H265,
                                     TestVideoCodec::Mpeg4, TestVideoCodec::Mjpeg420};
    int64_t at = 100;
    for (const TestVideoCodec codec : codecs) {
        SCOPED_TRACE(static_cast<int>(codec));
        const KeyFrames frames = MakeKeyFrames(codec, 1);
        ASSERT_EQ(frames.oracle[0].width, 160);
        nvr_.SetPreviewFrame(kUtc + at, frames.payloads[0]);
        CTarvPlayerImageRGBData* out = nullptr;
        ASSERT_EQ(Api().Preview(player.handle(), kStart + at, &out), 0);
        EXPECT_TRUE(SamePicture(out, frames.oracle[0]));
        delete out;
        const auto asked = nvr_.RequestsOf(Service::Frame).back();
        EXPECT_EQ(asked.connection, ThumbnailConnection());
        EXPECT_EQ(Normalized(asked.raw), FrameRequest(kStart + at, asked.body.size()));
        EXPECT_EQ(asked.threadId, ThreadId());
        at += 100;
    }
    // The picture a host passes in is replaced.
    const KeyFrames frames = MakeKeyFrames(TestVideoCodec::Mjpeg420, 1);
    nvr_.SetPreviewFrame(kUtc + 7, frames.payloads[0]);
    auto* old = new CTarvPlayerImageRGBData();
    CTarvPlayerImageRGBData* out = old;
    ASSERT_EQ(Api().Preview(player.handle(), kStart + 7, &out), 0);
    EXPECT_NE(out, nullptr);
    EXPECT_TRUE(SamePicture(out, frames.oracle[0]));
    delete out;
    EXPECT_EQ(player.Status(), TarvPlayerStatusPlaying);
}

// Right after the open, a preview on a connection of its own: the rpb_frame request is the
// first thing on it (no connection request), then the two kicks naming the session, then it
// closes; the picture is FFmpeg's.
TEST_F(NvrPreviewHost, PreviewByThreadRightAfterTheOpen) {
    const KeyFrames frames = MakeKeyFrames(TestVideoCodec::H265, 1);
    nvr_.SetPreviewFrame(kUtc + 120, frames.payloads[0]);
    Player player;
    ASSERT_NO_FATAL_FAILURE(player.Open(nvr_));
    CTarvPlayerImageRGBData* out = nullptr;
    ASSERT_EQ(Api().PreviewByThread(player.handle(), kStart + 120, &out), 0);
    EXPECT_TRUE(SamePicture(out, frames.oracle[0]));
    delete out;
    ASSERT_EQ(nvr_.Count(Service::Frame), 1);
    const int own = nvr_.RequestsOf(Service::Frame)[0].connection;
    ASSERT_TRUE(WaitFor([&] { return OnConnection(own).size() == 4; }));
    const auto log = OnConnection(own);
    const std::string id = ThreadId();
    ASSERT_EQ(id.size(), 8u);
    EXPECT_EQ(Normalized(log[0].raw), FrameRequest(kStart + 120, log[0].body.size()));
    EXPECT_EQ(log[0].threadId, id);
    EXPECT_EQ(log[1].raw, KickRequest(id, "Thumbnail Socket"));
    EXPECT_EQ(log[2].raw, KickRequest(id, "Control Socket"));
    EXPECT_EQ(log[3].service, Service::PushClosed);
    EXPECT_EQ(nvr_.Count(Service::PushConnect), 0);
    EXPECT_EQ(player.Status(), TarvPlayerStatusReady);
}

// Answers that give no picture, on either connection: 200 with an empty body, a refusal, and
// no answer within the 3 s wait. A connection of its own is still kicked and closed.
TEST_F(NvrPreviewHost, AnswersWithoutAPicture) {
    const KeyFrames frames = MakeKeyFrames(TestVideoCodec::H264, 1);
    Player player;
    ASSERT_NO_FATAL_FAILURE(player.OpenAndPlay(nvr_));
    const struct {
        const char* name;
        Fault fault;
        bool framed;  // the NVR has a frame for the time
    } rows[] = {
        {"200 with an empty body", Fault::None(), false},
        {"refused", Fault::Answer(500), true},
        {"not found", Fault::Answer(404), true},
        {"no answer", Fault::Ignore(), true},
    };
    int64_t at = 200;
    for (const auto& row : rows) {
        for (const bool own : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (own ? " (own connection)" : " (thumbnail)"));
            at += 10;
            if (row.framed) {
                nvr_.SetPreviewFrame(kUtc + at, frames.payloads[0]);
            }
            nvr_.SetFault(Service::Frame, row.fault);
            const int before = nvr_.Count(Service::Frame);
            CTarvPlayerImageRGBData* out = nullptr;
            const auto begun = Clock::now();
            EXPECT_EQ(
                (own ? Api().PreviewByThread : Api().Preview)(player.handle(), kStart + at, &out),
                -1);
            EXPECT_LT(Clock::now() - begun, std::chrono::seconds(8));
            EXPECT_EQ(out, nullptr);
            nvr_.SetFault(Service::Frame, Fault::None());
            ASSERT_EQ(nvr_.Count(Service::Frame), before + 1);
            if (own) {
                const int connection = nvr_.RequestsOf(Service::Frame).back().connection;
                ASSERT_TRUE(WaitFor([&] {
                    const auto log = OnConnection(connection);
                    return !log.empty() && log.back().service == Service::PushClosed;
                }));
                int kicks = 0;
                for (const auto& r : OnConnection(connection)) {
                    kicks += r.service == Service::Kick ? 1 : 0;
                }
                EXPECT_EQ(kicks, 2);
            }
        }
    }
    // The thumbnail connection still serves after an unanswered request.
    nvr_.SetPreviewFrame(kUtc + 999, frames.payloads[0]);
    CTarvPlayerImageRGBData* out = nullptr;
    ASSERT_EQ(Api().Preview(player.handle(), kStart + 999, &out), 0);
    EXPECT_TRUE(SamePicture(out, frames.oracle[0]));
    delete out;
}

// Twelve previews at once while the player plays, on connections of their own and on the one
// thumbnail connection: each caller gets the picture of its own time.
TEST_F(NvrPreviewHost, TwelvePreviewsAtOnce) {
    constexpr int kCallers = 12;
    const KeyFrames frames = MakeKeyFrames(TestVideoCodec::H264, kCallers);
    for (int i = 0; i < kCallers; ++i) {
        nvr_.SetPreviewFrame(kUtc + 300 + i, frames.payloads[static_cast<size_t>(i)]);
    }
    Player player;
    ASSERT_NO_FATAL_FAILURE(player.OpenAndPlay(nvr_));
    for (const bool own : {true, false}) {
        SCOPED_TRACE(own ? "own connections" : "thumbnail connection");
        std::atomic<int> wrong{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i) {
            callers.emplace_back([&, i] {
                CTarvPlayerImageRGBData* out = nullptr;
                const int result = (own ? Api().PreviewByThread : Api().Preview)(
                    player.handle(), kStart + 300 + i, &out);
                if (result != 0 || !SamePicture(out, frames.oracle[static_cast<size_t>(i)])) {
                    ++wrong;
                }
                delete out;
            });
        }
        for (auto& caller : callers) {
            caller.join();
        }
        EXPECT_EQ(wrong.load(), 0);
    }
    EXPECT_EQ(player.Status(), TarvPlayerStatusPlaying);
}

// The export while playing: the EXPORT_CH request for the 600 s from the play time, the first
// path as a download address on the NVR and its name without extension, and notification 11.
TEST_F(NvrPreviewHost, ExportWhilePlaying) {
    nvr_.SetExportReply(
        "<NVSMGRRESPONSE><REC>"
        "<RECINFO RecPath=\"/export/Brevanto_Door_0100.avi\" Size=\"1200\" />"
        "<RECINFO RecPath=\"/export/Brevanto_Door_0100.gps\" Size=\"20\" />"
        "<RECINFO RecPath=\"/export/Brevanto_Door_0100.sub\" Size=\"20\" />"
        "</REC></NVSMGRRESPONSE>");
    Player player;
    ASSERT_NO_FATAL_FAILURE(player.OpenAndPlay(nvr_));
    NotificationList notifications;
    Api().RegisterCallback(player.handle(), &notifications);
    // The clip does not loop: the play time stays at the start once it is there.
    ASSERT_TRUE(WaitFor([&] { return Api().PlayTime(player.handle()) == kStart; }));

    const Player::Exported exported = player.Export();
    ASSERT_EQ(exported.result, 0);
    EXPECT_EQ(exported.address,
              "http://127.0.0.1:" + std::to_string(nvr_.Port()) + "/export/Brevanto_Door_0100.avi");
    EXPECT_EQ(exported.name, "Brevanto_Door_0100");
    const std::string handle = player.handle();
    EXPECT_EQ(notifications,
              (NotificationList{L"11:" + std::wstring(handle.begin(), handle.end())}));

    const auto asked = nvr_.RequestsOf(Service::Export);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(Normalized(asked[0].body),
              tarv::test::CgiEnvelope(
                  "rpb_play", "<RPB_PLAY>\r\n<EXPORT_CH Ch=\"3\" SiteName=\"Door\" MAC=\"" + kMac +
                                  "\" Type=\"1\" StartTime=\"" + std::to_string(kUtc) +
                                  "\" StopTime=\"" + std::to_string(kUtc + 600) +
                                  "\" Username=\"admin\" SourceMAC=\"\" />\r\n</RPB_PLAY>\r\n"));
    EXPECT_EQ(asked[0].path, "/login.cgi/cgi_main.cgi");
    EXPECT_EQ(nvr_.Count(Service::Play), 1);  // the export is not taken for a play request
    EXPECT_EQ(player.Status(), TarvPlayerStatusPlaying);
}

// Replies that give no export: -1, the texts untouched and no notification.
TEST_F(NvrPreviewHost, ExportFailures) {
    Player player;
    ASSERT_NO_FATAL_FAILURE(player.OpenAndPlay(nvr_));
    NotificationList notifications;
    Api().RegisterCallback(player.handle(), &notifications);
    const std::string three =
        "<REC><RECINFO RecPath=\"/a/Brevanto1.avi\" />"
        "<RECINFO RecPath=\"/a/Brevanto2.avi\" />"
        "<RECINFO RecPath=\"/a/Brevanto3.avi\" /></REC>";
    const struct {
        const char* name;
        std::string reply;
        Fault fault;
    } rows[] = {
        {"two paths", "<REC><RECINFO RecPath=\"/a/x.avi\" /><RECINFO RecPath=\"/a/y.avi\" /></REC>",
         Fault::None()},
        {"a third at another site",
         "<REC><RECINFO RecPath=\"/a/x.avi\" /><RECINFO RecPath=\"/a/y.avi\" />"
         "<RECINFO RecPath=\"/a/z.avi\" site=\"2\" /></REC>",
         Fault::None()},
        {"refused", three, Fault::Answer(500)},
        {"empty", "", Fault::None()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        nvr_.SetExportReply(row.reply);
        nvr_.SetFault(Service::Export, row.fault);
        char* address = strdup("unchanged");
        char* name = strdup("unchanged");
        EXPECT_EQ(Api().Export(player.handle(), &address, &name), -1);
        EXPECT_STREQ(address, "unchanged");
        EXPECT_STREQ(name, "unchanged");
        std::free(address);
        std::free(name);
    }
    EXPECT_TRUE(notifications.empty());
    EXPECT_EQ(nvr_.Count(Service::Export), 4);
}

// A site name past any fixed line buffer goes out whole in the export and preview requests.
TEST_F(NvrPreviewHost, LongSiteNameGoesOutWhole) {
    const std::string site(700, 'S');
    nvr_.SetRecordInfoReply(RecordInfo(site));
    nvr_.SetExportReply(
        "<REC><RECINFO RecPath=\"/a/Brevanto1.avi\" /><RECINFO RecPath=\"/a/Brevanto2.avi\" />"
        "<RECINFO RecPath=\"/a/Brevanto3.avi\" /></REC>");
    Player player;
    ASSERT_NO_FATAL_FAILURE(player.OpenAndPlay(nvr_));
    ASSERT_EQ(player.Export().result, 0);
    const auto exported = nvr_.RequestsOf(Service::Export);
    ASSERT_EQ(exported.size(), 1u);
    EXPECT_NE(exported[0].body.find(" SiteName=\"" + site + "\" MAC=\"" + kMac + "\" Type=\"1\""),
              std::string::npos);
    CTarvPlayerImageRGBData* out = nullptr;
    EXPECT_EQ(Api().PreviewByThread(player.handle(), kStart, &out), -1);  // no frame set
    const auto asked = nvr_.RequestsOf(Service::Frame);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].body.find("<FRAME GroupNo=\"1\" SiteName=\"" + site + "\" MAC="),
              std::string::npos);
    EXPECT_EQ(asked[0].Header("Content-Length"), std::to_string(asked[0].body.size()));
}

// A file-mode player has nothing to export, ready or playing.
TEST_F(NvrPreviewHost, FileModePlayerExportsNothing) {
    tarv::test::TempDir dir;
    tarv::test::RecordingSpec spec;
    spec.video.codec = TestVideoCodec::H264;
    spec.video.width = 160;
    spec.video.height = 96;
    spec.video.frames = 25;
    const int64_t local = spec.start_utc + 8 * 3600;  // the writer's zone: +8 h
    const std::string path = dir.File(tarv::test::RecordingFileName(local, local + 1, "_export"));
    tarv::test::WriteRecording(path, spec);
    Player player;
    TarvPlayerInfo info{};
    info.playerKind = 2;
    info.httpPort = 80;
    info.sipPort = 5060;
    info.recordType = -1;
    info.serverName = "";
    info.cameraName = "";
    info.mediaPath = path.c_str();
    ASSERT_EQ(Api().Register(player.handle(), &info, 0), 0);
    ASSERT_TRUE(player.WaitStatus(TarvPlayerStatusReady));
    EXPECT_EQ(player.Export().result, -1);
    ASSERT_EQ(Api().Command(player.handle(), TarvPlayerCmdStart, nullptr), 0);
    ASSERT_TRUE(player.WaitStatus(TarvPlayerStatusPlaying));
    EXPECT_EQ(player.Export().result, -1);
}

}  // namespace
