/*
 * Checks the MD5, Base64 and G.711 helpers against published vectors, round trips and, for G.711
 * decoding, FFmpeg's decoder as an independent reference. Tables of rows drive most tests, with
 * SCOPED_TRACE naming the row that failed. Buffer functions return the amount written or -1 for a
 * refused call, and guard values around the output show that a refusal writes nothing.
 */
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/Base64.h"
#include "base/G711.h"
#include "base/Md5.h"

namespace {

TEST(Md5, Rfc1321Vectors) {
    std::string eighty;
    for (int i = 0; i < 8; ++i)
        eighty += "1234567890";
    // Points into eighty, so that string must stay unchanged while the rows are in use.
    const char* kEightyDigits = eighty.c_str();
    const struct {
        const char* text;
        const char* digest;
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {kEightyDigits, "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(Md5HexDigest(r.text), r.digest);
        // The string_view form takes its length from the view rather than from a terminator; both
        // must give one digest.
        EXPECT_EQ(Md5HexDigest(std::string_view(r.text)), r.digest);
    }
}

// MD5 appends one marker byte and an 8-byte length: 55 + 1 + 8 = 64 just fills a block, while 56
// bytes spill into a second one.
TEST(Md5, PaddingBoundariesMatchOneShotAndSplitFeeding) {
    // 55, 56 and 64 bytes put the length field in the same block, the next one, and a block
    // of its own; feeding in pieces must give the same digest as one update.
    for (size_t len : {55u, 56u, 63u, 64u, 65u, 200u}) {
        SCOPED_TRACE(len);
        std::string text(len, 'x');
        for (size_t i = 0; i < len; ++i)
            text[i] = static_cast<char>('a' + i % 26);
        tarv::Md5Context split;
        // Seven does not divide 64, so a piece straddles the block edge: the one starting at byte
        // 63 puts one byte in the first block and the rest in the next. The min shortens the last
        // piece, to 6 bytes for a length of 55.
        for (size_t i = 0; i < len; i += 7) {
            split.Update(reinterpret_cast<const uint8_t*>(text.data()) + i,
                         std::min<size_t>(7, len - i));
        }
        static constexpr char kHex[] = "0123456789abcdef";
        std::string hex;
        for (uint8_t b : split.Final()) {
            // High half first, in lower case, to match the text form of Md5HexDigest.
            hex += kHex[b >> 4];
            hex += kHex[b & 15];
        }
        EXPECT_EQ(hex, Md5HexDigest(text));
    }
    // A null C string is hashed as empty text. The cast selects the const char* overload.
    EXPECT_EQ(Md5HexDigest(static_cast<const char*>(nullptr)), Md5HexDigest(""));
}

TEST(Base64, Rfc4648VectorsBothWays) {
    const struct {
        const char* plain;
        const char* encoded;
    } rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.plain);
        char out[32];
        // With the buffer full of '#', the string comparison below also proves that the encoder
        // wrote its own terminator. The returned length leaves the terminator out: 4 for "f".
        std::memset(out, '#', sizeof out);
        const int len = static_cast<int>(std::strlen(r.plain));
        EXPECT_EQ(Base64Encode(out, reinterpret_cast<const uint8_t*>(r.plain), len),
                  static_cast<int>(std::strlen(r.encoded)));
        EXPECT_STREQ(out, r.encoded);

        uint8_t back[32];
        const int n = Base64Decode(back, sizeof back, r.encoded);
        ASSERT_EQ(n, len);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), r.plain);
    }
}

TEST(Base64, AllByteValuesRoundTrip) {
    std::array<uint8_t, 256> bytes;
    for (int i = 0; i < 256; ++i)
        bytes[i] = static_cast<uint8_t>(255 - i);
    // 256 bytes make 85 groups of three and one byte over, so 86 groups of four characters, 344 in
    // all, plus the terminator.
    char text[4 * 86 + 1];
    ASSERT_EQ(Base64Encode(text, bytes.data(), 256), 344);
    std::array<uint8_t, 256> back{};
    // The capacity is exactly the decoded size. Counting three bytes for each group would ask for
    // 258 and wrongly refuse this call.
    ASSERT_EQ(Base64Decode(back.data(), 256, text), 256);
    EXPECT_EQ(back, bytes);
}

// Characters outside the alphabet are dropped before grouping, so a space does not shift the group
// it falls in. In "Zm9vY" the last character carries just 6 bits, less than a byte, and adds
// nothing.
TEST(Base64, DecodeSkipsForeignCharactersAndStopsAtPadding) {
    const struct {
        const char* what;
        const char* text;
        const char* expected;
    } rows[] = {
        {"space inside a group", "Zm9v Yg==", "foob"},
        {"line ends between groups", "Zm9v\r\nYmFy\n", "foobar"},
        {"stops at the first =", "Zg==Zm9v", "f"},
        {"unpadded two-character group", "Zm8", "fo"},
        {"lone trailing character yields nothing", "Zm9vY", "foo"},
        {"only foreign characters", " \t\r\n*", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        uint8_t out[16];
        const int n = Base64Decode(out, sizeof out, r.text);
        // Fatal on purpose: a negative n would turn into a huge length in the string built next.
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), r.expected);
    }
}

TEST(Base64, DecodeNeverWritesPastCapacity) {
    // "Zm9vYmFy" decodes to 6 bytes; guard bytes around the window catch any overrun.
    const struct {
        int capacity;
        int expected;
    } rows[] = {{6, 6}, {5, -1}, {0, -1}, {-3, -1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.capacity);
        uint8_t buf[16];
        std::memset(buf, 0xAA, sizeof buf);
        EXPECT_EQ(Base64Decode(buf + 4, r.capacity, "Zm9vYmFy"), r.expected);
        // On a refused call nothing counts as written, so the window itself is checked too. With
        // capacity 5 the decoder may not leave the first five bytes behind before it returns -1.
        const int written = r.expected > 0 ? r.expected : 0;
        for (int i = 0; i < 16; ++i) {
            if (i < 4 || i >= 4 + written) {
                EXPECT_EQ(buf[i], 0xAA) << "byte " << i;
            }
        }
    }
    // A null output is refused when there is something to write, while null text is treated as
    // empty and gives 0.
    EXPECT_EQ(Base64Decode(nullptr, 10, "Zm9v"), -1);
    EXPECT_EQ(Base64Decode(nullptr, 0, nullptr), 0);
}

// Decodes all 256 codes through FFmpeg's own G.711 decoder.
std::vector<int16_t> FfmpegDecodeAll(AVCodecID id) {
    const AVCodec* codec = avcodec_find_decoder(id);
    // An empty result stands for any failure here; the caller's check for 256 samples reports it.
    if (codec == nullptr)
        return {};
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // Raw G.711 data has no header, so the rate and the channel count must be set before the codec
    // is opened.
    ctx->sample_rate = 8000;
    av_channel_layout_default(&ctx->ch_layout, 1);
    std::vector<int16_t> samples;
    if (avcodec_open2(ctx, codec, nullptr) == 0) {
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        av_new_packet(pkt, 256);
        // Each byte is its own code, so the sample at index i is the decoded value of code i.
        for (int i = 0; i < 256; ++i)
            pkt->data[i] = static_cast<uint8_t>(i);
        if (avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, frame) == 0 &&
            frame->format == AV_SAMPLE_FMT_S16) {
            const auto* s = reinterpret_cast<const int16_t*>(frame->data[0]);
            // Copies the samples out, because the frame that owns them is freed just below.
            samples.assign(s, s + frame->nb_samples);
        }
        av_frame_free(&frame);
        av_packet_free(&pkt);
    }
    avcodec_free_context(&ctx);
    return samples;
}

TEST(G711, EveryCodeDecodesAsFfmpegDoes) {
    const struct {
        const char* what;
        AVCodecID id;
        int16_t (*decode)(uint8_t);
        int (*decodeBuffer)(const uint8_t*, int, int16_t*, int);
    } rows[] = {
        {"A-law", AV_CODEC_ID_PCM_ALAW, ALawToLinear, ALawDecodeBuffer},
        {"mu-law", AV_CODEC_ID_PCM_MULAW, MuLawToLinear, MuLawDecodeBuffer},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<int16_t> oracle = FfmpegDecodeAll(r.id);
        ASSERT_EQ(oracle.size(), 256u);
        uint8_t codes[256];
        for (int i = 0; i < 256; ++i) {
            codes[i] = static_cast<uint8_t>(i);
            EXPECT_EQ(r.decode(codes[i]), oracle[i]) << "code " << i;
        }
        std::vector<int16_t> out(256);
        // Capacity and result are in bytes, not samples: 256 codes become 256 samples of two
        // bytes, 512 in all.
        ASSERT_EQ(r.decodeBuffer(codes, 256, out.data(), 512), 512);
        EXPECT_EQ(out, oracle);
    }
}

TEST(G711, EncodersInvertTheDecodersAndHitKnownCodes) {
    EXPECT_EQ(LinearToMuLaw(0), 0xFF);
    EXPECT_EQ(LinearToMuLaw(32767), 0x80);
    // -32768 has no positive counterpart in 16 bits, so an encoder that negates in that width
    // would fail here. It must clip to the loudest negative code.
    EXPECT_EQ(LinearToMuLaw(-32768), 0x00);
    EXPECT_EQ(LinearToALaw(0), 0xD5);
    EXPECT_EQ(LinearToALaw(32767), 0xAA);
    EXPECT_EQ(LinearToALaw(-32768), 0x2A);
    // Each decoded level encodes back to its own code (mu-law's 0x7F and 0xFF both mean 0).
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(LinearToALaw(ALawToLinear(static_cast<uint8_t>(c))), c);
        // 0x7F is left out because it decodes to 0, and 0 encodes to 0xFF.
        if (c != 0x7F) {
            EXPECT_EQ(LinearToMuLaw(MuLawToLinear(static_cast<uint8_t>(c))), c);
        }
    }
}

// Decoding needs two bytes of capacity for each code, encoding one byte for each sample. They also
// differ on an empty input: decoding refuses n = 0 with -1, while encoding accepts it and returns
// 0.
TEST(G711, BufferCallsRefuseBadArgumentsAndWriteNothing) {
    uint8_t codes[4] = {1, 2, 3, 4};
    int16_t samples[4] = {100, -100, 2000, -2000};
    const struct {
        const char* what;
        const uint8_t* in;
        int n;
        bool nullOut;
        int capacity;
        int expected;
    } decodeRows[] = {
        {"capacity exactly 2n", codes, 4, false, 8, 8}, {"capacity 2n - 1", codes, 4, false, 7, -1},
        {"capacity 0", codes, 4, false, 0, -1},         {"n 0", codes, 0, false, 8, -1},
        {"n negative", codes, -4, false, 8, -1},        {"null input", nullptr, 4, false, 8, -1},
        {"null output", codes, 4, true, 8, -1},
    };
    for (auto decode : {ALawDecodeBuffer, MuLawDecodeBuffer}) {
        for (const auto& r : decodeRows) {
            SCOPED_TRACE(r.what);
            // Two elements more than the four samples need, so a write past the end lands in the
            // array and shows up as a changed 7.
            int16_t out[6] = {7, 7, 7, 7, 7, 7};
            EXPECT_EQ(decode(r.in, r.n, r.nullOut ? nullptr : out, r.capacity), r.expected);
            if (r.expected < 0) {
                for (int16_t s : out)
                    EXPECT_EQ(s, 7);
            }
            EXPECT_EQ(out[4], 7);
        }
    }

    const struct {
        const char* what;
        int n;
        int capacity;
        int expected;
    } encodeRows[] = {
        {"capacity n", 4, 4, 4},
        {"capacity n - 1", 4, 3, -1},
        {"n above capacity but within twice it", 4, 2, -1},
        {"n 0", 0, 4, 0},
        {"n negative", -1, 4, -1},
    };
    for (const auto& r : encodeRows) {
        SCOPED_TRACE(r.what);
        uint8_t out[6] = {7, 7, 7, 7, 7, 7};
        EXPECT_EQ(MuLawEncodeBuffer(samples, r.n, out, r.capacity), r.expected);
        // Starts behind the bytes that were written, or at 0 after a refusal, so a partial write
        // before the -1 is caught as well.
        for (int i = r.expected > 0 ? r.expected : 0; i < 6; ++i)
            EXPECT_EQ(out[i], 7);
        if (r.expected == 4) {
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(out[i], LinearToMuLaw(samples[i]));
        }
    }
    uint8_t out[4];
    EXPECT_EQ(MuLawEncodeBuffer(nullptr, 4, out, 4), -1);
    EXPECT_EQ(MuLawEncodeBuffer(samples, 4, nullptr, 4), -1);
}

}  // namespace
