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

#include "base/DebugTrace.h"
#include "base/TextConversions.h"
#include "base/TimeConversions.h"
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

// Reads a file through a window of bytes so that walks over many small heads cost one read per
// window instead of one per head. Bytes past the end of the file read as 0.
class WindowReader {
  public:
    explicit WindowReader(CMediaFile& file) : file_(file), length_(file.Length()) {}

    // Bytes [pos, pos + n) with n <= kWindow; missing bytes are 0.
    ByteView Get(int64_t pos, size_t n) {
        if (n > kWindow || pos < 0) {
            return {};
        }
        if (pos < start_ || pos + static_cast<int64_t>(n) > start_ + static_cast<int64_t>(got_)) {
            Fill(pos);
        }
        scratch_.assign(n, 0);
        const int64_t avail = start_ + static_cast<int64_t>(got_) - pos;
        if (avail > 0) {
            std::memcpy(scratch_.data(), window_.data() + (pos - start_),
                        static_cast<size_t>(std::min<int64_t>(avail, static_cast<int64_t>(n))));
        }
        return {scratch_.data(), n};
    }

    int64_t Length() const { return length_; }

  private:
    static constexpr size_t kWindow = 64 * 1024;

    void Fill(int64_t pos) {
        window_.resize(kWindow);
        start_ = pos;
        got_ = pos < length_ ? file_.Read(pos, window_.data(), kWindow) : 0;
    }

    CMediaFile& file_;
    int64_t length_;
    std::vector<uint8_t> window_;
    int64_t start_ = -1;
    size_t got_ = 0;
    std::vector<uint8_t> scratch_;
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
    int64_t pos;
};

int ProbeRead(void* opaque, uint8_t* buf, int size) {
    auto* io = static_cast<ProbeIo*>(opaque);
    if (size <= 0 || io->pos >= io->file->Length()) {
        return AVERROR_EOF;
    }
    const size_t got = io->file->Read(io->pos, buf, static_cast<size_t>(size));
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

// Probes the recording: false when libavformat cannot open it or finds no video stream.
// Otherwise sets the frame rate and the codec types of the last video and audio streams.
bool ProbeWithAvformat(CMediaFile& file, RecordingFileInfo& info) {
    constexpr int kIoBuffer = 32 * 1024;
    ProbeIo io{&file, 0};
    auto* ioBuffer = static_cast<uint8_t*>(av_malloc(kIoBuffer));
    if (ioBuffer == nullptr) {
        return false;
    }
    AVIOContext* avio =
        avio_alloc_context(ioBuffer, kIoBuffer, 0, &io, &ProbeRead, nullptr, &ProbeSeek);
    if (avio == nullptr) {
        av_free(ioBuffer);
        return false;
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
        if (avformat_open_input(&ctx, info.path.c_str(), avi, nullptr) == 0) {
            if (avformat_find_stream_info(ctx, nullptr) >= 0) {
                if (tarv::TraceEnabled()) {
                    av_dump_format(ctx, 0, info.path.c_str(), 0);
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
                    const AVRational r = video->r_frame_rate;
                    info.frameRate = r.den != 0 ? double(r.num) / double(r.den) : 0.0;
                    info.videoCodec = CodecTypeFromAVCodecID(video->codecpar->codec_id);
                    if (audio != nullptr) {
                        info.audioCodec = CodecTypeFromAVCodecID(audio->codecpar->codec_id);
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

// Largest idx1 block read at once: bounds the buffer whatever the index size claims.
constexpr size_t kIndexBlock = 64 * 1024;

void ReadIndex(CMediaFile& file, RecordingFileInfo& info, int64_t pos, uint32_t size) {
    info.indexPos = pos;
    info.indexSize = size;
    const int64_t dataStart = pos + 8;
    // Only whole entries that lie inside the file are read.
    const int64_t avail = std::max<int64_t>(0, info.fileLength - dataStart);
    const int64_t entries = std::min<int64_t>(size / 16, avail / 16);
    std::vector<uint8_t> block;
    bool decided = false;
    int64_t base = 0;
    for (int64_t done = 0; done < entries && !file.ReadFailed();) {
        const int64_t batch = std::min<int64_t>(entries - done, kIndexBlock / 16);
        block.assign(static_cast<size_t>(batch * 16), 0);
        const size_t got = file.Read(dataStart + done * 16, block.data(), block.size());
        const int64_t whole = static_cast<int64_t>(got / 16);
        ByteView v{block.data(), got};
        for (int64_t i = 0; i < whole; ++i) {
            const size_t at = static_cast<size_t>(i * 16);
            const uint32_t id = v.U32(at);
            const uint32_t flags = v.U32(at + 4);
            const uint32_t offset = v.U32(at + 8);
            const uint32_t chunkSize = v.U32(at + 12);
            if (!decided) {
                // The first entry decides: offsets below the media list count from its "movi"
                // code, otherwise they are file positions.
                decided = true;
                base = static_cast<int64_t>(offset) < info.moviPos ? info.moviPos + 8 : 0;
            }
            const int64_t chunkPos = base + offset;
            if (chunkPos + 8 + int64_t{chunkSize} > info.fileLength) {
                continue;  // points outside the file: not a chunk of this recording
            }
            info.AddChunk(id, flags, static_cast<uint64_t>(chunkPos), chunkSize);
        }
        if (whole < batch) {
            break;  // short read
        }
        done += batch;
    }
}

// Local time of one video chunk's recorder header. Returns false when the chunk's header has no
// marker (a plain frame). Frames of 12 bytes or less count as time 0, zone 0.
struct FrameTime {
    int32_t time = 0;
    uint8_t zone = 0;
    bool marker = true;
};

FrameTime ReadFrameTime(WindowReader& reader, const ChunkIndexEntry& e) {
    FrameTime ft;
    if (e.size <= RecorderFrameHeader::kTimeBytes) {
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

// How many further frames are looked at when the first (or last) lacks a time or zone.
constexpr int kTimeLookAround = 5;

// Time and zone of frame `index`, completed from its neighbours in direction `step` when it
// lacks either.
FrameTime CompleteFrameTime(WindowReader& reader, const RecordingFileInfo& info, size_t index,
                            int step, FrameTime ft) {
    if (ft.zone != 0 && ft.time != 0) {
        return ft;
    }
    int looked = 0;
    for (int64_t i = static_cast<int64_t>(index) + step;
         i >= 0 && i < static_cast<int64_t>(info.videoFrames.size()) && looked < kTimeLookAround;
         i += step) {
        const ChunkIndexEntry& e = *info.videoFrames[static_cast<size_t>(i)].second;
        if (e.size <= RecorderFrameHeader::kTimeBytes) {
            continue;
        }
        ++looked;
        const FrameTime next = ReadFrameTime(reader, e);
        if (ft.zone == 0 && next.zone != 0) {
            ft.zone = next.zone;
        }
        if (ft.time == 0 && next.time != 0) {
            ft.time = next.time;
        }
        if (ft.zone != 0 && ft.time != 0) {
            break;
        }
    }
    return ft;
}

// Start time, duration and zone from the recorder headers of the first and last frames (or the
// file name). Local files only.
void ReadRecorderTimes(CMediaFile& file, RecordingFileInfo& info) {
    if (info.videoFrames.empty()) {
        return;
    }
    int64_t nameStart = 0;
    int64_t nameEnd = 0;
    const bool nameTimes = ParseRecordingNameTimes(info.path, nameStart, nameEnd);
    WindowReader reader(file);

    ChunkIndexEntry& first = *info.videoFrames.front().second;
    FrameTime ft = ReadFrameTime(reader, first);
    const bool headers = ft.marker;
    float firstZone = 0.0f;
    if (headers) {
        ft = CompleteFrameTime(reader, info, 0, +1, ft);
        firstZone = RecorderFrameHeader::ZoneHours(ft.zone);
        first.frameTime = ft.time + RecorderFrameHeader::ZoneOffsetSeconds(firstZone);
    }

    const size_t lastIndex = info.videoFrames.size() - 1;
    ChunkIndexEntry& last = *info.videoFrames[lastIndex].second;
    FrameTime lt = ReadFrameTime(reader, last);
    if (!lt.marker) {
        return;  // no recorder headers at the end: the recording keeps no recorder times
    }
    int64_t lastTime = 0;
    if (last.size > RecorderFrameHeader::kTimeBytes) {
        lt = CompleteFrameTime(reader, info, lastIndex, -1, lt);
        lastTime = lt.time +
                   RecorderFrameHeader::ZoneOffsetSeconds(RecorderFrameHeader::ZoneHours(lt.zone));
        last.frameTime = lastTime;
    }
    if (!headers) {
        return;
    }
    const int64_t start = nameTimes ? nameStart : first.frameTime;
    const int64_t end = nameTimes ? nameEnd : lastTime;
    info.duration = end - start;
    info.recorderTimes = true;
    info.startTime = start;
    info.zoneHours = firstZone;
}

}  // namespace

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

void ParseHeaderList(CMediaFile& file, RecordingFileInfo& info, int64_t start, int64_t end) {
    WindowReader reader(file);
    end = std::min(end, file.Length());
    int64_t pos = start;
    while (pos >= 0 && pos + 8 <= end && !file.ReadFailed()) {
        const ByteView head = reader.Get(pos, 12);
        const uint32_t id = head.U32(0);
        const int64_t size = head.U32(4);
        if (id == FourCC("avih")) {
            info.mainHeaderPos = pos;
            std::memcpy(info.mainHeader, reader.Get(pos, 64).data, 64);
            pos += 64;
            continue;
        }
        if (id == FourCC("LIST") && head.U32(8) == FourCC("strl")) {
            const int64_t strh = pos + 12;
            const ByteView sh = reader.Get(strh, 64);
            const uint32_t type = sh.U32(8);
            if (type == FourCC("vids")) {
                info.videoHeaderPos = strh;
                std::memcpy(info.videoHeader, sh.data, 64);
                const uint32_t scale = sh.U32(28);
                const uint32_t rate = sh.U32(32);
                // Whole frames per second (30000/1001 gives 29), as players pace with it. A
                // rate below the scale keeps its fraction instead of becoming 0, and a 0 scale
                // or rate keeps the probe's value.
                if (scale != 0 && rate != 0) {
                    info.frameRate = rate >= scale ? double(rate / scale) : double(rate) / scale;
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

void ScanMoviChunks(CMediaFile& file, RecordingFileInfo& info, int64_t start, int64_t end) {
    WindowReader reader(file);
    end = std::min(end, file.Length());
    int64_t pos = start;
    while (pos >= 0 && pos + 8 <= end && !file.ReadFailed()) {
        const ByteView head = reader.Get(pos, 8);
        const uint32_t id = head.U32(0);
        const int64_t size = head.U32(4);
        const bool fits = pos + 8 + size <= end;
        if (id == FourCC("00dc") || id == FourCC("01wb")) {
            if (!fits) {
                break;  // a chunk cut off by the end of the list or file
            }
            uint32_t flags = 1;
            if (id == FourCC("00dc")) {
                const ByteView data = reader.Get(pos + 8, RecorderFrameHeader::kFullBytes);
                RecorderFrameHeader h;
                RecorderFrameHeader::Parse(data.data, data.size, h);
                flags = size >= int64_t{RecorderFrameHeader::kFullBytes} && h.IsKeyFrame()
                            ? ChunkIndexEntry::kKeyFrame
                            : 0;
            }
            info.AddChunk(id, flags, static_cast<uint64_t>(pos), static_cast<uint32_t>(size));
            pos += 8 + size + (size & 1);
        } else if (id == FourCC("LIST") && pos + 12 <= end) {
            pos += 12;  // a "rec " group or similar: its chunks follow its head
        } else if (fits && IsSkippableChunkId(head)) {
            pos += 8 + size + (size & 1);
        } else {
            pos += 1;  // not a chunk head: look one byte further
        }
    }
}

bool ParseRecordingFile(RecordingFileInfo& info, CMediaFile& file) {
    info.Reset();
    if (info.path.empty() || file.Length() <= 0) {
        return false;
    }
    if (!ProbeWithAvformat(file, info)) {
        return false;
    }
    info.fileLength = file.Length();

    WindowReader reader(file);
    int64_t pos = 0;
    // A failed read ends every walk: the bytes it left as zeros are no heads.
    while (pos + 12 < info.fileLength && !file.ReadFailed()) {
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
            ParseHeaderList(file, info, pos + 12, pos + size + 8);
            pos += size + 8;
        } else if (id == FourCC("LIST") && form == FourCC("movi")) {
            info.moviPos = pos;
            info.moviSize = size;
            pos += size + 8;
        } else if ((id == FourCC("LIST") && form == FourCC("INFO")) || id == FourCC("JUNK")) {
            pos += size + 8;
        } else if (id == FourCC("idx1")) {
            ReadIndex(file, info, pos, static_cast<uint32_t>(size));
            pos += size + 8;
        } else {
            pos += 1;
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
        ScanMoviChunks(file, info, info.moviPos + 12, info.moviPos + 8 + info.moviSize);
    }
    // idx1 covers only the first RIFF part, so extension parts are always scanned.
    for (const auto& [partPos, partSize] : info.extensions) {
        ScanMoviChunks(file, info, partPos + 24, partPos + 8 + partSize);
    }

    if (info.frameRate > 0.0 && std::isfinite(info.frameRate)) {
        const double seconds = double(info.videoFrameCount) / info.frameRate;
        info.duration = seconds < 1e15 ? static_cast<int64_t>(seconds) : 0;
    }

    if (file.ReadFailed() || info.riffSize == 0 || info.mainHeaderPos == 0 ||
        info.videoHeaderPos == 0 || info.moviPos == 0 || info.chunks.empty()) {
        return false;
    }
    if (file.IsRemote()) {
        return true;  // recorder times are not read over the network
    }
    ReadRecorderTimes(file, info);
    return true;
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
