// The readers of NVR reply texts: the text search they share (values, elements, numbers, the
// time-zone element) and the six reply parsers, each against the reply forms it reads and a
// table of hostile replies.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/CBookmarkParseXML.h"
#include "engine/CPBParseXML.h"
#include "engine/CPOSInfoParseXML.h"
#include "engine/CParseXML.h"
#include "engine/CancelToken.h"
#include "engine/GPSInfoParseXML.h"
#include "engine/HttpInMetaDataInfoParseXML.h"
#include "tests/support/TempDir.h"

namespace {

// ------------------------------------------------------------ text search

TEST(CParseXML, FindBetweenTable) {
    // Each row gives FindBetween a key, a closing text and a start offset. The value runs from the
    // end of the key to the next closing text after it, and the result is 0 when both are found
    // and -1 otherwise. With start 1 in `Key="v" Key="w"`, the key at offset 0 is already passed,
    // so the second one is read and the value is w. An empty value between adjacent quotes is
    // still a success, so callers must look at the result to tell empty from missing.
    const struct {
        const char* name;
        std::string text;
        const char* key;
        const char* closing;
        int64_t start;
        int result;
        std::string value;
    } rows[] = {
        {"value", "a Key=\"v1\" b", "Key=\"", "\"", 0, 0, "v1"},
        {"key at the very end", "a Key=\"", "Key=\"", "\"", 0, -1, ""},
        {"no closing quote", "a Key=\"v1", "Key=\"", "\"", 0, -1, ""},
        {"adjacent quotes", "a Key=\"\" b", "Key=\"", "\"", 0, 0, ""},
        {"missing key", "a Other=\"v\"", "Key=\"", "\"", 0, -1, ""},
        {"negative start counts as 0", "Key=\"v\"", "Key=\"", "\"", -7, 0, "v"},
        {"start after the first key", "Key=\"v\" Key=\"w\"", "Key=\"", "\"", 1, 0, "w"},
        {"start beyond the text", "Key=\"v\"", "Key=\"", "\"", 100, -1, ""},
        {"closing text searched after the key", "\" Key=\"v\"", "Key=\"", "\"", 0, 0, "v"},
        {"longer closing text", "Caption=\"say \"hi\" />", "Caption=\"", "\" />", 0, 0, "say \"hi"},
        {"key inside another name", "BackUpSourceMAC=\"b\" MAC=\"m\"", "MAC=\"", "\"", 0, 0, "b"},
    };
    for (const auto& row : rows) {
        // The output starts with text no row expects, so a failed search must clear it. The -1
        // rows would otherwise keep "stale" and fail the comparison below.
        std::string value = "stale";
        EXPECT_EQ(FindBetween(row.text, row.key, row.closing, row.start, &value), row.result)
            << row.name;
        EXPECT_EQ(value, row.value) << row.name;
    }
}

TEST(CParseXML, ElementScanTable) {
    // A piece is the text between the end of a marker and the start of the next terminator, with
    // neither included. In `<A <A/>x<A z/>` the first marker ends at offset 2 and the terminator
    // stands at 5, so the piece is ` <A` and the inner marker belongs to it. The search for the
    // next marker goes on from that terminator and finds ` z`.
    const struct {
        const char* name;
        std::string text;
        const char* marker;
        const char* terminator;
        std::vector<std::string> pieces;
    } rows[] = {
        {"two elements", "<A x=\"1\"/><A x=\"2\"/>", "<A", "/>", {" x=\"1\"", " x=\"2\""}},
        {"no terminator after the last marker", "<A x/><A y", "<A", "/>", {" x"}},
        // The terminator overlaps the marker: it stands before the piece's start, so it does
        // not end an element and the scan stops.
        {"terminator inside the marker", "<A/>", "<A/", "/>", {}},
        {"next marker searched from the terminator", "<A <A/>x<A z/>", "<A", "/>", {" <A", " z"}},
        {"no marker", "nothing here", "<A", "/>", {}},
    };
    for (const auto& row : rows) {
        std::vector<std::string> pieces;
        // ScanElements hands out views, which own no characters. They are copied into strings here
        // so that the collected pieces can be compared as a whole, in the order found.
        CParseXML::ScanElements(row.text, row.marker, row.terminator,
                                [&](std::string_view piece) { pieces.emplace_back(piece); });
        EXPECT_EQ(pieces, row.pieces) << row.name;
    }
}

TEST(CParseXML, NumbersSaturateAndIgnoreTheLocale) {
    // Leading white space is skipped, a sign must touch its digits, and reading stops at the first
    // character that is not a digit, so `1,5` gives 1 and `- 3` gives 0. Text without a number is
    // 0, the same as a real zero. Values out of range stick at the nearest limit instead of
    // wrapping: 2147483648 fits 64 bits but becomes INT32_MAX in 32.
    const struct {
        const char* text;
        int64_t value64;
        int32_t value32;
    } rows[] = {
        {"42", 42, 42},
        {"  \t\n42x", 42, 42},
        {"-7 ", -7, -7},
        {"+5", 5, 5},
        {"", 0, 0},
        {"abc", 0, 0},
        {"- 3", 0, 0},
        {"1,5", 1, 1},
        {"2147483648", 2147483648, INT32_MAX},
        {"-2147483649", -2147483649, INT32_MIN},
        {"9223372036854775807", INT64_MAX, INT32_MAX},
        {"9223372036854775808", INT64_MAX, INT32_MAX},
        {"-9223372036854775808", INT64_MIN, INT32_MIN},
        {"123456789012345678901234567890", INT64_MAX, INT32_MAX},
        {"-123456789012345678901234567890", INT64_MIN, INT32_MIN},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(CParseXML::TextToInt64(row.text), row.value64) << row.text;
        EXPECT_EQ(CParseXML::TextToInt32(row.text), row.value32) << row.text;
    }
}

TEST(CParseXML, TimeZoneElementTable) {
    // The offset is (Bias + StandardBias) * 60 seconds, negative east of UTC: 300 + 60 minutes
    // give 21600, and DaylightBias has to be present but does not enter the sum. Fields are stored
    // in the order Bias, TZID, StandardBias, DaylightBias until one is missing, so without TZID
    // the StandardBias in the text stays unread. A sum beyond 1440 minutes either way leaves the
    // fields untouched, and it must be formed in more than 32 bits for the row with two biases of
    // 2147483647.
    const struct {
        const char* name;
        std::string text;
        bool complete;
        CParseXML::TimeZone zone;  // what the fields hold afterwards (starting from 1,1,1,1,7)
    } rows[] = {
        {"eight hours east",
         "<TIMEZONE Bias=\"-480\" TZID=\"1\" StandardBias=\"0\" "
         "DaylightBias=\"-60\"/>",
         true,
         {-480, 1, 0, -60, -28800}},
        {"standard bias counts",
         "<TIMEZONE Bias=\"300\" TZID=\"2\" StandardBias=\"60\" "
         "DaylightBias=\"-60\"/>",
         true,
         {300, 2, 60, -60, 21600}},
        {"without DaylightBias: fields read, offset kept",
         "<TIMEZONE Bias=\"-480\" TZID=\"1\" StandardBias=\"0\"/>",
         false,
         {-480, 1, 0, 1, 7}},
        {"without TZID: Bias only",
         "<TIMEZONE Bias=\"-480\" StandardBias=\"0\" "
         "DaylightBias=\"0\"/>",
         false,
         {-480, 1, 1, 1, 7}},
        {"no terminator",
         "<TIMEZONE Bias=\"-480\" TZID=\"1\" StandardBias=\"0\" "
         "DaylightBias=\"0\"",
         false,
         {1, 1, 1, 1, 7}},
        {"terminator only before the marker", "/><TIMEZONE Bias=\"1\"", false, {1, 1, 1, 1, 7}},
        {"no element", "<REC/>", false, {1, 1, 1, 1, 7}},
        {"more than a day from UTC",
         "<TIMEZONE Bias=\"-1500\" TZID=\"1\" StandardBias=\"0\" "
         "DaylightBias=\"0\"/>",
         false,
         {1, 1, 1, 1, 7}},
        {"sum beyond 32 bits",
         "<TIMEZONE Bias=\"2147483647\" TZID=\"1\" "
         "StandardBias=\"2147483647\" DaylightBias=\"0\"/>",
         false,
         {1, 1, 1, 1, 7}},
        {"30-digit bias",
         "<TIMEZONE Bias=\"-123456789012345678901234567890\" TZID=\"1\" "
         "StandardBias=\"0\" DaylightBias=\"0\"/>",
         false,
         {1, 1, 1, 1, 7}},
        {"exactly a day",
         "<TIMEZONE Bias=\"1440\" TZID=\"0\" StandardBias=\"0\" "
         "DaylightBias=\"0\"/>",
         true,
         {1440, 0, 0, 0, 86400}},
    };
    for (const auto& row : rows) {
        // An offset made of whole minutes is a multiple of 60, so a 7 still there afterwards
        // proves that none was stored.
        CParseXML::TimeZone zone{1, 1, 1, 1, 7};
        // The zone is filled in place and may be partly changed when the result is false. The
        // fields are therefore compared for incomplete elements too.
        EXPECT_EQ(CParseXML::ReadTimeZone(row.text, zone), row.complete) << row.name;
        EXPECT_EQ(zone.bias, row.zone.bias) << row.name;
        EXPECT_EQ(zone.tzid, row.zone.tzid) << row.name;
        EXPECT_EQ(zone.standardBias, row.zone.standardBias) << row.name;
        EXPECT_EQ(zone.daylightBias, row.zone.daylightBias) << row.name;
        EXPECT_EQ(zone.offsetSeconds, row.zone.offsetSeconds) << row.name;
    }
}

TEST(CParseXML, ReplyTextStopsAtZeroAndReplacesMalformedBytes) {
    // The explicit length is needed: a string built from the bare literal would itself end at the
    // zero byte, and the cut made by ReplyText would go untested.
    EXPECT_EQ(CParseXML::ReplyText(std::string("ab\0cd", 5)), "ab");
    // C3 A9 is a well-formed two-byte UTF-8 sequence, so it passes through unchanged.
    EXPECT_EQ(CParseXML::ReplyText("caf\xC3\xA9"), "caf\xC3\xA9");
    // FF occurs nowhere in UTF-8. It is replaced by U+FFFD, whose three bytes are EF BF BD, and
    // the characters around it are kept.
    EXPECT_EQ(CParseXML::ReplyText("x\xFFy"), "x\xEF\xBF\xBDy");
    // A lead byte with nothing after it is malformed as well. The text ends inside the sequence,
    // so this also covers looking for a continuation byte past the end.
    EXPECT_EQ(CParseXML::ReplyText("\xC3"), "\xEF\xBF\xBD");
}

// A reply is text, whatever it says: one that names a local file is not read from disk.
TEST(CParseXML, AReplyNamingAFileIsParsedAsText) {
    tarv::test::TempDir dir;
    const std::string path = dir.File("reply.xml");
    // The file holds a complete reply with one usable range. If the parser opened the path, ranges
    // would not be empty, so the expectations below can tell reading the file from reading its
    // name.
    tarv::test::WriteFile(path,
                          "<REC><PBTIMEINFO StartTime=\"1\" EndTime=\"2\" type=\"0\" site=\"1\" "
                          "SiteName=\"S\" MAC=\"M\"/></REC>");
    CPBParseXML parser(path);
    EXPECT_TRUE(parser.ranges.empty());
    EXPECT_EQ(parser.Text(), path);
    // Reading this device would never reach an end. Taken as text, the name has no separator and
    // so yields no entry.
    GPSInfoParseXML gps("/dev/zero");
    EXPECT_TRUE(gps.entries.empty());
}

// ------------------------------------------------------------ record information

std::string Range(const std::string& attributes) {
    return "<PBTIMEINFO " + attributes + "/>";
}

// These six attributes are enough for a range to be accepted; the table below drops one that lacks
// MAC. The space at the end lets a terminator or another marker follow directly, which the rows
// with ranges run together depend on.
const char* kFull =
    "StartTime=\"100\" EndTime=\"200\" type=\"1\" site=\"3\" SiteName=\"Hall\" "
    "MAC=\"AA\" ";

TEST(CPBParseXML, ReplyTable) {
    // The defaults describe a parser that found nothing, so a row can write {} for an empty reply.
    // Rows list the members by position, and a new member in the middle would shift their
    // expectations.
    struct Want {
        size_t ranges = 0;
        size_t paths = 0;
        size_t remote = 0;
        int64_t rangeStart = 0;
        int64_t rangeEnd = 0;
        int32_t offset = 0;
        std::string mac;
        std::string encryption;
    };
    // Ranges, recordings and the sTime and eTime of the block count only when the block is closed:
    // without `</REC>` the times 10 and 20 stay 0, while the zone is still read because it is
    // looked for in the whole reply. For a RECINFO, a tool word found past the first character
    // makes it a path even with a site. At position 0 the word does not decide, and the site test
    // does: a site with a path gives a remote recording, no site gives a plain path.
    const struct {
        const char* name;
        std::string text;
        Want want;
    } rows[] = {
        {"start tag without closing block, zone still read",
         "<REC sTime=\"10\" eTime=\"20\">" + Range(kFull) +
             "<TIMEZONE Bias=\"-480\" TZID=\"1\" StandardBias=\"0\" DaylightBias=\"0\"/>",
         {0, 0, 0, 0, 0, -28800, "", ""}},
        {"block with its times",
         "<REC sTime=\"10\" eTime=\"20\">" + Range(kFull) + Range(kFull) + "</REC>",
         {2, 0, 0, 10, 20, 0, "", ""}},
        {"range without MAC dropped",
         "<REC>" + Range("StartTime=\"1\" EndTime=\"2\" type=\"0\" site=\"1\" SiteName=\"S\"") +
             "</REC>",
         {0, 0, 0, 0, 0, 0, "", ""}},
        {"first range without its terminator",
         std::string("<REC><PBTIMEINFO ") + kFull + Range(kFull) + "</REC>",
         {2, 0, 0, 0, 0, 0, "", ""}},
        {"three ranges run together",
         std::string("<REC><PBTIMEINFO ") + kFull + "<PBTIMEINFO " + kFull + Range(kFull) +
             "</REC>",
         {3, 0, 0, 0, 0, 0, "", ""}},
        {"zone inside the block",
         "<REC><TIMEZONE Bias=\"60\" TZID=\"1\" StandardBias=\"0\" DaylightBias=\"0\"/></REC>",
         {0, 0, 0, 0, 0, 3600, "", ""}},
        {"tool word after the first character: a path, site or not",
         "<REC><RECINFO RecPath=\"/x/Brevanto_1.avi\" Size=\"9\" site=\"2\"/>"
         "<RECINFO RecPath=\"/y/Quillmar.da\"/></REC>",
         {0, 2, 0, 0, 0, 0, "", ""}},
        {"tool word at the start: goes on to the site test",
         "<REC><RECINFO RecPath=\"Brevanto.avi\" site=\"2\" MAC=\"R1\"/></REC>",
         {0, 0, 1, 0, 0, 0, "R1", ""}},
        {"site with empty path adds nothing but keeps MAC and encryption",
         "<REC><RECINFO RecPath=\"\" site=\"2\" MAC=\"R2\" RecEncryption=\"E\"/></REC>",
         {0, 0, 0, 0, 0, 0, "R2", "E"}},
        {"no site: a path",
         "<REC><RECINFO RecPath=\"/rec/a.avi\" Size=\"5\" MAC=\"\"/></REC>",
         {0, 1, 0, 0, 0, 0, "", ""}},
        {"failover ignored",
         "<REC><FAILOVER StartTime=\"1\" EndTime=\"2\" type=\"0\" site=\"1\"/></REC>",
         {0, 0, 0, 0, 0, 0, "", ""}},
        {"nothing", "", {}},
    };
    for (const auto& row : rows) {
        CPBParseXML p(row.text);
        EXPECT_EQ(p.ranges.size(), row.want.ranges) << row.name;
        EXPECT_EQ(p.recPaths.size(), row.want.paths) << row.name;
        EXPECT_EQ(p.remoteRecordings.size(), row.want.remote) << row.name;
        EXPECT_EQ(p.rangeStart, row.want.rangeStart) << row.name;
        EXPECT_EQ(p.rangeEnd, row.want.rangeEnd) << row.name;
        EXPECT_EQ(p.zone.offsetSeconds, row.want.offset) << row.name;
        EXPECT_EQ(p.mac, row.want.mac) << row.name;
        EXPECT_EQ(p.recEncryption, row.want.encryption) << row.name;
    }
}

TEST(CPBParseXML, RangeFieldsAndZone) {
    // The reply puts similar names next to each other on purpose. `MAC="` also matches the tail of
    // BackUpSourceMAC, whereas BackUpSource is read as Site B although the longer name stands
    // before it. The zone follows the closed block, so it is read from outside it.
    CPBParseXML p(
        "<REC>"
        "<PBTIMEINFO StartTime=\"1704189600\" EndTime=\"1704193200\" type=\"18\" site=\"3\" "
        "SiteName=\"Hall &amp; Door\" BackUpSourceMAC=\"BB:BB\" MAC=\"AA:AA\" "
        "BackUpSource=\"Site B\"/>"
        "<DaysOfMonth NormalCounts=\"4\" EventCounts=\"2\" /DaysOfMonth>"
        "<DaysOfMonth NormalCounts=\"4\" /DaysOfMonth>"
        "</REC><TIMEZONE Bias=\"-480\" TZID=\"2\" StandardBias=\"0\" DaylightBias=\"-60\"/>");
    ASSERT_EQ(p.ranges.size(), 1u);
    const RecordTimeRange& r = p.ranges[0];
    EXPECT_EQ(r.start, 1704189600);
    EXPECT_EQ(r.end, 1704193200);
    EXPECT_EQ(r.recordType, 18);
    EXPECT_EQ(r.site, 3);
    EXPECT_EQ(r.siteName, "Hall &amp; Door");  // texts as read
    // The first occurrence of the key wins: BackUpSourceMAC stands before MAC.
    EXPECT_EQ(r.mac, "BB:BB");
    EXPECT_EQ(r.backupSource, "Site B");
    EXPECT_EQ(r.backupSourceMac, "BB:BB");
    // The second DaysOfMonth has no EventCounts and is dropped whole, so its NormalCounts does not
    // appear with a zero beside it.
    ASSERT_EQ(p.dayCounts.size(), 1u);
    EXPECT_EQ(p.dayCounts[0].normal, 4);
    EXPECT_EQ(p.dayCounts[0].event, 2);
    EXPECT_EQ(p.zone.offsetSeconds, -28800);
    // The hours carry the opposite sign to the offset: -28800 seconds is eight hours east of UTC
    // and is given here as +8.
    EXPECT_FLOAT_EQ(p.zoneHours, 8.0f);
    EXPECT_EQ(p.zone.tzid, 2);
    EXPECT_EQ(p.zone.daylightBias, -60);
}

// A cancelled token ends the parse within kItemsPerCheck items of whichever loop it is in, and
// the loops after it read nothing; the parser says its results are partial. An uncancelled
// token reads the reply whole.
TEST(CPBParseXML, ACancelEndsEveryLoopOfTheParse) {
    // Twenty times the check interval keeps a cut parse and a whole one far apart, and makes each
    // kind of item pass many checks when the token stays open.
    constexpr size_t kMany = 20 * ParseProgress::kItemsPerCheck;
    std::string runTogether = "<REC>";  // one element: its ranges are read by the inner loop
    std::string separate = "<REC>";
    std::string recordPaths;
    for (size_t i = 0; i < kMany; ++i) {
        // No terminator is added per range here, so the outer scan sees one huge element. A check
        // made only once per element would not notice the cancel until all the ranges had been
        // read.
        runTogether += std::string("<PBTIMEINFO ") + kFull;
        separate += Range(kFull);
        recordPaths += "<RECINFO RecPath=\"/e/" + std::to_string(i) + ".avi\" Size=\"1\"/>";
    }
    // The single terminator closes the one long element. Without it the first terminator would be
    // that of the first RECINFO, and the record paths would start inside the range element.
    runTogether += "/>" + recordPaths + "</REC>";
    separate += recordPaths + "</REC>";
    const struct {
        const char* name;
        // A reference spares a copy of these long replies. Both strings are finished before the
        // table is built and live until the test ends.
        const std::string& text;
    } rows[] = {
        {"ranges run together in one element, then record paths", runTogether},
        {"separate ranges, then record paths", separate},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CancelToken open;
        // An open token must change nothing: the same reply gives its full count of ranges and
        // paths, which shows that the shorter result further down comes from the cancel and not
        // from the text.
        CPBParseXML whole(row.text, &open);
        EXPECT_FALSE(whole.Cancelled());
        EXPECT_EQ(whole.ranges.size(), kMany);
        EXPECT_EQ(whole.recPaths.size(), kMany);

        CancelToken cancelled;
        // The token is cancelled before the parser is built, because the constructor does the
        // whole parse. The first check therefore ends the loop over ranges, with fewer than
        // kItemsPerCheck of them stored.
        cancelled.Cancel();
        CPBParseXML cut(row.text, &cancelled);
        EXPECT_TRUE(cut.Cancelled());
        EXPECT_LT(cut.ranges.size(), ParseProgress::kItemsPerCheck);
        // The paths stand after the ranges and have a loop of their own. An empty list shows that
        // this loop also respects the cancel and does not start afresh.
        EXPECT_TRUE(cut.recPaths.empty());
    }
}

// ------------------------------------------------------------ bookmarks

std::string Bookmark(const std::string& camera, const std::string& extra = "") {
    // The extra text goes between Title and AddBy and has to end with a space of its own.
    // Description is left out by default, which makes a bookmark the parser drops. The MAC is in
    // lower case so that the field test can see it turned to upper case.
    return "<BOOKMARK_INFO CameraIndex=\"" + camera +
           "\" ServerName=\"NVR\" ServerMAC=\"aa:bb:cc:dd:ee:ff\" ServerIP=\"10.0.0.1\" "
           "StartTime=\"100\" EndTime=\"160\" CameraName=\"Cam\" Title=\"T\" " +
           extra + "AddBy=\"admin\"/>";
}

TEST(CBookmarkParseXML, ReplyTable) {
    const std::string zone =
        "<TIMEZONE Bias=\"-480\" TZID=\"1\" StandardBias=\"0\" DaylightBias=\"0\"/>";
    // An empty Description is accepted; only a missing one drops the bookmark. The zone may follow
    // the block and still applies to each bookmark, so its offset has to be set whether or not the
    // records were read first. An incomplete zone leaves the offset at 0, and a block without its
    // end gives no bookmarks.
    const struct {
        const char* name;
        std::string text;
        size_t count;
        int32_t offset;  // of every bookmark
    } rows[] = {
        {"two with a zone",
         "<REC>" + Bookmark("1", "Description=\"d\" ") + Bookmark("2", "Description=\"\" ") +
             "</REC>" + zone,
         2, -28800},
        {"without Description dropped",
         "<REC>" + Bookmark("1") + Bookmark("2", "Description=\"x\" ") + "</REC>" + zone, 1,
         -28800},
        {"zone without DaylightBias leaves offsets 0",
         "<REC>" + Bookmark("1", "Description=\"d\" ") +
             "</REC><TIMEZONE Bias=\"-480\" TZID=\"1\" StandardBias=\"0\"/>",
         1, 0},
        {"no block", Bookmark("1", "Description=\"d\" "), 0, 0},
        {"block without its end", "<REC>" + Bookmark("1", "Description=\"d\" "), 0, 0},
    };
    for (const auto& row : rows) {
        CBookmarkParseXML p(row.text);
        // The assertion ends the test on a wrong count. This matters because the loop below checks
        // nothing when the list is empty, so a lost bookmark would go unnoticed.
        ASSERT_EQ(p.bookmarks.size(), row.count) << row.name;
        for (const BookmarkRecord& b : p.bookmarks) {
            EXPECT_EQ(b.offsetSeconds, row.offset) << row.name;
        }
    }
}

TEST(CBookmarkParseXML, FieldsOfAParsedBookmark) {
    CBookmarkParseXML p("<REC>" + Bookmark("7", "Description=\"desc\" ") + "</REC>");
    ASSERT_EQ(p.bookmarks.size(), 1u);
    const BookmarkRecord& b = p.bookmarks[0];
    EXPECT_EQ(b.cameraIndex, "7");
    EXPECT_EQ(b.serverName, "NVR");
    // The reply holds aa:bb:cc:dd:ee:ff; the parser stores it in upper case, so code comparing
    // this field must use upper case too.
    EXPECT_EQ(b.serverMac, "AA:BB:CC:DD:EE:FF");
    EXPECT_EQ(b.serverIp, "10.0.0.1");
    EXPECT_EQ(b.start, 100);
    EXPECT_EQ(b.end, 160);
    EXPECT_EQ(b.cameraName, "Cam");
    EXPECT_EQ(b.title, "T");
    EXPECT_EQ(b.description, "desc");
    EXPECT_EQ(b.addedBy, "admin");
    EXPECT_EQ(b.parsed, 1);
    EXPECT_EQ(b.reserved1, 0);
    EXPECT_EQ(b.reserved2, 0);
    EXPECT_EQ(b.reserved3, 0);
    // Records are values: a copy's text changes alone.
    BookmarkRecord copy = b;
    copy.title = "other";
    EXPECT_EQ(b.title, "T");
}

// ------------------------------------------------------------ GPS

TEST(GPSInfoParseXML, LineTable) {
    // A line is seconds, minutes and text, split at the first two separators, and the entry's time
    // is seconds - minutes * 60: 1000 - 2 * 60 = 880, and minus one minute turns 100 into 160.
    // Minutes saturate at 32 bits and are multiplied in 64, so 30 digits give -2147483647 * 60.
    // The subtraction saturates as well: the lowest seconds less one minute stay at INT64_MIN.
    const struct {
        const char* name;
        std::string text;
        std::vector<std::pair<int64_t, std::string>> entries;
    } rows[] = {
        {"S|M|T", "1000|2|N 1 E 2", {{880, "N 1 E 2"}}},
        {"CR LF like LF", "1000|0|a\r\n2000|0|b\r\n", {{1000, "a"}, {2000, "b"}}},
        {"text after the last line feed", "5|0|x\n6|0|y", {{5, "x"}, {6, "y"}}},
        {"second separator last: empty text", "7|0|", {{7, ""}}},
        {"further separators stay in the text", "8|0|a|b|c", {{8, "a|b|c"}}},
        {"one separator ignored", "9|0\nno separator\n", {}},
        {"sorted within the file",
         "300|0|c\n100|0|a\n200|0|b",
         {{100, "a"}, {200, "b"}, {300, "c"}}},
        {"negative minutes", "100|-1|x", {{160, "x"}}},
        {"not numbers", "x|y|z", {{0, "z"}}},
        {"30-digit seconds saturate", "123456789012345678901234567890|-5|s", {{INT64_MAX, "s"}}},
        {"30-digit minutes saturate",
         "0|123456789012345678901234567890|m",
         {{-int64_t{INT32_MAX} * 60, "m"}}},
        {"lowest seconds less positive minutes",
         "-9223372036854775808|1|low",
         {{INT64_MIN, "low"}}},
    };
    for (const auto& row : rows) {
        GPSInfoParseXML p(row.text);
        ASSERT_EQ(p.entries.size(), row.entries.size()) << row.name;
        for (size_t i = 0; i < p.entries.size(); ++i) {
            // The text carries no channel, so the parser leaves -1 for it.
            EXPECT_EQ(p.entries[i].channel, -1) << row.name;
            EXPECT_EQ(p.entries[i].start, row.entries[i].first) << row.name;
            // A line gives one moment, so end equals start.
            EXPECT_EQ(p.entries[i].end, row.entries[i].first) << row.name;
            EXPECT_EQ(p.entries[i].text, row.entries[i].second) << row.name;
        }
    }
}

// ------------------------------------------------------------ metadata

TEST(HttpInMetaDataInfoParseXML, RecordTable) {
    // The time stands before the opening tag and is UTC; the offset is subtracted to get local
    // time, so 1000 with -28800 becomes 29800. Text that is not a number counts as 0, giving -3600
    // for an offset of 3600, but no text at all before a tag ends the list, and the valid record
    // at 7 is not reached. Entries come out sorted by time, not in file order.
    const struct {
        const char* name;
        std::string text;
        int32_t offset;
        std::vector<std::pair<int64_t, std::string>> entries;  // start, text
    } rows[] = {
        {"eight hours east: UTC turned local",
         "1000<tarvdata>a</tarvdata>",
         -28800,
         {{29800, "a"}}},
        {"records separated by line breaks",
         "1000<tarvdata>a</tarvdata>\r\n 900<tarvdata>b</tarvdata>\n",
         0,
         {{900, "b"}, {1000, "a"}}},
        {"file beginning with the tag", "<tarvdata>a</tarvdata>", 0, {}},
        {"record right after a closing tag ends the list",
         "5<tarvdata>a</tarvdata><tarvdata>b</tarvdata>7<tarvdata>c</tarvdata>",
         0,
         {{5, "a"}}},
        {"missing closing tag ends the list", "5<tarvdata>a</tarvdata>6<tarvdata>b", 0, {{5, "a"}}},
        {"time that is not a number", "x<tarvdata>a</tarvdata>", 3600, {{-3600, "a"}}},
        {"content with markup", "1<tarvdata><x y=\"1\"/></tarvdata>", 0, {{1, "<x y=\"1\"/>"}}},
        {"30-digit time saturates",
         "123456789012345678901234567890<tarvdata>a</tarvdata>",
         -3600,
         {{INT64_MAX, "a"}}},
    };
    for (const auto& row : rows) {
        HttpInMetaDataInfoParseXML p(row.text, row.offset);
        ASSERT_EQ(p.entries.size(), row.entries.size()) << row.name;
        for (size_t i = 0; i < p.entries.size(); ++i) {
            EXPECT_EQ(p.entries[i].start, row.entries[i].first) << row.name;
            // A record lasts 20 seconds from its start, clamped at the largest value. The start is
            // compared with INT64_MAX - 20 before anything is added, since the sum itself would be
            // a signed overflow, which is undefined.
            const int64_t end =
                row.entries[i].first > INT64_MAX - 20 ? INT64_MAX : row.entries[i].first + 20;
            EXPECT_EQ(p.entries[i].end, end) << row.name;
            EXPECT_EQ(p.entries[i].text, row.entries[i].second) << row.name;
        }
    }
}

// ------------------------------------------------------------ point of sale

std::string PosBlock(const std::string& cameras) {
    return "<POSMARK_INFO Version=\"1\"><POS>" + cameras + "</POS></POSMARK_INFO>";
}

std::string Camera(const std::string& index, const std::string& infos) {
    return "<CAMERA_INFO Index=\"" + index + "\">" + infos + "</CAMERA_INFO>";
}

std::string Info(const std::string& time, const std::string& caption) {
    // The space before the slash matters: a caption ends at a quote, a space and `/>` together,
    // which is what lets quotes inside it survive. The row with a caption closed without that
    // space has to write its element by hand.
    return "<POS_INFO Time=\"" + time + "\" Caption=\"" + caption + "\" />";
}

TEST(CPOSInfoParseXML, ReplyTable) {
    struct E {
        std::string camera;
        int64_t time;
        std::string caption;
    };
    // The stored time is the time read less the offset: 1000 with a session offset of -3600 gives
    // 4600. A zone in the reply takes the place of the session's offset and is not added to it, so
    // 1000 becomes 29800 although the session says 3600. An element without a time or a proper
    // caption end is skipped and the next one is still read. Sorting covers the whole reply, not
    // each block by itself.
    const struct {
        const char* name;
        std::string text;
        int32_t sessionOffset;
        std::vector<E> entries;
    } rows[] = {
        {"no zone: the session's offset",
         PosBlock(Camera("2", Info("1000", "Coffee 2.50"))),
         -3600,
         {{"2", 4600, "Coffee 2.50"}}},
        {"reply zone replaces it",
         "<TIMEZONE Bias=\"-480\" TZID=\"1\" StandardBias=\"0\" DaylightBias=\"0\"/>" +
             PosBlock(Camera("2", Info("1000", "x"))),
         3600,
         {{"2", 29800, "x"}}},
        {"caption with double quotes read whole",
         PosBlock(Camera("1", Info("5", "say \"hi\" now"))),
         0,
         {{"1", 5, "say \"hi\" now"}}},
        {"caption closed without the space skipped",
         PosBlock(Camera("1", "<POS_INFO Time=\"5\" Caption=\"a\"/>" + Info("6", "b"))),
         0,
         {{"1", 6, "b"}}},
        {"two blocks sorted across",
         PosBlock(Camera("1", Info("30", "c") + Info("10", "a"))) +
             PosBlock(Camera("1", Info("20", "b"))),
         0,
         {{"1", 10, "a"}, {"1", 20, "b"}, {"1", 30, "c"}}},
        {"empty index adds nothing", PosBlock(Camera("", Info("5", "a"))), 0, {}},
        {"missing time skipped",
         PosBlock(Camera("1", "<POS_INFO Caption=\"a\" />" + Info("6", "b"))),
         0,
         {{"1", 6, "b"}}},
        {"block without its end", "<POS>" + Camera("1", Info("5", "a")), 0, {}},
        {"30-digit time saturates",
         PosBlock(Camera("1", Info("-123456789012345678901234567890", "z"))),
         60,
         {{"1", INT64_MIN, "z"}}},
    };
    for (const auto& row : rows) {
        CPOSInfoParseXML p(row.text, row.sessionOffset);
        ASSERT_EQ(p.entries.size(), row.entries.size()) << row.name;
        for (size_t i = 0; i < p.entries.size(); ++i) {
            EXPECT_EQ(p.entries[i].cameraIndex, row.entries[i].camera) << row.name;
            EXPECT_EQ(p.entries[i].time, row.entries[i].time) << row.name;
            EXPECT_EQ(p.entries[i].caption, row.entries[i].caption) << row.name;
        }
    }
}

// ------------------------------------------------------------ hostile replies

// Replies that are not what an NVR sends: every parser reads them to an end without a fault
// (ASan/UBSan) and without quadratic time.
TEST(NvrReplyParsers, HostileTable) {
    // The 61 characters repeated 200000 times make about 12 million. No element is ever closed, so
    // a scan that searched to the end of the text again for each marker would take time growing
    // with the square of the length. There is no line feed either, which makes it one huge line
    // for the GPS parser.
    std::string manyMarkers;
    for (int i = 0; i < 200000; ++i) {
        manyMarkers += "<PBTIMEINFO <BOOKMARK_INFO <CAMERA_INFO <POS_INFO <tarvdata>|";
    }
    // Openers stand inside openers and only the outer block is closed, so a parser meets markers
    // whose terminator never comes.
    const std::string nested =
        "<REC><REC><PBTIMEINFO <PBTIMEINFO <RECINFO <DaysOfMonth "
        "<TIMEZONE <POS><POS><CAMERA_INFO <CAMERA_INFO </REC>";
    // Thirty nines are far beyond 64 bits. Put into each numeric attribute, with and without a
    // minus sign, they drive the conversions to both limits.
    std::string digits(30, '9');
    const std::string numbers =
        "<REC sTime=\"" + digits + "\" eTime=\"-" + digits + "\">" +
        Range("StartTime=\"" + digits + "\" EndTime=\"-" + digits + "\" type=\"" + digits +
              "\" site=\"-" + digits + "\" SiteName=\"s\" MAC=\"m\"") +
        "<DaysOfMonth NormalCounts=\"" + digits + "\" EventCounts=\"-" + digits +
        "\" /DaysOfMonth></REC><TIMEZONE Bias=\"" + digits + "\" TZID=\"" + digits +
        "\" StandardBias=\"" + digits + "\" DaylightBias=\"" + digits + "\"/>";
    std::string binary;
    for (int i = 0; i < 4096; ++i) {
        // 37 is odd, so the low eight bits of i * 37 + 11 run through all 256 values before
        // repeating. 4096 steps give each byte value 16 times, zero and malformed UTF-8 included,
        // and the mix is the same on every run.
        binary.push_back(static_cast<char>(i * 37 + 11));
    }
    const std::vector<std::pair<const char*, std::string>> replies = {
        {"10 MB of markers without terminators", manyMarkers},
        {"nested markers", nested},
        {"30-digit numbers", numbers},
        {"bytes of every value", binary},
        {"only markers", "<REC</REC><TIMEZONE/>"},
        {"quote at the very end", "<REC><PBTIMEINFO StartTime=\""},
        {"empty", ""},
    };
    for (const auto& [name, text] : replies) {
        // The constructors do the parsing, so building the objects is the test. Each reply goes to
        // each parser, including those it was not written for; nothing is asserted about the
        // results, and a row fails by crashing, hanging or a sanitizer report.
        CPBParseXML pb(text);
        CBookmarkParseXML bookmarks(text);
        GPSInfoParseXML gps(text);
        HttpInMetaDataInfoParseXML metadata(text, -28800);
        CPOSInfoParseXML pos(text, 3600);
        SUCCEED() << name;
    }
    // The reply of huge numbers is parsed once more to check what is kept. The range is not
    // rejected for its values: 64-bit times and 32-bit type and site each stop at the limit of
    // their own width, on the side given by the sign.
    CPBParseXML pb(numbers);
    ASSERT_EQ(pb.ranges.size(), 1u);
    EXPECT_EQ(pb.ranges[0].start, INT64_MAX);
    EXPECT_EQ(pb.ranges[0].end, INT64_MIN);
    EXPECT_EQ(pb.ranges[0].recordType, INT32_MAX);
    EXPECT_EQ(pb.ranges[0].site, INT32_MIN);
    EXPECT_EQ(pb.rangeStart, INT64_MAX);
    EXPECT_EQ(pb.zone.offsetSeconds, 0);  // a zone beyond a day is no zone
}

}  // namespace
