// Checks of the fixture writer and encoders themselves: parser and decoder tests take what they
// return as the truth, so the layout, the index and the frames must be right.
#include "tests/support/RecordingWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/support/TempDir.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace tarv::test {
namespace {

// Copies bytes as they are, NULs included, so binary fields can be compared as strings. The caller
// must keep at + n within the buffer, since iterator arithmetic is not checked.
std::string Text(const std::vector<uint8_t>& b, size_t at, size_t n) {
    return std::string(b.begin() + at, b.begin() + at + n);
}

struct CodeCase {
    TestVideoCodec codec;
    CodecCodeVariant variant;
    const char* code;
};

// Empty fixture that only carries the parameter, so each CodeCase runs and is reported as a test
// of its own.
class WriterCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(WriterCodes, CodecCodeAndFixedFieldsSitAtTheirOffsets) {
    const CodeCase& c = GetParam();
    // With audio the fixed fields move into a chunk inside the header list, yet they must stay at
    // the same file offsets, so both layouts get the same checks.
    for (bool audio : {false, true}) {
        SCOPED_TRACE(audio);
        RecordingSpec spec;
        spec.video.codec = c.codec;
        spec.video.width = 64;
        spec.video.height = 48;
        spec.video.frames = 3;
        spec.code_variant = c.variant;
        // Six ASCII bytes plus a two-byte UTF-8 letter make 8 bytes, so the name fills 352 to 359
        // and its ending NUL is expected at 360.
        spec.camera_name = "Lobby \xC3\xA9";
        spec.nvr_password_field = true;
        spec.password = "pw1234";
        if (audio) {
            spec.audio.codec = TestAudioCodec::Mulaw;
            spec.audio.duration_ms = 120;
        }
        const WrittenRecording r = BuildRecording(spec);
        EXPECT_EQ(Text(r.bytes, 112, 4), c.code);
        EXPECT_EQ(Text(r.bytes, 188, 4), c.code);
        EXPECT_EQ(Text(r.bytes, 108, 4), "vids");
        EXPECT_EQ(Text(r.bytes, 348, 4), "Tarv");
        EXPECT_EQ(Text(r.bytes, 352, 8), "Lobby \xC3\xA9");
        EXPECT_EQ(r.bytes[360], 0);
        EXPECT_EQ(r.bytes[256], 6);
        EXPECT_EQ(Text(r.bytes, 257, 6), "pw1234");
        // Position 0 stands for "no audio stream", which is unambiguous because the file itself
        // starts with "RIFF" there.
        EXPECT_EQ(r.audio_strh_position != 0, audio);
    }
}

// Five code families in three variants. Mjpeg420 and Mjpeg422 share one family, so the D case uses
// 4:2:2 while the other two use 4:2:0.
INSTANTIATE_TEST_SUITE_P(
    Codes, WriterCodes,
    ::testing::Values(CodeCase{TestVideoCodec::H264, CodecCodeVariant::Plain, "H264"},
                      CodeCase{TestVideoCodec::H264, CodecCodeVariant::D, "D264"},
                      CodeCase{TestVideoCodec::H264, CodecCodeVariant::Nvr, "XXXX"},
                      CodeCase{TestVideoCodec::Mjpeg420, CodecCodeVariant::Plain, "MJPG"},
                      CodeCase{TestVideoCodec::Mjpeg422, CodecCodeVariant::D, "DJPG"},
                      CodeCase{TestVideoCodec::Mjpeg420, CodecCodeVariant::Nvr, "ZZZZ"},
                      CodeCase{TestVideoCodec::Mpeg4, CodecCodeVariant::Plain, "DIVX"},
                      CodeCase{TestVideoCodec::Mpeg4, CodecCodeVariant::D, "DPG4"},
                      CodeCase{TestVideoCodec::Mpeg4, CodecCodeVariant::Nvr, "YYYY"},
                      CodeCase{TestVideoCodec::MxPeg, CodecCodeVariant::Plain, "MXPG"},
                      CodeCase{TestVideoCodec::MxPeg, CodecCodeVariant::D, "DXPG"},
                      CodeCase{TestVideoCodec::MxPeg, CodecCodeVariant::Nvr, "WWWW"},
                      CodeCase{TestVideoCodec::H265, CodecCodeVariant::Plain, "HEVC"},
                      CodeCase{TestVideoCodec::H265, CodecCodeVariant::D, "DEVC"},
                      CodeCase{TestVideoCodec::H265, CodecCodeVariant::Nvr, "VVVV"}));

// Walks the written bytes on their own and checks every chunk head, the index and the sizes.
void CheckStructure(const WrittenRecording& r, IndexMode mode) {
    const auto& b = r.bytes;
    EXPECT_EQ(Text(b, 0, 4), "RIFF");
    EXPECT_EQ(Text(b, 8, 4), "AVI ");
    // The first RIFF ends where the first extension part begins, or at the end of the file. Its
    // size field leaves out the 8-byte head, hence the + 8 in the comparison.
    const uint64_t first_end = r.avix.empty() ? b.size() : r.avix.front().first;
    EXPECT_EQ(r.riff_size + 8, first_end);
    EXPECT_EQ(Text(b, r.movi_position, 4), "LIST");
    EXPECT_EQ(Text(b, r.movi_position + 8, 4), "movi");
    for (const auto& c : r.chunks) {
        EXPECT_EQ(Text(b, c.position, 4), c.id);
        EXPECT_EQ(ReadLe32(b, c.position + 4), c.size);
        // The payload follows the 8-byte head and, for video, the 24-byte recorder header. The
        // video test matters: a default RecorderHeaderFields already has a non-zero marker, so an
        // audio chunk left at the defaults would otherwise be read 24 bytes too late.
        const size_t data = c.position + 8 + (c.video && c.header.marker[0] != 0 ? 24 : 0);
        EXPECT_EQ(std::vector<uint8_t>(b.begin() + data, b.begin() + data + c.payload.size()),
                  c.payload);
    }
    if (mode == IndexMode::None) {
        EXPECT_EQ(r.idx1_position, 0u);
        return;
    }
    // A failed ASSERT leaves only this helper. The calling test carries on, so it cannot rely on
    // the index having been checked.
    ASSERT_NE(r.idx1_position, 0u);
    EXPECT_EQ(Text(b, r.idx1_position, 4), "idx1");
    // Brings both offset styles to file positions. With the list head at 1000 the "movi" code is
    // at 1008, and a chunk at 1012 is stored as 4 in Relative mode and as 1012 in Absolute mode.
    const uint64_t base = mode == IndexMode::Relative ? r.movi_position + 8 : 0;
    // Counts indexed chunks only, so skipped chunks leave no gap in the expected table.
    size_t entry = 0;
    for (const auto& c : r.chunks) {
        if (!c.indexed) {
            continue;
        }
        // Entries of 16 bytes follow the 8-byte chunk head, so the third one starts at
        // idx1_position + 40. The increment happens here, once per indexed chunk.
        const size_t at = r.idx1_position + 8 + 16 * entry++;
        EXPECT_EQ(Text(b, at, 4), c.id);
        EXPECT_EQ(ReadLe32(b, at + 4), c.idx1_flags);
        EXPECT_EQ(ReadLe32(b, at + 8) + base, c.position);
        EXPECT_EQ(ReadLe32(b, at + 12), c.size);
    }
    // Catches surplus entries that the loop above would not visit: 12 indexed chunks must give
    // exactly 192 bytes.
    EXPECT_EQ(r.idx1_size, 16 * entry);
}

// What libavformat's own reader finds: the streams and the same packets in the same order.
void CheckWithLibavformat(const WrittenRecording& r, bool audio) {
    // Opens the file through r.path, so the recording must come from WriteRecording. One made by
    // BuildRecording has an empty path.
    AVFormatContext* fc = nullptr;
    ASSERT_EQ(avformat_open_input(&fc, r.path.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(fc, nullptr), 0);
    EXPECT_EQ(fc->nb_streams, audio ? 2u : 1u);
    AVPacket* pkt = av_packet_alloc();
    size_t n = 0;
    while (av_read_frame(fc, pkt) >= 0) {
        // Guards the lookup when the demuxer returns more packets than were written. Counting goes
        // on regardless, so the total below still reports the surplus.
        if (n < r.chunks.size()) {
            // The chunk size includes the recorder header, which libavformat does not know and
            // hands over as part of the packet.
            EXPECT_EQ(pkt->size, static_cast<int>(r.chunks[n].size)) << n;
            EXPECT_EQ(pkt->stream_index, r.chunks[n].video ? 0 : 1) << n;
        }
        ++n;
        // Each successful read gives the packet a new data reference, which has to be released
        // before the packet is used again.
        av_packet_unref(pkt);
    }
    EXPECT_EQ(n, r.chunks.size());
    av_packet_free(&pkt);
    avformat_close_input(&fc);
}

TEST(Writer, IndexModesAndExtensionParts) {
    TempDir dir;
    struct Case {
        IndexMode index;
        int avix_from, per_part;
        bool audio;
    } cases[] = {{IndexMode::Relative, 0, 0, false},
                 {IndexMode::Absolute, 0, 0, true},
                 {IndexMode::None, 0, 0, true},
                 {IndexMode::Relative, 6, 0, false},
                 {IndexMode::None, 4, 3, true}};
    // Encoded once and shared by pointer, so it must outlive every spec that refers to it. It has
    // 12 frames at 10 fps with a key frame every 5.
    const EncodedVideo video = EncodeVideo(VideoSpec{TestVideoCodec::H264, 64, 48, 10, 5, 12});
    for (const auto& c : cases) {
        // Packs the case into one number for failure messages: None (2) from frame 4 with 3 per
        // part shows as 243.
        SCOPED_TRACE(static_cast<int>(c.index) * 100 + c.avix_from * 10 + c.per_part);
        RecordingSpec spec;
        spec.frames = &video;
        spec.index = c.index;
        spec.avix_from_frame = c.avix_from;
        spec.avix_frames_per_part = c.per_part;
        // The INFO list and the junk chunk push the media list back, so the reported positions
        // have to follow a layout that is not the minimal one.
        spec.info_list = true;
        spec.junk_before_movi = true;
        if (c.audio) {
            spec.audio.codec = TestAudioCodec::G726;
            spec.audio.g726_kbps = 24;
        }
        const WrittenRecording r = WriteRecording(dir.File("r.avi"), spec);
        CheckStructure(r, c.index);
        ASSERT_EQ(r.VideoChunks().size(), 12u);
        if (c.avix_from > 0) {
            // From frame 4, the remaining 8 frames at 3 per part split into 3, 3 and 2, which is
            // three parts. With per_part 0 the rest goes into a single part.
            const size_t parts = c.per_part > 0 ? 3 : 1;
            ASSERT_EQ(r.avix.size(), parts);
            for (const auto& [pos, size] : r.avix) {
                EXPECT_EQ(Text(r.bytes, pos, 4), "RIFF");
                EXPECT_EQ(Text(r.bytes, pos + 8, 4), "AVIX");
                EXPECT_EQ(Text(r.bytes, pos + 12, 4), "LIST");
                EXPECT_EQ(Text(r.bytes, pos + 20, 4), "movi");
            }
            // The last part must end exactly at the end of the file; the + 8 again adds the head
            // that the size field leaves out.
            EXPECT_EQ(r.avix.back().first + r.avix.back().second + 8, r.bytes.size());
            // Frame numbers index VideoChunks directly, so entry avix_from is the first frame of
            // the first extension part. The index does not cover it, even in Relative mode.
            EXPECT_EQ(r.VideoChunks()[c.avix_from]->part, 1);
            EXPECT_FALSE(r.VideoChunks()[c.avix_from]->indexed);
        } else {
            CheckWithLibavformat(r, c.audio);
        }
    }
}

TEST(Writer, RecorderHeaderBytes) {
    const EncodedVideo video = EncodeVideo(VideoSpec{TestVideoCodec::H264, 64, 48, 2, 2, 5});
    for (bool jooe : {false, true}) {
        RecordingSpec spec;
        spec.frames = &video;
        spec.jooe = jooe;
        spec.start_utc = 0x65940000;
        spec.zone_code = 132;  // -8 h
        spec.header_hook = [](int i, RecorderHeaderFields& f) {
            // The hook runs after the fields are filled, so this overrides the spec's zone code
            // for the last of the five frames only.
            if (i == 4) {
                f.zone_code = 0;
            }
        };
        const WrittenRecording r = BuildRecording(spec);
        const auto v = r.VideoChunks();
        ASSERT_EQ(v.size(), 5u);
        for (size_t i = 0; i < v.size(); ++i) {
            const size_t d = v[i]->position + 8;
            // Integer division is intended: at 2 fps, frames 0 to 4 carry the start time plus 0,
            // 0, 1, 1 and 2 seconds.
            EXPECT_EQ(ReadLe32(r.bytes, d), 0x65940000u + i / 2);
            EXPECT_EQ(r.bytes[d + 5], i == 4 ? 0 : 132);
            EXPECT_NE(ReadLe32(r.bytes, d + 8), 0u);
            // Without the tag the four bytes must be NULs. The string is built with an explicit
            // length because a literal would end at its first NUL.
            EXPECT_EQ(Text(r.bytes, d + 16, 4), jooe ? "jooe" : std::string(4, '\0'));
            const uint8_t key_byte = jooe ? 176 : 1;
            EXPECT_EQ(r.bytes[d + 23], v[i]->key ? key_byte : 0);
            EXPECT_EQ(v[i]->key, i % 2 == 0);
        }
        // The first frame uses -8 h and the last uses no offset, so the local times lie 28802
        // seconds apart although only 2 seconds passed. This shows that each frame's own zone code
        // is applied.
        EXPECT_EQ(r.FirstLocalTime(), 0x65940000 - 8 * 3600);
        EXPECT_EQ(r.LastLocalTime(), 0x65940000 + 2);  // zone 0: no offset
    }
    RecordingSpec plain;
    plain.frames = &video;
    plain.recorder_headers = false;
    const WrittenRecording r = BuildRecording(plain);
    EXPECT_EQ(r.chunks[0].size, video.packets[0].data.size());
    EXPECT_EQ(r.FirstLocalTime(), -1);
}

TEST(Writer, ZoneOffsets) {
    // (100 - 68) / 4 gives 8 hours. Code 101 gives minus a quarter hour, -900 s, which whole-hour
    // arithmetic would lose. Code 0 is a special case, as the formula would make it 25 hours.
    EXPECT_EQ(ZoneOffsetSeconds(68), 8 * 3600);
    EXPECT_EQ(ZoneOffsetSeconds(100), 0);
    EXPECT_EQ(ZoneOffsetSeconds(120), -5 * 3600);
    EXPECT_EQ(ZoneOffsetSeconds(132), -8 * 3600);
    EXPECT_EQ(ZoneOffsetSeconds(101), -900);
    EXPECT_EQ(ZoneOffsetSeconds(0), 0);
}

TEST(Writer, NamesAndLists) {
    const int64_t t = 1704239400;  // 2024-01-02 23:50:00 in the local scale
    // 930 seconds after 23:50:00 is 00:05:30 on the next day; the name keeps the start date and
    // shows just the time of day for the end.
    EXPECT_EQ(RecordingFileName(t, t + 930, "_CH01"), "20240102-235000-000530_CH01.avi");
    EXPECT_EQ(GroupRecordingName("CH1", t, 15, 30), "Rec_Group_CH1_20240102-235000_15m-30s.avi");
    EXPECT_EQ(GroupRecordingNameAt("CH1", t, 15, 30, ".nvr"),
              "Rec_Group_CH1_2024-01-02@23-50-00_15m+30s.nvr");
    // 49800 seconds are 13 h 50 min, which takes 23:50:00 back to 10:00:00 on the same day.
    EXPECT_EQ(NodataName(t - 49800, t - 49795), "20240102-100000-100005.nodata");

    TempDir dir;
    WriteDaList(dir.File("a.da"), {"/x/a.avi", "http://127.0.0.1/b.nvr"}, LineEnd::CrLf, false);
    EXPECT_EQ(ReadFile(dir.File("a.da")), "/x/a.avi\r\nhttp://127.0.0.1/b.nvr");
    // An empty entry must survive as a blank line, and the default arguments end the last line
    // with LF too.
    WriteDaList(dir.File("b.da"), {"/x/a.avi", "", "c.nodata"});
    EXPECT_EQ(ReadFile(dir.File("b.da")), "/x/a.avi\n\nc.nodata\n");
}

// Every encoder's frames decode with libavcodec and carry their markers in order.
TEST(Encoder, VideoFramesDecodeWithTheirMarkers) {
    // The 97x61 and 175x99 sizes are odd and not multiples of 16, so pictures that do not fill
    // whole blocks are covered as well.
    struct Case {
        TestVideoCodec codec;
        int width, height, av_pix_fmt;
    } cases[] = {{TestVideoCodec::H264, 96, 64, AV_PIX_FMT_YUV420P},
                 {TestVideoCodec::H265, 128, 64, AV_PIX_FMT_YUV420P},
                 {TestVideoCodec::Mpeg4, 97, 61, AV_PIX_FMT_YUV420P},
                 {TestVideoCodec::Mjpeg420, 175, 99, AV_PIX_FMT_YUVJ420P},
                 {TestVideoCodec::Mjpeg422, 96, 64, AV_PIX_FMT_YUVJ422P}};
    for (const auto& c : cases) {
        SCOPED_TRACE(VideoCodecType(c.codec));
        // 25 fps, a key frame every 4 frames, 9 frames, and markers counting from 250 so that they
        // wrap within the clip.
        VideoSpec spec{c.codec, c.width, c.height, 25, 4, 9, 250};
        const EncodedVideo v = EncodeVideo(spec);
        ASSERT_EQ(v.packets.size(), 9u);
        for (size_t i = 0; i < v.packets.size(); ++i) {
            // JPEG frames are each complete pictures, so all count as key frames; for the other
            // codecs frames 0, 4 and 8 do.
            EXPECT_EQ(v.packets[i].key, c.codec == TestVideoCodec::Mjpeg420 ||
                                            c.codec == TestVideoCodec::Mjpeg422 || i % 4 == 0)
                << i;
        }
        const auto pics = OracleDecode(v);
        ASSERT_EQ(pics.size(), 9u);
        for (size_t i = 0; i < pics.size(); ++i) {
            // Markers are one byte wide: 250 to 255 are followed by 0, 1 and 2. A lost or
            // reordered picture would break the sequence.
            EXPECT_EQ(pics[i].marker, static_cast<int>((250 + i) % 256)) << i;
            EXPECT_EQ(pics[i].pix_fmt, c.av_pix_fmt);
        }
        // A grey picture carries no marker.
        std::vector<uint8_t> grey(static_cast<size_t>(c.width) * c.height, 128);
        EXPECT_EQ(ReadFrameMarker(grey.data(), c.width, c.width, c.height), -1);
    }
}

// The decoded signal is the 1 kHz tone: about 2000 zero crossings a second and an RMS near
// that of the 16000-peak sine (priming silence and codec noise allowed for).
void CheckTone(const std::vector<int16_t>& s, int rate) {
    ASSERT_GT(s.size(), static_cast<size_t>(rate / 10));
    size_t from = 0;
    // Skips leading silence up to the first sample of at least 2000 in magnitude, since it would
    // lower both the crossing rate and the RMS.
    while (from < s.size() && std::abs(s[from]) < 2000) {
        ++from;
    }
    // At least 50 ms must remain, 400 samples at 8 kHz, so that the averages below mean something
    // and n is not zero.
    ASSERT_LT(from + rate / 20, s.size());
    const size_t n = s.size() - from;
    int crossings = 0;
    double energy = 0;
    for (size_t i = from + 1; i < s.size(); ++i) {
        // Counts sign changes, with zero taken as positive. A sine crosses zero twice a period,
        // hence 2000 a second at 1 kHz; audio decoded at the wrong rate would miss that.
        crossings += (s[i - 1] < 0) != (s[i] < 0) ? 1 : 0;
        // Summed as double, because squares averaging about 128 million would overflow a 32-bit
        // sum after some 17 samples.
        energy += static_cast<double>(s[i]) * s[i];
    }
    const double seconds = static_cast<double>(n) / rate;
    EXPECT_NEAR(crossings / seconds, 2000.0, 300.0);
    EXPECT_NEAR(std::sqrt(energy / n), 16000 / std::sqrt(2.0), 3000.0);
}

TEST(Encoder, AudioKindsAndAdtsFraming) {
    // Each spec gives codec, sample rate, G.726 kbit/s, duration and packet length in ms, so 200 /
    // 40 makes 5 packets. Sizes follow from 40 ms: 320 samples at 8 kHz are 640 bytes as 16-bit
    // PCM, and 40 kbit/s gives 200 bytes.
    struct Case {
        AudioSpec spec;
        int codec_type;
        size_t packet_bytes;  // of a full packet
    } cases[] = {
        {{TestAudioCodec::PcmS16, 8000, 0, 200, 40}, 8, 640},
        {{TestAudioCodec::Mulaw, 8000, 0, 200, 40}, 9, 320},
        {{TestAudioCodec::Alaw, 8000, 0, 200, 40}, 10, 320},
        {{TestAudioCodec::Mulaw, 16000, 0, 200, 40}, 11, 640},
        {{TestAudioCodec::Alaw, 16000, 0, 200, 40}, 12, 640},
        {{TestAudioCodec::G726, 8000, 40, 200, 40}, 13, 200},
        {{TestAudioCodec::G726, 8000, 32, 200, 40}, 14, 160},
        {{TestAudioCodec::G726, 8000, 24, 200, 40}, 15, 120},
        {{TestAudioCodec::G726, 8000, 16, 200, 40}, 16, 80},
        {{TestAudioCodec::G726le, 8000, 40, 200, 40}, 0, 200},
        {{TestAudioCodec::G726le, 8000, 32, 200, 40}, 17, 160},
        {{TestAudioCodec::G726le, 8000, 24, 200, 40}, 18, 120},
        {{TestAudioCodec::G726le, 8000, 16, 200, 40}, 19, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec_type);
        const EncodedAudio a = EncodeAudio(c.spec);
        EXPECT_EQ(a.codec_type, c.codec_type);
        ASSERT_EQ(a.packets.size(), 5u);
        EXPECT_EQ(a.packets[0].data.size(), c.packet_bytes);
        CheckTone(OracleDecodeAudio(a), c.spec.sample_rate);
    }
    for (int rate : {16000, 48000}) {
        const EncodedAudio a = EncodeAudio({TestAudioCodec::Aac, rate, 0, 500, 40});
        EXPECT_EQ(a.codec_type, 20);
        ASSERT_FALSE(a.packets.empty());
        for (const auto& p : a.packets) {
            // Seven bytes is the ADTS header without a checksum; stopping here keeps the reads
            // below inside the packet.
            ASSERT_GE(p.data.size(), 7u);
            EXPECT_EQ(p.data[0], 0xFF);
            // The mask checks the last four sync bits and the two layer bits, which must be 0. It
            // ignores the MPEG version and checksum bits, which may differ.
            EXPECT_EQ(p.data[1] & 0xF6, 0xF0);
            // The 13-bit frame length is spread over three bytes: 2 bits, 8 bits and 3 bits. For
            // 205 bytes they hold 0, 25 and 5, as 25 * 8 + 5 = 205. It counts the header too, so
            // it must equal the packet size.
            const size_t len = ((p.data[3] & 3) << 11) | (p.data[4] << 3) | (p.data[5] >> 5);
            EXPECT_EQ(len, p.data.size());
            // ADTS stores the sample rate as a table index: 3 means 48000 Hz and 8 means 16000 Hz.
            EXPECT_EQ((p.data[2] >> 2) & 0xF, rate == 48000 ? 3 : 8);
        }
        CheckTone(OracleDecodeAudio(a), rate);
    }
}

}  // namespace
}  // namespace tarv::test
