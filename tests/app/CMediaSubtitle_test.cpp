/*
 * Pins down how timed text lines from a channel's side files are read and at which play times they
 * are shown. A line passes through ParseSideFileLine into a record whose kind, set at
 * construction, decides the expected fields; the timing functions then compare that record with a
 * play time. The loaders do the same for whole files and return only the records whose lines were
 * accepted. Tests run from single lines through timing to files on disk, ending with the paths
 * held by a CMplayer. Each test builds its own records and temporary folder, so their order does
 * not matter.
 */
#include "app/CMediaSubtitle.h"

#include <gtest/gtest.h>

#include <QStringList>
#include <limits>
#include <string>

#include "app/CMplayer.h"
#include "tests/support/TempDir.h"

namespace {

using namespace tarv::test;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// One row of the parsing table. The line is a std::string so that it can carry a zero byte, and
// start, end and text are compared only when accepted is true.
struct ParseCase {
    const char* name;
    int32_t kind;
    std::string line;
    bool accepted;
    int64_t start;
    int64_t end;
    const char16_t* text;
};

class ParseLine : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseLine, FieldsAndRefusals) {
    const ParseCase& c = GetParam();
    CMediaSubtitle record(c.kind);
    // Both times start at 7, a value no refused row lists, so a parser that wrote a time before
    // refusing the line would show up; a preset of 0 would hide a written 0.
    record.start = 7;
    record.end = 7;
    ASSERT_EQ(ParseSideFileLine(record, c.line), c.accepted);
    if (!c.accepted) {
        EXPECT_TRUE(record.text.isEmpty());
        EXPECT_EQ(record.start, 7);  // a refused line leaves the record alone
        return;
    }
    EXPECT_EQ(record.start, c.start);
    EXPECT_EQ(record.end, c.end);
    EXPECT_EQ(record.text, QString::fromUtf16(c.text));
}

// Metadata's second number is a duration: "200;10;motion" ends at 200 + 10 = 210, while the other
// two kinds end where they start. Sums saturate: 9223372036854775800 is kMax - 7, so adding 100
// stops at kMax. In the escape row the literal is split before "B", since B is a hex digit and
// would otherwise join \xFF. The zero-byte row passes its length 4 explicitly, because a plain
// literal would end at the zero.
INSTANTIATE_TEST_SUITE_P(
    SideFile, ParseLine,
    ::testing::Values(
        ParseCase{"pos", kSideFilePos, "100;Total 5.00", true, 100, 100, u"Total 5.00"},
        ParseCase{"gps", kSideFileGps, "50;12.5,45.1", true, 50, 50, u"12.5,45.1"},
        ParseCase{"metadata", kSideFileMetadata, "200;10;motion", true, 200, 210, u"motion"},
        ParseCase{"text keeps separators", kSideFilePos, "5;a;b;c", true, 5, 5, u"a;b;c"},
        ParseCase{"metadata text keeps separators", kSideFileMetadata, "5;2;x;y", true, 5, 7,
                  u"x;y"},
        ParseCase{"blanks and sign", kSideFilePos, "  -12;t", true, -12, -12, u"t"},
        ParseCase{"number ends at other character", kSideFileGps, "42abc;t", true, 42, 42, u"t"},
        ParseCase{"no digits reads 0", kSideFilePos, "x;t", true, 0, 0, u"t"},
        ParseCase{"escape bytes become line breaks", kSideFilePos,
                  "1;A\x1B\xFF"
                  "B",
                  true, 1, 1, u"A\r\nB"},
        ParseCase{"utf-8 text", kSideFilePos, "3;Caf\xC3\xA9", true, 3, 3, u"Caf\u00E9"},
        ParseCase{"huge seconds saturate", kSideFileGps, "99999999999999999999;t", true, kMax, kMax,
                  u"t"},
        ParseCase{"huge negative saturates", kSideFileGps, "-99999999999999999999;t", true, kMin,
                  kMin, u"t"},
        ParseCase{"minimum is exact", kSideFileGps, "-9223372036854775808;t", true, kMin, kMin,
                  u"t"},
        ParseCase{"end does not overflow", kSideFileMetadata, "9223372036854775800;100;t", true,
                  kMax - 7, kMax, u"t"},
        ParseCase{"end does not underflow", kSideFileMetadata, "-9223372036854775800;-100;t", true,
                  kMin + 8, kMin, u"t"},
        ParseCase{"empty seconds", kSideFilePos, ";text", false, 0, 0, u""},
        ParseCase{"empty text", kSideFilePos, "12;", false, 0, 0, u""},
        ParseCase{"no separator", kSideFileGps, "12 text", false, 0, 0, u""},
        ParseCase{"empty line", kSideFilePos, "", false, 0, 0, u""},
        ParseCase{"metadata without duration separator", kSideFileMetadata, "200;motion", false, 0,
                  0, u""},
        ParseCase{"metadata with empty text", kSideFileMetadata, "200;10;", false, 0, 0, u""},
        ParseCase{"unknown kind", 4, "1;t", false, 0, 0, u""},
        ParseCase{"text after a zero byte is cut", kSideFilePos, std::string("1;\0x", 4), false, 0,
                  0, u""}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores here and needs unique names, so
        // two rows must not differ in punctuation alone.
        std::string n = info.param.name;
        // The cast to unsigned char matters because isalnum is undefined for negative values other
        // than EOF, which a plain char may hold.
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

struct ShownCase {
    int64_t t;
    bool pos;       // "100;Total 5.00" with 3 seconds of POS display
    bool gps;       // "50;12.5,45.1"
    bool metadata;  // "200;10;motion"
};

TEST(SideFileTiming, LinesShownAtPlayTimes) {
    CMediaSubtitle pos(kSideFilePos), gps(kSideFileGps), meta(kSideFileMetadata);
    ASSERT_TRUE(ParseSideFileLine(pos, "100;Total 5.00"));
    ASSERT_TRUE(ParseSideFileLine(gps, "50;12.5,45.1"));
    ASSERT_TRUE(ParseSideFileLine(meta, "200;10;motion"));
    // Times sit on both sides of each edge. The start is included and the end is not: POS with 3
    // seconds shows at 100 to 102 and is gone at 103, metadata shows at 200 to 209 and is gone at
    // 210. GPS shows only in its own second.
    const ShownCase cases[] = {
        {99, false, false, false},  {100, true, false, false},  {102, true, false, false},
        {103, false, false, false}, {49, false, false, false},  {50, false, true, false},
        {51, false, false, false},  {199, false, false, false}, {200, false, false, true},
        {209, false, false, true},  {210, false, false, false},
    };
    for (const ShownCase& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(PosLineShownAt(pos, c.t, 3), c.pos);
        EXPECT_EQ(GpsLineShownAt(gps, c.t), c.gps);
        EXPECT_EQ(MetadataLineShownAt(meta, c.t), c.metadata);
    }
}

TEST(SideFileTiming, PosDisplayTimeZeroOrNegativeShowsNothing) {
    CMediaSubtitle pos(kSideFilePos);
    ASSERT_TRUE(ParseSideFileLine(pos, "100;x"));
    EXPECT_FALSE(PosLineShownAt(pos, 100, 0));
    EXPECT_FALSE(PosLineShownAt(pos, 100, -5));
}

TEST(SideFileTiming, PosLineAtTheEndOfTimeDoesNotWrapAround) {
    CMediaSubtitle pos(kSideFilePos);
    // The start is kMax - 1, so start + 10 does not fit in 64 bits. A wrapped, negative end would
    // hide the line at its own start time.
    ASSERT_TRUE(ParseSideFileLine(pos, "9223372036854775806;x"));
    EXPECT_TRUE(PosLineShownAt(pos, kMax - 1, 10));
    EXPECT_FALSE(PosLineShownAt(pos, 0, 10));
}

TEST(SideFileLoad, KeepsGoodLinesInOrderAndSkipsBadOnes) {
    TempDir dir;
    // Of five lines, three are refused: one lacks seconds, one lacks text, one has no separator.
    // The good line after them proves that a refusal does not end the load.
    WriteFile(dir.File("a.sub"), "10;first\n;no seconds\n12;\nnothing here\n11;second\n");
    const SubtitleList list = LoadSubFile(QString::fromStdString(dir.File("a.sub")));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->text, "first");
    EXPECT_EQ(list[0]->kind, kSideFilePos);
    EXPECT_EQ(list[1]->text, "second");
    EXPECT_EQ(list[1]->start, 11);
}

TEST(SideFileLoad, CrLfLinesAndALastLineWithoutLineEnd) {
    TempDir dir;
    // The carriage return must go along with the line feed, or the first text would compare as
    // "one\r".
    WriteFile(dir.File("a.metadata"), "1;2;one\r\n3;4;two\r\n5;6;three");
    const SubtitleList list = LoadMetadataFile(QString::fromStdString(dir.File("a.metadata")));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->text, "one");
    EXPECT_EQ(list[1]->text, "two");
    EXPECT_EQ(list[1]->end, 7);
    // The last line keeps its last character although no line feed ends it.
    EXPECT_EQ(list[2]->text, "three");
}

TEST(SideFileLoad, EscapeBytesFromTheFileGiveTwoDisplayLines) {
    TempDir dir;
    WriteFile(dir.File("a.gps"), "7;lat 1\x1B\xFFlon 2\n");
    const SubtitleList list = LoadGpsFile(QString::fromStdString(dir.File("a.gps")));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->text, "lat 1\r\nlon 2");
    EXPECT_EQ(list[0]->text.split("\r\n").size(), 2);
}

TEST(SideFileLoad, LongLineIsReadInPiecesOf1023Bytes) {
    TempDir dir;
    // First piece: "1;" and 1021 'a'; the second piece starts with "2;".
    std::string line = "1;" + std::string(1021, 'a') + "2;tail\n3;next\n";
    // A piece that fills up without a line feed is parsed as a line of its own, so one physical
    // line yields two records here. The line feed after "tail" ends the second piece early, and
    // "3;next" starts afresh.
    WriteFile(dir.File("a.sub"), line);
    const SubtitleList list = LoadSubFile(QString::fromStdString(dir.File("a.sub")));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]->text.size(), 1021);
    EXPECT_EQ(list[1]->start, 2);
    EXPECT_EQ(list[1]->text, "tail");
    EXPECT_EQ(list[2]->text, "next");
}

TEST(SideFileLoad, MissingOrEmptyPathLoadsNothing) {
    TempDir dir;
    EXPECT_TRUE(LoadSubFile(QString()).empty());
    EXPECT_TRUE(LoadGpsFile(QString::fromStdString(dir.File("none.gps"))).empty());
    // The folder exists, so this covers a path that is present but cannot be read as a file.
    EXPECT_TRUE(LoadMetadataFile(QString::fromStdString(dir.path())).empty());  // a folder
}

TEST(SideFileLoad, HostileBytesNeverCrash) {
    TempDir dir;
    std::string bytes;
    // 37 is odd, so i * 37 + 11 runs through all 256 byte values in every 256 steps, 16 times
    // over. Zero bytes, line feeds and separators all occur, and the content is the same on each
    // run.
    for (int i = 0; i < 4096; ++i)
        bytes.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
    // Adds cut-off UTF-8 sequences and lines made of little but separators.
    bytes += "\n\xC3;\n;;;\n-;\xF0\x9F;\n";
    WriteFile(dir.File("junk.metadata"), bytes);
    // The kind comes from the argument, not the file extension, so the same bytes go through all
    // three line formats. Which records survive is left open; only their text must not be empty.
    for (int32_t kind : {kSideFilePos, kSideFileGps, kSideFileMetadata}) {
        const SubtitleList list =
            LoadSideFile(QString::fromStdString(dir.File("junk.metadata")), kind);
        for (const auto& r : list)
            EXPECT_FALSE(r->text.isEmpty());
    }
}

TEST(SideFileLoad, ThreeFilesOfAChannel) {
    TempDir dir;
    WriteFile(dir.File("c.sub"), "1;pos\n");
    WriteFile(dir.File("c.gps"), "2;gps\n");
    WriteFile(dir.File("c.metadata"), "3;1;meta\n");
    const SideFileRecords r = LoadSideFiles(QString::fromStdString(dir.File("c.sub")),
                                            QString::fromStdString(dir.File("c.gps")),
                                            QString::fromStdString(dir.File("c.metadata")));
    ASSERT_EQ(r.pos.size(), 1u);
    ASSERT_EQ(r.gps.size(), 1u);
    ASSERT_EQ(r.metadata.size(), 1u);
    EXPECT_EQ(r.pos[0]->kind, kSideFilePos);
    EXPECT_EQ(r.gps[0]->kind, kSideFileGps);
    EXPECT_EQ(r.metadata[0]->text, "meta");

    // The same through a channel's paths, as the channel's loader hook reads them.
    CMplayer channel;
    // The GPS path stays empty to show that a channel lacking one file still gets the records of
    // the other two.
    channel.SetSideFilePaths(QString::fromStdString(dir.File("c.sub")), QString(),
                             QString::fromStdString(dir.File("c.metadata")));
    const SideFileRecords c = LoadChannelSideFiles(channel);
    EXPECT_EQ(c.pos.size(), 1u);
    EXPECT_TRUE(c.gps.empty());
    EXPECT_EQ(c.metadata.size(), 1u);
}

}  // namespace
