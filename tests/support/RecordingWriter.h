// Writes recordings in the recorders' AVI / ".nvr" layout around frames from TestEncoder, and
// returns what it wrote (chunk positions, sizes, flags, times and payloads) so that tests can
// compare what a reader finds against the truth.
//
// Layout written (little-endian, field by field):
//   0    "RIFF" size "AVI "
//   12   "LIST" size "hdrl"
//   24   "avih" 56 + main header
//   88   "LIST" size "strl"; 100 "strh" 56 (type "vids" at 108, handler code at 112);
//        164 "strf" 40 + BITMAPINFOHEADER (compression code at 188, same four characters)
//   without audio, the header list ends at 212, then:
//   212  "JUNK" 120: zeros; in ".nvr" files byte 256 is the password length, 257.. the password
//   340  "JUNK" 262: "Tarv" at 348, then the camera name field at 352 (257 bytes, NUL-padded)
//   with audio, the header list holds both fixed fields in a "JUNK" chunk at 212 (same offsets
//   256, 348 and 352), and the audio "strl" follows it at 610 inside the header list.
//   then optional "LIST" "INFO", optional top-level "JUNK", "LIST" "movi" with "00dc" video and
//   "01wb" audio chunks (odd sizes padded by one byte), optional "idx1", optional "RIFF" "AVIX"
//   parts each holding one "LIST" "movi".
// Every video chunk's data starts with the 24-byte recorder header unless disabled.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestEncoder.h"

namespace tarv::test {

// Which of a codec's three codec codes goes to offsets 112 and 188.
enum class CodecCodeVariant {
    Default,  // Nvr for ".nvr" files, Plain otherwise
    Plain,    // "H264", "MJPG", "DIVX", "MXPG", "HEVC"
    D,        // "D264", "DJPG", "DPG4", "DXPG", "DEVC"
    Nvr,      // "XXXX", "ZZZZ", "YYYY", "WWWW", "VVVV"
};

// The four-character code of a codec in a variant (Default counts as Plain).
std::string CodecCode(TestVideoCodec codec, CodecCodeVariant variant);

enum class IndexMode {
    Relative,  // idx1 offsets counted from the "movi" code (media list position + 8)
    Absolute,  // idx1 offsets are file positions
    None,      // no idx1; the avih flags do not claim an index
};

// The 24-byte recorder header of one video chunk, before it is serialised.
struct RecorderHeaderFields {
    int32_t time_utc = 0;   // bytes 0-3
    uint8_t zone_code = 0;  // byte 5: 0 none, else offset east in hours = (100 - z) / 4
    uint8_t marker[4] = {'T', 'R', 'V', 1};  // bytes 8-11; all 0 means "no recorder header"
    bool jooe = false;                       // bytes 16-19 "jooe"
    uint8_t frame_type = 0;  // byte 23; filled from the key flag (1, or 176 with "jooe")
};

struct RecordingSpec {
    VideoSpec video;                             // what to encode (ignored when `frames` is set)
    const EncodedVideo* frames = nullptr;        // use these frames instead of encoding
    AudioSpec audio;                             // codec None: no audio stream
    const EncodedAudio* audio_frames = nullptr;  // use these instead of encoding

    std::string extension = ".avi";  // ".avi" or ".nvr": picks the Default codec code variant
    CodecCodeVariant code_variant = CodecCodeVariant::Default;
    // Write the password length byte (256) and text (257..); ".nvr" files carry them.
    bool nvr_password_field = false;
    std::string password;  // at most 82 bytes

    bool recorder_headers = true;    // false: plain AVI frames (no 24-byte header)
    bool jooe = false;               // variant tag "jooe" with key byte 176
    int64_t start_utc = 1704189600;  // 2024-01-02 10:00:00 UTC; frame i: start + i / fps
    uint8_t zone_code = 68;          // +8 h
    // Called for every video frame (0-based) after the fields were filled; may change anything,
    // e.g. time 0 in the first frames, or zone codes that change.
    std::function<void(int, RecorderHeaderFields&)> header_hook;

    std::string camera_name = "Camera 1";   // UTF-8; cut to 256 bytes (NUL-terminated field)
    bool camera_name_unterminated = false;  // fill all 257 bytes of the field, no NUL

    IndexMode index = IndexMode::Relative;
    // Video frames from this number on (with their audio) go into "AVIX" parts of
    // `avix_frames_per_part` frames each; 0: no extension parts.
    int avix_from_frame = 0;
    int avix_frames_per_part = 0;  // 0: everything after avix_from_frame in one part

    bool info_list = false;         // a "LIST" "INFO" with an "ISFT" text before the media list
    bool junk_before_movi = false;  // a top-level "JUNK" chunk before the media list
    // Data bytes of a top-level chunk with an unknown identifier ("tarv", zero data) before the
    // media list, which a reader has to step over; 0: none.
    int unknown_chunk_before_movi = 0;

    int rate = 0, scale = 0;  // stream header rate / scale; 0: fps / 1
};

// One chunk as written.
struct WrittenChunk {
    std::string id;         // "00dc" or "01wb"
    uint64_t position = 0;  // file position of the 8-byte head
    uint32_t size = 0;      // data size (recorder header included), before padding
    bool video = true;
    bool key = false;              // video key frame (audio: false)
    uint32_t idx1_flags = 0;       // flags written to idx1 (0x10 key video, 0x10 audio, 0 other)
    int ordinal = 0;               // 0-based number among the chunks of its kind, file order
    int part = 0;                  // 0 first RIFF, 1.. AVIX parts
    bool indexed = false;          // listed in idx1
    RecorderHeaderFields header;   // video with recorder header only
    int64_t local_time = -1;       // header time + zone offset; -1 without recorder header
    std::vector<uint8_t> payload;  // codec bytes (after the recorder header)
};

struct WrittenRecording {
    std::string path;            // empty when only built in memory
    std::vector<uint8_t> bytes;  // the whole file
    uint64_t riff_size = 0;
    uint64_t avih_position = 0;
    uint64_t video_strh_position = 0;
    uint64_t audio_strh_position = 0;  // 0 without audio
    uint64_t movi_position = 0;        // position of the "LIST" head
    uint64_t movi_size = 0;            // its size field
    uint64_t idx1_position = 0;        // 0 without index
    uint64_t idx1_size = 0;
    std::vector<std::pair<uint64_t, uint64_t>> avix;  // (position of "RIFF", size field)
    std::string codec_code;                           // the four characters at 112 and 188
    int video_codec_type = 0;                         // engine CodecType of the video
    int audio_codec_type = 0;                         // engine CodecType of the audio kind (0 none)
    uint16_t audio_format_tag = 0;                    // 1 PCM, 6 A-law, 7 mu-law, 69 G.726, 255 AAC
    uint8_t audio_bits = 0;                           // bits per sample written to the wave format
    std::vector<WrittenChunk> chunks;                 // every chunk, file order
    EncodedVideo video;
    EncodedAudio audio;

    // Local times of the first and last video frames (recorder headers), -1 without headers.
    int64_t FirstLocalTime() const;
    int64_t LastLocalTime() const;
    std::vector<const WrittenChunk*> VideoChunks() const;
    std::vector<const WrittenChunk*> AudioChunks() const;
};

// Zone offset in whole seconds for a zone code, as recorders mean it ((100 - z) / 4 hours;
// 0 for z == 0).
int64_t ZoneOffsetSeconds(uint8_t zone_code);

// Builds the recording in memory.
WrittenRecording BuildRecording(const RecordingSpec& spec);
// Builds it and writes it to `path` (fails the current test on error).
WrittenRecording WriteRecording(const std::string& path, const RecordingSpec& spec);

// Serialises a recorder header (24 bytes).
std::vector<uint8_t> SerializeRecorderHeader(const RecorderHeaderFields& fields);

// ---- file names and lists ----

// "YYYYMMDD-HHMMSS-HHMMSS<suffix><ext>" from local start and end seconds (end may be on the next
// day; only its time of day is written). Example: "20240102-100000-100500_CH01.avi".
std::string RecordingFileName(int64_t start_local, int64_t end_local,
                              const std::string& suffix = "", const std::string& ext = ".avi");
// "Rec_Group_<channel>_YYYYMMDD-HHMMSS_MMm-SSs<ext>"
std::string GroupRecordingName(const std::string& channel, int64_t start_local, int minutes,
                               int seconds, const std::string& ext = ".avi");
// "Rec_Group_<channel>_YYYY-MM-DD@HH-MM-SS_MMm+SSs<ext>"
std::string GroupRecordingNameAt(const std::string& channel, int64_t start_local, int minutes,
                                 int seconds, const std::string& ext = ".avi");
// A ".nodata" placeholder name for a span without video: RecordingFileName(..., ".nodata").
std::string NodataName(int64_t start_local, int64_t end_local, const std::string& suffix = "");

enum class LineEnd { Lf, CrLf };
// Writes a ".da" list: one UTF-8 path per line. `last_line_end` false leaves the last line
// without its line end.
void WriteDaList(const std::string& path, const std::vector<std::string>& lines,
                 LineEnd line_end = LineEnd::Lf, bool last_line_end = true);

// Writes bytes (e.g. a recording changed by a test) to a file, replacing it.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// Overwrites 4 bytes little-endian at `at` (fails the current test past the end).
void PatchLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value);

// Little-endian readers for tests that look at written bytes.
uint32_t ReadLe32(const std::vector<uint8_t>& bytes, size_t at);
uint16_t ReadLe16(const std::vector<uint8_t>& bytes, size_t at);

}  // namespace tarv::test
