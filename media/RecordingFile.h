// The recorders' recording layout (".avi" and ".nvr": one RIFF "AVI " file, with OpenDML
// "AVIX" parts when long) and its parser.
//
// Layout as read (little-endian throughout):
// - top level: "RIFF" size "AVI ", "LIST" "hdrl", optional "LIST" "INFO" and "JUNK", "LIST"
//   "movi" with "00dc" video and "01wb" audio chunks, "idx1" (16-byte entries: id, flags,
//   offset, size; offsets relative to the "movi" code or absolute), then "RIFF" "AVIX" parts;
// - offset 112: the four-character codec code; offset 352: the camera name (257 bytes, UTF-8);
// - every video chunk written by a recorder starts with a 24-byte RecorderFrameHeader.
//
// Every size from the file is checked before use: chunk sizes are unsigned, so every step of a
// walk moves forward; walks stop at the file length; the index is read in bounded blocks; a
// chunk is indexed only when it lies inside the file and its data fits a frame record
// (kMaxFramePayload), so the index never holds more than the file and a reader never allocates
// more than one frame's bound for a chunk; positions are 64-bit, so files of 4 GiB and more are
// read correctly. Frame rates are clamped into a sane range (RecordingFileInfo::kMinFrameRate to
// kMaxFrameRate). Times come only from frames whose header states one, and a duration is never
// negative.
//
// Opening costs a read of the heads, the index and the headers of the frames at both ends: the
// codecs come from libavformat's reading of the stream headers, without decoding. Only a stream
// header without a frame rate makes the open decode the first frames to find one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "media/CodecType.h"

class CMediaFile;
enum class IndexLoad;

// Four-character code as stored in the file (first character in the low byte).
constexpr uint32_t FourCC(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// The recorder's header at the start of every video chunk.
struct RecorderFrameHeader {
    static constexpr size_t kTimeBytes = 12;  // time, zone, marker
    static constexpr size_t kFullBytes = 24;  // also the variant tag and the frame type

    int32_t time = 0;        // bytes 0-3: seconds since 1970, UTC
    uint8_t zoneCode = 0;    // byte 5: 0 none, else offset east in hours = (100 - z) / 4
    uint8_t marker[4] = {};  // bytes 8-11: all 0 means a plain AVI frame without recorder header
    uint8_t tag[4] = {};     // bytes 16-19: "jooe" or anything else
    uint8_t frameType = 0;   // byte 23: 1 key frame; 176 with the "jooe" tag

    // Reads the header from the first n bytes (12 or more; the tag and type need 24).
    static bool Parse(const uint8_t* data, size_t n, RecorderFrameHeader& out);
    bool HasMarker() const;
    bool IsJooe() const;
    bool IsKeyFrame() const;
    // Zone offset in hours for a zone code; 0 for code 0.
    static float ZoneHours(uint8_t zoneCode);
    // Whole seconds of a zone offset, the product taken in single precision and truncated.
    static int64_t ZoneOffsetSeconds(float zoneHours);
};

// One indexed chunk of a recording.
struct ChunkIndexEntry {
    uint32_t chunkId = 0;    // four-character code ("00dc", "01wb", or what idx1 says)
    uint32_t flags = 0;      // 0x10 key frame
    uint64_t position = 0;   // absolute position of the chunk's 8-byte head
    uint32_t size = 0;       // data size
    uint32_t ordinal = 0;    // 1-based among the chunks of its kind (0-based for ".nodata")
    int64_t frameTime = -1;  // local frame time, -1 until known

    static constexpr uint32_t kKeyFrame = 0x10;
    void Init() { *this = ChunkIndexEntry{}; }
    bool IsVideo() const { return chunkId == FourCC("00dc"); }
    bool IsAudio() const { return chunkId == FourCC("01wb"); }
    bool IsKeyFrame() const { return (flags & kKeyFrame) != 0; }
};

// What the parser found in one recording.
struct RecordingFileInfo {
    RecordingFileInfo() = default;
    RecordingFileInfo(const RecordingFileInfo&) = delete;  // videoFrames points into chunks
    RecordingFileInfo& operator=(const RecordingFileInfo&) = delete;

    // Frame rates a recording is described and paced with (frames per second). A stream
    // header's rate is clamped into this range: below one frame in ten seconds a damaged header
    // (a scale of 65281 for a rate of 1) would hold the player on one frame for hours, and above
    // a thousand a second the pacing would spin and the play position stand still.
    static constexpr double kMinFrameRate = 0.1;
    static constexpr double kMaxFrameRate = 1000.0;

    std::string path;  // UTF-8 path or URL
    int64_t fileLength = 0;
    int64_t riffSize = 0;
    int64_t mainHeaderPos = 0;
    uint8_t mainHeader[64] = {};
    int64_t videoHeaderPos = 0;
    int64_t audioHeaderPos = 0;
    uint8_t videoHeader[64] = {};
    uint8_t audioHeader[64] = {};
    int64_t moviPos = 0;   // position of the media list's "LIST" head
    int64_t moviSize = 0;  // its size field
    int64_t indexPos = 0;  // "idx1" head; 0 without one
    int64_t indexSize = 0;
    int64_t audioBytes = 0;  // sum of the indexed audio chunks' data sizes
    std::vector<std::pair<int64_t, int64_t>> extensions;  // "AVIX" parts: position, size
    bool recorderTimes = false;  // start, duration and zone come from headers or the name
    int64_t startTime = -1;      // local seconds of the first frame, -1 when unknown
    float zoneHours = 0.0f;
    std::string cameraName;  // UTF-8
    int64_t duration = 0;    // seconds, never negative
    double frameRate = 0.0;  // within [kMinFrameRate, kMaxFrameRate]; 0 when unknown
    int32_t videoCodec = CODEC_NONE;
    int32_t audioCodec = CODEC_NONE;
    int64_t videoFrameCount = 0;
    int64_t audioChunkCount = 0;
    // Every indexed chunk in index order. A deque keeps entry addresses stable while it grows.
    // Empty until LoadIndex when the recording was parsed with IndexLoad::WhenUsed.
    std::deque<ChunkIndexEntry> chunks;
    // One pair per video chunk, in index order: position in `chunks`, the entry.
    std::vector<std::pair<uint32_t, ChunkIndexEntry*>> videoFrames;

    // Clears every field (start time -1), keeping the path.
    void Reset();
    // Frees the index; the description can be reused after Reset.
    void Free();
    // Appends an entry and counts it (ordinal, video-frame list, audio byte total).
    ChunkIndexEntry& AddChunk(uint32_t id, uint32_t flags, uint64_t position, uint32_t size);

    // Makes sure that `chunks` and `videoFrames` are held: a recording parsed with
    // IndexLoad::WhenUsed reads its index now, once, from `file` when given (an open reader of
    // this recording) or from its path; anything else returns at once. Thread-safe: call it
    // before touching the index on any thread. False when the index is empty (the file could
    // not be read again, or changed).
    bool LoadIndex(CMediaFile* file = nullptr);

    // The first and last few video entries of a recording whose index is not held yet: enough
    // for the open to read the times at both ends. Filled by the parser; their frame times are
    // handed to the real entries when the index is loaded.
    static constexpr size_t kEdgeFrames = 6;
    struct EdgeFrames {
        ChunkIndexEntry head[kEdgeFrames];
        ChunkIndexEntry tail[kEdgeFrames];  // video frame i at tail[i % kEdgeFrames]
    };
    std::unique_ptr<EdgeFrames> edges;  // only while the index is deferred
    // Every "idx1" chunk the parser met, with the media list position known at that point (it
    // decides how the offsets count), so that a deferred load reads the same entries.
    struct IndexChunk {
        int64_t position = 0;
        uint32_t size = 0;
        int64_t moviPos = 0;
    };
    std::vector<IndexChunk> indexChunks;

  private:
    std::mutex indexLock_;  // guards loading a deferred index
    std::atomic<bool> indexDeferred_{false};

    friend bool ParseRecordingFile(RecordingFileInfo&, CMediaFile&, IndexLoad);
};

// A frame rate clamped into [RecordingFileInfo::kMinFrameRate, RecordingFileInfo::kMaxFrameRate];
// 0 (unknown) for 0, negative rates, NaN and infinities.
double ClampFrameRate(double rate);

// When a parse builds the chunk index: at once, or on the first LoadIndex. A set of many
// recordings opens far faster, and holds far less, without the indexes of the recordings that
// are never played; the counts, times and lengths are read either way.
enum class IndexLoad { Now, WhenUsed };

// Parses one open recording into info (info.path must be set). False when the file is not a
// RIFF "AVI " file that libavformat reads, or lacks the RIFF size, main header, video stream
// header, media list or index.
bool ParseRecordingFile(RecordingFileInfo& info, CMediaFile& file, IndexLoad load = IndexLoad::Now);

// Walks one "hdrl" list between two positions: main header, stream headers, frame rate and
// audio codec.
void ParseHeaderList(CMediaFile& file, RecordingFileInfo& info, int64_t start, int64_t end);

// Indexes the "00dc" and "01wb" chunks between two positions (end clamped to the file length).
void ScanMoviChunks(CMediaFile& file, RecordingFileInfo& info, int64_t start, int64_t end);

// Start and end (local seconds) from a recording's file name: "YYYYMMDD-HHMMSS-HHMMSS...", or a
// "Rec_Group" name. Every field must be present and valid; otherwise both are 0 and the result
// is false. An end before the start passed midnight and gets one day added.
bool ParseRecordingNameTimes(const std::string& name, int64_t& start, int64_t& end);

// Rewrites a "Rec_Group_<x>_YYYYMMDD-HHMMSS_MMm-SSs" or "..._YYYY-MM-DD@HH-MM-SS_MMm+SSs" name
// into "YYYYMMDD-HHMMSS-HHMMSS" (date, start, end of day). False, name unchanged, when it does
// not have that form.
bool NormalizeGroupRecordingName(std::string& name);

// Video codec type of a four-character codec code (three spellings per codec); 0 when unknown.
int32_t CodecTypeFromCodecCode(uint32_t code);

// Maps an FFmpeg codec id (AVCodecID) onto the codec numbering; 0 for anything else.
int32_t CodecTypeFromAVCodecID(int codecId);
// The reverse for video: the FFmpeg codec id that decodes a video CodecType (H.264, H.265,
// MPEG-4 part 2, MJPEG, MxPEG); -1 for any other type.
int32_t AVCodecIdFromVideoCodecType(int32_t codecType);

// Fills info as the placeholder of a ".nodata" span: one empty one-second video entry per
// second between the name's times. False when the name carries no times.
bool MakeNoDataRecording(const std::string& path, RecordingFileInfo& info);

// True when the path ends with the suffix, ignoring letter case.
bool PathEndsWithNoCase(const std::string& path, const char* suffix);
