#include "media/RecordingFile.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "base/DebugTrace.h"
#include "base/TextConversions.h"
#include "base/TimeConversions.h"
#include "media/AssembledFrame.h"
#include "media/CMediaFile.h"
#include "platform/Trace.h"

namespace {

// A view of bytes read from a file whose getters cannot run past the data (0 outside it).
struct ByteView {
    const uint8_t* data = nullptr;
    size_t size = 0;

    uint32_t U8(size_t at) const { return at < size ? data[at] : 0; }
    uint32_t U16(size_t at) const { return U8(at) | U8(at + 1) << 8; }
    uint32_t U32(size_t at) const { return U16(at) | U16(at + 2) << 16; }
    int32_t I32(size_t at) const { return static_cast<int32_t>(U32(at)); }
};

// The little-endian 32-bit value at p (four bytes the caller has checked).
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads a file through two windows of bytes, so that walks over many small heads cost one read
// per window instead of one per head, and the front of the file (heads, codec code, camera name,
// first frames) stays at hand while the other window visits the index and the last frames. A
// window starts small, for the scattered reads of an open, and doubles while reads run on in one
// direction (the scan of a media list, a search for a frame time), up to kMaxSpan. Bytes past
// the end of the file read as 0 through Get.
class WindowReader {
  public:
    static constexpr size_t kMaxGet = 4 * 1024;    // largest piece one Get returns
    static constexpr size_t kMaxSpan = 64 * 1024;  // largest piece one Span returns

    explicit WindowReader(CMediaFile& file) : file_(file), length_(file.Length()) {}

    // Bytes [pos, pos + n) with n <= kMaxGet; missing bytes are 0. The view lives until the
    // next call.
    ByteView Get(int64_t pos, size_t n) {
        if (n > kMaxGet || pos < 0) {
            return {};
        }
        const ByteView held = Span(pos, n);
        if (held.size == n) {
            return held;
        }
        std::memset(scratch_, 0, n);
        if (held.size > 0) {
            std::memcpy(scratch_, held.data, held.size);
        }
        return {scratch_, n};
    }

    // Bytes from pos as the file holds them, n at most (n <= kMaxSpan): fewer at its end. The
    // view lives until the next call.
    ByteView Span(int64_t pos, size_t n) {
        if (n > kMaxSpan || pos < 0 || pos >= length_) {
            return {};
        }
        const int64_t end = std::min(pos + static_cast<int64_t>(n), length_);
        Window* w = Holding(pos, end);
        if (w == nullptr) {
            w = &Fill(pos, end);
        }
        if (pos < w->start || pos >= w->End()) {
            return {};  // the read failed
        }
        const size_t avail = static_cast<size_t>(w->End() - pos);
        return {w->bytes.get() + (pos - w->start), std::min(avail, n)};
    }

    // The first position in [from, end) whose byte is one of `bytes`; `end` when there is none.
    // Walks that look for a head one byte at a time jump with it over bytes that cannot start
    // one, a window at a time.
    int64_t NextByteOf(int64_t from, int64_t end, std::string_view bytes) {
        bool wanted[256] = {};
        for (const char c : bytes) {
            wanted[static_cast<uint8_t>(c)] = true;
        }
        end = std::min(end, length_);
        int64_t pos = std::max<int64_t>(from, 0);
        while (pos < end) {
            const ByteView v = Span(pos, kMaxSpan);
            if (v.size == 0 || Failed()) {
                return end;  // nothing more could be read
            }
            const size_t stop = static_cast<size_t>(std::min<int64_t>(end - pos, v.size));
            for (size_t i = 0; i < stop; ++i) {
                if (wanted[v.data[i]]) {
                    return pos + static_cast<int64_t>(i);
                }
            }
            pos += static_cast<int64_t>(stop);
        }
        return end;
    }

    int64_t Length() const { return length_; }
    // A read of the file failed (a remote reader gives up for good): the bytes it left as zeros
    // are no heads, and every walk stops.
    bool Failed() const { return file_.ReadFailed(); }

  private:
    static constexpr size_t kMinWindow = 4 * 1024;

    struct Window {
        std::unique_ptr<uint8_t[]> bytes;
        int64_t start = -1;
        size_t got = 0;
        size_t size = kMinWindow;  // bytes read at the last fill
        uint64_t used = 0;         // when it last served a read

        int64_t End() const { return start + static_cast<int64_t>(got); }
    };

    Window* Holding(int64_t pos, int64_t end) {
        for (Window& w : windows_) {
            if (w.start >= 0 && pos >= w.start && end <= w.End()) {
                w.used = ++clock_;
                return &w;
            }
        }
        return nullptr;
    }

    // Reads the window for [pos, end): the window read last when the reads start in it or run
    // on from it in one direction (it grows), else the other one (the front of the file stays).
    Window& Fill(int64_t pos, int64_t end) {
        Window& recent = windows_[0].used >= windows_[1].used ? windows_[0] : windows_[1];
        Window& other = &recent == &windows_[0] ? windows_[1] : windows_[0];
        const int64_t size = static_cast<int64_t>(recent.size);
        const bool onward = recent.start >= 0 && pos >= recent.start && pos < recent.End() + size;
        const bool backward = recent.start >= 0 && pos < recent.start && end > recent.start - size;
        Window& w = onward || backward ? recent : other;
        w.size = onward || backward ? std::min(recent.size * 2, kMaxSpan) : kMinWindow;
        if (!backward && length_ - pos <= static_cast<int64_t>(kMaxSpan)) {
            w.size = kMaxSpan;  // the rest of the file, which holds the index, in one read
        }
        // Going backwards the window ends where the asked bytes end, so that the next step back
        // finds its bytes in it too.
        w.start = backward ? std::max<int64_t>(0, end - static_cast<int64_t>(w.size)) : pos;
        const size_t want = static_cast<size_t>(
            std::min<int64_t>(std::max<int64_t>(static_cast<int64_t>(w.size), end - w.start),
                              static_cast<int64_t>(kMaxSpan)));
        if (!w.bytes) {
            w.bytes = std::make_unique_for_overwrite<uint8_t[]>(kMaxSpan);
        }
        w.got = w.start < length_ ? file_.Read(w.start, w.bytes.get(), want) : 0;
        w.used = ++clock_;
        return w;
    }

    CMediaFile& file_;
    int64_t length_;
    Window windows_[2];
    uint64_t clock_ = 0;
    uint8_t scratch_[kMaxGet];
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads exactly `digits` decimal digits at text[at]; false when any is missing.
bool Digits(const std::string& text, size_t at, int digits, int& out) {
    if (at + static_cast<size_t>(digits) > text.size()) {
        return false;
    }
    int v = 0;
    for (int i = 0; i < digits; ++i) {
        const char c = text[at + static_cast<size_t>(i)];
        if (!IsDigit(c)) {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

bool ValidDate(int year, int month, int day) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1970 || month < 1 || month > 12 || day < 1) {
        return false;
    }
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

bool ValidTimeOfDay(int h, int m, int s) {
    return h < 24 && m < 60 && s < 60;
}

int64_t CalendarSeconds(int year, int month, int day, int h, int m, int s) {
    tarv::SystemTime st;
    st.wYear = static_cast<uint16_t>(year);
    st.wMonth = static_cast<uint16_t>(month);
    st.wDay = static_cast<uint16_t>(day);
    st.wHour = static_cast<uint16_t>(h);
    st.wMinute = static_cast<uint16_t>(m);
    st.wSecond = static_cast<uint16_t>(s);
    return SystemTimeToUnixTime(st);
}

// Recognisable chunk ids in a media list that are skipped by their size rather than crawled
// through: indexes ("ix##", "idx1"), padding, and other streams' data ("##dc", "##db", "##wb",
// "##pc", "##tx"). Skipping them keeps the crawl from taking the "00dc" inside an index for a
// chunk head.
bool IsSkippableChunkId(const ByteView& head) {
    const char c0 = static_cast<char>(head.U8(0)), c1 = static_cast<char>(head.U8(1));
    const char c2 = static_cast<char>(head.U8(2)), c3 = static_cast<char>(head.U8(3));
    if (c0 == 'i' && c1 == 'x' && IsDigit(c2) && IsDigit(c3)) {
        return true;
    }
    const uint32_t id = head.U32(0);
    if (id == FourCC("JUNK") || id == FourCC("idx1")) {
        return true;
    }
    if (IsDigit(c0) && IsDigit(c1)) {
        return (c2 == 'd' && (c3 == 'c' || c3 == 'b')) || (c2 == 'w' && c3 == 'b') ||
               (c2 == 'p' && c3 == 'c') || (c2 == 't' && c3 == 'x');
    }
    return false;
}

// ---- probe through libavformat, reading through the CMediaFile ----

struct ProbeIo {
    CMediaFile* file;
    WindowReader* reader;  // reads through the parse's windows when set
    int64_t pos;
};

int ProbeRead(void* opaque, uint8_t* buf, int size) {
    auto* io = static_cast<ProbeIo*>(opaque);
    if (size <= 0 || io->pos >= io->file->Length()) {
        return AVERROR_EOF;
    }
    size_t got = 0;
    if (io->reader != nullptr) {
        const ByteView v =
            io->reader->Span(io->pos, std::min(static_cast<size_t>(size), WindowReader::kMaxSpan));
        if (v.size > 0) {  // a failed read gives an empty view without bytes
            std::memcpy(buf, v.data, v.size);
        }
        got = v.size;
    } else {
        got = io->file->Read(io->pos, buf, static_cast<size_t>(size));
    }
    if (got == 0) {
        return AVERROR_EOF;
    }
    io->pos += static_cast<int64_t>(got);
    return static_cast<int>(got);
}

int64_t ProbeSeek(void* opaque, int64_t offset, int whence) {
    auto* io = static_cast<ProbeIo*>(opaque);
    const int64_t length = io->file->Length();
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return length;
        case SEEK_SET:
            break;
        case SEEK_CUR:
            offset += io->pos;
            break;
        case SEEK_END:
            offset += length;
            break;
        default:
            return -1;
    }
    if (offset < 0) {
        return -1;
    }
    io->pos = offset;
    return offset;
}

// How much the libavformat probe looks at.
enum class ProbeDepth {
    // The stream headers only, read front to back up to the media list: the codecs. Nothing is
    // decoded and neither the index nor the media are read, so an open stays cheap.
    Headers,
    // Also the stream information found by decoding the first frames: the frame rate of a
    // stream whose header states none.
    Streams,
};

struct ProbeResult {
    int32_t videoCodec = CODEC_NONE;
    int32_t audioCodec = CODEC_NONE;
    double frameRate = 0.0;  // only at depth Streams
};

// Probes the recording: false when libavformat cannot open it or finds no video stream.
// Otherwise gives the codec types of the last video and audio streams and, at depth Streams,
// the video stream's frame rate.
bool ProbeWithAvformat(CMediaFile& file, WindowReader& reader, const std::string& path,
                       ProbeDepth depth, ProbeResult& out) {
    const bool streams = depth == ProbeDepth::Streams;
    const int ioBufferSize = streams ? 32 * 1024 : 4 * 1024;
    // The headers are read through the parse's windows, which then hold them for the walk.
    ProbeIo io{&file, streams ? nullptr : &reader, 0};
    auto* ioBuffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(ioBufferSize)));
    if (ioBuffer == nullptr) {
        return false;
    }
    AVIOContext* avio =
        avio_alloc_context(ioBuffer, ioBufferSize, 0, &io, &ProbeRead, nullptr, &ProbeSeek);
    if (avio == nullptr) {
        av_free(ioBuffer);
        return false;
    }
    if (!streams) {
        avio->seekable = 0;  // the reader then stops at the media list instead of loading indexes
    }
    AVFormatContext* ctx = avformat_alloc_context();
    bool ok = false;
    if (ctx != nullptr) {
        ctx->pb = avio;
        ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
        // The stream headers give the codecs; a short analysis is enough.
        ctx->probesize = 1 << 20;
        ctx->max_analyze_duration = 2 * AV_TIME_BASE;
        const AVInputFormat* avi = av_find_input_format("avi");
        if (avformat_open_input(&ctx, path.c_str(), avi, nullptr) == 0) {
            if (!streams || avformat_find_stream_info(ctx, nullptr) >= 0) {
                if (tarv::TraceEnabled()) {
                    av_dump_format(ctx, 0, path.c_str(), 0);
                }
                const AVStream* video = nullptr;
                const AVStream* audio = nullptr;
                for (unsigned i = 0; i < ctx->nb_streams; ++i) {
                    const AVStream* st = ctx->streams[i];
                    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                        video = st;
                    } else if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
                        audio = st;
                    }
                }
                if (video != nullptr) {
                    ok = true;
                    if (streams) {
                        const AVRational r = video->r_frame_rate;
                        out.frameRate = r.den != 0 ? double(r.num) / double(r.den) : 0.0;
                    }
                    out.videoCodec = CodecTypeFromAVCodecID(video->codecpar->codec_id);
                    if (audio != nullptr) {
                        out.audioCodec = CodecTypeFromAVCodecID(audio->codecpar->codec_id);
                    }
                }
            }
            avformat_close_input(&ctx);
        } else {
            ctx = nullptr;  // freed by the failed open
        }
        avformat_free_context(ctx);
    }
    av_freep(&avio->buffer);
    avio_context_free(&avio);
    return ok;
}

int32_t AudioCodecFromFormatTag(uint32_t tag, uint32_t bits, int32_t current) {
    switch (tag) {
        case 1:
            return CODEC_PCM;
        case 6:
            return CODEC_G711A;
        case 7:
            return CODEC_G711U;
        case 69:
            switch (bits) {
                case 2:
                    return CODEC_G726_16;
                case 3:
                    return CODEC_G726_24;
                case 4:
                    return CODEC_G726_32;
                case 5:
                    return CODEC_G726_40;
                default:
                    return CODEC_NONE;
            }
        case 255:
            return CODEC_AAC;
        default:
            return current;
    }
}

// Largest idx1 block read at once, whatever the index size claims.
constexpr size_t kIndexBlock = WindowReader::kMaxSpan;

// Whether a chunk of this data size at this head position can be indexed: it lies inside the
// file, and its data fits a frame record (a larger one could never be delivered; reading it
// would only cost memory and time).
bool ChunkFits(int64_t position, uint32_t size, int64_t fileLength) {
    return position >= 0 && size <= kMaxFramePayload && position + 8 + int64_t{size} <= fileLength;
}

// Where the walks put the chunks they find.
class IndexSink {
  public:
    enum class Mode {
        Describe,   // index and counts (the parse with IndexLoad::Now)
        CountOnly,  // counts and edge frames only (the parse with IndexLoad::WhenUsed)
        StoreOnly,  // index only, counted at the open (the deferred load)
    };

    IndexSink(RecordingFileInfo& info, Mode mode) : info_(info), mode_(mode) {}

    bool Stores() const { return mode_ != Mode::CountOnly; }
    int64_t Entries() const { return entries_; }

    void Add(uint32_t id, uint32_t flags, uint64_t position, uint32_t size) {
        ++entries_;
        if (mode_ == Mode::Describe) {
            info_.AddChunk(id, flags, position, size);
            return;
        }
        const bool video = id == FourCC("00dc");
        const bool audio = id == FourCC("01wb");
        const int64_t ordinal = video ? ++video_ : audio ? ++audio_ : 0;
        if (mode_ == Mode::StoreOnly) {
            ChunkIndexEntry& e = info_.chunks.emplace_back();
            Fill(e, id, flags, position, size, ordinal);
            if (video) {
                info_.videoFrames.emplace_back(static_cast<uint32_t>(info_.chunks.size() - 1), &e);
            }
            return;
        }
        if (video) {
            info_.videoFrameCount = video_;
            constexpr int64_t kEdge = RecordingFileInfo::kEdgeFrames;
            ChunkIndexEntry e;
            Fill(e, id, flags, position, size, ordinal);
            if (ordinal <= kEdge) {
                info_.edges->head[ordinal - 1] = e;
            }
            info_.edges->tail[(ordinal - 1) % kEdge] = e;
        } else if (audio) {
            info_.audioChunkCount = audio_;
            info_.audioBytes += size;
        }
    }

  private:
    static void Fill(ChunkIndexEntry& e, uint32_t id, uint32_t flags, uint64_t position,
                     uint32_t size, int64_t ordinal) {
        e.chunkId = id;
        e.flags = flags;
        e.position = position;
        e.size = size;
        e.ordinal = static_cast<uint32_t>(ordinal);
    }

    RecordingFileInfo& info_;
    Mode mode_;
    int64_t entries_ = 0;
    int64_t video_ = 0;
    int64_t audio_ = 0;
};

// Reads the entries of one "idx1" chunk. `moviPos` is the media list met before it: offsets
// below it count from its "movi" code.
void ReadIndex(WindowReader& reader, IndexSink& sink, RecordingFileInfo& info,
               const RecordingFileInfo::IndexChunk& index) {
    const int64_t dataStart = index.position + 8;
    // Only whole entries that lie inside the file are read.
    const int64_t avail = std::max<int64_t>(0, info.fileLength - dataStart);
    const int64_t entries = std::min<int64_t>(index.size / 16, avail / 16);
    if (entries <= 0) {
        return;
    }
    if (sink.Stores()) {
        // Most entries of a recording's index are video frames (an index whose entries point
        // elsewhere reserves no more than a long recording's worth).
        constexpr int64_t kMostReserved = 1 << 20;
        info.videoFrames.reserve(info.videoFrames.size() +
                                 static_cast<size_t>(std::min(entries, kMostReserved)));
    }
    bool decided = false;
    int64_t base = 0;
    for (int64_t done = 0; done < entries && !reader.Failed();) {
        const int64_t batch = std::min<int64_t>(entries - done, kIndexBlock / 16);
        const ByteView block = reader.Span(dataStart + done * 16, static_cast<size_t>(batch * 16));
        const int64_t whole = static_cast<int64_t>(block.size / 16);
        for (int64_t i = 0; i < whole; ++i) {
            const uint8_t* entry = block.data + i * 16;  // whole entries only: all inside
            const uint32_t id = Le32(entry);
            const uint32_t flags = Le32(entry + 4);
            const uint32_t offset = Le32(entry + 8);
            const uint32_t chunkSize = Le32(entry + 12);
            if (!decided) {
                // The first entry decides: offsets below the media list count from its "movi"
                // code, otherwise they are file positions.
                decided = true;
                base = static_cast<int64_t>(offset) < index.moviPos ? index.moviPos + 8 : 0;
            }
            const int64_t chunkPos = base + offset;
            if (!ChunkFits(chunkPos, chunkSize, info.fileLength)) {
                continue;  // not a chunk of this recording that could be read
            }
            sink.Add(id, flags, static_cast<uint64_t>(chunkPos), chunkSize);
        }
        if (whole < batch) {
            break;  // short read
        }
        done += batch;
    }
}

// A video frame's recorder header as far as times go.
struct FrameTime {
    int32_t time = 0;
    uint8_t zone = 0;
    bool marker = false;

    // A recorder time: the header is there and states a time after 1970.
    bool Timed() const { return marker && time > 0; }
};

// Whether a video chunk is long enough to hold the time fields of a recorder header.
bool HoldsTime(const ChunkIndexEntry& e) {
    return e.size > RecorderFrameHeader::kTimeBytes;
}

FrameTime ReadFrameTime(WindowReader& reader, const ChunkIndexEntry& e) {
    FrameTime ft;
    if (!HoldsTime(e)) {
        return ft;
    }
    ByteView v = reader.Get(static_cast<int64_t>(e.position) + 8, RecorderFrameHeader::kTimeBytes);
    RecorderFrameHeader h;
    RecorderFrameHeader::Parse(v.data, v.size, h);
    ft.time = h.time;
    ft.zone = h.zoneCode;
    ft.marker = h.HasMarker();
    return ft;
}

// How many further frames are looked at for a zone when the frame that gives a time has none.
constexpr int kZoneLookAround = 5;

// The video frames of a recording as the time reading sees them: from the index when it is
// held, else from the edge frames the open kept. A frame in between that the open did not keep
// is missing: the reading then stops and notes it, and the caller loads the index.
class VideoFrames {
  public:
    explicit VideoFrames(RecordingFileInfo& info)
        : info_(info),
          fromEdges_(info.edges != nullptr),
          count_(fromEdges_ ? info.videoFrameCount
                            : static_cast<int64_t>(info.videoFrames.size())) {}

    int64_t Count() const { return count_; }
    bool Missing() const { return missing_; }

    // Frame i, or null when it is missing (noted).
    ChunkIndexEntry* At(int64_t i) {
        if (!fromEdges_) {
            return info_.videoFrames[static_cast<size_t>(i)].second;
        }
        constexpr int64_t kEdge = RecordingFileInfo::kEdgeFrames;
        if (i < kEdge) {
            return &info_.edges->head[i];
        }
        if (i >= count_ - kEdge) {
            return &info_.edges->tail[i % kEdge];
        }
        missing_ = true;
        return nullptr;
    }

  private:
    RecordingFileInfo& info_;
    bool fromEdges_;
    int64_t count_;
    bool missing_ = false;
};

// The frame that gives one end of a recording's times, with its local time.
struct TimedFrame {
    int64_t index = -1;  // in the video-frame list; -1 when no frame carries a time
    int64_t localTime = 0;
    float zoneHours = 0.0f;
};

// Walks the video frames from `from` towards `stop` (inclusive) in direction `step` to the first
// one that carries a recorder time, however far that is. Frames without one (time 0, no header,
// too short) give no time. The zone is the first zone code met on the way, else one from up to
// kZoneLookAround further frames. Stops early when a frame is missing.
TimedFrame FindTimedFrame(WindowReader& reader, VideoFrames& frames, int64_t from, int64_t stop,
                          int step) {
    TimedFrame found;
    uint8_t zone = 0;
    int64_t i = from;
    for (; step > 0 ? i <= stop : i >= stop; i += step) {
        const ChunkIndexEntry* e = frames.At(i);
        if (e == nullptr) {
            return found;
        }
        if (!HoldsTime(*e)) {
            continue;
        }
        const FrameTime ft = ReadFrameTime(reader, *e);
        if (zone == 0 && ft.marker) {
            zone = ft.zone;
        }
        if (ft.Timed()) {
            found.index = i;
            found.localTime = ft.time;
            break;
        }
    }
    if (found.index < 0) {
        found.zoneHours = RecorderFrameHeader::ZoneHours(zone);
        return found;
    }
    int looked = 0;
    for (i = found.index + step;
         zone == 0 && i >= 0 && i < frames.Count() && looked < kZoneLookAround; i += step) {
        const ChunkIndexEntry* e = frames.At(i);
        if (e == nullptr) {
            return found;
        }
        if (!HoldsTime(*e)) {
            continue;
        }
        ++looked;
        zone = ReadFrameTime(reader, *e).zone;
    }
    found.zoneHours = RecorderFrameHeader::ZoneHours(zone);
    found.localTime += RecorderFrameHeader::ZoneOffsetSeconds(found.zoneHours);
    return found;
}

// Start time, duration and zone from the recorder headers of the first and last frames that
// carry a time (or from the file name). Local files only. A recording has recorder headers when
// the first and the last frames long enough to hold one carry the header's marker.
// False, with nothing changed, when a frame the reading needs is missing.
bool ReadRecorderTimes(WindowReader& reader, RecordingFileInfo& info) {
    VideoFrames frames(info);
    const int64_t count = frames.Count();
    auto holdsTime = [&](int64_t i) {
        const ChunkIndexEntry* e = frames.At(i);
        return e == nullptr || HoldsTime(*e);  // a missing frame ends the search
    };
    int64_t firstData = 0;
    while (firstData < count && !holdsTime(firstData)) {
        ++firstData;
    }
    if (firstData == count) {
        return true;  // no frame long enough for a header
    }
    int64_t lastData = count - 1;
    while (!holdsTime(lastData)) {
        --lastData;
    }
    if (frames.Missing()) {
        return false;
    }
    if (!ReadFrameTime(reader, *frames.At(firstData)).marker ||
        !ReadFrameTime(reader, *frames.At(lastData)).marker) {
        return true;  // plain frames: the recording keeps no recorder times
    }

    int64_t nameStart = 0;
    int64_t nameEnd = 0;
    const bool nameTimes = ParseRecordingNameTimes(info.path, nameStart, nameEnd);
    const TimedFrame first = FindTimedFrame(reader, frames, firstData, lastData, +1);
    if (frames.Missing()) {
        return false;
    }
    if (first.index < 0 && !nameTimes) {
        return true;  // headers without a single time, and a name without times
    }
    int64_t start = nameStart;
    int64_t end = nameEnd;
    if (first.index >= 0) {
        const TimedFrame last = FindTimedFrame(reader, frames, lastData, first.index, -1);
        if (frames.Missing()) {
            return false;
        }
        // The ends of the recording take the nearest known times.
        frames.At(0)->frameTime = frames.At(first.index)->frameTime = first.localTime;
        frames.At(count - 1)->frameTime = frames.At(last.index)->frameTime = last.localTime;
        if (!nameTimes) {
            start = first.localTime;
            end = last.localTime;
        }
    }
    info.zoneHours = first.zoneHours;
    info.duration = std::max<int64_t>(0, end - start);
    info.recorderTimes = true;
    info.startTime = start;
    return true;
}

}  // namespace

double ClampFrameRate(double rate) {
    if (!(rate > 0.0) || !std::isfinite(rate)) {
        return 0.0;
    }
    return std::clamp(rate, RecordingFileInfo::kMinFrameRate, RecordingFileInfo::kMaxFrameRate);
}

// ---- RecorderFrameHeader ----

bool RecorderFrameHeader::Parse(const uint8_t* data, size_t n, RecorderFrameHeader& out) {
    out = RecorderFrameHeader{};
    if (data == nullptr || n < kTimeBytes) {
        return false;
    }
    ByteView v{data, n};
    out.time = v.I32(0);
    out.zoneCode = static_cast<uint8_t>(v.U8(5));
    for (size_t i = 0; i < 4; ++i) {
        out.marker[i] = static_cast<uint8_t>(v.U8(8 + i));
        out.tag[i] = static_cast<uint8_t>(v.U8(16 + i));
    }
    out.frameType = static_cast<uint8_t>(v.U8(23));
    return true;
}

bool RecorderFrameHeader::HasMarker() const {
    return (marker[0] | marker[1] | marker[2] | marker[3]) != 0;
}

bool RecorderFrameHeader::IsJooe() const {
    return std::memcmp(tag, "jooe", 4) == 0;
}

bool RecorderFrameHeader::IsKeyFrame() const {
    return frameType == (IsJooe() ? 176 : 1);
}

float RecorderFrameHeader::ZoneHours(uint8_t zoneCode) {
    return zoneCode == 0 ? 0.0f : (100.0f - zoneCode) / 4.0f;
}

int64_t RecorderFrameHeader::ZoneOffsetSeconds(float zoneHours) {
    const float seconds = zoneHours * 60.0f * 60.0f;
    return static_cast<int64_t>(std::trunc(seconds));
}

// ---- RecordingFileInfo ----

void RecordingFileInfo::Reset() {
    std::string keep = std::move(path);
    Free();
    fileLength = riffSize = mainHeaderPos = 0;
    std::memset(mainHeader, 0, sizeof mainHeader);
    videoHeaderPos = audioHeaderPos = 0;
    std::memset(videoHeader, 0, sizeof videoHeader);
    std::memset(audioHeader, 0, sizeof audioHeader);
    moviPos = moviSize = indexPos = indexSize = audioBytes = 0;
    extensions.clear();
    recorderTimes = false;
    startTime = -1;
    zoneHours = 0.0f;
    cameraName.clear();
    duration = 0;
    frameRate = 0.0;
    videoCodec = audioCodec = CODEC_NONE;
    videoFrameCount = audioChunkCount = 0;
    edges.reset();
    indexChunks.clear();
    indexDeferred_.store(false, std::memory_order_relaxed);
    path = std::move(keep);
}

void RecordingFileInfo::Free() {
    videoFrames.clear();
    videoFrames.shrink_to_fit();
    chunks.clear();
    chunks.shrink_to_fit();
}

ChunkIndexEntry& RecordingFileInfo::AddChunk(uint32_t id, uint32_t flags, uint64_t position,
                                             uint32_t size) {
    ChunkIndexEntry& e = chunks.emplace_back();
    e.chunkId = id;
    e.flags = flags;
    e.position = position;
    e.size = size;
    if (id == FourCC("00dc")) {
        e.ordinal = static_cast<uint32_t>(++videoFrameCount);
        videoFrames.emplace_back(static_cast<uint32_t>(chunks.size() - 1), &e);
    } else if (id == FourCC("01wb")) {
        e.ordinal = static_cast<uint32_t>(++audioChunkCount);
        audioBytes += size;
    }
    return e;
}

// ---- walks ----

namespace {

void WalkHeaderList(WindowReader& reader, RecordingFileInfo& info, int64_t start, int64_t end) {
    end = std::min(end, reader.Length());
    int64_t pos = start;
    while (pos >= 0 && pos + 8 <= end && !reader.Failed()) {
        const ByteView head = reader.Get(pos, 12);
        const uint32_t id = head.U32(0);
        const int64_t size = head.U32(4);
        const uint32_t form = head.U32(8);
        if (id == FourCC("avih")) {
            info.mainHeaderPos = pos;
            std::memcpy(info.mainHeader, reader.Get(pos, 64).data, 64);
            pos += 64;
            continue;
        }
        if (id == FourCC("LIST") && form == FourCC("strl")) {
            const int64_t strh = pos + 12;
            const ByteView sh = reader.Get(strh, 64);
            const uint32_t type = sh.U32(8);
            if (type == FourCC("vids")) {
                info.videoHeaderPos = strh;
                std::memcpy(info.videoHeader, sh.data, 64);
                const uint32_t scale = sh.U32(28);
                const uint32_t rate = sh.U32(32);
                // Whole frames per second (30000/1001 gives 29), as players pace with it. A
                // rate below the scale keeps its fraction instead of becoming 0; the result is
                // clamped into the sane range. A 0 scale or rate states no rate.
                if (scale != 0 && rate != 0) {
                    info.frameRate =
                        ClampFrameRate(rate >= scale ? double(rate / scale) : double(rate) / scale);
                }
            } else if (type == FourCC("auds")) {
                info.audioHeaderPos = strh;
                std::memcpy(info.audioHeader, sh.data, 64);
                // The wave format follows the stream header chunk ("strf" head, then the tag).
                const int64_t strhSize = sh.U32(4);
                const int64_t strf = strh + 8 + strhSize + (strhSize & 1);
                const ByteView sf = reader.Get(strf, 24);
                if (sf.U32(0) == FourCC("strf")) {
                    info.audioCodec =
                        AudioCodecFromFormatTag(sf.U16(8), sf.U8(22), info.audioCodec);
                }
            }
        }
        pos += size + 8;
    }
}

void ScanChunks(WindowReader& reader, IndexSink& sink, int64_t start, int64_t end) {
    end = std::min(end, reader.Length());
    int64_t pos = start;
    while (pos >= 0 && pos + 8 <= end && !reader.Failed()) {
        const ByteView head = reader.Get(pos, 8);
        const uint32_t id = head.U32(0);
        const int64_t size = head.U32(4);
        const bool fits = pos + 8 + size <= end;
        if (id == FourCC("00dc") || id == FourCC("01wb")) {
            if (!fits) {
                break;  // a chunk cut off by the end of the list or file
            }
            if (ChunkFits(pos, static_cast<uint32_t>(size), reader.Length())) {
                uint32_t flags = 1;
                if (id == FourCC("00dc")) {
                    const ByteView data = reader.Get(pos + 8, RecorderFrameHeader::kFullBytes);
                    RecorderFrameHeader h;
                    RecorderFrameHeader::Parse(data.data, data.size, h);
                    flags = size >= int64_t{RecorderFrameHeader::kFullBytes} && h.IsKeyFrame()
                                ? ChunkIndexEntry::kKeyFrame
                                : 0;
                }
                sink.Add(id, flags, static_cast<uint64_t>(pos), static_cast<uint32_t>(size));
            }
            pos += 8 + size + (size & 1);
        } else if (id == FourCC("LIST") && pos + 12 <= end) {
            pos += 12;  // a "rec " group or similar: its chunks follow its head
        } else if (fits && IsSkippableChunkId(head)) {
            pos += 8 + size + (size & 1);
        } else {
            // Not a chunk head: look further, from the next byte that can start one.
            pos = reader.NextByteOf(pos + 1, end, "0123456789LiJ");
        }
    }
}

// Builds the index of a recording parsed with a deferred index, from the walks' notes: every
// "idx1", else the scan of the media list, then the extension parts. The frame times the open
// read go to their entries.
void BuildDeferredIndex(CMediaFile& file, RecordingFileInfo& info) {
    IndexSink sink(info, IndexSink::Mode::StoreOnly);
    WindowReader reader(file);
    for (const RecordingFileInfo::IndexChunk& index : info.indexChunks) {
        ReadIndex(reader, sink, info, index);
    }
    if (info.moviPos != 0 && info.indexChunks.empty()) {
        ScanChunks(reader, sink, info.moviPos + 12, info.moviPos + 8 + info.moviSize);
    }
    for (const auto& [partPos, partSize] : info.extensions) {
        ScanChunks(reader, sink, partPos + 24, partPos + 8 + partSize);
    }
    // Only the frames at both ends can have a time from the open.
    const int64_t count = static_cast<int64_t>(info.videoFrames.size());
    constexpr int64_t kEdge = RecordingFileInfo::kEdgeFrames;
    auto give = [&](int64_t i, const ChunkIndexEntry& edge) {
        ChunkIndexEntry& entry = *info.videoFrames[static_cast<size_t>(i)].second;
        if (edge.frameTime >= 0 && edge.position == entry.position) {
            entry.frameTime = edge.frameTime;
        }
    };
    for (int64_t i = 0; i < std::min(kEdge, count); ++i) {
        give(i, info.edges->head[i]);
    }
    for (int64_t i = std::max(kEdge, count - kEdge); i < count; ++i) {
        give(i, info.edges->tail[i % kEdge]);
    }
}

}  // namespace

void ParseHeaderList(CMediaFile& file, RecordingFileInfo& info, int64_t start, int64_t end) {
    WindowReader reader(file);
    WalkHeaderList(reader, info, start, end);
}

void ScanMoviChunks(CMediaFile& file, RecordingFileInfo& info, int64_t start, int64_t end) {
    WindowReader reader(file);
    IndexSink sink(info, IndexSink::Mode::Describe);
    ScanChunks(reader, sink, start, end);
}

bool ParseRecordingFile(RecordingFileInfo& info, CMediaFile& file, IndexLoad load) {
    info.Reset();
    if (info.path.empty() || file.Length() <= 0) {
        return false;
    }
    WindowReader reader(file);
    {
        // Only a RIFF file of form "AVI " is a recording.
        const ByteView riff = reader.Get(0, 12);
        if (riff.U32(0) != FourCC("RIFF") || riff.U32(8) != FourCC("AVI ")) {
            return false;
        }
    }
    // The codecs come from libavformat's reading of the stream headers; nothing is decoded.
    ProbeResult probe;
    if (!ProbeWithAvformat(file, reader, info.path, ProbeDepth::Headers, probe)) {
        return false;
    }
    info.videoCodec = probe.videoCodec;
    info.audioCodec = probe.audioCodec;
    info.fileLength = file.Length();
    const bool deferred = load == IndexLoad::WhenUsed;
    if (deferred) {
        info.edges = std::make_unique<RecordingFileInfo::EdgeFrames>();
    }
    IndexSink sink(info, deferred ? IndexSink::Mode::CountOnly : IndexSink::Mode::Describe);

    int64_t pos = 0;
    // A failed read ends every walk: the bytes it left as zeros are no heads.
    while (pos + 12 < info.fileLength && !reader.Failed()) {
        const ByteView head = reader.Get(pos, 12);
        const uint32_t id = head.U32(0);
        // Sizes are unsigned: a step always moves forward, so a damaged size cannot send the
        // walk back over heads it has already read.
        const int64_t size = head.U32(4);
        const uint32_t form = head.U32(8);
        if (id == FourCC("RIFF") && form == FourCC("AVI ")) {
            info.riffSize = size;
            pos += 12;
        } else if (id == FourCC("RIFF") && form == FourCC("AVIX")) {
            info.extensions.emplace_back(pos, size);
            pos += size + 8;
        } else if (id == FourCC("LIST") && form == FourCC("hdrl")) {
            WalkHeaderList(reader, info, pos + 12, pos + size + 8);
            pos += size + 8;
        } else if (id == FourCC("LIST") && form == FourCC("movi")) {
            info.moviPos = pos;
            info.moviSize = size;
            pos += size + 8;
        } else if ((id == FourCC("LIST") && form == FourCC("INFO")) || id == FourCC("JUNK")) {
            pos += size + 8;
        } else if (id == FourCC("idx1")) {
            info.indexPos = pos;
            info.indexSize = size;
            info.indexChunks.push_back({pos, static_cast<uint32_t>(size), info.moviPos});
            ReadIndex(reader, sink, info, info.indexChunks.back());
            pos += size + 8;
        } else {
            // Not a head: look further, from the next byte that can start one.
            pos = reader.NextByteOf(pos + 1, info.fileLength, "RLJi");
        }
    }

    if (info.videoCodec == CODEC_NONE) {
        info.videoCodec = CodecTypeFromCodecCode(reader.Get(112, 4).U32(0));
    }
    {
        const ByteView name = reader.Get(352, 257);
        const char* text = reinterpret_cast<const char*>(name.data);
        const size_t len = strnlen(text, name.size);
        // Round trip through wide text so that malformed UTF-8 becomes U+FFFD.
        info.cameraName = CStringToUtf8(Utf8ToCString(std::string_view(text, len)));
    }

    if (info.moviPos != 0 && info.indexPos == 0) {
        ScanChunks(reader, sink, info.moviPos + 12, info.moviPos + 8 + info.moviSize);
    }
    // idx1 covers only the first RIFF part, so extension parts are always scanned.
    for (const auto& [partPos, partSize] : info.extensions) {
        ScanChunks(reader, sink, partPos + 24, partPos + 8 + partSize);
    }

    if (reader.Failed() || info.riffSize == 0 || info.mainHeaderPos == 0 ||
        info.videoHeaderPos == 0 || info.moviPos == 0 || sink.Entries() == 0) {
        return false;
    }
    if (info.frameRate == 0.0) {
        // The stream header states no rate: only the decoded stream can tell it.
        ProbeResult streams;
        if (ProbeWithAvformat(file, reader, info.path, ProbeDepth::Streams, streams)) {
            info.frameRate = ClampFrameRate(streams.frameRate);
        }
    }
    if (info.frameRate > 0.0) {
        info.duration = static_cast<int64_t>(double(info.videoFrameCount) / info.frameRate);
    }
    if (deferred) {
        info.indexDeferred_.store(true, std::memory_order_release);
    }
    if (file.IsRemote()) {
        return true;  // recorder times are not read over the network
    }
    if (!ReadRecorderTimes(reader, info)) {
        // The times lie beyond the frames the open kept: read them from the whole index.
        info.LoadIndex(&file);
        ReadRecorderTimes(reader, info);
    }
    return true;
}

bool RecordingFileInfo::LoadIndex(CMediaFile* file) {
    if (indexDeferred_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(indexLock_);
        if (indexDeferred_.load(std::memory_order_relaxed)) {
            std::unique_ptr<CMediaFile> own;
            if (file == nullptr) {
                own = OpenMediaFile(path, "rb");
                file = own.get();
            }
            if (file != nullptr) {
                BuildDeferredIndex(*file, *this);
            }
            edges.reset();
            indexDeferred_.store(false, std::memory_order_release);
        }
    }
    return !chunks.empty();
}

// ---- names ----

bool NormalizeGroupRecordingName(std::string& name) {
    size_t at = std::string::npos;
    size_t from = 0;
    for (int i = 0; i < 3; ++i) {
        at = name.find('_', from);
        if (at == std::string::npos) {
            return false;
        }
        from = at + 1;
    }
    const std::string rest = name.substr(from);
    int y, mo, d, h, mi, s, lenM, lenS;
    size_t p = 0;
    if (rest.find('@') != std::string::npos) {
        // YYYY-MM-DD@HH-MM-SS_MMm+SSs
        if (!Digits(rest, 0, 4, y) || rest.compare(4, 1, "-") != 0 || !Digits(rest, 5, 2, mo) ||
            rest.compare(7, 1, "-") != 0 || !Digits(rest, 8, 2, d) ||
            rest.compare(10, 1, "@") != 0 || !Digits(rest, 11, 2, h) ||
            rest.compare(13, 1, "-") != 0 || !Digits(rest, 14, 2, mi) ||
            rest.compare(16, 1, "-") != 0 || !Digits(rest, 17, 2, s) ||
            rest.compare(19, 1, "_") != 0 || !Digits(rest, 20, 2, lenM) ||
            rest.compare(22, 2, "m+") != 0) {
            return false;
        }
        p = 24;
    } else {
        // YYYYMMDD-HHMMSS_MMm-SSs
        if (!Digits(rest, 0, 4, y) || !Digits(rest, 4, 2, mo) || !Digits(rest, 6, 2, d) ||
            rest.compare(8, 1, "-") != 0 || !Digits(rest, 9, 2, h) || !Digits(rest, 11, 2, mi) ||
            !Digits(rest, 13, 2, s) || rest.compare(15, 1, "_") != 0 ||
            !Digits(rest, 16, 2, lenM) || rest.compare(18, 2, "m-") != 0) {
            return false;
        }
        p = 20;
    }
    // Length seconds: one or two digits, then 's'.
    if (!Digits(rest, p, 2, lenS)) {
        if (!Digits(rest, p, 1, lenS)) {
            return false;
        }
        p += 1;
    } else {
        p += 2;
    }
    if (p >= rest.size() || rest[p] != 's') {
        return false;
    }
    if (!ValidDate(y, mo, d) || !ValidTimeOfDay(h, mi, s)) {
        return false;
    }
    // End of day with full carries, wrapping past midnight.
    const int endOfDay = (h * 3600 + mi * 60 + s + lenM * 60 + lenS) % 86400;
    char out[64];
    std::snprintf(out, sizeof out, "%04d%02d%02d-%02d%02d%02d-%02d%02d%02d", y, mo, d, h, mi, s,
                  endOfDay / 3600, endOfDay / 60 % 60, endOfDay % 60);
    name = out;
    return true;
}

bool ParseRecordingNameTimes(const std::string& path, int64_t& start, int64_t& end) {
    start = 0;
    end = 0;
    size_t slash = path.find_last_of('\\');
    if (slash == std::string::npos) {
        slash = path.find_last_of('/');
    }
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.find("Rec_Group") != std::string::npos && !NormalizeGroupRecordingName(name)) {
        return false;
    }
    int y, mo, d, h1, m1, s1, h2, m2, s2;
    if (!Digits(name, 0, 4, y) || !Digits(name, 4, 2, mo) || !Digits(name, 6, 2, d)) {
        return false;
    }
    const size_t dash1 = name.find('-');
    if (dash1 == std::string::npos || !Digits(name, dash1 + 1, 2, h1) ||
        !Digits(name, dash1 + 3, 2, m1) || !Digits(name, dash1 + 5, 2, s1)) {
        return false;
    }
    const size_t dash2 = name.find('-', dash1 + 1);
    if (dash2 == std::string::npos || !Digits(name, dash2 + 1, 2, h2) ||
        !Digits(name, dash2 + 3, 2, m2) || !Digits(name, dash2 + 5, 2, s2)) {
        return false;
    }
    if (!ValidDate(y, mo, d) || !ValidTimeOfDay(h1, m1, s1) || !ValidTimeOfDay(h2, m2, s2)) {
        return false;
    }
    const int64_t a = CalendarSeconds(y, mo, d, h1, m1, s1);
    int64_t b = CalendarSeconds(y, mo, d, h2, m2, s2);
    if (b < a) {
        b += 86400;  // the recording passed midnight
    }
    start = a;
    end = b;
    return true;
}

bool PathEndsWithNoCase(const std::string& path, const char* suffix) {
    const size_t n = std::strlen(suffix);
    if (path.size() < n) {
        return false;
    }
    return strncasecmp(path.c_str() + path.size() - n, suffix, n) == 0;
}

bool MakeNoDataRecording(const std::string& path, RecordingFileInfo& info) {
    int64_t start = 0;
    int64_t end = 0;
    if (!ParseRecordingNameTimes(path, start, end)) {
        return false;
    }
    info.path = path;
    info.Reset();
    info.recorderTimes = true;
    info.startTime = start;
    info.duration = end - start;
    info.frameRate = 1.0;
    info.videoCodec = CODEC_NONE;
    info.videoFrameCount = info.duration;
    for (int64_t i = 0; i < info.duration; ++i) {
        ChunkIndexEntry& e = info.chunks.emplace_back();
        e.chunkId = FourCC("00dc");
        e.flags = ChunkIndexEntry::kKeyFrame;
        e.ordinal = static_cast<uint32_t>(i);
        e.frameTime = start + i;
        info.videoFrames.emplace_back(static_cast<uint32_t>(i), &e);
    }
    return true;
}

// ---- codec numbering ----

int32_t CodecTypeFromCodecCode(uint32_t code) {
    static const struct {
        char codes[3][5];
        int32_t type;
    } kTable[] = {
        {{"H264", "D264", "XXXX"}, CODEC_H264},  {{"MJPG", "DJPG", "ZZZZ"}, CODEC_MJPEG},
        {{"DIVX", "DPG4", "YYYY"}, CODEC_MPEG4}, {{"MXPG", "DXPG", "WWWW"}, CODEC_MXPEG},
        {{"HEVC", "DEVC", "VVVV"}, CODEC_H265},
    };
    for (const auto& row : kTable) {
        for (const auto& c : row.codes) {
            if (code == FourCC(c)) {
                return row.type;
            }
        }
    }
    return CODEC_NONE;
}

int32_t AVCodecIdFromVideoCodecType(int32_t codecType) {
    switch (codecType) {
        case CODEC_H264:
            return AV_CODEC_ID_H264;
        case CODEC_H265:
            return AV_CODEC_ID_HEVC;
        case CODEC_MPEG4:
            return AV_CODEC_ID_MPEG4;
        case CODEC_MJPEG:
            return AV_CODEC_ID_MJPEG;
        case CODEC_MXPEG:
            return AV_CODEC_ID_MXPEG;
        default:
            return -1;
    }
}

int32_t CodecTypeFromAVCodecID(int codecId) {
    switch (codecId) {
        case AV_CODEC_ID_H264:
            return CODEC_H264;
        case AV_CODEC_ID_HEVC:
            return CODEC_H265;
        case AV_CODEC_ID_MPEG4:
            return CODEC_MPEG4;
        case AV_CODEC_ID_MJPEG:
            return CODEC_MJPEG;
        case AV_CODEC_ID_MXPEG:
            return CODEC_MXPEG;
        case AV_CODEC_ID_PCM_U8:
        case AV_CODEC_ID_PCM_S16LE:
            return CODEC_PCM;
        case AV_CODEC_ID_PCM_MULAW:
            return CODEC_G711U;
        case AV_CODEC_ID_PCM_ALAW:
            return CODEC_G711A;
        case AV_CODEC_ID_ADPCM_G726:
            return CODEC_G726_40;
        case AV_CODEC_ID_AAC:
            return CODEC_AAC;
        default:
            return CODEC_NONE;
    }
}
