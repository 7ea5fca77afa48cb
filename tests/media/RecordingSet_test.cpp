#include "media/RecordingSet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "media/CMediaFile.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"

using namespace tarv::test;

namespace {

class RecordingSetTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("TZ", "Asia/Kolkata", 1);
        tzset();
        av_log_set_level(AV_LOG_QUIET);
        VideoSpec v;
        v.width = 64;
        v.height = 48;
        v.fps = 8;
        v.gop = 4;
        v.frames = 8;
        video_ = new EncodedVideo(EncodeVideo(v));
    }
    static void TearDownTestSuite() {
        delete video_;
        video_ = nullptr;
    }

    // Writes a recording starting at the given UTC second; returns its path.
    std::string Write(const std::string& name, int64_t startUtc = 1704189600,
                      WrittenRecording* out = nullptr) {
        RecordingSpec spec;
        spec.frames = video_;
        spec.start_utc = startUtc;
        spec.audio.codec = TestAudioCodec::Mulaw;
        spec.camera_name = "Lobby";
        const std::string path = dir_.File(name);
        WrittenRecording rec = WriteRecording(path, spec);
        if (out != nullptr) {
            *out = std::move(rec);
        }
        return path;
    }

    std::string List(const std::vector<std::string>& lines, LineEnd end = LineEnd::Lf,
                     bool lastEnd = true) {
        const std::string path = dir_.File("CameraFileList01.da");
        WriteDaList(path, lines, end, lastEnd);
        return path;
    }

    static std::vector<std::string> Paths(const RecordingSet& set) {
        std::vector<std::string> out;
        for (const auto& item : set.Items()) {
            out.push_back(item->path);
        }
        return out;
    }

    // Same structure, codecs and index, whatever the source.
    static void ExpectSameRecording(RecordingFileInfo& a, RecordingFileInfo& b) {
        ASSERT_TRUE(a.LoadIndex());
        ASSERT_TRUE(b.LoadIndex());
        EXPECT_EQ(a.fileLength, b.fileLength);
        EXPECT_EQ(a.riffSize, b.riffSize);
        EXPECT_EQ(a.moviPos, b.moviPos);
        EXPECT_EQ(a.indexPos, b.indexPos);
        EXPECT_EQ(a.videoCodec, b.videoCodec);
        EXPECT_EQ(a.audioCodec, b.audioCodec);
        EXPECT_EQ(a.frameRate, b.frameRate);
        EXPECT_EQ(a.cameraName, b.cameraName);
        EXPECT_EQ(a.videoFrameCount, b.videoFrameCount);
        EXPECT_EQ(a.audioChunkCount, b.audioChunkCount);
        ASSERT_EQ(a.chunks.size(), b.chunks.size());
        for (size_t i = 0; i < a.chunks.size(); ++i) {
            EXPECT_EQ(a.chunks[i].position, b.chunks[i].position) << i;
            EXPECT_EQ(a.chunks[i].size, b.chunks[i].size) << i;
            EXPECT_EQ(a.chunks[i].flags, b.chunks[i].flags) << i;
        }
    }

    static EncodedVideo* video_;
    TempDir dir_;
};

EncodedVideo* RecordingSetTest::video_ = nullptr;

TEST_F(RecordingSetTest, SingleRecordingPaths) {
    WrittenRecording rec;
    const std::string avi = Write("20240102-100000-100001.avi", 1704189600, &rec);
    const std::string nvr = Write("cam.NVR");
    struct Case {
        std::string path;
        size_t size;
    } cases[] = {
        {avi, 1},
        {nvr, 1},
        {"", 0},
        {dir_.File("missing.avi"), 0},
        {dir_.File("x.mp4"), 0},
        {"ftp://127.0.0.1/x.avi", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RecordingSet set(c.path);
        EXPECT_EQ(set.Size(), c.size);
    }
    RecordingSet set(avi);
    ASSERT_EQ(set.Size(), 1u);
    const RecordingFileInfo& info = *set.At(0);
    EXPECT_EQ(info.videoCodec, CODEC_H264);
    EXPECT_EQ(info.audioCodec, CODEC_G711U);
    EXPECT_EQ(info.cameraName, "Lobby");
    EXPECT_EQ(info.videoFrameCount, 8);
    EXPECT_EQ(info.startTime, 1704189600);  // the name's 10:00:00, whatever TZ says
    EXPECT_EQ(info.duration, 1);
}

// Many lines, parsed by several threads, come back in line order without the failures.
TEST_F(RecordingSetTest, ListKeepsLineOrderAndLeavesOutFailures) {
    std::vector<std::string> lines;
    std::vector<std::string> want;
    for (int i = 0; i < 15; ++i) {
        const std::string name = "rec" + std::to_string(i) + ".avi";
        if (i % 4 == 1) {
            lines.push_back(dir_.File(name));  // missing
        } else if (i % 4 == 2) {
            const std::string bad = dir_.File(name);
            WriteFile(bad, "RIFF garbage");  // not a recording
            lines.push_back(bad);
        } else {
            lines.push_back(Write(name, 1704189600 + i * 60));
            want.push_back(lines.back());
        }
    }
    lines.insert(lines.begin() + 3, "");  // empty lines are skipped
    RecordingSet set(List(lines));
    EXPECT_EQ(Paths(set), want);
}

TEST_F(RecordingSetTest, LineEndsLongLinesAndPlaceholders) {
    const std::string a = Write("a.avi");
    const std::string b = Write("b.avi");
    // A path longer than 511 bytes, in nested folders.
    std::string deep = dir_.path();
    while (deep.size() < 600) {
        deep += "/" + std::string(100, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    const std::string longPath = deep + "/long.avi";
    {
        RecordingSpec spec;
        spec.frames = video_;
        WriteRecording(longPath, spec);
    }
    const std::string nodata = dir_.File("20240102-100000-100005.nodata");
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        LineEnd end;
        bool lastEnd;
        std::vector<std::string> want;
    } cases[] = {
        {"LF", {a, b}, LineEnd::Lf, true, {a, b}},
        {"CR LF", {a, b}, LineEnd::CrLf, true, {a, b}},
        {"last line without line end", {a, b}, LineEnd::CrLf, false, {a, b}},
        {"long path stays one path", {a, longPath, b}, LineEnd::Lf, true, {a, longPath, b}},
        {"placeholder", {a, nodata, b}, LineEnd::Lf, true, {a, nodata, b}},
        {"placeholder without times is left out",
         {dir_.File("gap.nodata"), a},
         LineEnd::Lf,
         true,
         {a}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingSet set(List(c.lines, c.end, c.lastEnd));
        EXPECT_EQ(Paths(set), c.want);
    }

    RecordingSet set(List({nodata}));
    ASSERT_EQ(set.Size(), 1u);
    EXPECT_EQ(set.At(0)->duration, 5);
    EXPECT_EQ(set.At(0)->chunks.size(), 5u);
    EXPECT_EQ(RecordingSet(dir_.File("missing.da")).Size(), 0u);
}

TEST_F(RecordingSetTest, ListLineBeyondTheBoundIsDroppedNotSplit) {
    const std::string a = Write("a.avi");
    const std::string huge(RecordingSet::kMaxListLine + 10, 'x');
    std::vector<std::string> paths;
    const std::string list = dir_.File("l.da");
    WriteFile(list, a + "\n" + huge + "\r\n" + a + "\r\n");
    ASSERT_TRUE(ReadRecordingList(list, paths));
    EXPECT_EQ(paths, (std::vector<std::string>{a, a}));
}

// Hostile list bytes: every line comes back whole, bounded, and naming exactly what it says.
TEST_F(RecordingSetTest, HostileListBytesGiveOnlyWholeLines) {
    using Paths = std::vector<std::string>;
    const std::string atBound(RecordingSet::kMaxListLine, 'p');
    struct Case {
        const char* what;
        std::string bytes;
        Paths want;
    } cases[] = {
        {"empty file", "", {}},
        {"only line ends", "\n\r\n\n", {}},
        {"only a byte order mark", "\xEF\xBB\xBF", {}},
        {"a zero byte inside a line drops that line",
         std::string("/r/a\0x.avi\n/r/b.avi\n", 20),
         {"/r/b.avi"}},
        {"a zero byte as the whole line", std::string("\0\n/r/b.avi", 10), {"/r/b.avi"}},
        {"only one CR is a line end", "/r/a.avi\r\r\n", {"/r/a.avi\r"}},
        {"a line at the bound is kept", atBound + "\n", {atBound}},
        {"a line one past the bound is dropped", atBound + "q\n/r/b.avi", {"/r/b.avi"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string list = dir_.File("hostile.da");
        WriteFile(list, c.bytes);
        Paths paths;
        ASSERT_TRUE(ReadRecordingList(list, paths));
        EXPECT_EQ(paths, c.want);
    }
}

// The same recording over HTTP gives the same description as the local file, whether the
// server serves ranges, ignores them or refuses them.
TEST_F(RecordingSetTest, RemoteRecordingMatchesTheLocalFile) {
    WrittenRecording rec;
    const std::string local = Write("20240102-100000-100001.avi", 1704189600, &rec);
    const std::string bytes(rec.bytes.begin(), rec.bytes.end());
    RecordingSet localSet(local);
    ASSERT_EQ(localSet.Size(), 1u);

    HttpTestServer server;
    server.ServeBytes("/ranged.avi", bytes, HttpReply::RangeMode::Serve);
    server.ServeBytes("/whole.avi", bytes, HttpReply::RangeMode::Ignore);
    server.SetHandler("/refused.avi", [bytes](const HttpRequest& req) {
        HttpReply r;
        if (req.HasHeader("Range")) {
            r.status = 416;
            return r;
        }
        r.body = bytes;
        return r;
    });
    for (const char* target : {"/ranged.avi", "/whole.avi", "/refused.avi"}) {
        SCOPED_TRACE(target);
        const std::string url = server.Url(target);
        RecordingSet set(List({url, local}));
        ASSERT_EQ(set.Size(), 2u);
        RecordingFileInfo& remote = *set.At(0);
        EXPECT_EQ(remote.path, url);
        ExpectSameRecording(remote, *localSet.At(0));
        // Recorder times are not read over the network.
        EXPECT_EQ(remote.startTime, -1);
        EXPECT_FALSE(remote.recorderTimes);
        EXPECT_EQ(set.At(1)->startTime, localSet.At(0)->startTime);
    }
}

}  // namespace
