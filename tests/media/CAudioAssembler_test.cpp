// The audio assembler: PCM and G.711 gather 800 bytes, AAC access units become ADTS frames,
// G.726 leaves at once, and a busy record is left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/CAudioAssembler.h"
#include "media/CReceiver.h"

namespace {

// Feeds payloads to an assembler through AddData and then looks at the record that Frame hands
// back. The codec has to be set first, and for AAC the stream config too, since they decide how
// the bytes are gathered or wrapped. The gathering cases compare length, time and sequence, while
// the AAC cases compare whole frames with headers built by hand and read back with ReadAdtsHeader.
// The last case acquires the record as a reader would, so that a second packet meets it in use.
struct Out {
    size_t length;
    int64_t time;
    int64_t sequence;
};

TEST(CAudioAssembler, FramesByCodec) {
    struct Case {
        const char* name;
        int32_t codec;
        std::vector<size_t> payloads;
        std::vector<Out> frames;
    };
    // Packet i carries time 100 + i and sequence i, so {800, 100, 4} means five payloads of 160
    // bytes, the first one's time and the last one's sequence. The sixth payload stays below 800
    // and yields nothing. Gathered data is not cut at 800: 700 + 200 leaves as 900.
    const Case cases[] = {
        {"G.711 160-byte payloads: the fifth stores with the first's time",
         CODEC_G711U,
         {160, 160, 160, 160, 160, 160},
         {{800, 100, 4}}},
        {"G.711 1000 bytes at once", CODEC_G711A, {1000}, {{1000, 100, 0}}},
        {"PCM 700 then 200", CODEC_PCM, {700, 200}, {{900, 100, 1}}},
        {"G.726 at once", CODEC_G726_32, {40, 40}, {{40, 100, 0}, {40, 101, 1}}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        CAudioAssembler a;
        a.SetCodec(t.codec);
        std::vector<Out> got;
        int64_t i = 0;
        for (size_t n : t.payloads) {
            const std::string bytes(n, 'a');
            a.AddData(100 + i, i, reinterpret_cast<const uint8_t*>(bytes.data()),
                      static_cast<uint32_t>(n), -1, 0, 0);
            AssembledFrame* f = a.Frame();
            // The record keeps its last contents between calls, so only a filled one that carries
            // this packet's sequence counts as new.
            if (f != nullptr && f->length > 0 && f->sequence == i) {
                got.push_back({f->length, f->time, f->sequence});
                EXPECT_EQ(f->codec, t.codec);
                // Emptying the record marks the frame as taken.
                f->length = 0;
            }
            ++i;
        }
        // Must stop the test on a mismatch, because the loop below indexes both lists with the
        // same k.
        ASSERT_EQ(got.size(), t.frames.size());
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].length, t.frames[k].length) << k;
            EXPECT_EQ(got[k].time, t.frames[k].time) << k;
            EXPECT_EQ(got[k].sequence, t.frames[k].sequence) << k;
        }
    }
}

// Builds the string byte by byte, so zero bytes are kept where a plain string literal would end.
std::string B(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// The ADTS header of an AAC-LC frame at 16 kHz, mono, `length` bytes with the header.
std::string Adts16kMono(int length) {
    // The 13-bit length is spread over three bytes: 2 bits, 8 bits, then 3 bits. A length of 17
    // gives 0x40, 0x02, 0x3F. In 0x60 the top bits 01 are AAC-LC and the next four are rate index
    // 8, which is 16 kHz.
    return B({0xFF, 0xF1, 0x60, 0x40 | ((length >> 11) & 3), (length >> 3) & 0xFF,
              ((length & 7) << 5) | 0x1F, 0xFC});
}

TEST(CAudioAssembler, AacAccessUnitsBecomeAdtsFrames) {
    AudioStreamConfig described;  // "config=1408; sizeLength=13; indexLength=3"
    described.audioObjectType = 2;
    described.samplingFrequencyIndex = 8;
    described.channelConfiguration = 1;
    described.sizeLength = 13;
    described.indexLength = 3;
    // Leaves sizeLength and indexLength at their defaults, yet its case expects the same unit size
    // as the described stream.
    AudioStreamConfig mapOnly;  // "MPEG4-GENERIC/16000/1" without "config="
    mapOnly.clockRate = 16000;
    mapOnly.channels = 1;
    const std::string ten(10, 'x');
    struct Case {
        const char* name;
        AudioStreamConfig config;
        std::string payload;
        std::string frame;  // empty: nothing stored
    };
    // The first two bytes give the length of the unit headers in bits: 0x0010 is 16, one header.
    // In a header the upper 13 bits are the size, so 0x0050 is 10 bytes and the frame is 7 + 10 =
    // 17. The bad size 0x0100 asks for 32 bytes where 10 follow, and 0x7FF0 bits would need 4094
    // header bytes where one follows.
    const Case cases[] = {
        {"one unit", described, B({0x00, 0x10, 0x00, 0x50}) + ten, Adts16kMono(17) + ten},
        {"one unit, header from the map", mapOnly, B({0x00, 0x10, 0x00, 0x50}) + ten,
         Adts16kMono(17) + ten},
        {"two units in one packet", described,
         B({0x00, 0x20, 0x00, 0x18, 0x00, 0x10}) + "abc" + "de",
         Adts16kMono(10) + "abc" + Adts16kMono(9) + "de"},
        {"ADTS already: unchanged", described, Adts16kMono(12) + "hello",
         Adts16kMono(12) + "hello"},
        {"a unit size past the payload", described, B({0x00, 0x10, 0x01, 0x00}) + ten, ""},
        {"a header section past the payload", described, B({0x7F, 0xF0, 0x00}), ""},
        {"headers without a unit", described, B({0x00, 0x10, 0x00, 0x00}), ""},
        {"too short for the headers length", described, B({0x00}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CAudioAssembler a;
        a.SetCodec(CODEC_AAC);
        a.SetStreamConfig(c.config);
        const std::vector<uint8_t> bytes(c.payload.begin(), c.payload.end());
        a.AddData(5, 9, bytes.data(), static_cast<uint32_t>(bytes.size()), -1, 0, 0);
        AssembledFrame* f = a.Frame();
        // A missing record and an empty one both read as "", which is what the rejected payloads
        // expect.
        const std::string got =
            f != nullptr ? std::string(reinterpret_cast<char*>(f->payload), f->length) : "";
        EXPECT_EQ(got, c.frame);
        if (!c.frame.empty()) {
            AdtsInfo info;
            ASSERT_TRUE(ReadAdtsHeader(f->payload, f->length, &info));
            EXPECT_EQ(info.sampleRate, 16000);
            EXPECT_EQ(info.channels, 1);
        }
    }
}

TEST(ReadAdtsHeader, SampleDataWithoutTheSyncWordIsNoHeader) {
    const std::string header = Adts16kMono(20);
    AdtsInfo info;
    // Seven bytes are enough even though the header announces a frame of 20.
    EXPECT_TRUE(ReadAdtsHeader(reinterpret_cast<const uint8_t*>(header.data()), 7, &info));
    std::string raw = header;
    raw[0] = 0x21;  // the first bytes of a raw access unit
    EXPECT_FALSE(ReadAdtsHeader(reinterpret_cast<const uint8_t*>(raw.data()), 7, &info));
}

// G.726 stores a packet at once, so the second AddData would replace the first if the record were
// not held. The two packets differ in length and sequence, so either check would show an
// overwrite.
TEST(CAudioAssembler, ABusyRecordIsLeftUnchanged) {
    CAudioAssembler a;
    a.SetCodec(CODEC_G726_32);
    const std::string one(40, '1');
    const std::string two(30, '2');
    a.AddData(1, 1, reinterpret_cast<const uint8_t*>(one.data()), 40, -1, 0, 0);
    ASSERT_TRUE(a.Frame()->TryAcquire());
    a.AddData(2, 2, reinterpret_cast<const uint8_t*>(two.data()), 30, -1, 0, 0);
    EXPECT_EQ(a.Frame()->length, 40u);
    EXPECT_EQ(a.Frame()->sequence, 1);
    a.Frame()->Release();
}

}  // namespace
