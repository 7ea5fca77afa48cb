/*
 * Builds AVI recordings in memory, with the recorder's own fields and frame headers, and returns
 * the bytes together with a record of where each part landed, so that tests can compare a reader's
 * results with known positions, sizes and times. BuildRecording drives it: it takes or encodes the
 * media, writes headers, fixed fields, the first media list and its index, then the "AVIX" parts.
 * ByteWriter holds the growing file, and list sizes are patched in once their contents are known.
 * The remaining functions write files, make recording names, and read or patch little-endian
 * values in finished bytes.
 */
#include "tests/support/RecordingWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace tarv::test {

namespace {

// Little-endian byte sink with patchable size fields.
class ByteWriter {
  public:
    void U8(uint8_t v) { b_.push_back(v); }
    void U16(uint16_t v) {
        U8(static_cast<uint8_t>(v));
        U8(static_cast<uint8_t>(v >> 8));
    }
    void U32(uint32_t v) {
        U16(static_cast<uint16_t>(v));
        U16(static_cast<uint16_t>(v >> 16));
    }
    // Writes exactly four bytes: a shorter code is filled up with spaces and a longer one is cut.
    void FourCC(const std::string& s) {
        for (int i = 0; i < 4; ++i) {
            U8(i < static_cast<int>(s.size()) ? static_cast<uint8_t>(s[i]) : ' ');
        }
    }
    void Bytes(const std::vector<uint8_t>& v) { b_.insert(b_.end(), v.begin(), v.end()); }
    void Zeros(size_t n) { b_.insert(b_.end(), n, 0); }
    // Does nothing when the buffer has already reached the position, so it cannot move later data
    // back to a fixed offset.
    void PadTo(size_t at) {
        if (b_.size() < at) {
            Zeros(at - b_.size());
        }
    }
    // Overwrites bytes that exist already. The caller must keep at + 4 within the buffer, as there
    // is no check here.
    void Patch32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            b_[at + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    }
    void Put(size_t at, uint8_t v) { b_[at] = v; }
    size_t Size() const { return b_.size(); }
    std::vector<uint8_t>& Data() { return b_; }

    // Starts a "RIFF"/"LIST" with a form type; returns the position of its size field.
    size_t OpenList(const std::string& head, const std::string& type) {
        FourCC(head);
        const size_t at = Size();
        U32(0);
        FourCC(type);
        return at;
    }
    // The size counts from just after the size field, so it includes the form type: an empty list
    // opened at 0 has its field at 4 and ends at 12, giving 12 - 4 - 4 = 4. Close an inner list
    // before its outer one, and before appending anything that does not belong to it.
    void CloseList(size_t size_at) {
        Patch32(size_at, static_cast<uint32_t>(Size() - size_at - 4));
    }

  private:
    std::vector<uint8_t> b_;
};

// These are absolute file positions. They hold only while the headers written before them keep
// their exact length.
constexpr size_t kPasswordAt = 256;
constexpr size_t kTarvAt = 348;
constexpr size_t kNameAt = 352;
// Room for 256 name bytes and a final zero.
constexpr size_t kNameField = 257;
constexpr size_t kFixedFieldsEnd = 610;  // name field end (609) plus one pad byte
// The text starts at 257, after the length byte, and must end before the chunk header at 340 of a
// file without audio, which leaves 83 bytes.
constexpr size_t kMaxPassword = 340 - 257;

// Both G.726 variants share one tag, so the tag alone cannot tell them apart. Without audio the
// result is 0.
uint16_t FormatTag(TestAudioCodec c) {
    switch (c) {
        case TestAudioCodec::PcmS16:
            return 1;
        case TestAudioCodec::Alaw:
            return 6;
        case TestAudioCodec::Mulaw:
            return 7;
        case TestAudioCodec::G726:
        case TestAudioCodec::G726le:
            return 69;
        case TestAudioCodec::Aac:
            return 255;
        case TestAudioCodec::None:
            break;
    }
    return 0;
}

// The recorder fixed fields (password byte and text, "Tarv" mark and camera name) into a buffer
// that starts at file position `base`.
void FillFixedFields(ByteWriter& w, size_t base, const RecordingSpec& spec) {
    // The buffer must already reach past the name field, since the copies below overwrite bytes
    // and never append.
    auto& d = w.Data();
    if (spec.nvr_password_field) {
        std::string pw = spec.password;
        if (pw.size() > kMaxPassword) {
            // The test is marked as failed, but the recording is still built with the shortened
            // password, so the length byte and the text agree.
            ADD_FAILURE() << "password longer than " << kMaxPassword << " bytes is cut";
            pw.resize(kMaxPassword);
        }
        d[kPasswordAt - base + 0] = static_cast<uint8_t>(pw.size());
        std::copy(pw.begin(), pw.end(), d.begin() + (kPasswordAt + 1 - base));
    }
    const char tarv[] = {'T', 'a', 'r', 'v'};
    std::copy(tarv, tarv + 4, d.begin() + (kTarvAt - base));
    std::string name = spec.camera_name;
    if (spec.camera_name_unterminated) {
        // Doubles the name until it covers the field, then cuts it: "Cam" grows from 3 to 384
        // bytes and is cut to 257, leaving no zero in the field. An empty name starts from "N",
        // because doubling nothing would never end.
        while (name.size() < kNameField) {
            name += name.empty() ? std::string("N") : name;
        }
        name.resize(kNameField);
    } else if (name.size() > kNameField - 1) {
        // Keeps the last byte of the field at the zero that the padding put there, so the name
        // stays terminated.
        name.resize(kNameField - 1);
    }
    std::copy(name.begin(), name.end(), d.begin() + (kNameAt - base));
}

std::string TimeOfDay(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    // The value passed in already counts local time, so it is split as if it were UTC. Using
    // localtime_r would add the test machine's zone a second time.
    gmtime_r(&tt, &tm);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Splits a local time without applying a zone, as TimeOfDay does, so date and time in one file
// name agree.
struct tm Calendar(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    gmtime_r(&tt, &tm);
    return tm;
}

}  // namespace

std::string CodecCode(TestVideoCodec codec, CodecCodeVariant variant) {
    // The rows follow the switch below and the columns the variants plain, D and Nvr; H265 with
    // Nvr picks row 1, column 2, "VVVV". A new codec needs both a row and a case.
    static const char* const kCodes[][3] = {
        {"H264", "D264", "XXXX"},  // H.264
        {"HEVC", "DEVC", "VVVV"},  // H.265
        {"DIVX", "DPG4", "YYYY"},  // MPEG-4 Part 2
        {"MJPG", "DJPG", "ZZZZ"},  // MJPEG
        {"MXPG", "DXPG", "WWWW"},  // MxPEG
    };
    int row = 0;
    switch (codec) {
        case TestVideoCodec::H264:
            row = 0;
            break;
        case TestVideoCodec::H265:
            row = 1;
            break;
        case TestVideoCodec::Mpeg4:
            row = 2;
            break;
        case TestVideoCodec::Mjpeg420:
        case TestVideoCodec::Mjpeg422:
            row = 3;
            break;
        case TestVideoCodec::MxPeg:
            row = 4;
            break;
    }
    // Default and Plain both end up in the first column. BuildRecording resolves Default by file
    // extension before it calls this.
    int col = 0;
    if (variant == CodecCodeVariant::D) {
        col = 1;
    } else if (variant == CodecCodeVariant::Nvr) {
        col = 2;
    }
    return kCodes[row][col];
}

int64_t ZoneOffsetSeconds(uint8_t zone_code) {
    if (zone_code == 0) {
        return 0;
    }
    // The code counts quarter hours down from 100: 92 gives 8 / 4 = 2 hours, or 7200 s, and 104
    // gives -3600 s. Code 0 is handled above as no offset, since the formula would make it 25
    // hours.
    const float hours = (100.0f - zone_code) / 4.0f;
    return static_cast<int64_t>(hours * 60.0f * 60.0f);
}

// Lays out the 24 bytes placed before a video frame's payload: time at 0 to 3 (little-endian),
// zone at 5, marker at 8 to 11, the optional "jooe" at 16 to 19 and the frame type at 23. The
// other bytes stay zero.
std::vector<uint8_t> SerializeRecorderHeader(const RecorderHeaderFields& f) {
    std::vector<uint8_t> h(24, 0);
    const uint32_t t = static_cast<uint32_t>(f.time_utc);
    for (int i = 0; i < 4; ++i) {
        h[i] = static_cast<uint8_t>(t >> (8 * i));
        h[8 + i] = f.marker[i];
    }
    h[5] = f.zone_code;
    if (f.jooe) {
        h[16] = 'j';
        h[17] = 'o';
        h[18] = 'o';
        h[19] = 'e';
    }
    h[23] = f.frame_type;
    return h;
}

// Looks at the first video chunk alone. The result is -1 when there is no video, and also when
// that frame's header has an all-zero marker.
int64_t WrittenRecording::FirstLocalTime() const {
    for (const auto& c : chunks) {
        if (c.video) {
            return c.local_time;
        }
    }
    return -1;
}

int64_t WrittenRecording::LastLocalTime() const {
    for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
        if (it->video) {
            return it->local_time;
        }
    }
    return -1;
}

// The pointers refer to elements of chunks, so they hold only as long as this recording lives and
// that vector is not changed.
std::vector<const WrittenChunk*> WrittenRecording::VideoChunks() const {
    std::vector<const WrittenChunk*> out;
    for (const auto& c : chunks) {
        if (c.video) {
            out.push_back(&c);
        }
    }
    return out;
}

std::vector<const WrittenChunk*> WrittenRecording::AudioChunks() const {
    std::vector<const WrittenChunk*> out;
    for (const auto& c : chunks) {
        if (!c.video) {
            out.push_back(&c);
        }
    }
    return out;
}

WrittenRecording BuildRecording(const RecordingSpec& spec) {
    WrittenRecording rec;
    // Ready-made frames take the place of encoding, and their own spec then supplies size, codec
    // and frame rate, not spec.video.
    rec.video = spec.frames != nullptr ? *spec.frames : EncodeVideo(spec.video);
    if (spec.audio_frames != nullptr) {
        rec.audio = *spec.audio_frames;
    } else if (spec.audio.codec != TestAudioCodec::None) {
        rec.audio = EncodeAudio(spec.audio);
    } else {
        // Keeps a spec with codec None in the result, which is what has_audio tests below.
        rec.audio.spec = spec.audio;
    }
    const VideoSpec& vs = rec.video.spec;
    const AudioSpec& as = rec.audio.spec;
    const bool has_audio = as.codec != TestAudioCodec::None;
    // At least 1, because the frame's recorder time divides by it. The rate and scale overrides
    // change only the AVI headers; recorder times and audio interleaving still follow fps, so a
    // test can make the two disagree.
    const int fps = std::max(vs.fps, 1);
    const uint32_t rate = spec.rate > 0 ? static_cast<uint32_t>(spec.rate) : fps;
    const uint32_t scale = spec.scale > 0 ? static_cast<uint32_t>(spec.scale) : 1;
    const int nframes = static_cast<int>(rec.video.packets.size());

    CodecCodeVariant variant = spec.code_variant;
    if (variant == CodecCodeVariant::Default) {
        variant = spec.extension == ".nvr" ? CodecCodeVariant::Nvr : CodecCodeVariant::Plain;
    }
    rec.codec_code = CodecCode(vs.codec, variant);
    rec.video_codec_type = VideoCodecType(vs.codec);
    rec.audio_codec_type = has_audio ? rec.audio.codec_type : 0;
    rec.audio_format_tag = FormatTag(as.codec);
    rec.audio_bits = static_cast<uint8_t>(rec.audio.bits_per_sample);

    // Which part each video frame goes to.
    auto part_of = [&](int frame) {
        // Part 0 is the main list. With avix_from_frame 10 and 5 frames per part, frame 9 is in
        // part 0, frames 10 to 14 in part 1 and frame 15 in part 2. Without a limit per part, the
        // whole rest goes to part 1.
        if (spec.avix_from_frame <= 0 || frame < spec.avix_from_frame) {
            return 0;
        }
        if (spec.avix_frames_per_part <= 0) {
            return 1;
        }
        return 1 + (frame - spec.avix_from_frame) / spec.avix_frames_per_part;
    };
    int frames_in_first = 0;
    uint32_t max_chunk = 0;
    for (int i = 0; i < nframes; ++i) {
        frames_in_first += part_of(i) == 0 ? 1 : 0;
        // Adds the 24 bytes of the recorder header whether or not headers are written, so this is
        // an upper bound for a video chunk's size.
        max_chunk = std::max<uint32_t>(max_chunk, rec.video.packets[i].data.size() + 24);
    }

    ByteWriter w;
    const size_t riff_at = w.OpenList("RIFF", "AVI ");
    const size_t hdrl_at = w.OpenList("LIST", "hdrl");

    // Main header.
    rec.avih_position = w.Size();
    w.FourCC("avih");
    w.U32(56);
    // Microseconds per frame: scale 1 and rate 25 give 40000. The 64-bit product keeps a large
    // scale from overflowing.
    w.U32(static_cast<uint32_t>(1000000ull * scale / rate));
    w.U32(0);                // max bytes per second
    w.U32(0);                // padding granularity
    uint32_t flags = 0x100;  // interleaved
    if (spec.index != IndexMode::None) {
        flags |= 0x10;  // has index
    }
    w.U32(flags);
    // Counts the frames of the first part alone, while the video stream header below gives the
    // total over all parts.
    w.U32(static_cast<uint32_t>(frames_in_first));
    w.U32(0);
    w.U32(has_audio ? 2 : 1);
    w.U32(max_chunk);
    w.U32(static_cast<uint32_t>(vs.width));
    w.U32(static_cast<uint32_t>(vs.height));
    w.Zeros(16);

    // Video stream list.
    const size_t vstrl_at = w.OpenList("LIST", "strl");
    rec.video_strh_position = w.Size();
    w.FourCC("strh");
    w.U32(56);
    w.FourCC("vids");
    w.FourCC(rec.codec_code);
    w.U32(0);  // flags
    w.U16(0);  // priority
    w.U16(0);  // language
    w.U32(0);  // initial frames
    w.U32(scale);
    w.U32(rate);
    w.U32(0);  // start
    w.U32(static_cast<uint32_t>(nframes));
    w.U32(max_chunk);
    w.U32(0xFFFFFFFFu);  // quality
    w.U32(0);            // sample size
    // Four 16-bit values form the frame rectangle: left, top, right and bottom.
    w.U16(0);
    w.U16(0);
    w.U16(static_cast<uint16_t>(vs.width));
    w.U16(static_cast<uint16_t>(vs.height));
    w.FourCC("strf");
    w.U32(40);
    w.U32(40);
    w.U32(static_cast<uint32_t>(vs.width));
    w.U32(static_cast<uint32_t>(vs.height));
    w.U16(1);
    w.U16(24);
    w.FourCC(rec.codec_code);
    w.U32(static_cast<uint32_t>(vs.width * vs.height * 3));
    w.Zeros(16);
    w.CloseList(vstrl_at);

    // Fixed fields: password (".nvr"), "Tarv" mark and camera name at their fixed offsets.
    if (!has_audio) {
        // From here the layout is fixed by position: the video list ends at 212 and the next chunk
        // header at 220. A change in the length of an earlier header would move the JUNK chunks
        // away from the fields placed inside them.
        w.CloseList(hdrl_at);
        w.FourCC("JUNK");
        w.U32(static_cast<uint32_t>(340 - 220));
        w.PadTo(340);
        // This header takes bytes 340 to 347, so its contents start exactly at the "Tarv" mark at
        // 348.
        w.FourCC("JUNK");
        w.U32(static_cast<uint32_t>(kFixedFieldsEnd - kTarvAt));
        w.PadTo(kFixedFieldsEnd);
        FillFixedFields(w, 0, spec);
    } else {
        // With audio, one chunk inside the header list spans all the fixed fields, 220 to 610, and
        // the audio stream list follows it.
        w.FourCC("JUNK");
        w.U32(static_cast<uint32_t>(kFixedFieldsEnd - 220));
        w.PadTo(kFixedFieldsEnd);
        FillFixedFields(w, 0, spec);

        const int sr = as.sample_rate;
        const bool aac = as.codec == TestAudioCodec::Aac;
        // Codecs with less than 8 bits a sample still need a block of one byte. At 4 bits and 8000
        // Hz, 4 / 8 would give 0, while the byte rate, multiplied first, comes out as 4000.
        const uint32_t block_align = aac ? 0 : std::max(1, rec.audio.bits_per_sample / 8);
        const uint32_t byte_rate = aac ? 6000 : sr * rec.audio.bits_per_sample / 8;
        uint32_t audio_bytes = 0;
        for (const auto& p : rec.audio.packets) {
            audio_bytes += static_cast<uint32_t>(p.data.size());
        }
        const size_t astrl_at = w.OpenList("LIST", "strl");
        rec.audio_strh_position = w.Size();
        w.FourCC("strh");
        w.U32(56);
        w.FourCC("auds");
        w.U32(0);  // handler
        w.U32(0);
        w.U16(0);
        w.U16(0);
        w.U32(0);
        // AAC counts time in packets: 1024 samples each at the sample rate, so the stream length
        // is the number of packets. The other codecs count in bytes, so scale is 1, rate is bytes
        // per second and length is the total of bytes.
        if (aac) {
            w.U32(1024);
            w.U32(static_cast<uint32_t>(sr));
            w.U32(0);
            w.U32(static_cast<uint32_t>(rec.audio.packets.size()));
        } else {
            w.U32(1);
            w.U32(byte_rate);
            w.U32(0);
            w.U32(audio_bytes);
        }
        w.U32(0);
        w.U32(0xFFFFFFFFu);
        w.U32(block_align);
        w.Zeros(8);
        w.FourCC("strf");
        w.U32(18);
        w.U16(rec.audio_format_tag);
        w.U16(1);  // channels
        w.U32(static_cast<uint32_t>(sr));
        w.U32(byte_rate);
        // The stream header keeps 0 for AAC to mark samples of varying size; the format block gets
        // 1 instead.
        w.U16(static_cast<uint16_t>(block_align == 0 ? 1 : block_align));
        w.U16(static_cast<uint16_t>(rec.audio.bits_per_sample));
        w.U16(0);  // no extra format bytes
        w.CloseList(astrl_at);
        w.CloseList(hdrl_at);
    }

    if (spec.info_list) {
        const size_t info_at = w.OpenList("LIST", "INFO");
        const std::string text = "Tarv test recorder";  // 18 bytes + NUL, padded to 20
        w.FourCC("ISFT");
        w.U32(static_cast<uint32_t>(text.size() + 1));
        for (char c : text) {
            w.U8(static_cast<uint8_t>(c));
        }
        w.U8(0);
        // The pad byte is left out of the chunk size of 19, as RIFF asks, but it does count
        // towards the enclosing list.
        w.U8(0);
        w.CloseList(info_at);
    }
    if (spec.junk_before_movi) {
        w.FourCC("JUNK");
        w.U32(16);
        w.Zeros(16);
    }
    if (spec.unknown_chunk_before_movi > 0) {
        w.FourCC("tarv");
        w.U32(static_cast<uint32_t>(spec.unknown_chunk_before_movi));
        // An odd size gets one more zero to keep the next chunk on an even position: size 3 writes
        // 4 bytes.
        w.Zeros(static_cast<size_t>(spec.unknown_chunk_before_movi) +
                (spec.unknown_chunk_before_movi & 1));
    }

    // Media lists: the first in the "AVI " part, one per "AVIX" part.
    int video_ordinal = 0, audio_ordinal = 0;
    // Shared by the lambdas and loops below and never reset, as are the ordinals. Parts must
    // therefore be written in rising order, or audio would land in the wrong part.
    size_t next_audio = 0;
    auto write_chunk = [&](WrittenChunk c, const std::vector<uint8_t>& prefix) {
        // The position is that of the chunk's id, not of its payload. The size covers prefix and
        // payload but not the pad byte; the index copies both values.
        c.position = w.Size();
        c.size = static_cast<uint32_t>(prefix.size() + c.payload.size());
        w.FourCC(c.id);
        w.U32(c.size);
        w.Bytes(prefix);
        w.Bytes(c.payload);
        if (c.size & 1) {
            w.U8(0);
        }
        rec.chunks.push_back(std::move(c));
    };
    // Writes the video frames of one part and, after each, the audio due before the next frame. It
    // passes over frames of other parts, so ordinals run on across parts.
    auto write_frames = [&](int part) {
        for (int i = 0; i < nframes; ++i) {
            if (part_of(i) != part) {
                continue;
            }
            const EncodedPacket& p = rec.video.packets[i];
            WrittenChunk c;
            c.id = "00dc";
            c.video = true;
            c.key = p.key;
            c.idx1_flags = p.key ? 0x10 : 0;
            c.ordinal = video_ordinal++;
            c.part = part;
            c.indexed = part == 0 && spec.index != IndexMode::None;
            c.payload = p.data;
            std::vector<uint8_t> prefix;
            if (spec.recorder_headers) {
                RecorderHeaderFields f;
                // Whole seconds only: at 25 fps, frames 0 to 24 carry the start time and frame 25
                // the next second.
                f.time_utc = static_cast<int32_t>(spec.start_utc + i / fps);
                f.zone_code = spec.zone_code;
                f.jooe = spec.jooe;
                f.frame_type = p.key ? (spec.jooe ? 176 : 1) : 0;
                if (spec.header_hook) {
                    // Runs before the expected local time is worked out and the header is
                    // serialized, so a change made by the hook shows up in both the bytes and the
                    // record.
                    spec.header_hook(i, f);
                }
                // An all-zero marker means the header carries no usable time, which is recorded as
                // -1.
                const bool marked = f.marker[0] | f.marker[1] | f.marker[2] | f.marker[3];
                c.header = f;
                c.local_time = marked ? f.time_utc + ZoneOffsetSeconds(f.zone_code) : -1;
                prefix = SerializeRecorderHeader(f);
            }
            write_chunk(std::move(c), prefix);
            // Audio that starts before the next video frame follows this frame.
            while (next_audio < rec.audio.packets.size() &&
                   rec.audio.packets[next_audio].pts * fps <
                       static_cast<int64_t>(i + 1) * std::max(as.sample_rate, 1)) {
                // The loop condition compares pts / sample rate with (i + 1) / fps, multiplied out
                // to stay in integers. At 8000 Hz and 25 fps, frame 0 is followed by packets with
                // a pts below 320.
                WrittenChunk a;
                a.id = "01wb";
                a.video = false;
                a.idx1_flags = 0x10;
                a.ordinal = audio_ordinal++;
                a.part = part;
                a.indexed = part == 0 && spec.index != IndexMode::None;
                a.payload = rec.audio.packets[next_audio++].data;
                write_chunk(std::move(a), {});
            }
        }
    };

    rec.movi_position = w.Size();
    const size_t movi_at = w.OpenList("LIST", "movi");
    const size_t first_chunk = rec.chunks.size();
    write_frames(0);
    // Without any frames this asks for frame -1, which falls into part 0, so no extension parts
    // are written.
    const int last_part = part_of(nframes - 1);
    if (last_part == 0) {
        // No extension parts: the remaining audio stays in the first media list.
        while (next_audio < rec.audio.packets.size()) {
            WrittenChunk a;
            a.id = "01wb";
            a.video = false;
            a.idx1_flags = 0x10;
            a.ordinal = audio_ordinal++;
            a.indexed = spec.index != IndexMode::None;
            a.payload = rec.audio.packets[next_audio++].data;
            write_chunk(std::move(a), {});
        }
    }
    w.CloseList(movi_at);
    // Read back from the bytes, so the record holds the size as written. This works only after
    // CloseList has patched the field.
    rec.movi_size = ReadLe32(w.Data(), movi_at);

    if (spec.index != IndexMode::None) {
        rec.idx1_position = w.Size();
        w.FourCC("idx1");
        const size_t size_at = w.Size();
        w.U32(0);
        // Relative offsets count from the "movi" type, 8 bytes into the list. The first chunk
        // follows that type directly, so its offset is 4; otherwise the entry holds the file
        // position.
        const uint64_t base = spec.index == IndexMode::Relative ? rec.movi_position + 8 : 0;
        for (size_t k = first_chunk; k < rec.chunks.size(); ++k) {
            const WrittenChunk& c = rec.chunks[k];
            if (!c.indexed) {
                continue;
            }
            w.FourCC(c.id);
            w.U32(c.idx1_flags);
            w.U32(static_cast<uint32_t>(c.position - base));
            w.U32(c.size);
        }
        w.Patch32(size_at, static_cast<uint32_t>(w.Size() - size_at - 4));
        rec.idx1_size = ReadLe32(w.Data(), size_at);
    }
    // Closed before the extension parts, which are RIFF blocks of their own. The main size
    // therefore covers the index but none of the "AVIX" data.
    w.CloseList(riff_at);
    rec.riff_size = ReadLe32(w.Data(), riff_at);

    for (int part = 1; part <= last_part; ++part) {
        const uint64_t pos = w.Size();
        const size_t avix_at = w.OpenList("RIFF", "AVIX");
        const size_t list_at = w.OpenList("LIST", "movi");
        write_frames(part);
        if (part == last_part) {
            // Audio that outlasts the video goes into the last part, so no packet is dropped.
            while (next_audio < rec.audio.packets.size()) {
                WrittenChunk a;
                a.id = "01wb";
                a.video = false;
                a.idx1_flags = 0x10;
                a.ordinal = audio_ordinal++;
                a.part = part;
                a.payload = rec.audio.packets[next_audio++].data;
                write_chunk(std::move(a), {});
            }
        }
        w.CloseList(list_at);
        w.CloseList(avix_at);
        rec.avix.emplace_back(pos, ReadLe32(w.Data(), avix_at));
    }

    // Empties the writer, so the sizes read back from it above must be taken first.
    rec.bytes = std::move(w.Data());
    return rec;
}

WrittenRecording WriteRecording(const std::string& path, const RecordingSpec& spec) {
    WrittenRecording rec = BuildRecording(spec);
    rec.path = path;
    WriteBytes(path, rec.bytes);
    return rec;
}

std::string RecordingFileName(int64_t start_local, int64_t end_local, const std::string& suffix,
                              const std::string& ext) {
    // The date comes from the start alone. A recording from 23:50 to 00:10 gives
    // "20240102-235000-001000", with an end that looks earlier than its start.
    const struct tm d = Calendar(start_local);
    char date[32];
    std::snprintf(date, sizeof date, "%04d%02d%02d", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday);
    return std::string(date) + "-" + TimeOfDay(start_local) + "-" + TimeOfDay(end_local) + suffix +
           ext;
}

std::string GroupRecordingName(const std::string& channel, int64_t start_local, int minutes,
                               int seconds, const std::string& ext) {
    const struct tm d = Calendar(start_local);
    char buf[96];
    // Gives for example "20240102-100000_05m-00s" for 5 minutes. The length is taken as passed in,
    // not worked out from an end time.
    std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d_%02dm-%02ds", d.tm_year + 1900,
                  d.tm_mon + 1, d.tm_mday, d.tm_hour, d.tm_min, d.tm_sec, minutes, seconds);
    return "Rec_Group_" + channel + "_" + buf + ext;
}

std::string GroupRecordingNameAt(const std::string& channel, int64_t start_local, int minutes,
                                 int seconds, const std::string& ext) {
    const struct tm d = Calendar(start_local);
    char buf[96];
    // Unlike in GroupRecordingName, the seconds are not padded: 5 minutes give
    // "2024-01-02@10-00-00_05m+0s".
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d@%02d-%02d-%02d_%02dm+%ds", d.tm_year + 1900,
                  d.tm_mon + 1, d.tm_mday, d.tm_hour, d.tm_min, d.tm_sec, minutes, seconds);
    return "Rec_Group_" + channel + "_" + buf + ext;
}

std::string NodataName(int64_t start_local, int64_t end_local, const std::string& suffix) {
    return RecordingFileName(start_local, end_local, suffix, ".nodata");
}

void WriteDaList(const std::string& path, const std::vector<std::string>& lines, LineEnd line_end,
                 bool last_line_end) {
    const std::string eol = line_end == LineEnd::CrLf ? "\r\n" : "\n";
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        text += lines[i];
        // Line ends go between lines, and after the last one only on request. With no lines the
        // file is empty even then.
        if (i + 1 < lines.size() || last_line_end) {
            text += eol;
        }
    }
    // Binary mode keeps the chosen line ends as they are; an existing file is replaced.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!f) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    // A failed open shows up here as well, since writing to an unopened stream leaves it in a
    // failed state. The failure is recorded and the caller carries on.
    if (!f) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

void PatchLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    // A patch outside the buffer changes nothing and fails the test, so a wrong offset is noticed
    // and does not corrupt memory.
    if (at + 4 > bytes.size()) {
        ADD_FAILURE() << "patch past the end at " << at;
        return;
    }
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint32_t ReadLe32(const std::vector<uint8_t>& bytes, size_t at) {
    if (at + 4 > bytes.size()) {
        // The 0 returned here is a placeholder; the recorded failure is what tells it apart from a
        // stored zero.
        ADD_FAILURE() << "read past the end at " << at;
        return 0;
    }
    // Each byte is widened before its shift, because a byte of 0x80 or more moved up by 24 would
    // not fit a signed int.
    return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

uint16_t ReadLe16(const std::vector<uint8_t>& bytes, size_t at) {
    if (at + 2 > bytes.size()) {
        ADD_FAILURE() << "read past the end at " << at;
        return 0;
    }
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace tarv::test
