#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media/CRateCalculate.h"
#include "media/StreamFrameHeader.h"
#include "platform/Clock.h"

namespace {

// A header written byte by byte from the wire table, independent of the reader.
std::vector<uint8_t> Header(uint8_t byte2, uint32_t length, uint32_t time, uint8_t kind,
                            uint8_t extension, uint32_t frameId) {
    std::vector<uint8_t> h(32, 0);
    h[0] = 0x38;
    h[1] = 0x40;
    h[2] = byte2;
    h[3] = 0x10;
    for (int i = 0; i < 4; ++i) {
        h[4 + i] = static_cast<uint8_t>(length >> (8 * i));
        h[8 + i] = static_cast<uint8_t>(time >> (8 * i));
        h[20 + i] = static_cast<uint8_t>(frameId >> (8 * i));
    }
    h[12] = 0x05;
    h[13] = 0x01;
    h[14] = kind;
    h[18] = extension;
    uint8_t x = 0;
    for (int i = 0; i < 15; ++i) {
        x ^= h[i];
    }
    h[15] = x;
    return h;
}

TEST(StreamFrameHeaderTest, ReadsEveryFieldOfAValidHeader) {
    auto h = Header(0x1B, 0x01020304, 1700000000, 0xF9, 0xF4, 258);
    auto parsed = StreamFrameHeader::Read(h.data(), h.size());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->audio);
    EXPECT_EQ(parsed->audioCode, 11);
    EXPECT_EQ(parsed->payloadLength, 0x01020304u);
    EXPECT_EQ(parsed->time, 1700000000u);
    EXPECT_EQ(parsed->frameKind, 1);  // only bits 0-2 count
    EXPECT_EQ(parsed->extensionLength, 4);
    EXPECT_EQ(parsed->frameId, 258u);
    EXPECT_EQ(parsed->FrameSize(), 32u + 4u + 0x01020304u);
}

TEST(StreamFrameHeaderTest, HostileHeadersAreRefused) {
    auto good = Header(0x00, 100, 1, 1, 0, 7);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    auto badCheck = good;
    badCheck[15] ^= 1;
    cases.push_back({"check byte off by one", badCheck});
    auto badSync = good;
    badSync[1] = 0x41;
    cases.push_back({"wrong sync", badSync});
    cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.begin() + 31)});
    cases.push_back({"empty", {}});
    for (const auto& c : cases) {
        EXPECT_FALSE(StreamFrameHeader::Read(c.bytes.data(), c.bytes.size()).has_value()) << c.name;
    }
    // The largest length a header can state does not overflow the frame size.
    auto huge = Header(0x00, 0xFFFFFFFFu, 1, 1, 0x0F, 7);
    auto parsed = StreamFrameHeader::Read(huge.data(), huge.size());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->FrameSize(), 32ull + 15ull + 0xFFFFFFFFull);
}

TEST(StreamFrameHeaderTest, SearchSkipsGarbageAndBadChecksAndNeedsMoreThanAHeader) {
    auto bad = Header(0x00, 10, 1, 1, 0, 1);
    bad[15] ^= 1;
    auto good = Header(0x00, 10, 1, 2, 0, 2);
    std::vector<uint8_t> data = {'x', '8', '@', 'y'};
    data.insert(data.end(), bad.begin(), bad.end());
    const size_t goodAt = data.size();
    data.insert(data.end(), good.begin(), good.end());
    // Exactly a header and nothing after: the search needs p + 32 < length.
    EXPECT_FALSE(FindStreamFrameHeader(data.data(), data.size()).has_value());
    data.push_back(0);
    auto found = FindStreamFrameHeader(data.data(), data.size());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, goodAt);
}

TEST(StreamFrameHeaderTest, CodecTables) {
    struct Video {
        uint8_t nibble;
        int32_t codec;
        int32_t avId;
    } video[] = {{0xB, 3, 174}, {0xC, 6, 146}, {0xD, 5, 8}, {0xE, 4, 13},
                 {0xF, 2, 28},  {0xA, 0, -1},  {0x0, 0, -1}};
    for (const auto& v : video) {
        const uint8_t byte3 = static_cast<uint8_t>(v.nibble << 4 | 0x7);
        EXPECT_EQ(StreamVideoCodec(byte3), v.codec) << int(v.nibble);
        EXPECT_EQ(StreamVideoAVCodecId(byte3), v.avId) << int(v.nibble);
    }
    const int32_t audio[16] = {0, 0, 0, 10, 9, 12, 11, 14, 15, 16, 13, 20, 0, 0, 0, 0};
    for (uint8_t code = 0; code < 16; ++code) {
        EXPECT_EQ(StreamAudioCodec(code), audio[code]) << int(code);
    }
}

TEST(CRateCalculateTest, FirstUpdateOpensTheWindowAndRateFollowsWholeWindows) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    CRateCalculate rate;
    rate.Update(1000000);  // only opens the window
    clock.Advance(500);
    rate.Update(8000);
    EXPECT_EQ(rate.Rate(), 0u);
    clock.Advance(500);
    rate.Update(8000);
    EXPECT_EQ(rate.Rate(), 16000u);
    // A busy second (40 Mbit) must not wrap the 32-bit product of total and 1000.
    clock.Advance(1000);
    rate.Update(40000000);
    EXPECT_EQ(rate.Rate(), 40000000u);
}

}  // namespace
