/*
 * Writes small synthetic recordings into temporary folders, runs ProbeMediaFile on them and
 * compares the result with what the writer put in. The main table drives one parameterised test: a
 * case's make function creates its fixture, adjusts an expectation that starts from defaults, and
 * returns the path to probe. The later tests build a recording in memory, then cut it or patch
 * single fields before writing it, so they depend on the byte layout of the built file. A last
 * table checks the parsing of times from file names, which needs no file. Expected times assume
 * that the process runs in UTC, which a global environment sets before the first test.
 */
#include "app/MediaFileProbe.h"
#include "app/RecordingNameTimes.h"

#include <gtest/gtest.h>

#include <QDir>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"

namespace {

using namespace tarv::test;

// Times are local calendar times; UTC keeps the expected values plain.
class UtcZone : public ::testing::Environment {
  public:
    // The third argument replaces a TZ already set in the caller's environment, and tzset makes
    // the C library read the new value; without both, a run in another zone could shift the local
    // times.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};
// Registering from a global initialiser puts the environment in place before the tests are run,
// and googletest takes ownership of the object, so it is not deleted here. The constant exists for
// that side effect.
const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcZone);

// 2024-01-02 10:00:00 as UTC seconds.
constexpr int64_t kDay = 1704189600 - 10 * 3600;

// Gives ten frames, numbered 0 to 9, at five per second, about two seconds in all. The case that
// blanks frame times relies on frame 9 being the last, so a change of the frame count must be
// carried over there.
RecordingSpec SmallSpec(TestVideoCodec codec = TestVideoCodec::MxPeg) {
    RecordingSpec spec;
    spec.video.codec = codec;
    spec.video.width = 64;
    spec.video.height = 48;
    spec.video.fps = 5;
    spec.video.gop = 5;
    spec.video.frames = 10;
    return spec;
}

// The defaults describe an accepted AVI without times whose camera is "Camera 1", the name found
// when a spec sets none, so a case states just what differs. When code is not 0, the test compares
// code and kind and ignores the other members.
struct Expect {
    int code = 0;
    MediaKind kind = MediaKind::Avi;
    bool remote = false;
    const char* password = "";
    const char* camera = "Camera 1";
    bool hasTimes = false;
    bool fromName = false;
    int64_t start = 0;
    int64_t end = 0;
    // True demands an unfinished result; false demands nothing, because the test checks this flag
    // in one direction.
    bool unfinished = false;
};

struct ProbeCase {
    const char* label;
    // Creates the fixture in dir and returns the path to probe; fills the expectation.
    std::function<std::string(const std::string& dir, Expect& e)> make;
};

// Takes the expected times from the writer's own record of the frames rather than from fixed
// numbers. It sets hasTimes to true, so a case that expects no times must clear the flag after
// this call, not before.
std::string Write(const std::string& path, const RecordingSpec& spec, Expect& e) {
    const WrittenRecording r = WriteRecording(path, spec);
    e.start = r.FirstLocalTime();
    e.end = r.LastLocalTime();
    e.hasTimes = true;
    return path;
}

const ProbeCase kCases[] = {
    {"avi with a relative index: times from the first and last frames",
     [](const std::string& d, Expect& e) { return Write(d + "/a.avi", SmallSpec(), e); }},
    {"capital extension",
     [](const std::string& d, Expect& e) { return Write(d + "/A.AVI", SmallSpec(), e); }},
    {"absolute index",
     [](const std::string& d, Expect& e) {
         // The info list and the junk are there to change what lies before the media list, so
         // offsets counted from the start of the file cannot pass by luck with a distance fitted
         // to the plain layout.
         RecordingSpec s = SmallSpec();
         s.index = IndexMode::Absolute;
         s.info_list = true;
         s.junk_before_movi = true;
         return Write(d + "/abs.avi", s, e);
     }},
    {"no index: no times",
     [](const std::string& d, Expect& e) {
         RecordingSpec s = SmallSpec();
         s.index = IndexMode::None;
         Write(d + "/noidx.avi", s, e);
         e.hasTimes = false;
         return d + "/noidx.avi";
     }},
    {"extension parts: the last time comes from the end of the file",
     [](const std::string& d, Expect& e) {
         // Frames from number 4 on go into an extension part. Write leaves unfinished alone, so
         // setting it before the call is enough, and the expected end is still the time of the
         // last frame written.
         RecordingSpec s = SmallSpec();
         s.avix_from_frame = 4;
         e.unfinished = true;
         return Write(d + "/avix.avi", s, e);
     }},
    {"first frames without a time are passed over",
     [](const std::string& d, Expect& e) {
         RecordingSpec s = SmallSpec();
         // Frames 0, 1 and 9 get a value that must not count as a time. The start then has to come
         // from frame 2 and the end from frame 8, which is why both are read from the chunks by
         // number instead of through Write.
         s.header_hook = [](int i, RecorderHeaderFields& h) {
             if (i < 2 || i == 9)
                 h.time_utc = -1000000;
         };
         const WrittenRecording r = WriteRecording(d + "/zero.avi", s);
         const auto v = r.VideoChunks();
         e.hasTimes = true;
         e.start = v[2]->local_time;
         e.end = v[8]->local_time;
         return d + "/zero.avi";
     }},
    {"frames tagged jooe carry no time",
     [](const std::string& d, Expect& e) {
         RecordingSpec s = SmallSpec();
         s.jooe = true;
         Write(d + "/jooe.avi", s, e);
         e.hasTimes = false;
         return d + "/jooe.avi";
     }},
    {"MPEG-4 Part 2 gets no times",
     [](const std::string& d, Expect& e) {
         Write(d + "/m4.avi", SmallSpec(TestVideoCodec::Mpeg4), e);
         e.hasTimes = false;
         return d + "/m4.avi";
     }},
    {"times from the name, frames not read",
     [](const std::string& d, Expect& e) {
         // The name spans 10:00:00 to 10:05:00, 300 seconds, while the ten frames cover about two.
         // The expected times can therefore come only from the name, and they replace those that
         // Write filled in.
         Write(d + "/20240102-100000-100500_CH01.avi", SmallSpec(), e);
         e.fromName = true;
         e.start = kDay + 10 * 3600;
         e.end = kDay + 10 * 3600 + 300;
         return d + "/20240102-100000-100500_CH01.avi";
     }},
    {"nvr with password and camera name",
     [](const std::string& d, Expect& e) {
         RecordingSpec s = SmallSpec(TestVideoCodec::H264);
         s.extension = ".nvr";
         s.nvr_password_field = true;
         s.password = "Secret1";
         s.camera_name = "門口 カメラ";
         e.kind = MediaKind::Nvr;
         e.password = "Secret1";
         e.camera = "門口 カメラ";
         return Write(d + "/p.nvr", s, e);
     }},
    {"nvr without password",
     [](const std::string& d, Expect& e) {
         RecordingSpec s = SmallSpec(TestVideoCodec::H264);
         s.extension = ".nvr";
         // The password stays at its default, so an .nvr without a password field must be accepted
         // with an empty password, not refused.
         e.kind = MediaKind::Nvr;
         return Write(d + "/np.nvr", s, e);
     }},
    {"avi holding a recorder-only code",
     [](const std::string& d, Expect& e) {
         RecordingSpec s = SmallSpec(TestVideoCodec::H264);
         s.code_variant = CodecCodeVariant::Nvr;
         WriteRecording(d + "/x.avi", s);
         // Assigning a whole Expect puts the members not named back to their defaults, which
         // leaves the kind at Avi: the kind is reported even though the content is refused.
         e = Expect{.code = -4};
         return d + "/x.avi";
     }},
    {"nvr holding a plain code",
     [](const std::string& d, Expect& e) {
         RecordingSpec s = SmallSpec(TestVideoCodec::H264);
         s.extension = ".nvr";
         s.code_variant = CodecCodeVariant::Plain;
         WriteRecording(d + "/plain.nvr", s);
         e = Expect{.code = -4, .kind = MediaKind::Nvr};
         return d + "/plain.nvr";
     }},
    {"nvr holding the MxPEG recorder code",
     [](const std::string& d, Expect& e) {
         RecordingSpec s = SmallSpec(TestVideoCodec::MxPeg);
         s.extension = ".nvr";
         WriteRecording(d + "/w.nvr", s);
         e = Expect{.code = -4, .kind = MediaKind::Nvr};
         return d + "/w.nvr";
     }},
    {"codes that differ",
     [](const std::string& d, Expect& e) {
         WrittenRecording r = BuildRecording(SmallSpec());
         // In the standard AVI header the codec code stands twice, at byte 112 in the stream
         // header and at byte 188 in the stream format. Changing the first letter of the second
         // copy makes the two disagree, which must give -4.
         r.bytes[188] = 'Q';
         WriteBytes(d + "/diff.avi", r.bytes);
         e = Expect{.code = -4};
         return d + "/diff.avi";
     }},
    {"wrong extension",
     [](const std::string& d, Expect& e) {
         // No file is created, yet -3 is expected and not the -2 of a missing file: the extension
         // is judged before the existence.
         e = Expect{.code = -3, .kind = MediaKind::Unknown};
         return d + "/clip.mp4";
     }},
    {"missing file",
     [](const std::string& d, Expect& e) {
         e = Expect{.code = -2};
         return d + "/missing.avi";
     }},
    {"a folder cannot be read as a file",
     [](const std::string& d, Expect& e) {
         // The folder has a good extension and it exists, so it gets past the checks that give -3
         // and -2 and fails at the reading step with -5.
         QDir().mkpath(QString::fromStdString(d + "/folder.avi"));
         e = Expect{.code = -5};
         return d + "/folder.avi";
     }},
    {"existing list, accepted without reading it",
     [](const std::string& d, Expect& e) {
         // Two bytes are enough for acceptance, and the capital extension must still be recognised
         // as a list. The camera name is expected empty, as nothing is taken from the content.
         WriteBytes(d + "/p.LIST", {0xCE, 0xD2});
         e = Expect{.code = 0, .kind = MediaKind::List, .camera = ""};
         return d + "/p.LIST";
     }},
    {"missing list",
     [](const std::string& d, Expect& e) {
         e = Expect{.code = -2, .kind = MediaKind::List};
         return d + "/none.list";
     }},
    {"local name with brackets is checked like any file",
     [](const std::string& d, Expect& e) {
         e = Expect{.code = -2};
         return d + "/cam[1].avi";
     }},
    {"local name with brackets that exists",
     [](const std::string& d, Expect& e) { return Write(d + "/cam[2].avi", SmallSpec(), e); }},
    {"remote address, times from its name, nothing opened",
     [](const std::string&, Expect& e) {
         // 01:00:00 and 02:00:00 in the name are 3600 and 7200 seconds after midnight of that day.
         // No server runs for this test, so an attempt to fetch the file could not supply
         // anything.
         e = Expect{.code = 0,
                    .remote = true,
                    .camera = "",
                    .hasTimes = true,
                    .fromName = true,
                    .start = kDay + 3600,
                    .end = kDay + 7200};
         return std::string("http://127.0.0.1:8080/rec/20240102-010000-020000.avi");
     }},
    {"remote address without times",
     [](const std::string&, Expect& e) {
         e = Expect{.code = 0, .kind = MediaKind::Nvr, .remote = true, .camera = ""};
         return std::string("https://127.0.0.1/clip.nvr");
     }},
};

class Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Probe, ResultMatches) {
    TempDir dir;
    Expect e;
    // make has to run before the probe, because it both creates the fixture and fills the
    // expectation compared below.
    const std::string path = GetParam().make(dir.path(), e);
    const MediaProbeResult r = ProbeMediaFile(QString::fromStdString(path));
    EXPECT_EQ(r.code, e.code);
    EXPECT_EQ(r.kind, e.kind);
    // Failure cases leave the remaining members at defaults such as "Camera 1", which a refused
    // file does not deliver, so the comparison ends here.
    if (e.code != 0)
        return;
    EXPECT_EQ(r.remote, e.remote);
    EXPECT_EQ(r.password, QString::fromUtf8(e.password));
    EXPECT_EQ(r.cameraName, QString::fromUtf8(e.camera));
    EXPECT_EQ(r.hasTimes, e.hasTimes);
    if (e.hasTimes) {
        EXPECT_EQ(r.timesFromName, e.fromName);
        EXPECT_EQ(r.startTime, e.start);
        EXPECT_EQ(r.endTime, e.end);
    }
    if (e.unfinished) {
        EXPECT_TRUE(r.unfinished);
    }
}

// Instances are named by position because the labels contain spaces and punctuation, which
// googletest does not accept in test names. Inserting a case in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(Files, Probe, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// An unfinished recording (RIFF size never written) whose last frames were written after the
// index: the end is searched backwards from the end of the file.
TEST(ProbeUnfinished, LastTimeFromTheEndOfTheFile) {
    TempDir dir;
    WrittenRecording r = BuildRecording(SmallSpec());
    PatchLe32(r.bytes, 4, 0);
    RecorderHeaderFields h;
    // The added frame lies 60 seconds after the last built one. The end expected below, the last
    // local time plus 60, also needs zone_code to give the same local shift as the built frames
    // have.
    h.time_utc = static_cast<int32_t>(r.VideoChunks().back()->header.time_utc + 60);
    h.zone_code = 68;
    const std::vector<uint8_t> header = SerializeRecorderHeader(h);
    // A chunk mark followed by a little-endian size of four bytes. Just the lowest byte is filled,
    // so the header plus the six picture bytes must stay at 255 or less; a longer header would
    // wrap the size.
    std::vector<uint8_t> tail = {'0', '0', 'd', 'c', uint8_t(header.size() + 6), 0, 0, 0};
    tail.insert(tail.end(), header.begin(), header.end());
    tail.insert(tail.end(), {0xFF, 0xD8, 0, 0, 0xFF, 0xD9});
    // The chunk goes behind the index, so no index entry points to it and it can be found only by
    // looking at the end of the file. Only the bytes grow; the times that r reports remain those
    // of the built frames.
    r.bytes.insert(r.bytes.end(), tail.begin(), tail.end());
    const std::string path = dir.path() + "/cut.avi";
    WriteBytes(path, r.bytes);
    const MediaProbeResult p = ProbeMediaFile(QString::fromStdString(path));
    EXPECT_TRUE(p.unfinished);
    ASSERT_TRUE(p.hasTimes);
    EXPECT_EQ(p.startTime, r.FirstLocalTime());
    EXPECT_EQ(p.endTime, r.LastLocalTime() + 60);

    // A chunk mark in the very first bytes must not make the search run before the file.
    std::vector<uint8_t> odd(r.bytes);
    // These four bytes also replace the RIFF mark itself, and the probe is still expected to
    // return 0.
    odd[0] = '0';
    odd[1] = '0';
    odd[2] = 'd';
    odd[3] = 'c';
    WriteBytes(path, odd);
    EXPECT_EQ(ProbeMediaFile(QString::fromStdString(path)).code, 0);
}

// Hostile files: truncated at every interesting length, and sizes that claim far more than the
// file holds. None may crash or read past its buffers; none gives times it cannot prove.
TEST(ProbeHostile, TruncatedFiles) {
    TempDir dir;
    const WrittenRecording r = BuildRecording(SmallSpec());
    struct Cut {
        size_t length;
        int code;
    };
    // The codes at 112 and 188 explain the first half: 111 bytes hold neither in full, giving 0;
    // 116 holds the first alone and 190 just half of the second, giving -4; 192 holds both. At the
    // end, the index has an 8-byte head and 16-byte entries, so idx1 plus 20 stops 12 bytes into
    // the first entry and still proves no time.
    const Cut cuts[] = {{0, 0},
                        {3, 0},
                        {111, 0},
                        {116, -4},
                        {190, -4},
                        {192, 0},
                        {260, 0},
                        {350, 0},
                        {400, 0},
                        {r.movi_position + 6, 0},
                        {r.idx1_position + 8, 0},
                        {r.idx1_position + 20, 0}};
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.length);
        const std::string path = dir.path() + "/t.avi";
        WriteBytes(path, std::vector<uint8_t>(r.bytes.begin(), r.bytes.begin() + c.length));
        const MediaProbeResult p = ProbeMediaFile(QString::fromStdString(path));
        EXPECT_EQ(p.code, c.code);
        EXPECT_FALSE(p.hasTimes);
    }
}

TEST(ProbeHostile, HugeSizes) {
    TempDir dir;
    const WrittenRecording r = BuildRecording(SmallSpec());
    struct Patch {
        const char* label;
        size_t at;
        uint32_t value;
        bool hasTimes;
        const char* camera;
    };
    // Offset 4 is the RIFF size, 16 the size of the header list, 216 the size of the chunk that
    // starts at 212, and idx1 plus 16 the offset field of the first entry (8 bytes of head, then 4
    // of mark and 4 of flags). The value 0xFFFFFFF0 also tests the arithmetic: added to 20 in 32
    // bits it wraps to 4.
    const Patch patches[] = {
        // The index claims more entries than the file holds: the held ones still count.
        {"idx1 size", r.idx1_position + 4, 0xFFFFFFF0u, true, "Camera 1"},
        {"header list size", 16, 0xFFFFFFF0u, false, "Camera 1"},
        {"chunk size before the mark", 216, 0xFFFFFFF0u, false, "Camera 1"},
        {"media list size", r.movi_position + 4, 0xFFFFFFF0u, false, "Camera 1"},
        // The first entry decides whether offsets are relative; a wild one makes none match.
        {"first index offset", r.idx1_position + 16, 0xFFFFFFF0u, false, "Camera 1"},
        {"riff size", 4, 0xFFFFFFFFu, true, "Camera 1"},
    };
    for (const Patch& p : patches) {
        SCOPED_TRACE(p.label);
        // Each patch works on a fresh copy, so the damage of one case does not reach the next.
        std::vector<uint8_t> bytes = r.bytes;
        PatchLe32(bytes, p.at, p.value);
        const std::string path = dir.path() + "/h.avi";
        WriteBytes(path, bytes);
        const MediaProbeResult res = ProbeMediaFile(QString::fromStdString(path));
        // A wild size may cost the times, but it must not turn the file into a refused one or lose
        // the camera name.
        EXPECT_EQ(res.code, 0);
        EXPECT_EQ(res.hasTimes, p.hasTimes);
        EXPECT_EQ(res.cameraName, p.camera);
    }
}

TEST(ProbeHostile, PasswordLengthByteBeyondItsField) {
    TempDir dir;
    RecordingSpec s = SmallSpec(TestVideoCodec::H264);
    s.extension = ".nvr";
    s.nvr_password_field = true;
    s.password = "pw";
    WrittenRecording r = BuildRecording(s);
    // Byte 256 is the length byte of the password, and the 83 bytes after it are filled with 'A'.
    // A reader that believed 255 would return more than kMaxPasswordBytes characters. The camera
    // name must come through unchanged, so the fill has to end before it.
    r.bytes[256] = 255;
    for (size_t i = 257; i < 340; ++i)
        r.bytes[i] = 'A';
    const std::string path = dir.path() + "/long.nvr";
    WriteBytes(path, r.bytes);
    const MediaProbeResult p = ProbeMediaFile(QString::fromStdString(path));
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(p.password, QString(kMaxPasswordBytes, u'A'));
    EXPECT_EQ(p.cameraName, "Camera 1");
}

TEST(ProbeHostile, CameraNameCutAtAWholeCharacter) {
    TempDir dir;
    RecordingSpec s = SmallSpec();
    // The single byte in front matters: 102 is divisible by 3, so without it 34 characters would
    // fit exactly and no character would be cut.
    s.camera_name = "a";
    for (int i = 0; i < 60; ++i)
        s.camera_name += "\xE9\x96\x80";  // 門, three bytes each
    s.camera_name_unterminated = true;
    // The times in the name are valid, so the camera name has to be read even when the times need
    // no frames.
    const std::string path = dir.path() + "/20240102-100000-100001.avi";
    WriteRecording(path, s);
    const MediaProbeResult p = ProbeMediaFile(QString::fromStdString(path));
    // 102 bytes hold "a" and 33 whole characters; the 34th would be cut.
    EXPECT_EQ(p.cameraName, "a" + QString(33, QChar(0x9580)));
}

TEST(ReadRecordingNameTimes, NamesTable) {
    struct NameCase {
        const char* path;
        bool ok;
        int64_t start;
        int64_t end;
    };
    const int64_t d = kDay;
    // Both times carry the date in the name, so an end past midnight is smaller than the start.
    // From 23:59:30, which is 86370, a length of 01m-45s adds 105 and gives 86475, expected as 75
    // after taking off a day of 86400. A sign between minutes and seconds is a mere separator:
    // 02m+30s is 150 seconds.
    const NameCase cases[] = {
        {"20240102-100000-100500.avi", true, d + 36000, d + 36300},
        {"C:\\rec\\20240102-235900-000100_CH1.avi", true, d + 86340, d + 60},
        {"/rec/sub\\x/20240102-010203-040506.nvr", true, d + 3723, d + 14706},
        {"Rec_Group_01_20240102-235930_01m-45s.avi", true, d + 86370, d + 75},
        {"Rec_Group_01_2024-01-02@10-00-00_02m+30s.avi", true, d + 36000, d + 36150},
        {"Rec_Group_01.avi", false, 0, 0},
        {"Rec_Group_01_garbage.avi", false, 0, 0},
        {"20240102.avi", false, 0, 0},
        {"20240102-100000.avi", false, 0, 0},
        {"camera-front-door.avi", false, 0, 0},
        {"20241302-100000-100500.avi", false, 0, 0},  // month 13
        {"20240102-256000-100500.avi", false, 0, 0},  // hour 25
        {"20240229-100000-100500.avi", true, d + 58 * 86400 + 36000, d + 58 * 86400 + 36300},
        {"20230229-100000-100500.avi", false, 0, 0},  // no 29 February in 2023
        {"20240431-100000-100500.avi", false, 0, 0},  // April has 30 days
        {"Rec_Group_01_20240230-100000_01m-00s.avi", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.path);
        // Starting from -1 shows that a refused name also writes its outputs: the table expects 0
        // for both, not the values left from before.
        int64_t s = -1, e = -1;
        EXPECT_EQ(ReadRecordingNameTimes(QString::fromUtf8(c.path), s, e), c.ok);
        EXPECT_EQ(s, c.start);
        EXPECT_EQ(e, c.end);
    }
}

}  // namespace
