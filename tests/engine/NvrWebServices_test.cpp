// The NVR web services against the loopback NVR: the requests each sends (written from the
// wire forms), what each makes of the answers, the day-by-day services' bounds and the
// request pattern's failures.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/TimeConversions.h"
#include "engine/BookmarkCGI.h"
#include "engine/CancelToken.h"
#include "engine/GPSInfoCGI.h"
#include "engine/HttpInMetaDataInfoCGI.h"
#include "engine/NvrDayRange.h"
#include "engine/NvrWebService.h"
#include "engine/NvsmgrRequest.h"
#include "engine/POSInfoCGI.h"
#include "tests/support/LoopbackNvr.h"
#include "tests/support/NvrWireText.h"

namespace {

using tarv::test::LoopbackNvr;
using Service = LoopbackNvr::Service;
using Fault = LoopbackNvr::Fault;
using tarv::test::CgiEnvelope;
using tarv::test::Normalized;

// Takes Unix seconds straight to calendar fields with no zone shift: kJan2 comes out as midnight
// of 2024-01-02, the date the tests expect in requests and file names.
tarv::SystemTime At(int64_t seconds) {
    tarv::SystemTime t;
    UnixTimeToSystemTime(t, seconds);
    return t;
}

// An exact multiple of kDay (19724 * 86400), so kJan2 + n * kDay is again a midnight and smaller
// offsets read as a time of day, such as + 82800 for 23:00.
constexpr int64_t kJan2 = 1704153600;  // 2024-01-02 00:00:00
constexpr int64_t kDay = 86400;

// "admin:secret"
constexpr const char* kBasic = "Basic YWRtaW46c2VjcmV0";

// The number depends on the second alone and stays within 0 to 9999. The samples are zero, an
// ordinary time and 4102444800, which does not fit a signed 32-bit integer.
TEST(NvsmgrRequest, SameSecondSameNumber) {
    for (int64_t second : {int64_t{0}, int64_t{1704189600}, int64_t{4102444800}}) {
        const int n = NvsmgrRequest::RequestNumber(second);
        EXPECT_EQ(NvsmgrRequest::RequestNumber(second), n);
        EXPECT_GE(n, 0);
        EXPECT_LT(n, 10000);
    }
    // Neighbouring seconds must differ; a function returning one constant would pass the loop
    // above.
    EXPECT_NE(NvsmgrRequest::RequestNumber(1704189600), NvsmgrRequest::RequestNumber(1704189601));
    const std::string id = NvsmgrRequest::NewThreadId();
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
}

TEST(BookmarkCGI, RequestOnTheWireAndReply) {
    LoopbackNvr nvr;
    nvr.SetBookmarkReply(
        "<REC><BOOKMARK_INFO CameraIndex=\"3\" ServerName=\"N\" ServerMAC=\"ab\" ServerIP=\"i\" "
        "StartTime=\"5\" EndTime=\"6\" CameraName=\"C\" Title=\"T\" Description=\"D\" "
        "AddBy=\"A\"/></REC>");
    BookmarkCGI service(nvr.Host(), nvr.Port(), "admin", "secret");
    // Starts with three blank records, so the size of 1 checked below also shows that Query
    // replaces what the caller's vector held.
    std::vector<BookmarkRecord> out(3);
    // 2024-01-02 13:14:15 to 2024-02-05 01:02:03: only the dates count.
    ASSERT_TRUE(service.Query(&out, At(kJan2 + 47655), At(kJan2 + 34 * kDay + 3723)));
    ASSERT_EQ(out.size(), 1u);
    // The reply gives "ab": the MAC is turned to upper case on the way into the record.
    EXPECT_EQ(out[0].serverMac, "AB");
    const auto requests = nvr.RequestsOf(Service::Bookmarks);
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.requestLine, "POST /login.cgi/cgi_main.cgi HTTP/1.1");
    EXPECT_EQ(r.Header("Authorization"), kBasic);
    EXPECT_EQ(r.Header("Accept"), "text/html, application/xhtml+xml, */*");
    EXPECT_EQ(r.Header("Content-Type"), "Application/x-www-form-urlencoded");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    // The start is widened to 0/0/0 of its date and the end to 23/59/59 of its own, so the
    // 13:14:15 and 01:02:03 passed in leave no trace. Months and days go out without leading
    // zeros.
    EXPECT_EQ(Normalized(r.body),
              CgiEnvelope("bookmark_info",
                          "<BOOKMARK_DATE Version=\"0.1\" Date=\"2024/1/2\" "
                          "StartTime=\"2024/1/2/0/0/0\" EndTime=\"2024/2/5/23/59/59\" "
                          "Username=\"admin\"/>\r\n"));
}

TEST(BookmarkCGI, LongUserNameSentWhole) {
    // The element line was formatted in 512 bytes; a long user name is sent whole (encoded).
    const std::string user(600, 'u');
    LoopbackNvr nvr;
    // The NVR must be given the same pair as the service, since it answers other credentials with
    // 401 and the query would then fail before the body is looked at.
    nvr.SetCredentials(user, "pw");
    nvr.SetBookmarkReply("<REC></REC>");
    BookmarkCGI service(nvr.Host(), nvr.Port(), user, "pw");
    std::vector<BookmarkRecord> out;
    EXPECT_TRUE(service.Query(&out, At(kJan2), At(kJan2)));
    const auto r = nvr.RequestsOf(Service::Bookmarks).at(0);
    // The match runs from the attribute's name through its closing quote to the end tag of the
    // request, so a name cut short, or an element line that lost its end, is not found.
    EXPECT_NE(r.body.find("Username=\"" + user + "\"/>\r\n</NVSMGRREQUEST>"), std::string::npos);
}

// Each fault is met twice: through a bookmark query, which only tells success or failure, and
// through a bare Get, whose error field tells a broken transfer from an HTTP answer. Statuses 500
// and 404 fail the query yet leave the error at 0, because an answer did arrive.
TEST(NvrWebService, FailureTable) {
    const struct {
        const char* name;
        Fault fault;
        bool ok;
        uint32_t error;
    } rows[] = {
        {"200", Fault::None(), true, 0},
        {"200 after a delay", Fault::Delay(300), true, 0},
        {"500", Fault::Answer(500), false, 0},
        {"404", Fault::Answer(404), false, 0},
        {"closed", Fault::Close(), false, 12030},
        {"stalled past the time-out", Fault::Stall(), false, 12002},
    };
    // Must stay above the delay of 300, or the delayed row would fail as the stalled one does, and
    // small enough that the stalled row ends soon.
    NvrWebService::SetTimeoutForTest(1000);
    for (const auto& row : rows) {
        LoopbackNvr nvr;
        nvr.SetBookmarkReply("<REC></REC>");
        nvr.SetFault(Service::Bookmarks, row.fault);
        nvr.SetFault(Service::Gps, row.fault);
        BookmarkCGI service(nvr.Host(), nvr.Port(), "admin", "secret");
        // Two blank records go in, and the list must be empty afterwards in every row: a failed
        // query clears it too, and the successful ones receive a reply without bookmarks.
        std::vector<BookmarkRecord> out(2);
        EXPECT_EQ(service.Query(&out, At(kJan2), At(kJan2)), row.ok) << row.name;
        EXPECT_TRUE(out.empty()) << row.name;
        NvrWebService plain(nvr.Host(), nvr.Port(), "admin", "secret");
        // No GPS file is set on this NVR, so only the transport error is compared, not the status
        // or the body.
        const auto reply = plain.Get("/GPS/GPS_20240102.txt");
        EXPECT_EQ(reply.error, row.error) << row.name;
    }
    // The time-out is a static setting that outlives this test; zero ends the override, and the
    // cancel test below counts on the ten-minute default.
    NvrWebService::SetTimeoutForTest(0);
    // Wrong credentials: the NVR answers 401.
    LoopbackNvr nvr;
    NvrWebService wrong(nvr.Host(), nvr.Port(), "admin", "wrong");
    EXPECT_EQ(wrong.Get("/GPS/GPS_20240102.txt").status, 401);
}

TEST(NvrWebService, CancelEndsTheWaitAndLaterRequests) {
    LoopbackNvr nvr;
    // The silent NVR still counts the request but sends no answer, which keeps Get waiting until
    // the token ends it.
    nvr.SetSilent(true);
    CancelToken token;
    NvrWebService service(nvr.Host(), nvr.Port(), "admin", "secret", &token);
    NvrWebService::Reply reply;
    // The request's own time-out is ten minutes: a cancel that sat the wait out would take them;
    // one that ends it takes milliseconds, far below the 10 s bound.
    std::thread request([&] { reply = service.Get("/GPS/GPS_20240102.txt"); });
    // Waits until the NVR has the request, so that the cancel meets a Get waiting for its answer
    // and not one that has yet to send.
    while (nvr.Count(Service::Gps) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto before = std::chrono::steady_clock::now();
    token.Cancel();
    // The thread writes reply, so it may be read only after the join.
    request.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_FALSE(reply.ok);
    // The token stays cancelled, so a later Get on the same service fails at once; the count of 1
    // below shows that it sent nothing.
    EXPECT_FALSE(service.Get("/GPS/GPS_20240103.txt").ok);
    EXPECT_EQ(nvr.Count(Service::Gps), 1);
}

// Each request takes a reply up to the bound of what a recorder sends for it, and refuses a
// larger one: the query fails with nothing parsed, however well-formed the reply.
TEST(NvrWebService, RepliesAreBoundedPerRequest) {
    // A reply of exactly `size` bytes: one element, padded inside its block.
    auto padded = [](std::string head, const std::string& element, const std::string& tail,
                     size_t size) {
        // The element stands before the padding, so a reader that merely cut the reply at the
        // bound would still find it. An empty result therefore shows that the whole reply was
        // refused.
        head += element;
        const size_t fixed = head.size() + tail.size() + 7;  // the comment's own marks
        // With 100 bytes of head, element and tail and a size of 1000, fixed is 107 and 893 fill
        // bytes are added: 100 + 7 + 893 = 1000. A size not above fixed gets no fill, and the
        // reply is then fixed bytes long.
        return head + "<!--" + std::string(size > fixed ? size - fixed : 0, 'x') + "-->" + tail;
    };
    const std::string bookmark = tarv::test::BookmarkElement(3, 5, 6, "T");
    const std::string pos = "<POS><CAMERA_INFO Index=\"3\"><POS_INFO Time=\"5\" Caption=\"c\" />";
    const struct {
        const char* what;
        size_t bound;
    } services[] = {
        {"bookmarks", NvrWebService::kBookmarkReplyBytes},
        {"GPS day file", NvrWebService::kDayFileReplyBytes},
        {"point of sale", NvrWebService::kPosReplyBytes},
    };
    for (const auto& service : services) {
        // The bound itself must pass and one byte more must fail, which pins the limit exactly.
        for (const size_t size : {service.bound, service.bound + 1}) {
            SCOPED_TRACE(std::string(service.what) + " of " + std::to_string(size) + " bytes");
            const bool within = size <= service.bound;
            LoopbackNvr nvr;
            bool ok = false;
            size_t got = 0;
            // This row is told by its bound and the GPS row by its name, so the bookmark bound has
            // to differ from the other two; a row with an equal bound would run this branch
            // instead.
            if (service.bound == NvrWebService::kBookmarkReplyBytes) {
                nvr.SetBookmarkReply(padded("<REC>", bookmark, "</REC>", size));
                BookmarkCGI cgi(nvr.Host(), nvr.Port(), "admin", "secret");
                std::vector<BookmarkRecord> out;
                ok = cgi.Query(&out, At(kJan2), At(kJan2));
                got = out.size();
            } else if (std::string(service.what) == "GPS day file") {
                // A day file is plain text, so the padding becomes a line of its own after the
                // newline. It is no valid GPS line and adds no entry, which keeps the expected
                // count at 1.
                nvr.SetGpsFile("20240102", padded("", "1704189600|0|N 22\n", "", size));
                GPSInfoCGI cgi(nvr.Host(), nvr.Port(), "admin", "secret");
                TimedTextList out;
                ok = cgi.Query(&out, At(kJan2), At(kJan2));
                got = out.size();
            } else {
                nvr.SetPosReply(
                    padded("<POSMARK_INFO >", pos, "</CAMERA_INFO></POS></POSMARK_INFO>", size));
                POSInfoCGI cgi(nvr.Host(), nvr.Port(), "admin", "secret", 0);
                std::vector<PosTextEntry> out;
                ok = cgi.Query(&out, 3, At(kJan2), At(kJan2 + 3600));
                got = out.size();
            }
            EXPECT_EQ(ok, within);
            EXPECT_EQ(got, within ? 1u : 0u);
        }
    }
}

TEST(GPSInfoCGI, OneFilePerDay) {
    LoopbackNvr nvr;
    // Written out of order to show the sorting within a day. The times lie far outside the days
    // asked for and are still kept: the file's date selects the lines, not their own seconds.
    nvr.SetGpsFile("20240102", "300|0|b\n100|0|a\n");
    nvr.SetGpsFile("20240104", "50|0|c\n");
    GPSInfoCGI service(nvr.Host(), nvr.Port(), "admin", "secret");
    TimedTextList out;
    out.Append(1, 1, "emptied first");
    // 2024-01-02 23:00 to 2024-01-04 01:00: three dates; the 3rd has no file.
    ASSERT_TRUE(service.Query(&out, At(kJan2 + 82800), At(kJan2 + 2 * kDay + 3600)));
    std::vector<std::string> targets;
    for (const auto& r : nvr.RequestsOf(Service::Gps)) {
        targets.push_back(r.requestLine);
        EXPECT_EQ(r.Header("Content-Type"), "Application/x-www-form-urlencoded");
        EXPECT_EQ(r.Header("Authorization"), kBasic);
        EXPECT_TRUE(r.body.empty());
    }
    EXPECT_EQ(targets, (std::vector<std::string>{"GET /GPS/GPS_20240102.txt HTTP/1.1",
                                                 "GET /GPS/GPS_20240103.txt HTTP/1.1",
                                                 "GET /GPS/GPS_20240104.txt HTTP/1.1"}));
    // Date by date, sorted within each date.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].text, "a");
    EXPECT_EQ(out[1].text, "b");
    // Its time of 50 is lower than both lines before it, yet it comes last: the days are joined in
    // date order and the whole list is not sorted again.
    EXPECT_EQ(out[2].text, "c");

    nvr.ClearLog();
    // A reversed range fails before any request is sent, and it still empties the list left by the
    // query above.
    EXPECT_FALSE(service.Query(&out, At(kJan2 + kDay), At(kJan2)));  // end before start
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(nvr.Count(Service::Gps), 0);
    // Both times fall on the same date, so one file is asked for. That file exists here, but a day
    // without one would not fail the query either, as the 3rd showed above.
    EXPECT_TRUE(service.Query(&out, At(kJan2 + 10), At(kJan2 + 20)));  // one date
    EXPECT_EQ(nvr.Count(Service::Gps), 1);
}

TEST(NvrDayRange, DatesAreBoundedAndSixtyFourBit) {
    const int64_t y2040 = 2208988800;  // 2040-01-01, past the 32-bit end
    // Five seconds into 2040 are enough to include that date: both end dates count, whatever the
    // time of day.
    const auto dates = NvrDayRange::DateTexts(At(y2040 - kDay), At(y2040 + 5), "test");
    EXPECT_EQ(dates, (std::vector<std::string>{"20391231", "20400101"}));
    const auto tenYears = NvrDayRange::DateTexts(At(kJan2), At(kJan2 + 3653 * kDay), "test");
    // A range that is too long is cut at its far end and keeps its first days. From 2024-01-02 to
    // 2025-01-01, both included, is 366 dates, as 2024 is a leap year.
    ASSERT_EQ(tenYears.size(), static_cast<size_t>(NvrDayRange::kMaxDays));
    EXPECT_EQ(tenYears.front(), "20240102");
    EXPECT_EQ(tenYears.back(), "20250101");
    EXPECT_TRUE(NvrDayRange::DateTexts(At(kJan2 + kDay), At(kJan2), "test").empty());
}

TEST(HttpInMetaDataInfoCGI, OneFilePerDayOfTheChannel) {
    LoopbackNvr nvr;
    nvr.SetMetadataFile("20240102", 5, "1704189600<tarvdata>door</tarvdata>");
    // Same date, other channel: its text must not turn up, since the channel is part of the path
    // requested.
    nvr.SetMetadataFile("20240102", 6, "1704189600<tarvdata>other</tarvdata>");
    // The offset is subtracted from the file's times: 1704189600 - (-28800) = 1704218400. The end
    // is 20 seconds after the start, as the file gives no end of its own.
    HttpInMetaDataInfoCGI service(nvr.Host(), nvr.Port(), "admin", "secret", -28800);
    TimedTextList out;
    ASSERT_TRUE(service.Query(&out, 5, At(kJan2), At(kJan2 + kDay)));
    std::vector<std::string> lines;
    for (const auto& r : nvr.RequestsOf(Service::Metadata)) {
        lines.push_back(r.requestLine);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "GET /httpin_metadata/20240102/metadata_CH5.txt HTTP/1.1",
                         "GET /httpin_metadata/20240103/metadata_CH5.txt HTTP/1.1"}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].channel, 5);
    EXPECT_EQ(out[0].start, 1704189600 + 28800);
    EXPECT_EQ(out[0].end, 1704189600 + 28800 + 20);
    EXPECT_EQ(out[0].text, "door");
}

// The gate is the opening text "<POSMARK_INFO" with a space after it. Without that exact text a
// reply is refused even if its entries are well formed, and a reply that passes the gate but holds
// no entry fails as well. The closing tag is not required, as the first row leaves it out.
TEST(POSInfoCGI, PathAndGate) {
    EXPECT_EQ(POSInfoCGI::RequestPath(3, At(1704189600), At(1704193200)),
              "/remotect?function=pos&action=list&method=data&camera=3&start_time=1704189600&"
              "end_time=1704193200");
    const struct {
        const char* name;
        std::string reply;
        bool result;
    } rows[] = {
        {"entries",
         "<POSMARK_INFO ><POS><CAMERA_INFO Index=\"3\"><POS_INFO Time=\"9\" "
         "Caption=\"c\" /></CAMERA_INFO></POS>",
         true},
        {"without the gate",
         "<POS><CAMERA_INFO Index=\"3\"><POS_INFO Time=\"9\" Caption=\"c\" "
         "/></CAMERA_INFO></POS>",
         false},
        {"gate without its space",
         "<POSMARK_INFO><POS><CAMERA_INFO Index=\"3\"><POS_INFO "
         "Time=\"9\" Caption=\"c\" /></CAMERA_INFO></POS>",
         false},
        {"gate, no entries", "<POSMARK_INFO Version=\"1\"/>", false},
    };
    for (const auto& row : rows) {
        LoopbackNvr nvr;
        nvr.SetPosReply(row.reply);
        POSInfoCGI service(nvr.Host(), nvr.Port(), "admin", "secret", 0);
        // Starts with one blank entry: a query that appended would end with two, and a failed one
        // must leave none.
        std::vector<PosTextEntry> out(1);
        EXPECT_EQ(service.Query(&out, 3, At(1704189600), At(1704193200)), row.result) << row.name;
        EXPECT_EQ(out.size(), row.result ? 1u : 0u) << row.name;
        // The request is checked in the failing rows too, so their false result comes from the
        // reply and not from a query that was never sent.
        EXPECT_EQ(nvr.RequestsOf(Service::Pos).at(0).requestLine,
                  "GET " + POSInfoCGI::RequestPath(3, At(1704189600), At(1704193200)) + " HTTP/1.1")
            << row.name;
    }
}

}  // namespace
