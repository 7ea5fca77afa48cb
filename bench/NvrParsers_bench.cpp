// The NVR reply parsers on replies of growing size: the record-information parser from 1,000 to
// 40,000 ranges (its time per range stays flat when the scan is linear), and the bookmark, GPS,
// metadata and point-of-sale parsers at 1,000 entries.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/CBookmarkParseXML.h"
#include "engine/CPBParseXML.h"
#include "engine/CPOSInfoParseXML.h"
#include "engine/GPSInfoParseXML.h"
#include "engine/HttpInMetaDataInfoParseXML.h"
#include "tests/support/NvrWireText.h"

namespace {

// Base time in epoch seconds for the replies built here. Each builder adds its entry's offset to
// it, so the texts are the same from run to run.
constexpr int64_t kUtc = 1704160800;

// Range i takes its own 60-second slot and ends one second before the next begins, so ranges
// ascend and do not overlap. For i = 5 that gives a start of kUtc + 300, an end of kUtc + 359,
// type 2 and site 1.
std::string RecordInfo(int ranges) {
    std::string text = "<REC sTime=\"0\" eTime=\"0\">";
    for (int i = 0; i < ranges; ++i) {
        const int64_t start = kUtc + int64_t{i} * 60;
        text += "<PBTIMEINFO StartTime=\"" + std::to_string(start) + "\" EndTime=\"" +
                std::to_string(start + 59) + "\" type=\"" + std::to_string(i % 3) + "\" site=\"" +
                std::to_string(i % 4) +
                "\" SiteName=\"Camera\" MAC=\"00:11:22:33:44:55\" BackUpSource=\"\" "
                "BackUpSourceMAC=\"\"/>";
    }
    return text + "<DaysOfMonth NormalCounts=\"3\" EventCounts=\"1\" /DaysOfMonth></REC>" +
           tarv::test::TimeZoneElement(-480);
}

// The reply is built once before the timed loop. Each iteration constructs and destroys one
// parser, and the constructor does the parsing.
void BM_RecordInformation(benchmark::State& state) {
    const int ranges = static_cast<int>(state.range(0));
    const std::string text = RecordInfo(ranges);
    for (auto _ : state) {
        CPBParseXML parser(text);
        benchmark::DoNotOptimize(parser.ranges.data());
        // A parser that dropped ranges would look faster than it is, so a wrong count turns the
        // run into an error instead of a figure.
        if (parser.ranges.size() != static_cast<size_t>(ranges)) {
            state.SkipWithError("ranges lost");
        }
    }
    state.SetItemsProcessed(state.iterations() * ranges);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
    // The range count is the N against which the linear fit over the three sizes is made.
    state.SetComplexityN(ranges);
}
BENCHMARK(BM_RecordInformation)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

constexpr int kEntries = 1000;

void BM_Bookmarks(benchmark::State& state) {
    std::string text = "<REC>";
    for (int i = 0; i < kEntries; ++i) {
        text += tarv::test::BookmarkElement(i % 4, kUtc + i * 60, kUtc + i * 60 + 30, "Mark");
    }
    text += "</REC>" + tarv::test::TimeZoneElement(-480);
    for (auto _ : state) {
        CBookmarkParseXML parser(text);
        benchmark::DoNotOptimize(parser.bookmarks.data());
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Bookmarks)->Unit(benchmark::kMicrosecond);

void BM_Gps(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < kEntries; ++i) {
        // The times run backwards: the first line is kUtc + 5000 and the last kUtc + 5, five
        // seconds apart.
        text += std::to_string(kUtc + (kEntries - i) * 5) + "|0|N 22.3193 E 114.1694 42km/h\r\n";
    }
    for (auto _ : state) {
        GPSInfoParseXML parser(text);
        benchmark::DoNotOptimize(parser.entries.size());
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Gps)->Unit(benchmark::kMicrosecond);

void BM_Metadata(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < kEntries; ++i) {
        text += std::to_string(kUtc + i * 5) +
                "<tarvdata>{\"object\":\"person\",\"zone\":3}</tarvdata>\n";
    }
    for (auto _ : state) {
        // The offset here is in seconds: -28800 is the same zone as the -480 minutes in the other
        // replies.
        HttpInMetaDataInfoParseXML parser(text, -28800);
        benchmark::DoNotOptimize(parser.entries.size());
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_Metadata)->Unit(benchmark::kMicrosecond);

void BM_PointOfSale(benchmark::State& state) {
    std::string text = "<POSMARK_INFO Version=\"1\">" + tarv::test::TimeZoneElement(-480);
    // Ten blocks of 100 entries make up kEntries, which the item count relies on. Times go on
    // rising across blocks: block 3, entry 20 lies 320 * 7 = 2240 seconds after kUtc.
    for (int block = 0; block < 10; ++block) {
        text += "<POS><CAMERA_INFO Index=\"" + std::to_string(block % 4) + "\">";
        for (int i = 0; i < kEntries / 10; ++i) {
            // The caption holds bare quotation marks, which well-formed XML would not allow inside
            // a quoted attribute, so the parser cannot simply stop at the next quote.
            text += "<POS_INFO Time=\"" + std::to_string(kUtc + (block * 100 + i) * 7) +
                    "\" Caption=\"Coffee 2.50 \"large\" x1\" />";
        }
        text += "</CAMERA_INFO></POS>";
    }
    for (auto _ : state) {
        CPOSInfoParseXML parser(text, 0);
        benchmark::DoNotOptimize(parser.entries.data());
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_PointOfSale)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
