// Writes small seed inputs for the fuzz targets: recordings from the fixture writer in several
// layouts, and hand-made lists, stream frames, replies, profiles, GIFs and side files.
//
//   make_seeds CORPUS_DIR      (writes CORPUS_DIR/<target>/<name>)
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/RecordingWriter.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using namespace tarv::test;

// Set once by main before any seed is written, because Put builds each path from it.
fs::path g_root;

// Creates the target's directory when it is not there yet, so the writers can run in any order.
// The name is the whole file name, so two seeds of one target need different names.
void Put(const char* target, const std::string& name, const Bytes& bytes) {
    const fs::path dir = g_root / target;
    fs::create_directories(dir);
    WriteBytes((dir / name).string(), bytes);
}

// Stores the text without a terminating zero. A literal passed here is cut at its first zero byte,
// so seeds that contain zeros are built as Bytes and go through Put.
void PutText(const char* target, const std::string& name, const std::string& text) {
    Put(target, name, Bytes(text.begin(), text.end()));
}

// The base the recording seeds start from: four 16x16 frames, 0.8 seconds at 5 frames a second.
// Callers change a few fields or patch the finished bytes.
RecordingSpec Tiny(const char* extension) {
    RecordingSpec spec;
    spec.video.codec = TestVideoCodec::H264;
    spec.video.width = 16;
    spec.video.height = 16;
    spec.video.fps = 5;
    spec.video.gop = 2;
    spec.video.frames = 4;
    spec.extension = extension;
    spec.camera_name = "Cam";
    return spec;
}

// Makes layouts the writer can produce from a spec, then damages finished files byte by byte for
// values a spec is not used for. The patches rely on the positions returned with the recording, so
// they follow any change in the layout before them.
void Recordings() {
    std::vector<std::pair<std::string, RecordingSpec>> specs;
    {
        RecordingSpec s = Tiny(".nvr");
        s.nvr_password_field = true;
        s.password = "pw";
        specs.emplace_back("nvr-relative-index", s);
    }
    {
        RecordingSpec s = Tiny(".avi");
        s.index = IndexMode::Absolute;
        s.audio.codec = TestAudioCodec::Alaw;
        s.audio.duration_ms = 200;
        s.audio.packet_ms = 100;
        specs.emplace_back("avi-absolute-index-alaw", s);
    }
    {
        RecordingSpec s = Tiny(".avi");
        s.index = IndexMode::None;
        s.avix_from_frame = 2;
        s.avix_frames_per_part = 1;
        specs.emplace_back("avi-no-index-avix", s);
    }
    {
        RecordingSpec s = Tiny(".avi");
        s.info_list = true;
        s.junk_before_movi = true;
        s.unknown_chunk_before_movi = 3;
        s.jooe = true;
        specs.emplace_back("avi-info-junk-jooe", s);
    }
    {
        RecordingSpec s = Tiny(".avi");
        s.video.codec = TestVideoCodec::MxPeg;
        s.recorder_headers = false;
        specs.emplace_back("avi-mxpeg-plain", s);
    }
    for (const auto& [name, spec] : specs) {
        const WrittenRecording w = BuildRecording(spec);
        Put("RecordingFile", name, w.bytes);
        Put("MediaFileProbe", name, w.bytes);
    }

    // Stream headers at the extremes: rates far below one frame a second and far above what a
    // camera records, and picture sizes far beyond the coded pictures.
    const WrittenRecording plain = BuildRecording(Tiny(".nvr"));
    // The extremes of rate divided by scale: 1/65281 is one frame in about 18 hours, and 0/0 has
    // no quotient at all.
    const struct {
        const char* name;
        uint32_t rate, scale;
    } rates[] = {
        {"rate-1-scale-65281", 1, 65281},
        {"rate-1-scale-max", 1, 0xFFFFFFFFu},
        {"rate-max-scale-1", 0xFFFFFFFFu, 1},
        {"rate-0-scale-0", 0, 0},
    };
    for (const auto& r : rates) {
        WrittenRecording w = plain;
        // Offsets count from the start of the strh chunk: 8 bytes of chunk header and 20 bytes of
        // fields precede the scale, and the rate follows it.
        PatchLe32(w.bytes, w.video_strh_position + 28, r.scale);
        PatchLe32(w.bytes, w.video_strh_position + 32, r.rate);
        Put("RecordingFile", r.name, w.bytes);
    }
    // The last height, 0xFFFFFBC8, is -1080 when read as a signed 32-bit number, which in a bitmap
    // header means rows stored from the top down.
    const struct {
        const char* name;
        uint32_t width, height;
    } pictures[] = {
        {"picture-8192x4320", 8192, 4320},
        {"picture-65535x65535", 65535, 65535},
        {"picture-negative-height", 1920, 0xFFFFFBC8u},
    };
    for (const auto& p : pictures) {
        WrittenRecording w = plain;
        // The picture size stands in two places, the main AVI header and the bitmap header of the
        // stream format, and both are patched so that they agree.
        PatchLe32(w.bytes, w.avih_position + 40, p.width);
        PatchLe32(w.bytes, w.avih_position + 44, p.height);
        // 64 skips the strh chunk, 8 bytes of header and 56 of data, to reach the strf chunk. This
        // holds only while strf follows directly; its width is then 12 bytes in and its height 16.
        PatchLe32(w.bytes, w.video_strh_position + 64 + 12, p.width);
        PatchLe32(w.bytes, w.video_strh_position + 64 + 16, p.height);
        Put("RecordingFile", p.name, w.bytes);
    }
    // Frames without a recorder time at both ends, and a last frame too short for a header.
    {
        RecordingSpec s = Tiny(".avi");
        // Frames count from 0, so only the third of the four keeps its time.
        s.header_hook = [](int i, RecorderHeaderFields& h) {
            if (i != 2) {
                h.time_utc = 0;
            }
        };
        Put("RecordingFile", "times-only-in-the-third-frame", BuildRecording(s).bytes);
        WrittenRecording w = plain;
        const size_t frames = w.VideoChunks().size();
        // An idx1 entry has 16 bytes with the size in its last four. For four frames the patch
        // lands at 8 + 16 * 3 + 12 = 68 bytes from the chunk's start, which is the last frame only
        // if idx1 lists nothing but video.
        PatchLe32(w.bytes, w.idx1_position + 8 + 16 * (frames - 1) + 12, 12);
        Put("RecordingFile", "last-frame-12-bytes", w.bytes);
        // An index entry whose size is far above any frame's.
        w = plain;
        // The first entry's size becomes 0x1F400000, which is 500 * 1024 * 1024 bytes.
        PatchLe32(w.bytes, w.idx1_position + 8 + 12, 0x1F400000u);
        Put("RecordingFile", "index-entry-500-mb", w.bytes);
    }
    // An unfinished recording: the RIFF size never written, no index.
    RecordingSpec s = Tiny(".nvr");
    s.index = IndexMode::None;
    WrittenRecording w = BuildRecording(s);
    PatchLe32(w.bytes, 4, 0);
    Put("MediaFileProbe", "nvr-unfinished", w.bytes);
    Put("RecordingFile", "nvr-unfinished", w.bytes);
}

void Lists() {
    PutText("RecordingSet", "lf", "/rec/20240102-100000-100500_CH01.avi\n/rec/b.nvr\n");
    PutText(
        "RecordingSet", "crlf-bom",
        "\xEF\xBB\xBF/rec/a.avi\r\n\r\n20240102-235950-000010.nodata\r\nhttp://127.0.0.1/x.avi");
    PutText("RecordingSet", "group", "Rec_Group_01_20240102-100000_05m-30s.nodata\n");
    // Goes to the RecordingFile target, which also reads the start of its input as a file name.
    PutText("RecordingFile", "name-group-at", "Rec_Group_1_2024-01-02@10-00-00_05m+30s.avi");
    // A first byte of 1 to 4 makes the target try a list that is no plain file of the bytes.
    PutText("RecordingSet", "kind-fifo", "\x01");
    PutText("RecordingSet", "kind-dev-zero", "\x02");
    // The target drops the first byte and writes the rest as the list before extending the file.
    // The slash also ends the hex escape; a hex digit there would become part of it.
    PutText("RecordingSet", "kind-holes", "\x03/rec/a.avi\n/rec/b.nvr");
    PutText("RecordingSet", "kind-empty", "\x04");
}

// Builds one frame: a 32-byte header, ext filler bytes, then the payload. The length field counts
// the payload alone, so the whole frame is 32 + ext + payload bytes.
Bytes StreamFrame(bool audio, uint8_t code, uint8_t kind, uint32_t frameId, uint8_t ext,
                  const Bytes& payload) {
    Bytes h(32, 0);
    h[0] = '8';
    h[1] = '@';
    // The code is cut to four bits so it cannot reach the audio bit: audio with code 2 gives 0x12.
    h[2] = static_cast<uint8_t>((audio ? 0x10 : 0) | (code & 0x0F));
    const uint32_t len = static_cast<uint32_t>(payload.size());
    // Numbers are stored low byte first, so frame id 256 becomes 00 01 00 00.
    for (int i = 0; i < 4; ++i) {
        h[4 + i] = static_cast<uint8_t>(len >> (8 * i));
        h[8 + i] = static_cast<uint8_t>(1704189600u >> (8 * i));
        h[20 + i] = static_cast<uint8_t>(frameId >> (8 * i));
    }
    h[14] = kind;
    h[18] = ext;
    uint8_t check = 0;
    // Byte 15 is the XOR of bytes 0 to 14, so those must be final before this loop. Bytes 18 and
    // 20 to 23 lie outside the check.
    for (int i = 0; i < 15; ++i) {
        check ^= h[i];
    }
    h[15] = check;
    h.insert(h.end(), ext, 0xEE);
    h.insert(h.end(), payload.begin(), payload.end());
    return h;
}

void Streams() {
    Bytes video(48, 0);
    // The target takes the video codec from byte 3 of the payload.
    video[3] = 0xB0;
    Bytes out = StreamFrame(false, 0, 1, 1, 0, video);
    const Bytes audio = StreamFrame(true, 2, 1, 2, 4, Bytes(20, 0xD5));
    out.insert(out.end(), audio.begin(), audio.end());
    const Bytes info = StreamFrame(false, 0, 3, 256, 0, Bytes(8, 1));
    // Two stray bytes between frames, so the search for the next header has to step over them.
    out.insert(out.end(), {'x', 'y'});
    out.insert(out.end(), info.begin(), info.end());
    Put("StreamFrameHeader", "video-audio-info", out);
}

void Replies() {
    PutText("CServerPushClient", "reply", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    // Holds both kinds of blank line, two bare line feeds and CR LF twice, for the header-block
    // search.
    PutText("CServerPushClient", "event",
            "Event: alarm\n\n--myboundary\r\nContent-Type: text/plain\r\n\r\n<CONN id=1/>\n\n");
}

void NvrReplies() {
    // The second PBTIMEINFO is never closed and runs straight into a RECINFO tag.
    PutText("NvrReplyParsers", "record-information",
            "<REC sTime=\"1\" eTime=\"9\"><PBTIMEINFO StartTime=\"100\" EndTime=\"200\" "
            "type=\"1\" site=\"3\" SiteName=\"Door\" BackUpSourceMAC=\"B\" MAC=\"A\"/>"
            "<PBTIMEINFO StartTime=\"5\"<RECINFO RecPath=\"/a/Brevanto.avi\" Size=\"9\"/>"
            "<RECINFO RecPath=\"/r\" site=\"2\" MAC=\"M\" RecEncryption=\"E\"/>"
            "<DaysOfMonth NormalCounts=\"1\" EventCounts=\"2\" /DaysOfMonth></REC>"
            "<TIMEZONE Bias=\"-480\" TZID=\"2\" StandardBias=\"0\" DaylightBias=\"-60\"/>");
    PutText("NvrReplyParsers", "bookmarks",
            "<REC><BOOKMARK_INFO CameraIndex=\"3\" ServerName=\"N\" ServerMAC=\"ab\" "
            "ServerIP=\"i\" StartTime=\"5\" EndTime=\"6\" CameraName=\"C\" Title=\"T\" "
            "Description=\"\" AddBy=\"A\"/></REC><TIMEZONE Bias=\"60\" TZID=\"1\" "
            "StandardBias=\"0\" DaylightBias=\"0\"/>");
    // Times run backwards (1000, 900, 7), which gives the target's sorted-order check something to
    // catch. The last line has no separators.
    PutText("NvrReplyParsers", "gps", "1000|2|N 1 E 2\r\n900|0|a|b\n7|0|\nbad\n");
    // The last entry has no closing tag, and the times again run backwards.
    PutText("NvrReplyParsers", "metadata",
            "1000<tarvdata>door</tarvdata>\n 900<tarvdata><x/></tarvdata>5<tarvdata>open");
    // One caption contains a bare quote, and the second camera has an empty index, which the
    // target does not accept in any entry returned.
    PutText("NvrReplyParsers", "pos",
            "<POSMARK_INFO ><POS><CAMERA_INFO Index=\"3\"><POS_INFO Time=\"9\" "
            "Caption=\"say \"hi\" /><POS_INFO Time=\"8\" Caption=\"x\"/></CAMERA_INFO>"
            "</POS><POS><CAMERA_INFO Index=\"\"><POS_INFO Time=\"1\" Caption=\"y\" />"
            "</CAMERA_INFO></POS>");
}

void Profiles() {
    // Includes a number with a trailing letter and the key A twice in one section.
    const std::string ini =
        "[Main]\r\nKey = \"quoted value\" \r\nNumber=-42x\r\n; "
        "comment\r\n[other]\r\nA=1\r\nA=2\r\n";
    PutText("ProfileReader", "utf8", "\xEF\xBB\xBF" + ini);
    Bytes utf16{0xFF, 0xFE};
    // Each byte becomes one UTF-16 unit, low byte first, so C3 A9 turns into the two units 00C3
    // and 00A9.
    for (const char c : std::string("[Caption]\r\nTitle=Brevanto \xC3\xA9\r\n")) {
        utf16.push_back(static_cast<uint8_t>(c));
        utf16.push_back(0);
    }
    Put("ProfileReader", "utf16le-bom", utf16);
}

void Gifs() {
    // A 13-byte header for a 2x2 picture; flag 0x80 announces a global table of two colours, the
    // six bytes at the end.
    Bytes gif{'G', 'I', 'F', '8', '9', 'a', 2, 0, 2, 0, 0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF};
    const Bytes app{0x21, 0xFF, 0x0B, 'N', 'E',  'T',  'S',  'C',  'A', 'P',
                    'E',  '2',  '.',  '0', 0x03, 0x01, 0x00, 0x00, 0x00};
    gif.insert(gif.end(), app.begin(), app.end());
    for (int frame = 0; frame < 2; ++frame) {
        // Delay 0x000A is 10 hundredths of a second; flag 0x04 leaves the frame in place when the
        // next is drawn.
        const Bytes control{0x21, 0xF9, 0x04, 0x04, 0x0A, 0x00, 0x00, 0x00};
        // A 1x1 image whose left edge is the frame number. Its data 44 01, read as 3-bit codes
        // from the low bit, gives 4 (clear), 0 (the pixel) and 5 (end).
        const Bytes image{
            0x2C, static_cast<uint8_t>(frame), 0, 0, 0, 1, 0, 1, 0, 0, 0x02, 0x02, 0x44, 0x01,
            0x00};
        gif.insert(gif.end(), control.begin(), control.end());
        gif.insert(gif.end(), image.begin(), image.end());
    }
    const Bytes comment{0x21, 0xFE, 0x02, 'h', 'i', 0x00};
    gif.insert(gif.end(), comment.begin(), comment.end());
    gif.push_back(0x3B);
    Put("CPictureEx", "two-frames", gif);
}

void SideFiles() {
    PutText("CMediaSubtitle", "pos", "100;Total 5.00\x1B\xFFThank you\r\n101;x\n-5;neg\n");
    // 9223372036854775807 is the largest signed 64-bit number, so adding anything positive to it
    // no longer fits.
    PutText("CMediaSubtitle", "metadata", "100;30;person\n 9223372036854775807;5;sat\n");
}

}  // namespace

// Takes exactly one argument and returns 2 without writing anything otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    g_root = argv[1];
    Recordings();
    Lists();
    Streams();
    Replies();
    NvrReplies();
    Profiles();
    Gifs();
    SideFiles();
    return 0;
}
