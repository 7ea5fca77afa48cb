/*
 * Pins down the buffer rules of the frame record: when its contents survive a resize, how
 * oversized requests fail, what a copy takes along, and how one writer at a time claims it.
 * FrameBuffer supplies the payload, length, capacity and busy count, and a frame also owns a
 * second such record, side. Short tests at the end cover the audio settings' defaults and the
 * codec number ranges.
 */
#include "media/AssembledFrame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "media/AudioStreamConfig.h"

namespace {

// Uses the length, because the payload has no terminating zero.
std::string Bytes(const FrameBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.payload), b.length);
}

TEST(AssembledFrame, NewRecordStartsEmptyWithItsFlags) {
    AssembledFrame f;
    EXPECT_EQ(f.length, 0u);
    EXPECT_EQ(f.capacity, 0u);
    EXPECT_EQ(f.payload, nullptr);
    EXPECT_EQ(f.word, 1u);
    EXPECT_EQ(f.gopIndex, 0);
    EXPECT_EQ(f.codec, CODEC_NONE);
    EXPECT_EQ(f.pictureOptional, 1);
    EXPECT_EQ(f.startHere, 0);
    ASSERT_NE(f.side, nullptr);
    EXPECT_EQ(f.side->word, 0u);
    EXPECT_EQ(f.side->length, 0u);
    EXPECT_EQ(f.BusyCount(), 0);
}

// Reserve looks at the capacity alone. Asking for 4 with 6 present changes nothing, while asking
// for 100 gives a new capacity of 100 and a length of 0, so a caller that needs the old bytes must
// use Append.
TEST(AssembledFrame, ReserveSmallerKeepsContentsLargerDropsThem) {
    AssembledFrame f;
    ASSERT_TRUE(f.Assign("abcdef", 6));
    uint8_t* before = f.payload;
    ASSERT_TRUE(f.Reserve(4));
    EXPECT_EQ(f.payload, before);
    EXPECT_EQ(f.capacity, 6u);
    EXPECT_EQ(Bytes(f), "abcdef");

    ASSERT_TRUE(f.Reserve(100));
    EXPECT_EQ(f.capacity, 100u);
    EXPECT_EQ(f.length, 0u);
}

// Unlike Reserve, Append keeps the old bytes when it grows. It adds no spare room: three appends
// of 10 give a capacity of 30.
TEST(AssembledFrame, AppendGrowsByExactlyWhatIsAppended) {
    AssembledFrame f;
    const char ten[] = "0123456789";
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(f.Append(ten, 10));
    }
    EXPECT_EQ(f.capacity, 30u);
    EXPECT_EQ(Bytes(f), "012345678901234567890123456789");

    // Room left after a larger reservation is used without reallocating.
    FrameBuffer g;
    ASSERT_TRUE(g.Reserve(64));
    uint8_t* before = g.payload;
    ASSERT_TRUE(g.Append("xy", 2));
    ASSERT_TRUE(g.Append("z", 1));
    EXPECT_EQ(g.payload, before);
    EXPECT_EQ(Bytes(g), "xyz");
}

TEST(AssembledFrame, OversizedRequestsFailWithoutCorruption) {
    AssembledFrame f;
    ASSERT_TRUE(f.Assign("abc", 3));
    // A failed reservation leaves an empty record, and Assign copies nothing.
    EXPECT_FALSE(f.Assign("zzz", kMaxFramePayload + 1));
    EXPECT_EQ(f.payload, nullptr);
    EXPECT_EQ(f.capacity, 0u);
    EXPECT_EQ(f.length, 0u);

    // An append whose total would pass the bound (or wrap 32 bits) leaves the frame intact.
    ASSERT_TRUE(f.Assign("abc", 3));
    // With 3 bytes present, the first size passes the bound by 3. The other two would wrap in 32
    // bits, 3 + 0xFFFFFFFF to 2 and 3 + 0xFFFFFFFE to 1, and look small enough to fit. The source
    // is a short literal, so the refusal must come before any byte is read.
    struct Case {
        uint32_t n;
    } cases[] = {{kMaxFramePayload}, {0xFFFFFFFFu}, {0xFFFFFFFEu}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_FALSE(f.Append("q", c.n));
        EXPECT_EQ(Bytes(f), "abc");
        EXPECT_EQ(f.capacity, 3u);
    }
}

TEST(AssembledFrame, CopyFromIsDeepAndIncludesSideRecord) {
    AssembledFrame src;
    src.Assign("frame", 5);
    src.side->Assign("sps", 3);
    src.codec = CODEC_H265;
    src.gopIndex = 1;
    src.time = -42;
    src.reserved = 7;
    src.sequence = 99;
    src.cameraModel = "M1";
    src.pictureOptional = 0;

    AssembledFrame dst;
    ASSERT_TRUE(dst.CopyFrom(src));
    // The source is changed after the copy, so a payload shared between the two records would show
    // an X in dst.
    src.payload[0] = 'X';
    src.side->payload[0] = 'X';
    EXPECT_EQ(Bytes(dst), "frame");
    EXPECT_EQ(Bytes(*dst.side), "sps");
    EXPECT_EQ(dst.codec, CODEC_H265);
    EXPECT_EQ(dst.gopIndex, 1);
    EXPECT_EQ(dst.time, -42);
    EXPECT_EQ(dst.reserved, 7u);
    EXPECT_EQ(dst.sequence, 99);
    EXPECT_EQ(dst.cameraModel, "M1");
    EXPECT_EQ(dst.pictureOptional, 0);
}

// A release without a matching acquire leaves the count at 0, so the next TryAcquire still
// succeeds and the one after it is still refused.
TEST(AssembledFrame, ReleaseNeverGoesBelowZero) {
    FrameBuffer b;
    b.Release();
    EXPECT_EQ(b.BusyCount(), 0);
    ASSERT_TRUE(b.TryAcquire());
    EXPECT_FALSE(b.TryAcquire());
    b.Release();
    EXPECT_TRUE(b.TryAcquire());
}

// Two writers racing for one record: exactly one holds it at any time, so their writes never
// overlap (a check-then-increment would let both in).
TEST(AssembledFrame, TryAcquireAdmitsOneWriterAtATime) {
    AssembledFrame f;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> wins{0};
    auto writer = [&](char fill) {
        for (int i = 0; i < 20000; ++i) {
            if (!f.TryAcquire()) {
                continue;  // dropped, as a writer that finds the record busy must
            }
            // This counter is kept apart from the record's own busy count, so it can catch two
            // writers that were both let in.
            if (inside.fetch_add(1) != 0) {
                overlap = true;
            }
            char data[16];
            std::memset(data, fill, sizeof data);
            f.Assign(data, sizeof data);
            for (uint32_t k = 0; k < f.length; ++k) {
                if (f.payload[k] != fill) {
                    overlap = true;
                }
            }
            f.length = 0;
            // Must come before Release: afterwards the other thread may enter at once and would
            // find the counter still at 1, reporting an overlap that never happened.
            inside.fetch_sub(1);
            ++wins;
            f.Release();
        }
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    EXPECT_FALSE(overlap.load());
    // Without a single win the overlap check would pass without having tested anything.
    EXPECT_GT(wins.load(), 0);
    EXPECT_EQ(f.BusyCount(), 0);
}

// Init puts changed settings back to the constructor's values, so a record can be reused.
TEST(AudioStreamConfig, InitialValuesAndInit) {
    AudioStreamConfig c;
    EXPECT_EQ(c.channels, 1);
    EXPECT_EQ(c.sampleRate, 0);
    c.sampleRate = 8000;
    c.channels = 2;
    c.Init();
    EXPECT_EQ(c.sampleRate, 0);
    EXPECT_EQ(c.channels, 1);
}

// The rows sit at the edges: 6 is still video, 7 is neither, 8 is already audio, 20 is the last
// audio number and 21 is neither. Zero and negative numbers belong to neither range.
TEST(CodecType, RangesSeparateVideoFromAudio) {
    struct Case {
        int32_t codec;
        bool video;
        bool audio;
    } cases[] = {{0, false, false}, {2, true, false},  {6, true, false},   {7, false, false},
                 {8, false, true},  {20, false, true}, {21, false, false}, {-1, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        EXPECT_EQ(IsVideoCodec(c.codec), c.video);
        EXPECT_EQ(IsAudioCodec(c.codec), c.audio);
    }
}

}  // namespace
