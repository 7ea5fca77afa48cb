// labels: slow
// NVR playback as an integrator sees it: the shared library loaded with dlopen, a kind-2
// registration without a media path against the loopback NVR, and everything the exported
// functions then answer: status, names, zone, times, timeline and side lists; the requests the
// NVR receives, written from the NVR's wire forms; the failures that end in status 4; hostile
// replies; and a stop or destruction that does not wait for a silent NVR.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/TarvPlayerLibrary.h"
#include "tests/support/EngineLibrary.h"
#include "tests/support/LoopbackNvr.h"
#include "tests/support/NvrHostSupport.h"
#include "tests/support/NvrWireText.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::CgiEnvelope;
using tarv::test::LoopbackNvr;
using tarv::test::Normalized;
using tarv::test::NvrRange;
using tarv::test::RecordInfoReply;
using tarv::test::WaitFor;
using Service = LoopbackNvr::Service;
using Fault = LoopbackNvr::Fault;

// The exported functions this suite calls: member, declaration, mangled name.
#define NVR_HOST_FUNCTIONS(X)                                                                     \
    X(Create, CreateTarvPlayer, void* (*)(char**, TarvWindow), "_Z16CreateTarvPlayerPPcm")        \
    X(Register, RegisterTarvPlayerInfo, int (*)(const char*, TarvPlayerInfo*, int),               \
      "_Z22RegisterTarvPlayerInfoPKcP14TarvPlayerInfoi")                                          \
    X(Destroy, DestoryTarvPlayer, void (*)(const char*), "_Z17DestoryTarvPlayerPKc")              \
    X(Command, SendTarvPlayerCommand, int (*)(const char*, EnumTarvPlayerControlCommand, void*),  \
      "_Z21SendTarvPlayerCommandPKc28EnumTarvPlayerControlCommandPv")                             \
    X(Status, GetTarvPlayerStatus, EnumTarvPlayerStatus (*)(const char*),                         \
      "_Z19GetTarvPlayerStatusPKc")                                                               \
    X(FileLength, GetTarvPlayerFileTimeLength, int64_t (*)(const char*),                          \
      "_Z27GetTarvPlayerFileTimeLengthPKc")                                                       \
    X(StartTime, GetTarvPlayerStartTime, int64_t (*)(const char*),                                \
      "_Z22GetTarvPlayerStartTimePKc")                                                            \
    X(EndTime, GetTarvPlayerEndTime, int64_t (*)(const char*), "_Z20GetTarvPlayerEndTimePKc")     \
    X(TimeZone, GetTarvPlayerServerTimeZone, float (*)(const char*),                              \
      "_Z27GetTarvPlayerServerTimeZonePKc")                                                       \
    X(TimeInfoSize, GetTarvPlayerPlayTimeInfoSize, int64_t (*)(const char*, EnumRecordType),      \
      "_Z29GetTarvPlayerPlayTimeInfoSizePKc14EnumRecordType")                                     \
    X(TimeInfoData, GetTarvPlayerPlayTimeInfoData,                                                \
      int (*)(const char*, int, int64_t*, int64_t*, EnumRecordType),                              \
      "_Z29GetTarvPlayerPlayTimeInfoDataPKciPlS1_14EnumRecordType")                               \
    X(ImageID, GetTarvPlayerImageID, int (*)(const char*, int*), "_Z20GetTarvPlayerImageIDPKcPi") \
    X(IsTarvgTime, GetTarvPlayerIsTarvgFormatFrameTime, int (*)(const char*, int*),               \
      "_Z35GetTarvPlayerIsTarvgFormatFrameTimePKcPi")                                             \
    X(ServerName, GetTarvPlayerServerName, int (*)(const char*, char**),                          \
      "_Z23GetTarvPlayerServerNamePKcPPc")                                                        \
    X(CameraName, GetTarvPlayerCameraName, int (*)(const char*, char**),                          \
      "_Z23GetTarvPlayerCameraNamePKcPPc")                                                        \
    X(SubtitlesSize, GetTarvPlayerSubtitlesSize,                                                  \
      int64_t (*)(const char*, EnumTarvPlayerSubtitlesData),                                      \
      "_Z26GetTarvPlayerSubtitlesSizePKc27EnumTarvPlayerSubtitlesData")                           \
    X(SubtitlesData, GetTarvPlayerSubtitlesData,                                                  \
      int (*)(const char*, EnumTarvPlayerSubtitlesData, int, int64_t*, int64_t*, char**),         \
      "_Z26GetTarvPlayerSubtitlesDataPKc27EnumTarvPlayerSubtitlesDataiPlS2_PPc")

// Each X entry becomes a member of the table behind Api(), so a test calls Api().Create or
// Api().Status by the first name in its entry. The table also carries an error text, which SetUp
// checks before a test uses one of these pointers.
TARV_ENGINE_API(Engine, Api, NVR_HOST_FUNCTIONS)

constexpr int64_t kStart = tarv::test::kNvrStart;
// The same moment as kStart, on the clock the NVR uses for its record ranges, POS marks and
// metadata. Replies are written with kUtc and expected answers with kStart, so a reply at kUtc +
// 10 has to come back as kStart + 10. Mixing up the two constants shifts an expectation by the
// zone.
constexpr int64_t kUtc = tarv::test::kNvrUtc;

// This suite's playback: an hour from 10:00 with options 7.
struct HostRegistration : tarv::test::NvrRegistration {
    // The base fills in the address and defaults that reach this NVR, then the inherited fields
    // are overwritten. Options 7 is 1 + 2 + 4, the bits for POS, GPS and metadata, so an ordinary
    // open here asks for the three side lists.
    explicit HostRegistration(const LoopbackNvr& nvr) : NvrRegistration(nvr) {
        options = 7;
        end = kStart + 3600;
    }
};

// Owns one player handle for the length of a scope. The handle is a string that the library hands
// out and that identifies the player in each later call. A test that makes its own NVR declares it
// before the player, so the player is destroyed while the NVR still runs.
class NvrPlayer {
  public:
    // Create's return value is ignored; the handle arrives through the pointer. If nothing is
    // written, handle_ stays null and the destructor does nothing.
    NvrPlayer() { Api().Create(&handle_, 0); }
    ~NvrPlayer() {
        if (handle_ != nullptr) {
            // Destroy reads the handle string, so it has to run before the string is freed.
            Api().Destroy(handle_);
            std::free(handle_);
        }
    }
    // A copy would hold the same handle, and the second destructor would destroy the player and
    // free the string again.
    NvrPlayer(const NvrPlayer&) = delete;
    NvrPlayer& operator=(const NvrPlayer&) = delete;

    const char* handle() const { return handle_; }
    // Hands the registration over and returns at once with the library's answer. A 0 says only
    // that the registration was taken: wrong passwords and dead ports also give 0, and their
    // failure shows later in Status().
    int Register(const HostRegistration& r) {
        TarvPlayerInfo info = r.Info();
        return Api().Register(handle_, &info, 0);
    }
    int Status() const { return Api().Status(handle_); }
    // Waits for the open's end (status 5 or 4) and returns the status.
    int Opened() const { return tarv::test::WaitPlayerOpened(Api().Status, handle_); }
    // Takes the getter as a pointer so that the server name and the camera name share the same
    // handling. The caller owns the returned text and releases it with free. "(none)" stands for
    // an error code or a null text, which keeps a missing name distinct from an empty one.
    std::string Text(int (*get)(const char*, char**)) const {
        char* text = nullptr;
        if (get(handle_, &text) != 0 || text == nullptr) {
            return "(none)";
        }
        std::string out = text;
        std::free(text);
        return out;
    }
    struct Subtitle {
        int64_t time1;
        int64_t time2;
        std::string text;
        // Compares both times and the text, which lets a whole list be checked against an expected
        // vector in one EXPECT_EQ.
        bool operator==(const Subtitle&) const = default;
    };
    // Reads the count once, then fetches each index below it. An entry whose fetch fails is still
    // added, as {0, 0, ""}, so it shows up as a mismatch in the comparison instead of silently
    // shortening the list.
    std::vector<Subtitle> Subtitles(EnumTarvPlayerSubtitlesData kind) const {
        std::vector<Subtitle> out;
        const int64_t count = Api().SubtitlesSize(handle_, kind);
        for (int i = 0; i < count; ++i) {
            Subtitle s{0, 0, ""};
            char* text = nullptr;
            if (Api().SubtitlesData(handle_, kind, i, &s.time1, &s.time2, &text) == 0) {
                s.text = text;
                std::free(text);
            }
            out.push_back(s);
        }
        return out;
    }

  private:
    char* handle_ = nullptr;
};

class NvrHost : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a library that did not
        // load is reported by its error text and not by a call through an unresolved pointer.
        ASSERT_TRUE(Api().error.empty()) << Api().error;
        SetReplies(nvr_);
    }

    // Static and given the NVR as an argument, because many tests build a fresh NVR for each row
    // and need the same replies there. A row's own setup must run after this, or these defaults
    // would overwrite it.
    static void SetReplies(LoopbackNvr& nvr) {
        // For channel 3 and type 0, the first two ranges join across their 3 s gap into -600 to
        // 1800 around the start. Type 1 adds 2000 to 2400. The last two ranges end at 2600 and
        // 3000, so wrongly keeping either would push the reported end time past 2400.
        nvr.SetRecordInfoReply(RecordInfoReply({
            {kUtc - 600, kUtc + 1200, 0, 3, "Door"},
            {kUtc + 1203, kUtc + 1800, 0, 3, "Door"},  // 3 s after the first: one span
            {kUtc + 2000, kUtc + 2400, 1, 3, "Door"},
            {kUtc + 2500, kUtc + 2600, 0, 3, "Door", ""},  // no MAC: left out
            {kUtc, kUtc + 3000, 0, 4, "Gate"},             // another channel
        }));
        nvr.SetBookmarkReply("<REC>" + tarv::test::BookmarkElement(3, kUtc, kUtc + 9, "b") +
                             "</REC>");
        // The marks are listed out of order and behind another channel's, so the expected list
        // needs both the channel filter and the sort: "theirs" at +5 is dropped, and "first" at
        // +10 moves ahead of "second" at +30.
        nvr.SetPosReply("<POSMARK_INFO ><POS><CAMERA_INFO Index=\"4\"><POS_INFO Time=\"" +
                        std::to_string(kUtc + 5) +
                        "\" Caption=\"theirs\" /></CAMERA_INFO><CAMERA_INFO Index=\"3\">"
                        "<POS_INFO Time=\"" +
                        std::to_string(kUtc + 30) + "\" Caption=\"second\" /><POS_INFO Time=\"" +
                        std::to_string(kUtc + 10) +
                        "\" Caption=\"first\" /></CAMERA_INFO></POS></POSMARK_INFO>");
        // GPS times are local already, unlike the other replies, and the second field is minutes
        // to subtract. The first line gives 100 - 2 x 60 = -20 and the second 0 - 0 = 0, so the
        // line with the later raw time comes first in the result. Sorting by the raw time would
        // reverse the two.
        nvr.SetGpsFile("20240102", std::to_string(kStart + 100) + "|2|N 22.3 E 114.1\r\n" +
                                       std::to_string(kStart) + "|0|N 22.2 E 114.1\r\n");
        // The later entry stands first in the file, so the expected order, "badge 7" and then
        // "door open", depends on sorting by time.
        nvr.SetMetadataFile("20240102", 3,
                            std::to_string(kUtc + 100) + "<tarvdata>door open</tarvdata>\n" +
                                std::to_string(kUtc + 50) + "<tarvdata>badge 7</tarvdata>\n");
        // Channel 4 has a file for the same day. Asking for the wrong channel's file would
        // therefore produce the text "gate" and not just an empty list.
        nvr.SetMetadataFile("20240102", 4, std::to_string(kUtc) + "<tarvdata>gate</tarvdata>");
    }

    // A fixture member outlives the locals of the test body, so a player made in a test is
    // destroyed while this NVR is still there to take its last requests.
    LoopbackNvr nvr_;
};

std::vector<std::string> RequestLines(const LoopbackNvr& nvr) {
    std::vector<std::string> lines;
    for (const auto& r : nvr.Requests()) {
        lines.push_back(r.requestLine);
    }
    return lines;
}

TEST_F(NvrHost, OpensAndAnswersItsQueries) {
    NvrPlayer player;
    ASSERT_EQ(player.Register(HostRegistration(nvr_)), 0);
    // Fatal on purpose: the names, times and lists checked below exist only after a successful
    // open.
    ASSERT_EQ(player.Opened(), TarvPlayerStatusReady);

    // The requests in their order, each as the wire forms write it.
    EXPECT_EQ(
        RequestLines(nvr_),
        (std::vector<std::string>{
            "GET /login.cgi/cgi_main.cgi?cgiName=login.cgi&page=/index.htm&action=none&userName="
            "admin&userPasswd=secret&browserType=chrome&unNeedLogged=true&ad_login=0&remember_"
            "account= HTTP/1.1",
            "GET /index.htm HTTP/1.1",
            "GET /pre_out.htm HTTP/1.1",
            "GET /login.cgi/cgi_main.cgi?cgiName=get_info_nvr.cgi&group=Network HTTP/1.1",
            "GET /cgi-bin/remotect?action=list&function=system HTTP/1.1",
            "POST /login.cgi/cgi_main.cgi HTTP/1.1",
            "POST /login.cgi/cgi_main.cgi HTTP/1.1",
            "GET /remotect?function=pos&action=list&method=data&camera=3&start_time=1704189600&"
            "end_time=1704193200 HTTP/1.1",
            "GET /GPS/GPS_20240102.txt HTTP/1.1",
            "GET /httpin_metadata/20240102/metadata_CH3.txt HTTP/1.1",
        }));
    const auto requests = nvr_.Requests();
    // The checks below pick requests by position, 5 and 6 for the two POSTs and 5 onwards for the
    // web services, so a different count has to end the test before an index goes out of bounds.
    ASSERT_EQ(requests.size(), 10u);
    // Normalized puts fixed text in place of the parts that differ from request to request, so the
    // rest can be compared exactly. The times are the registered hour itself, which is long enough
    // not to be widened.
    EXPECT_EQ(Normalized(requests[5].body),
              CgiEnvelope("rpb_info",
                          "<RECORD_DATE Version=\"0.1\" Date=\"2024/1/2\" "
                          "StartTime=\"2024/1/2/10/0/0\" EndTime=\"2024/1/2/11/0/0\" "
                          "Username=\"admin\" SiteID=\"3\" />\r\n"));
    // The bookmark request covers the whole day, 0:00:00 to 23:59:59, although the registration
    // asks only for 10:00 to 11:00.
    EXPECT_EQ(Normalized(requests[6].body),
              CgiEnvelope("bookmark_info",
                          "<BOOKMARK_DATE Version=\"0.1\" Date=\"2024/1/2\" "
                          "StartTime=\"2024/1/2/0/0/0\" EndTime=\"2024/1/2/23/59/59\" "
                          "Username=\"admin\"/>\r\n"));
    // The login's cookie goes with the device pages; Basic credentials with the web services.
    const std::string cookie = "NVRSESSION=" + nvr_.SessionCookie();
    for (size_t i = 0; i < requests.size(); ++i) {
        const auto& r = requests[i];
        // Index 0 is the login, which goes out before there is a cookie and carries its
        // credentials in the query, so both headers are expected to be empty there. The comparison
        // with "" also catches a header sent to the wrong group, such as Basic credentials on a
        // device page.
        const bool device = i >= 1 && i <= 4;
        const bool service = i >= 5;
        EXPECT_EQ(r.Header("Cookie"), device ? cookie : "") << r.requestLine;
        EXPECT_EQ(r.Header("Authorization"), service ? "Basic YWRtaW46c2VjcmV0" : "")
            << r.requestLine;
        if (service) {
            EXPECT_EQ(r.Header("Accept"), "text/html, application/xhtml+xml, */*");
            EXPECT_EQ(r.Header("Content-Type"), "Application/x-www-form-urlencoded");
        }
        if (r.method == "POST") {
            EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
        }
    }

    // Names, zone and times.
    EXPECT_EQ(player.Text(Api().ServerName), "NVR-Hall");
    EXPECT_EQ(player.Text(Api().CameraName), "Door");
    EXPECT_FLOAT_EQ(Api().TimeZone(player.handle()), 8.0f);
    EXPECT_EQ(Api().StartTime(player.handle()), kStart);
    // Channel 3's usable ranges run from -600 to 2400 and the request from 0 to 3600. The reported
    // times are their overlap, 0 to 2400. The end comes from the type 1 range, though type 0 is
    // registered.
    EXPECT_EQ(Api().EndTime(player.handle()), kStart + 2400);
    // The file length stays 0 for NVR playback even though start and end times are known.
    EXPECT_EQ(Api().FileLength(player.handle()), 0);
    // The value -5 is one the calls should not produce, so an output left unwritten cannot pass
    // for an answer. The image id is 0 here because no picture has been played yet.
    int id = -5;
    int tarvg = -5;
    EXPECT_EQ(Api().ImageID(player.handle(), &id), 0);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(Api().IsTarvgTime(player.handle(), &tarvg), 0);
    EXPECT_EQ(tarvg, 1);

    // The timeline per record type, local.
    const struct {
        int type;
        std::vector<std::pair<int64_t, int64_t>> items;
    } timeline[] = {
        {0, {{kStart - 600, kStart + 1800}}},
        {-1, {{kStart - 600, kStart + 1800}}},  // the registered type
        {1, {{kStart + 2000, kStart + 2400}}},
        {2, {}},
    };
    for (const auto& row : timeline) {
        const auto type = static_cast<EnumRecordType>(row.type);
        ASSERT_EQ(Api().TimeInfoSize(player.handle(), type), int64_t(row.items.size())) << row.type;
        // Runs one step past the last item on purpose. For type 2, which has no ranges, that
        // single step at index 0 is the whole check.
        for (size_t i = 0; i <= row.items.size(); ++i) {
            int64_t s = -1;
            int64_t e = -1;
            EXPECT_EQ(Api().TimeInfoData(player.handle(), int(i), &s, &e, type), 0);
            if (i < row.items.size()) {
                EXPECT_EQ(s, row.items[i].first) << row.type;
                EXPECT_EQ(e, row.items[i].second) << row.type;
            } else {
                // An index equal to the count leaves the outputs untouched.
                EXPECT_EQ(s, -1) << row.type;
                EXPECT_EQ(e, -1) << row.type;
            }
        }
    }

    // Side lists: POS of this channel sorted and local; GPS at S - 60 x M; metadata of this
    // channel, UTC turned local, shown 20 s.
    using S = NvrPlayer::Subtitle;
    EXPECT_EQ(player.Subtitles(SubtitlesPos),
              (std::vector<S>{{kStart + 10, kStart + 10, "first"},
                              {kStart + 30, kStart + 30, "second"}}));
    EXPECT_EQ(player.Subtitles(SubtitlesGps),
              (std::vector<S>{{kStart - 20, kStart - 20, "N 22.3 E 114.1"},
                              {kStart, kStart, "N 22.2 E 114.1"}}));
    EXPECT_EQ(player.Subtitles(SubtitlesMetadata),
              (std::vector<S>{{kStart + 50, kStart + 70, "badge 7"},
                              {kStart + 100, kStart + 120, "door open"}}));
    int64_t t1 = -1;
    int64_t t2 = -1;
    char* text = nullptr;
    // Index 2 equals the number of POS entries. Here the call answers -1, whereas TimeInfoData
    // answers 0 for an index equal to its count, so a caller cannot treat the two functions alike.
    EXPECT_EQ(Api().SubtitlesData(player.handle(), SubtitlesPos, 2, &t1, &t2, &text), -1);
    // A list kind outside the known ones counts as empty and is not reported as an error.
    EXPECT_EQ(Api().SubtitlesSize(player.handle(), static_cast<EnumTarvPlayerSubtitlesData>(3)), 0);

    // The open made exactly its requests; command 1 then plays.
    EXPECT_EQ(nvr_.Requests().size(), 10u);
    // The command returns 0 before playback has begun, so the status has to be polled and cannot
    // be checked right after the call.
    EXPECT_EQ(Api().Command(player.handle(), TarvPlayerCmdStart, nullptr), 0);
    EXPECT_TRUE(WaitFor([&] { return player.Status() == TarvPlayerStatusPlaying; }));
}

TEST_F(NvrHost, EachOptionBitAsksForItsOwnList) {
    const struct {
        int32_t options;
        int pos, gps, metadata;
    } rows[] = {{0, 0, 0, 0}, {1, 1, 0, 0}, {2, 0, 1, 0}, {4, 0, 0, 1}, {7, 1, 1, 1}};
    // A fresh NVR for each row starts its request counts at zero. The registered hour lies within
    // one day, so a list that is asked for costs exactly one request.
    for (const auto& row : rows) {
        LoopbackNvr nvr;
        SetReplies(nvr);
        HostRegistration r(nvr);
        r.options = row.options;
        NvrPlayer player;
        ASSERT_EQ(player.Register(r), 0);
        ASSERT_EQ(player.Opened(), TarvPlayerStatusReady) << row.options;
        EXPECT_EQ(nvr.Count(Service::Pos), row.pos) << row.options;
        EXPECT_EQ(nvr.Count(Service::Gps), row.gps) << row.options;
        EXPECT_EQ(nvr.Count(Service::Metadata), row.metadata) << row.options;
        // Two entries come back for a requested list, as in the default replies, and 0 when its
        // bit is clear. An unrequested list is thus empty and not an error.
        EXPECT_EQ(Api().SubtitlesSize(player.handle(), SubtitlesPos), row.pos ? 2 : 0);
        EXPECT_EQ(Api().SubtitlesSize(player.handle(), SubtitlesGps), row.gps ? 2 : 0);
        EXPECT_EQ(Api().SubtitlesSize(player.handle(), SubtitlesMetadata), row.metadata ? 2 : 0);
    }
}

TEST_F(NvrHost, DayRangeFlags) {
    // In the short row the range 10:00:00 to 10:01:00 is only 60 s. The end stays and the start
    // moves back to 500 s before it: 10:01:00 less 8 min 20 s is 9:52:40. The hour is above that
    // limit and goes out unchanged, unless wholeDays stretches it to the full day.
    const struct {
        const char* name;
        int32_t wholeDays;
        int64_t end;
        const char* startText;
        const char* endText;
    } rows[] = {
        {"whole days", 1, kStart + 3600, "2024/1/2/0/0/0", "2024/1/2/23/59/59"},
        {"short range widened to 500 s", 0, kStart + 60, "2024/1/2/9/52/40", "2024/1/2/10/1/0"},
        {"long range kept", 0, kStart + 3600, "2024/1/2/10/0/0", "2024/1/2/11/0/0"},
    };
    for (const auto& row : rows) {
        LoopbackNvr nvr;
        SetReplies(nvr);
        HostRegistration r(nvr);
        r.wholeDays = row.wholeDays;
        r.end = row.end;
        r.options = 0;
        r.mediaPath = nullptr;  // no path at all: the same as an empty one
        NvrPlayer player;
        ASSERT_EQ(player.Register(r), 0);
        EXPECT_EQ(player.Opened(), TarvPlayerStatusReady) << row.name;
        const auto info = nvr.RequestsOf(Service::RecordInfo);
        ASSERT_EQ(info.size(), 1u) << row.name;
        // Looks for the two attributes side by side, so the row pins down just the range and the
        // rest of the body does not matter.
        EXPECT_NE(info[0].body.find(std::string("StartTime=\"") + row.startText + "\" EndTime=\"" +
                                    row.endText + "\""),
                  std::string::npos)
            << row.name << ": " << info[0].body;
    }
}

TEST_F(NvrHost, FailuresEndInStatusFour) {
    // Each row breaks one thing, on the NVR's side or in the registration. The port row adds 65536
    // to the live port: cut down to 16 bits it would be the live port again, and the open would
    // wrongly succeed. Type 2 fails because channel 3 has ranges of types 0 and 1 only.
    const struct {
        const char* name;
        std::function<void(LoopbackNvr&, HostRegistration&)> setup;
    } rows[] = {
        {"wrong password (redirect to /login.htm)",
         [](LoopbackNvr&, HostRegistration& r) { r.password = "wrong"; }},
        {"login answered 401",
         [](LoopbackNvr& n, HostRegistration&) { n.SetFault(Service::Login, Fault::Answer(401)); }},
        {"login answered 404",
         [](LoopbackNvr& n, HostRegistration&) { n.SetFault(Service::Login, Fault::Answer(404)); }},
        {"no MAC in the Network page",
         [](LoopbackNvr& n, HostRegistration&) { n.SetNetworkPage("Host Name=NVR-Hall\n"); }},
        {"rpb_info answered 500",
         [](LoopbackNvr& n, HostRegistration&) {
             n.SetFault(Service::RecordInfo, Fault::Answer(500));
         }},
        {"reply without ranges",
         [](LoopbackNvr& n, HostRegistration&) { n.SetRecordInfoReply(RecordInfoReply({})); }},
        {"no range of the requested type",
         [](LoopbackNvr&, HostRegistration& r) { r.recordType = 2; }},
        {"no server at the port", [](LoopbackNvr&, HostRegistration& r) { r.port = 1; }},
        {"port beyond 16 bits",
         [](LoopbackNvr& n, HostRegistration& r) { r.port = n.Port() + 65536; }},
        {"empty path without the NVR fields",
         [](LoopbackNvr&, HostRegistration& r) { r.host.clear(); }},
    };
    for (const auto& row : rows) {
        LoopbackNvr nvr;
        SetReplies(nvr);
        HostRegistration r(nvr);
        // Runs after the default replies are set and before the player registers, so the fault is
        // already in place for the first request.
        row.setup(nvr, r);
        NvrPlayer player;
        ASSERT_EQ(player.Register(r), 0) << row.name;
        EXPECT_EQ(player.Opened(), TarvPlayerStatusFailed) << row.name;
        // Remembers how much the failed open sent, to show that a start command after it sends
        // nothing more. The command itself still returns 0, so its return value does not reveal
        // that nothing will play.
        const size_t sent = nvr.Requests().size();
        EXPECT_EQ(Api().Command(player.handle(), TarvPlayerCmdStart, nullptr), 0) << row.name;
        // A start that wrongly went ahead would do so in the background. Without this pause the
        // checks below could pass before its request reached the NVR.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(player.Status(), TarvPlayerStatusFailed) << row.name;
        EXPECT_EQ(nvr.Requests().size(), sent) << row.name;
    }
}

TEST_F(NvrHost, CredentialsAndAddresses) {
    // The credentials travel in two forms: in the login's query string and in the Basic header of
    // the web services. An unescaped "p&ss" in the query would end the password at "p". The
    // non-ASCII row is written as UTF-8 bytes.
    const struct {
        const char* name;
        LoopbackNvr::Family family;
        const char* host;  // empty: the NVR's own
        const char* user;
        const char* password;
    } rows[] = {
        {"ampersand", LoopbackNvr::Family::IPv4, "", "admin", "p&ss"},
        {"space", LoopbackNvr::Family::IPv4, "", "night shift", "a b"},
        {"non-ASCII", LoopbackNvr::Family::IPv4, "", "J\xC3\xBCrgen", "\xE5\xAF\x86\xE7\xA0\x81"},
        {"IPv6 loopback", LoopbackNvr::Family::IPv6, "::1", "admin", "secret"},
    };
    for (const auto& row : rows) {
        LoopbackNvr nvr(row.family);
        SetReplies(nvr);
        // The NVR is told to expect the same pair the registration will send, so the open succeeds
        // only if the text survives encoding and decoding unchanged.
        nvr.SetCredentials(row.user, row.password);
        HostRegistration r(nvr);
        if (*row.host != '\0') {
            r.host = row.host;
        }
        r.user = row.user;
        r.password = row.password;
        NvrPlayer player;
        ASSERT_EQ(player.Register(r), 0);
        EXPECT_EQ(player.Opened(), TarvPlayerStatusReady) << row.name;
        // The GPS page is fetched with the Basic header, so its two entries check that form of the
        // credentials as well as the login's.
        EXPECT_EQ(Api().SubtitlesSize(player.handle(), SubtitlesGps), 2) << row.name;
    }
}

TEST_F(NvrHost, HostileRepliesOpenWithoutAFault) {
    tarv::test::TempDir dir;
    const std::string file = dir.File("reply.xml");
    // A reply that names a local file holding a valid reply: parsed as text, so no ranges.
    tarv::test::WriteFile(file, RecordInfoReply({{kUtc, kUtc + 600, 0, 3, "Door"}}));
    // Thirty nines are far beyond a 64-bit integer, whose largest value has 19 digits. They stand
    // in for times, zone biases and GPS minutes, so both the parsing and the later sums, such as
    // seconds less 60 x minutes, meet values out of range.
    const std::string digits(30, '9');
    const struct {
        const char* name;
        std::function<void(LoopbackNvr&)> setup;
        // Status 5 is expected where a usable record range for channel 3 remains, and status 4
        // where the damaged reply leaves none.
        int status;
    } rows[] = {
        {"Network page over 100 KB",
         [](LoopbackNvr& n) {
             // A Network page without a MAC ends in status 4, so reaching status 5 here depends on
             // the MAC being read from behind 300,000 spaces.
             n.SetNetworkPage(std::string(300000, ' ') +
                              "Host Name=Big\nMac Address=00:11:22:33:44:55\n");
         },
         TarvPlayerStatusReady},
        {"firmware page over 100 KB without a line end",
         [](LoopbackNvr& n) {
             n.SetFirmwarePage("nvr.system.product.firmware.version=" + std::string(200000, '7'));
         },
         TarvPlayerStatusReady},
        {"record information without its terminators",
         [](LoopbackNvr& n) {
             // The text breaks off inside the type attribute, with no closing quote or tag, so a
             // parser that looks for the next quote has to stop at the end of the data.
             n.SetRecordInfoReply("<REC><PBTIMEINFO StartTime=\"1\" EndTime=\"2\" type=\"0");
         },
         TarvPlayerStatusFailed},
        {"30-digit numbers",
         [&](LoopbackNvr& n) {
             // Type 0, site 3 and a MAC make this a range the player accepts despite its numbers,
             // so the open goes on to the lists below and has to handle their oversized numbers
             // too.
             n.SetRecordInfoReply(
                 "<REC><PBTIMEINFO StartTime=\"-" + digits + "\" EndTime=\"" + digits +
                 "\" type=\"0\" site=\"3\" SiteName=\"Door\" MAC=\"m\"/></REC><TIMEZONE Bias=\"" +
                 digits + "\" TZID=\"2\" StandardBias=\"" + digits + "\" DaylightBias=\"-" +
                 digits + "\"/>");
             n.SetGpsFile("20240102",
                          digits + "|" + digits + "|x\n-" + digits + "|-" + digits + "|y\n");
             n.SetMetadataFile("20240102", 3, "-" + digits + "<tarvdata>m</tarvdata>");
         },
         TarvPlayerStatusReady},
        {"a reply naming a local file", [&](LoopbackNvr& n) { n.SetRecordInfoReply(file); },
         TarvPlayerStatusFailed},
        {"binary bytes",
         [](LoopbackNvr& n) {
             std::string bytes;
             for (int i = 0; i < 70000; ++i) {
                 // Since 131 is odd, each run of 256 steps goes through every byte value once,
                 // zero included. The data therefore holds early string ends, quotes and angle
                 // brackets.
                 bytes.push_back(static_cast<char>(i * 131 + 7));
             }
             n.SetRecordInfoReply(bytes);
             n.SetBookmarkReply(bytes);
             // The real opening tag gives this reply a valid beginning, with the binary data
             // following where attributes would stand.
             n.SetPosReply("<POSMARK_INFO " + bytes);
             n.SetGpsFile("20240102", bytes);
         },
         TarvPlayerStatusFailed},
    };
    for (const auto& row : rows) {
        LoopbackNvr nvr;
        SetReplies(nvr);
        row.setup(nvr);
        NvrPlayer player;
        ASSERT_EQ(player.Register(HostRegistration(nvr)), 0);
        EXPECT_EQ(player.Opened(), row.status) << row.name;
    }
}

TEST_F(NvrHost, TenYearsAreFetchedForAtMostAYearOfDays) {
    HostRegistration r(nvr_);
    r.options = 6;  // GPS and metadata, one request per day each
    // 3653 days before 2 January 2024 is 1 January 2014, so the range touches 3654 days.
    r.start = kStart - 3653 * int64_t{86400};
    r.end = kStart + 3600;
    NvrPlayer player;
    ASSERT_EQ(player.Register(r), 0);
    ASSERT_EQ(player.Opened(), TarvPlayerStatusReady);
    // The replies hold files for 20240102 alone, so days without a file must not make the open
    // fail. The check on the first path below shows that the fetching begins with the oldest day,
    // and the limit therefore cuts off the recent end of the range.
    EXPECT_EQ(nvr_.Count(Service::Gps), 366);
    EXPECT_EQ(nvr_.Count(Service::Metadata), 366);
    EXPECT_EQ(nvr_.RequestsOf(Service::Gps).front().path, "/GPS/GPS_20140101.txt");
}

// A stop or a destruction while the open waits for an NVR that never answers returns at once,
// whichever request waits.
TEST_F(NvrHost, StopAndDestroyDoNotWaitForASilentNvr) {
    // One request from each stage of the open: the login, a device page, a POST for the record
    // ranges, and a page of the daily lists.
    const Service phases[] = {Service::Login, Service::Network, Service::RecordInfo, Service::Gps};
    for (const Service phase : phases) {
        for (const bool destroy : {false, true}) {
            LoopbackNvr nvr;
            SetReplies(nvr);
            nvr.SetFault(phase, Fault::Stall());
            // Held by pointer so that reset() can run the destructor between the two clock
            // readings.
            auto player = std::make_unique<NvrPlayer>();
            ASSERT_EQ(player->Register(HostRegistration(nvr)), 0);
            // The stop must meet a request that is already under way. Stopping earlier would time
            // an open that had not reached this stage. The short sleep after it gives the player
            // time to settle into waiting for the answer.
            ASSERT_TRUE(WaitFor([&] { return nvr.Count(phase) > 0; })) << LoopbackNvr::Name(phase);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const auto before = std::chrono::steady_clock::now();
            if (destroy) {
                player.reset();
            } else {
                EXPECT_EQ(Api().Command(player->handle(), TarvPlayerCmdStop, nullptr), 0);
            }
            const auto took = std::chrono::steady_clock::now() - before;
            // A stop that waited would sit out the stalled request's 10 s stall limit (ten
            // minutes for the GPS page); one that ends it takes milliseconds.
            EXPECT_LT(took, std::chrono::seconds(4))
                << LoopbackNvr::Name(phase) << (destroy ? " destroy" : " stop");
            if (!destroy) {
                // Checked only after a stop, since after a destruction there is no player left to
                // ask.
                EXPECT_EQ(player->Status(), TarvPlayerStatusIdle);
            }
        }
    }
}

}  // namespace

namespace {

// Registering again while the open waits for a silent NVR ends that open at once and opens
// the new registration.
TEST_F(NvrHost, RegistrationAgainDoesNotWaitForASilentNvr) {
    // Declared before the player so that it outlives it. It gets no replies, because its login is
    // not meant to be answered.
    LoopbackNvr silent;
    silent.SetSilent(true);
    NvrPlayer player;
    ASSERT_EQ(player.Register(HostRegistration(silent)), 0);
    // Makes sure the first open is really waiting in its login before the second registration
    // interrupts it.
    ASSERT_TRUE(WaitFor([&] { return silent.Count(Service::Login) > 0; }));
    const auto before = std::chrono::steady_clock::now();
    // Uses the same handle, so the new registration has to take the place of the waiting open and
    // does not run beside it.
    ASSERT_EQ(player.Register(HostRegistration(nvr_)), 0);
    // Waiting for the silent login would take its 10 s stall limit.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(4));
    // The ended open may show status 4 until the new one has replaced its session.
    EXPECT_TRUE(WaitFor([&] { return player.Status() == TarvPlayerStatusReady; }));
    // Only the fixture's NVR was given a channel called "Door", so the name shows that the second
    // registration is the one that opened.
    EXPECT_EQ(player.Text(Api().CameraName), "Door");
}

}  // namespace
