/*
 * Exercises RecordingSet and ReadRecordingList with GoogleTest, from single recordings and list
 * files to HTTP sources. The fixture encodes one short clip for the whole suite, and the tests
 * wrap it into recordings inside a temporary folder of their own. Most tests then name those files
 * in a list, build a set from it and compare the resulting paths or descriptions. Where the exact
 * bytes of a list matter, ReadRecordingList is called directly. Calls that could block run in a
 * forked child with an alarm, so that a failure ends the child and not the suite.
 */
#include "media/RecordingSet.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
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

// GoogleTest builds a new fixture object for each test, so dir_ is separate per test and names
// such as a.avi can be reused. video_ is static and shared, and has to outlive every recording
// written from it.
class RecordingSetTest : public ::testing::Test {
  protected:
    // Kolkata is five and a half hours ahead of UTC, so a start time wrongly read as local time
    // would be 19800 seconds off and fail the startTime check. Eight frames at 8 fps make one
    // second of video, which keeps encoding cheap and still gives a duration to check.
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
        // The mu-law audio and the camera name set here are what SingleRecordingPaths later
        // expects to read back as CODEC_G711U and "Lobby".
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
        // The list name is fixed, so a second call within a test replaces the first list. Build
        // the RecordingSet from the returned path before calling List again, as the loops below
        // do.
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
        // The indexes are loaded first because the chunk comparison below needs them. A failed
        // ASSERT leaves only this helper, not the test that called it, so the caller carries on
        // with its next statement.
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
        // Must be fatal: the loop indexes b.chunks by a's size and would run past the end if b had
        // fewer chunks.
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
    // The upper-case extension and a name without times must still give one item.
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
    // Stops the test before At(0) is used on an empty set.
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
    // The remainder of i by 4 picks the kind of line: 1 is missing, 2 is garbage, 0 and 3 are
    // good. Of the 15 lines, 0, 3, 4, 7, 8, 11 and 12 survive, so failures lie between good lines
    // and a wrong order would show.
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
    // Inserted only after the loop, between rec2 and rec3, so it shifts the later lines without
    // touching the expected paths.
    lines.insert(lines.begin() + 3, "");  // empty lines are skipped
    RecordingSet set(List(lines));
    EXPECT_EQ(Paths(set), want);
}

TEST_F(RecordingSetTest, LineEndsLongLinesAndPlaceholders) {
    const std::string a = Write("a.avi");
    const std::string b = Write("b.avi");
    // A path longer than 511 bytes, in nested folders.
    std::string deep = dir_.path();
    // Each round adds 101 bytes. The length is split over folders because file systems commonly
    // limit one name to 255 bytes, and mkdir creates just one level per call.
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
    // No file of this name is written, so the item can only come from the name itself. Its times,
    // 10:00:00 and 10:00:05, are where the duration of 5 and the five chunks checked below come
    // from; gap.nodata has no times and yields nothing.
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
    // A list that does not exist gives an empty set.
    EXPECT_EQ(RecordingSet(dir_.File("missing.da")).Size(), 0u);
}

TEST_F(RecordingSetTest, ListLineBeyondTheBoundIsDroppedNotSplit) {
    const std::string a = Write("a.avi");
    // Ten bytes over the bound: a reader that cut the line into pieces would return extra paths
    // made of x. The same recording stands on both sides and is expected twice, so duplicates are
    // kept and reading resumes correctly after the dropped line.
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
    // The bound counts the line without its line end: kMaxListLine bytes plus a newline are kept,
    // one byte more is dropped. The cases holding a zero byte pass an explicit length, since a
    // string built from the bare literal would stop at that byte.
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
        // Paths is the local vector alias here, hiding the fixture's function of the same name.
        Paths paths;
        // True is expected even for an empty file: the answer says that the list could be read,
        // not that it held any path.
        ASSERT_TRUE(ReadRecordingList(list, paths));
        EXPECT_EQ(paths, c.want);
    }
}

// Runs `body` in a child process; true when it returned within `seconds`, with its answer in
// `answer`. A call that blocks or reads for ever is ended by the alarm instead of hanging the
// suite.
bool ReturnsWithin(unsigned seconds, const std::function<bool()>& body, bool& answer) {
    const pid_t child = fork();
    if (child == 0) {
        // SIGALRM's default action kills the child, so a blocked body shows up in the parent as a
        // child that did not exit normally. _exit then skips destructors and exit handlers, which
        // would otherwise run a second time on the parent's state, such as its temporary folder.
        alarm(seconds);
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    // If fork or waitpid fails, the result is false and answer keeps the caller's value.
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return false;
    }
    answer = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return WIFEXITED(status);
}

// A list path that names no regular file is refused at once: a FIFO (with or without a writer
// that never writes), a link to an endless device, a folder. A list far larger than any real
// one is read only up to the bound.
TEST_F(RecordingSetTest, ListsThatAreNoRegularFilesOrEndlessAreRefusedAtOnce) {
    const std::string fifo = dir_.File("fifo.da");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string heldFifo = dir_.File("held.da");
    ASSERT_EQ(mkfifo(heldFifo.c_str(), 0600), 0);
    // On Linux, O_RDWR opens a FIFO without waiting for the other end, whereas a non-blocking
    // write-only open fails when there is no reader. Holding this descriptor through the loop
    // means a reader would get past open and then wait for data.
    const int writer = ::open(heldFifo.c_str(), O_RDWR | O_NONBLOCK);  // never writes
    ASSERT_GE(writer, 0);
    const std::string zero = dir_.File("zero.da");
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    const std::string folder = dir_.File("folder.da");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // 64 GiB of holes: reading it whole would take minutes.
    const std::string endless = dir_.File("endless.da");
    WriteFile(endless, "/r/a.avi\n");
    // truncate extends the file without writing data, so the first line is followed by zero bytes
    // and no further line end. The off_t operand makes the shift happen in the wide type.
    ASSERT_EQ(::truncate(endless.c_str(), off_t{64} << 30), 0);

    struct Case {
        const char* what;
        std::string path;
        bool read;  // ReadRecordingList's answer
    } cases[] = {
        {"FIFO without writer", fifo, false}, {"FIFO whose writer never writes", heldFifo, false},
        {"link to /dev/zero", zero, false},   {"folder", folder, false},
        {"64 GiB of holes", endless, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts as the opposite of the expected answer, so the check cannot pass unless the
        // child's result was really stored.
        bool answer = !c.read;
        ASSERT_TRUE(ReturnsWithin(
            10,
            [&] {
                std::vector<std::string> paths;
                return ReadRecordingList(c.path, paths);
            },
            answer))
            << "the list read did not return";
        EXPECT_EQ(answer, c.read);
        // The set is empty even for the readable sparse list, because the one path it names,
        // /r/a.avi, is not expected to exist.
        bool empty = false;
        ASSERT_TRUE(ReturnsWithin(
            10, [&] { return RecordingSet(c.path).Empty(); }, empty))
            << "the set did not return";
        EXPECT_TRUE(empty);
    }
    ::close(writer);
}

// Only the first kMaxListBytes of a list are read: lines after the bound, and the line it cuts,
// are left out.
TEST_F(RecordingSetTest, ListIsReadUpToItsBound) {
    const size_t bound = RecordingSet::kMaxListBytes;
    const std::string pad(4000, 'p');  // lines of a name that no file has
    std::string head = "/r/first.avi\n";
    // Leaves a gap of 101 to 4101 bytes before the bound. The 12-byte last.avi line therefore
    // fits, while 5000 x's are sure to cross it. In the third case the y's fill all but one byte
    // of the gap, so their newline is the last byte read and the line counts as whole.
    while (head.size() + pad.size() + 1 < bound - 100) {
        head += pad + "\n";
    }
    struct Case {
        const char* what;
        std::string tail;  // after `head`
        std::vector<std::string> lastPaths;
    } cases[] = {
        {"ends before the bound", "/r/last.avi\n", {pad, "/r/last.avi"}},
        {"the bound cuts a line", std::string(5000, 'x') + "/r/cut.avi\n/r/late.avi\n", {pad}},
        {"the bound falls on a line end",
         std::string(bound - head.size() - 1, 'y') + "\n/r/late.avi\n",
         {pad, std::string(bound - head.size() - 1, 'y')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string list = dir_.File("big.da");
        WriteFile(list, head + c.tail);
        std::vector<std::string> paths;
        ASSERT_TRUE(ReadRecordingList(list, paths));
        // Guards the iterator arithmetic below, which would step before the start of a shorter
        // vector.
        ASSERT_GE(paths.size(), c.lastPaths.size());
        EXPECT_EQ(paths.front(), "/r/first.avi");
        const std::vector<std::string> last(
            paths.end() - static_cast<ptrdiff_t>(c.lastPaths.size()), paths.end());
        EXPECT_EQ(last, c.lastPaths);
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
    // Answers 416 to any request with a Range header, so the content is reached only by asking
    // again without one. The bytes are captured by copy, so the handler does not depend on the
    // local variable.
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
        // Mixing the URL with the local path also shows that one list can hold both kinds, in line
        // order.
        RecordingSet set(List({url, local}));
        ASSERT_EQ(set.Size(), 2u);
        RecordingFileInfo& remote = *set.At(0);
        EXPECT_EQ(remote.path, url);
        ExpectSameRecording(remote, *localSet.At(0));
        // Recorder times are not read over the network.
        EXPECT_EQ(remote.startTime, -1);
        EXPECT_FALSE(remote.recorderTimes);
        // The local item in the same set still has its start time, so the -1 above belongs to the
        // remote source and not to the list.
        EXPECT_EQ(set.At(1)->startTime, localSet.At(0)->startTime);
    }
}

}  // namespace
