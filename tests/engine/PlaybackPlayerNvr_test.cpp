// The NVR mode of the playback session against the loopback NVR: login and device facts, the
// requests of the open and what it makes of the replies (zone, ranges, camera record, lists),
// the day-range rules, the start position and the failures with the mode they leave.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/CancelToken.h"
#include "engine/NvrCgiSession.h"
#include "engine/NvrWebService.h"
#include "engine/PlaybackPlayer.h"
#include "engine/TarvPlayerLibrary.h"
#include "tests/support/LoopbackNvr.h"
#include "tests/support/NvrWireText.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::CgiEnvelope;
using tarv::test::LoopbackNvr;
using tarv::test::Normalized;
using tarv::test::NvrRange;
using tarv::test::RecordInfoReply;
using Service = LoopbackNvr::Service;
using Fault = LoopbackNvr::Fault;

// Local times here are wall-clock readings counted as if they were UTC seconds, so local and UTC
// values differ by exactly the zone offset. kUtc is 1704189600 - 28800 = 1704160800, which is
// 02:00 UTC for 10:00 on the NVR's clock. The registration holds local values, while range and
// bookmark replies hold UTC ones.
constexpr int64_t kStart = 1704189600;  // 2024-01-02 10:00:00 local
constexpr int64_t kOffset = -28800;     // the NVR is eight hours east of UTC
constexpr int64_t kUtc = kStart + kOffset;

// The fixture pairs one loopback NVR with one registration that opens successfully as it stands,
// so a test changes only the field or reply it is about. The sessions keep working on record_
// itself, not on a copy: the login writes the device facts back into it, so the record has to
// outlive them.
class NvrSession : public ::testing::Test {
  protected:
    void SetUp() override {
        record_.serverHost = nvr_.Host();
        record_.serverPort = std::to_string(nvr_.Port());
        record_.serverUser = "admin";
        record_.serverPassword = "secret";
        record_.channel = 3;
        record_.recordType = 0;
        record_.startTime = kStart;
        record_.endTime = kStart + 3600;
        // With this value the registered times are sent unchanged. DayRangeRules covers 0 and 1,
        // which widen them.
        record_.wholeDays = 2;
        // The range starts ten minutes before the registered window and ends half an hour into it,
        // so a correct clip has to move the start and keep the end.
        nvr_.SetRecordInfoReply(RecordInfoReply({{kUtc - 600, kUtc + 1800, 0, 3, "Door"}}));
        nvr_.SetBookmarkReply("<REC></REC>");
    }

    // Login and open, as the player's connect thread runs them.
    std::unique_ptr<PlaybackPlayer> Open(bool* opened) {
        // The open is tried only after a login that returned 0. The session is returned even when
        // a step failed, so callers have to look at the flag before they rely on its stream or
        // camera.
        auto session = std::make_unique<PlaybackPlayer>(nullptr, &record_);
        *opened = session->Login() == 0 && session->OpenServerSession();
        return session;
    }

    // The RECORD_DATE line of the last rpb_info request.
    std::string RecordDate() {
        // The log of the fixture's NVR grows over a whole test, so the last entry belongs to the
        // most recent open.
        const auto requests = nvr_.RequestsOf(Service::RecordInfo);
        if (requests.empty()) {
            return "(none)";
        }
        const std::string& body = requests.back().body;
        const size_t from = body.find("<RECORD_DATE");
        const size_t to = body.find("/>", from);
        // The extra 2 keeps the closing "/>" in the result. When the element is missing or
        // unterminated the whole body is returned, so a failed comparison prints what was really
        // sent.
        return from == std::string::npos || to == std::string::npos
                   ? body
                   : body.substr(from, to + 2 - from);
    }

    LoopbackNvr nvr_;
    TarvPlayerPlaybackRecord record_;
};

TEST_F(NvrSession, OpenReadsDeviceFactsRangesAndZone) {
    bool opened = false;
    auto session = Open(&opened);
    ASSERT_TRUE(opened);
    EXPECT_EQ(session->LoginResult(), 0);
    EXPECT_EQ(session->GetMode(), PlaybackPlayer::kModeNvr);
    EXPECT_EQ(record_.serverName, "NVR-Hall");
    EXPECT_EQ(record_.device, "00:11:22:33:44:55");
    EXPECT_EQ(record_.firmware, "1.0.0.74-1");
    // The two accessors have opposite signs: the offset is what is added to local time to get UTC,
    // -28800 s, while the zone is given as hours east, 28800 / 3600 = 8.
    EXPECT_EQ(session->OffsetSeconds(), kOffset);
    EXPECT_FLOAT_EQ(session->ZoneHours(), 8.0f);
    // The selected range clipped to the registered one, in UTC.
    EXPECT_EQ(session->StreamStart(), kUtc);
    // The registered window is kUtc to kUtc + 3600 and the range is kUtc - 600 to kUtc + 1800. The
    // later start and the earlier end win, which leaves 1800 seconds.
    EXPECT_EQ(session->StreamEnd(), kUtc + 1800);
    ASSERT_NE(session->CurrentCamera(), nullptr);
    EXPECT_EQ(session->CurrentCamera()->CurrentSiteName(), "Door");
    EXPECT_EQ(session->CurrentCamera()->SiteNumber(), 3);
    EXPECT_EQ(session->CurrentCamera()->ThreadId(), session->ThreadId());

    // The full sequence is compared, so an added, dropped or reordered request fails here. With
    // the record's default options the bookmarks are the only side list asked for;
    // ListsFilteredToTheChannel sets the options that bring in the others.
    EXPECT_EQ(nvr_.Order(), (std::vector<Service>{Service::Login, Service::Index, Service::PreOut,
                                                  Service::Network, Service::Firmware,
                                                  Service::RecordInfo, Service::Bookmarks}));
    const auto info = nvr_.RequestsOf(Service::RecordInfo).at(0);
    EXPECT_EQ(Normalized(info.body),
              CgiEnvelope("rpb_info",
                          "<RECORD_DATE Version=\"0.1\" Date=\"2024/1/2\" "
                          "StartTime=\"2024/1/2/10/0/0\" EndTime=\"2024/1/2/11/0/0\" "
                          "Username=\"admin\" SiteID=\"3\" />\r\n"));
    // The thread id belongs to the session and is not part of the expected envelope above, so it
    // is looked up in the raw body instead.
    EXPECT_NE(info.body.find("<THREADID>" + session->ThreadId() + "</THREADID>"),
              std::string::npos);
}

// A flag of 1 stretches the request to 00:00:00 of the first day and 23:59:59 of the last. A flag
// of 0 makes a range shorter than 500 s start 500 s before its end: 10:00:00 to 10:01:40 becomes
// 9:53:20 to 10:01:40, while exactly 500 s stays as it is. A flag of 2 sends even 100 s unchanged.
TEST_F(NvrSession, DayRangeRules) {
    const struct {
        const char* name;
        int32_t wholeDays;
        int64_t start, end;  // registered, local
        const char* recordDate;
    } rows[] = {
        {"whole days", 1, kStart, kStart + 3600,
         "<RECORD_DATE Version=\"0.1\" Date=\"2024/1/2\" StartTime=\"2024/1/2/0/0/0\" "
         "EndTime=\"2024/1/2/23/59/59\" Username=\"admin\" SiteID=\"3\" />"},
        {"whole days over two dates", 1, kStart, kStart + 86400,
         "<RECORD_DATE Version=\"0.1\" Date=\"2024/1/2\" StartTime=\"2024/1/2/0/0/0\" "
         "EndTime=\"2024/1/3/23/59/59\" Username=\"admin\" SiteID=\"3\" />"},
        {"short range widened backwards", 0, kStart, kStart + 100,
         "<RECORD_DATE Version=\"0.1\" Date=\"2024/1/2\" StartTime=\"2024/1/2/9/53/20\" "
         "EndTime=\"2024/1/2/10/1/40\" Username=\"admin\" SiteID=\"3\" />"},
        {"range of 500 s kept", 0, kStart, kStart + 500,
         "<RECORD_DATE Version=\"0.1\" Date=\"2024/1/2\" StartTime=\"2024/1/2/10/0/0\" "
         "EndTime=\"2024/1/2/10/8/20\" Username=\"admin\" SiteID=\"3\" />"},
        {"other flag: as registered", 2, kStart, kStart + 100,
         "<RECORD_DATE Version=\"0.1\" Date=\"2024/1/2\" StartTime=\"2024/1/2/10/0/0\" "
         "EndTime=\"2024/1/2/10/1/40\" Username=\"admin\" SiteID=\"3\" />"},
    };
    for (const auto& row : rows) {
        record_.wholeDays = row.wholeDays;
        record_.startTime = row.start;
        record_.endTime = row.end;
        bool opened = false;
        // The returned session is dropped at the end of this statement. The checks below need only
        // the requests, which stay in the NVR's log.
        Open(&opened);
        EXPECT_TRUE(opened) << row.name;
        EXPECT_EQ(RecordDate(), row.recordDate) << row.name;
        // The side-list requests cover the same days.
        const auto bookmarks = nvr_.RequestsOf(Service::Bookmarks);
        ASSERT_FALSE(bookmarks.empty()) << row.name;
        // Bookmarks are asked for up to the end of the day whatever the flag is, so even the 100 s
        // rows expect 23:59:59. Only the row that ends at kStart + 86400, 10:00 on the next day,
        // reaches January 3.
        EXPECT_NE(bookmarks.back().body.find(row.wholeDays == 1 && row.end > kStart + 3600
                                                 ? "EndTime=\"2024/1/3/23/59/59\""
                                                 : "EndTime=\"2024/1/2/23/59/59\""),
                  std::string::npos)
            << row.name;
    }
}

// The mode tells which step failed. When the login or its device facts fail, the mode stays
// kModeNone and the open is not tried. Once the open has begun, a failure leaves kModeNvr, whether
// rpb_info failed or its reply held nothing to play.
TEST_F(NvrSession, FailuresAndTheModeTheyLeave) {
    const struct {
        const char* name;
        std::function<void(LoopbackNvr&, TarvPlayerPlaybackRecord&)> setup;
        int mode;
        // A failed or timed-out rpb_info ends the open before the bookmarks are requested. A reply
        // that arrives but has no usable range still leads to one bookmark request, although the
        // open then fails.
        int bookmarks;  // requests made after the record information
    } rows[] = {
        {"wrong password",
         [](LoopbackNvr&, TarvPlayerPlaybackRecord& r) { r.serverPassword = "x"; },
         PlaybackPlayer::kModeNone, 0},
        {"no MAC in the Network page",
         [](LoopbackNvr& n, TarvPlayerPlaybackRecord&) { n.SetNetworkPage("Host Name=A\n"); },
         PlaybackPlayer::kModeNone, 0},
        {"Network page refused",
         [](LoopbackNvr& n, TarvPlayerPlaybackRecord&) {
             n.SetFault(Service::Network, Fault::Answer(500));
         },
         PlaybackPlayer::kModeNone, 0},
        {"rpb_info 500",
         [](LoopbackNvr& n, TarvPlayerPlaybackRecord&) {
             n.SetFault(Service::RecordInfo, Fault::Answer(500));
         },
         PlaybackPlayer::kModeNvr, 0},
        {"rpb_info times out",
         [](LoopbackNvr& n, TarvPlayerPlaybackRecord&) {
             n.SetFault(Service::RecordInfo, Fault::Stall());
         },
         PlaybackPlayer::kModeNvr, 0},
        {"reply without ranges",
         [](LoopbackNvr& n, TarvPlayerPlaybackRecord&) {
             n.SetRecordInfoReply(RecordInfoReply({}));
         },
         PlaybackPlayer::kModeNvr, 1},
        {"no range of the requested type",
         [](LoopbackNvr&, TarvPlayerPlaybackRecord& r) { r.recordType = 1; },
         PlaybackPlayer::kModeNvr, 1},
        {"ranges of another channel only",
         [](LoopbackNvr& n, TarvPlayerPlaybackRecord&) {
             // The fourth value is the channel: the time and type would fit the registration, but
             // channel 4 is not the registered 3.
             n.SetRecordInfoReply(RecordInfoReply({{kUtc, kUtc + 60, 0, 4, "Other"}}));
         },
         PlaybackPlayer::kModeNvr, 1},
        {"ranges outside the window",
         [](LoopbackNvr& n, TarvPlayerPlaybackRecord&) {
             // The range begins at the very second the window ends, kUtc + 3600. Touching at that
             // one point does not count as an overlap.
             n.SetRecordInfoReply(RecordInfoReply({{kUtc + 3600, kUtc + 7200, 0, 3, "Door"}}));
         },
         PlaybackPlayer::kModeNvr, 1},
    };
    // The stalled row has to run into this time-out, and the normal one would hold the test up for
    // minutes. The setting is static and so shared by every session in the process, which is why
    // it is reset to 0 after the loop.
    NvrWebService::SetTimeoutForTest(1000);
    for (const auto& row : rows) {
        // A server per row keeps faults and request counts apart: a fault set for one row cannot
        // reach the next, and Count starts from zero.
        LoopbackNvr nvr;
        // The copy takes both the row's changes and what the login writes back, so record_ stays
        // as SetUp left it. Its port still names the fixture's NVR and has to be pointed at this
        // row's server.
        TarvPlayerPlaybackRecord record = record_;
        record.serverPort = std::to_string(nvr.Port());
        nvr.SetRecordInfoReply(RecordInfoReply({{kUtc - 600, kUtc + 1800, 0, 3, "Door"}}));
        // The row's setup runs after the good reply is in place, so it can replace that reply, and
        // whatever it changes is the only reason for the failure.
        row.setup(nvr, record);
        // On the heap: the sanitizer forgets the locks of freed heap memory, not of a stack
        // frame that a later session of another test reuses.
        auto owned = std::make_unique<PlaybackPlayer>(nullptr, &record);
        PlaybackPlayer& session = *owned;
        const bool opened = session.Login() == 0 && session.OpenServerSession();
        // These checks are EXPECT, not ASSERT, so a failing row does not leave the function before
        // the time-out is reset.
        EXPECT_FALSE(opened) << row.name;
        EXPECT_EQ(session.GetMode(), row.mode) << row.name;
        EXPECT_EQ(nvr.Count(Service::Bookmarks), row.bookmarks) << row.name;
    }
    NvrWebService::SetTimeoutForTest(0);
}

// Cutting these numbers to sixteen bits would turn some of them into plausible ports: 131152 is 2
// * 65536 + 80 and would become 80, and -80 would become 65456. The login has to check the full
// value, and an empty text counts as no port.
TEST_F(NvrSession, PortsOutsideSixteenBitsAreRefused) {
    for (const char* port : {"0", "65536", "131152", "-80", ""}) {
        TarvPlayerPlaybackRecord record = record_;
        record.serverPort = port;
        auto owned = std::make_unique<PlaybackPlayer>(nullptr, &record);
        PlaybackPlayer& session = *owned;
        EXPECT_EQ(session.Login(), -1) << port;
    }
    EXPECT_EQ(nvr_.Count(Service::Login), 0);
}

// The login fills in only what the registration leaves empty, and asks for the Network page when
// the name or the device is missing. The MAC ends at a comma or line end and may be short. A
// missing host name leaves the name empty and the login succeeds, whereas a missing MAC fails it,
// as FailuresAndTheModeTheyLeave shows.
TEST_F(NvrSession, NetworkPageTable) {
    const struct {
        const char* name;
        std::string page;
        std::string serverName;  // registered
        std::string device;      // registered
        std::string wantName;
        std::string wantDevice;
        bool requested;
    } rows[] = {
        {"comma after the MAC", "Host Name=NVR-A\nMac Address=00:11:22:33:44:55,more\n", "", "",
         "NVR-A", "00:11:22:33:44:55", true},
        {"CR LF line ends", "Host Name=NVR-B\r\nMac Address=00:11:22:33:44:66\r\n", "", "", "NVR-B",
         "00:11:22:33:44:66", true},
        {"short MAC takes what there is", "Host Name=C\nMac Address=00:11", "", "", "C", "00:11",
         true},
        {"no host name key", "Mac Address=00:11:22:33:44:77\n", "", "", "", "00:11:22:33:44:77",
         true},
        {"registered name kept", "Host Name=X\nMac Address=00:11:22:33:44:88\n", "Mine", "", "Mine",
         "00:11:22:33:44:88", true},
        {"both known: not asked", "Host Name=X\nMac Address=00:00:00:00:00:00\n", "Mine", "AA,BB",
         "Mine", "AA,BB", false},
    };
    for (const auto& row : rows) {
        LoopbackNvr nvr;
        nvr.SetNetworkPage(row.page);
        TarvPlayerPlaybackRecord record = record_;
        record.serverPort = std::to_string(nvr.Port());
        record.serverName = row.serverName;
        record.device = row.device;
        auto owned = std::make_unique<PlaybackPlayer>(nullptr, &record);
        PlaybackPlayer& session = *owned;
        ASSERT_EQ(session.Login(), 0) << row.name;
        EXPECT_EQ(record.serverName, row.wantName) << row.name;
        EXPECT_EQ(record.device, row.wantDevice) << row.name;
        EXPECT_EQ(nvr.Count(Service::Network), row.requested ? 1 : 0) << row.name;
    }
}

TEST_F(NvrSession, ListsFilteredToTheChannel) {
    using tarv::test::BookmarkElement;
    // With this value the open also asks for POS texts, GPS lines and metadata, which the tests
    // with default options do not see.
    record_.options = 7;
    // The entry of channel 4 stands between the two of channel 3, so the result shows both that it
    // is dropped and that the order of the others is kept.
    nvr_.SetBookmarkReply("<REC>" + BookmarkElement(3, kUtc, kUtc + 60, "mine") +
                          BookmarkElement(4, kUtc, kUtc + 60, "other") +
                          BookmarkElement(3, kUtc + 90, kUtc + 95, "mine too") + "</REC>" +
                          tarv::test::TimeZoneElement(-480));
    // Camera 4 comes first in the reply, so taking the first camera's texts instead of matching
    // the index would give "theirs".
    nvr_.SetPosReply("<POSMARK_INFO ><POS><CAMERA_INFO Index=\"4\"><POS_INFO Time=\"" +
                     std::to_string(kUtc + 5) +
                     "\" Caption=\"theirs\" /></CAMERA_INFO><CAMERA_INFO Index=\"3\"><POS_INFO "
                     "Time=\"" +
                     std::to_string(kUtc + 9) + "\" Caption=\"ours\" /></CAMERA_INFO></POS>");
    // This line carries a local time, while the metadata line below carries a UTC one. Both files
    // are named by the local date.
    nvr_.SetGpsFile("20240102", std::to_string(kStart) + "|0|N 1\n");
    nvr_.SetMetadataFile("20240102", 3, std::to_string(kUtc) + "<tarvdata>m</tarvdata>");
    bool opened = false;
    auto session = Open(&opened);
    ASSERT_TRUE(opened);
    ASSERT_EQ(session->Bookmarks().size(), 2u);
    EXPECT_EQ(session->Bookmarks()[0].title, "mine");
    EXPECT_EQ(session->Bookmarks()[1].title, "mine too");
    // The zone element of the bookmark reply counts minutes: -480 * 60 = -28800 s, the same offset
    // the session has.
    EXPECT_EQ(session->Bookmarks()[0].offsetSeconds, kOffset);
    const PlaybackTimeline* timeline = session->CurrentCamera()->Timeline();
    ASSERT_NE(timeline, nullptr);
    ASSERT_EQ(timeline->Bookmarks().size(), 2u);
    // The camera's timeline gets the already filtered list, so it has the same two entries in the
    // same order as the session.
    EXPECT_EQ(timeline->Bookmarks()[1].title, "mine too");
    EXPECT_TRUE(timeline->SecondBookmarks().empty());
    ASSERT_EQ(session->PosTexts().size(), 1u);
    EXPECT_EQ(session->PosTexts()[0].caption, "ours");
    // Reply times are UTC and the stored ones local, so the offset is taken off: 1704160809 +
    // 28800 = 1704189609, which is kStart + 9.
    EXPECT_EQ(session->PosTexts()[0].time, kStart + 9);
    ASSERT_EQ(session->GpsLines().size(), 1u);
    ASSERT_EQ(session->MetadataLines().size(), 1u);
    EXPECT_EQ(session->MetadataLines()[0].start, kStart);
    // The POS query sends the local window's seconds; metadata asks for the channel's file.
    EXPECT_EQ(nvr_.RequestsOf(Service::Pos).at(0).query,
              "function=pos&action=list&method=data&camera=3&start_time=" + std::to_string(kStart) +
                  "&end_time=" + std::to_string(kStart + 3600));
    EXPECT_EQ(nvr_.RequestsOf(Service::Metadata).at(0).path,
              "/httpin_metadata/20240102/metadata_CH3.txt");
}

TEST_F(NvrSession, WholeDayStartPositionStaysWithTheSession) {
    record_.wholeDays = 1;
    record_.startPosition = 5;
    // A range over the whole registered day: the whole-day open starts the stream at the
    // range's start, so play starts where the registration asked (10:00 local).
    nvr_.SetRecordInfoReply(RecordInfoReply({{kUtc - 36000, kUtc + 36000, 0, 3, "Door"}}));
    // All three opens share one record. If an open wrote the moved position back, the second would
    // start at 5 + 2 * 36000 instead of 36005.
    for (int reopen = 0; reopen < 3; ++reopen) {
        bool opened = false;
        auto session = Open(&opened);
        ASSERT_TRUE(opened);
        EXPECT_EQ(session->StreamStart(), kUtc - 36000);
        EXPECT_EQ(session->StartPosition(), 5 + 36000) << "open " << reopen;
        // The registration keeps what was registered, so a reopen does not move it again.
        EXPECT_EQ(record_.startPosition, 5);
    }
    // The registered start beyond the stream's end: one second earlier than registered.
    nvr_.SetRecordInfoReply(RecordInfoReply({{kUtc - 36000, kUtc - 30000, 0, 3, "Door"}}));
    bool opened = false;
    auto session = Open(&opened);
    ASSERT_TRUE(opened);
    // This stream ends at 01:40 local, before the registered 10:00, so the distance between the
    // two starts is not added and the result is 5 - 1 = 4.
    EXPECT_EQ(session->StartPosition(), 4);
}

TEST_F(NvrSession, CancelledSessionSendsNothingMore) {
    auto token = std::make_shared<CancelToken>();
    auto owned = std::make_unique<PlaybackPlayer>(nullptr, &record_, token);
    PlaybackPlayer& session = *owned;
    ASSERT_EQ(session.Login(), 0);
    token->Cancel();
    // The login's own requests are dropped from the log, so the empty log below speaks only for
    // the time after the cancel.
    nvr_.ClearLog();
    EXPECT_FALSE(session.OpenServerSession());
    EXPECT_TRUE(nvr_.Requests().empty());
}

}  // namespace

namespace {

// Range times and zones come from NVR replies: a camera record takes any of them into its
// timeline, selection and bounds without an overflow.
TEST(NvrCameraRecord, ExtremeRangesAndZones) {
    // Every pair of these values becomes a range, 49 in all, including those that end before they
    // start. They meet four biases and three session starts, so twelve camera records are built.
    const int64_t extremes[] = {INT64_MIN, INT64_MIN + 1, -1, 0, 1, INT64_MAX - 1, INT64_MAX};
    // A normal bias is a small number of minutes such as -480. The outer values no longer fit 32
    // bits once turned into seconds: INT32_MIN * 60 is about -1.3e11.
    const int32_t biases[] = {INT32_MIN, -480, 0, INT32_MAX};
    for (const int32_t bias : biases) {
        for (const int64_t sessionStart : {int64_t{0}, INT64_MIN, INT64_MAX}) {
            CPBCameraInfo camera(0, 3, "Door", sessionStart, 2, bias, bias);
            std::vector<RecordTimeRange> ranges;
            for (const int64_t a : extremes) {
                for (const int64_t b : extremes) {
                    RecordTimeRange r;
                    r.start = a;
                    r.end = b;
                    r.site = 3;
                    r.siteName = "Door";
                    ranges.push_back(r);
                }
            }
            camera.AddRecordRanges(ranges);
            camera.BuildTimeline();
            camera.SelectRangesOfType(0);
            // The widest window possible makes the clip compare against both int64 limits. Signed
            // overflow is undefined in C++ and need not change a result, so the steps here matter
            // as much as the final checks, which only show that the timeline was built and is not
            // empty.
            camera.ClipRanges(INT64_MIN, INT64_MAX);
            camera.ComputeBounds();
            ASSERT_NE(camera.Timeline(), nullptr);
            EXPECT_FALSE(camera.Timeline()->Items(0).empty());
        }
    }
}

}  // namespace

namespace {

// Time-outs through the exported functions, with the web time-outs shortened (they are 10 s
// for the login and ten minutes for the web services): status 4, and command 1 then does
// nothing.
TEST(NvrTimeouts, EndInStatusFour) {
    const struct {
        const char* name;
        Service service;
    } rows[] = {
        {"login", Service::Login},
        {"record information", Service::RecordInfo},
    };
    // The login and the web services have separate time-outs, and each row stalls one of them, so
    // both are shortened.
    NvrCgiSession::SetTimeoutsForTest(1000, 1);
    NvrWebService::SetTimeoutForTest(1000);
    for (const auto& row : rows) {
        LoopbackNvr nvr;
        // The reply is usable in both rows, which leaves the stall as the only cause of status 4.
        nvr.SetRecordInfoReply(RecordInfoReply({{kUtc, kUtc + 600, 0, 3, "Door"}}));
        nvr.SetFault(row.service, Fault::Stall());
        char* handle = nullptr;
        ASSERT_NE(CreateTarvPlayer(&handle, 0), nullptr);
        // The info structure holds bare character pointers, so the host text needs a named string
        // that lives past the registration call.
        const std::string host = nvr.Host();
        TarvPlayerInfo info{};
        info.playerKind = 2;
        info.serverHost = host.c_str();
        info.serverUser = "admin";
        info.serverPassword = "secret";
        info.serverName = "";
        info.serverPort = nvr.Port();
        info.channel = 3;
        info.recordType = 0;
        info.startTime = kStart;
        info.endTime = kStart + 600;
        ASSERT_EQ(RegisterTarvPlayerInfo(handle, &info, 0), 0);
        // Registration returns 0 before the connection is decided, and the time-out shows only
        // later in the status, so the status is polled. The limit is far above the shortened
        // time-outs to allow for a slow machine.
        EXPECT_TRUE(tarv::test::WaitFor([&] { return GetTarvPlayerStatus(handle) == 4; }, 60000))
            << row.name;
        const size_t sent = nvr.Requests().size();
        // The command returns 0 although nothing is started, so the return value proves nothing.
        // The pause below gives a wrongly started connection time to show itself as a changed
        // status or an extra request.
        EXPECT_EQ(SendTarvPlayerCommand(handle, TarvPlayerCmdStart, nullptr), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(GetTarvPlayerStatus(handle), 4) << row.name;
        EXPECT_EQ(nvr.Requests().size(), sent) << row.name;
        // The player is shut down first and its handle memory released by the caller afterwards.
        // The server is still alive here, since it is destroyed only at the end of the loop body.
        DestoryTarvPlayer(handle);
        std::free(handle);
    }
    NvrCgiSession::SetTimeoutsForTest(0, 0);
    NvrWebService::SetTimeoutForTest(0);
}

}  // namespace
