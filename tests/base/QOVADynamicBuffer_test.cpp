/*
 * Checks the growable byte buffer through its two numbers, length and capacity: appends grow it,
 * resizes keep the front, and a failed call changes neither number nor the held bytes. An
 * allocator with a switch stands in for the heap where exhaustion is tested. The last test follows
 * the receive pattern: reserve room, write behind the held bytes, claim them with SetLength, then
 * consume from the front.
 */
#include "base/QOVADynamicBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using QOVA::QOVAByteBuffer;

std::string Held(const QOVAByteBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.Data()), static_cast<size_t>(b.Length()));
}

// An allocator that fails while `failing` is set, for the exhausted-heap paths.
struct FlakyAlloc {
    // Shared by every buffer that uses this allocator, so a test that sets it must clear it again
    // before other allocations are expected to work.
    static inline bool failing = false;
    static void* Allocate(size_t bytes) { return failing ? nullptr : std::malloc(bytes); }
    static void Free(void* p) { std::free(p); }
};
using FlakyBuffer = QOVA::QOVADynamicBuffer<unsigned char, FlakyAlloc, QOVA::QOVALOCKNAT>;

TEST(QOVADynamicBuffer, AppendGrowsToExactlyWhatItHolds) {
    QOVAByteBuffer b;
    EXPECT_EQ(b.Data(), nullptr);
    std::string hundred(100, 'a');
    ASSERT_TRUE(b.Append(reinterpret_cast<const unsigned char*>(hundred.data()), 100));
    EXPECT_EQ(b.Capacity(), 100);
    EXPECT_EQ(b.Length(), 100);
    const unsigned char one = 'b';
    ASSERT_TRUE(b.Append(&one, 1));
    // Growth adds no spare room: 100 held bytes plus 1 give a capacity of exactly 101.
    EXPECT_EQ(b.Capacity(), 101);
    EXPECT_EQ(Held(b), hundred + "b");
}

TEST(QOVADynamicBuffer, ResizeKeepsFrontAndNeverLeavesLengthBeyondCapacity) {
    QOVAByteBuffer b;
    ASSERT_TRUE(b.Append(reinterpret_cast<const unsigned char*>("abcdefgh"), 8));
    const unsigned char* before = b.Data();
    ASSERT_TRUE(b.Resize(8));
    EXPECT_EQ(b.Data(), before) << "same capacity must not reallocate";
    ASSERT_TRUE(b.Resize(32));
    EXPECT_EQ(b.Length(), 8);
    EXPECT_EQ(Held(b), "abcdefgh");
    // Shrinking below the length keeps the first bytes; a length beyond the capacity would
    // make the next Append copy from outside the data.
    ASSERT_TRUE(b.Resize(3));
    EXPECT_EQ(b.Length(), 3);
    EXPECT_EQ(Held(b), "abc");
    ASSERT_TRUE(b.Append(reinterpret_cast<const unsigned char*>("XY"), 2));
    EXPECT_EQ(Held(b), "abcXY");
}

TEST(QOVADynamicBuffer, HostileSizesFailAndLeaveTheBufferUnchanged) {
    // Bytes on the heap, so the hostile lengths are judged by the buffer, not the compiler.
    static const std::string source(8, 'z');
    // Static storage lets the lambdas below use the pointer without a capture; a capturing lambda
    // would not convert to the plain function pointer in Row.
    static const unsigned char* byte = reinterpret_cast<const unsigned char*>(source.data());
    struct Row {
        const char* what;
        bool (*op)(QOVAByteBuffer&);
    };
    // Each operation starts from length 4 and capacity 4. Adding the largest int32_t to that
    // length would overflow, and the length beyond capacity is 4 + 1 = 5.
    const Row rows[] = {
        {"negative append", [](QOVAByteBuffer& b) { return b.Append(byte, -1); }},
        {"append overflowing the length",
         [](QOVAByteBuffer& b) { return b.Append(byte, std::numeric_limits<int32_t>::max()); }},
        {"append of the minimum int",
         [](QOVAByteBuffer& b) { return b.Append(byte, std::numeric_limits<int32_t>::min()); }},
        {"null bytes with a length", [](QOVAByteBuffer& b) { return b.Append(nullptr, 4); }},
        {"negative resize", [](QOVAByteBuffer& b) { return b.Resize(-5); }},
        {"negative length", [](QOVAByteBuffer& b) { return b.SetLength(-1); }},
        {"length beyond capacity", [](QOVAByteBuffer& b) { return b.SetLength(b.Capacity() + 1); }},
        {"negative erase", [](QOVAByteBuffer& b) { return b.EraseFront(-1); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        QOVAByteBuffer b;
        ASSERT_TRUE(b.Append(reinterpret_cast<const unsigned char*>("held"), 4));
        EXPECT_FALSE(row.op(b));
        EXPECT_EQ(b.Capacity(), 4);
        EXPECT_EQ(Held(b), "held");
    }
}

TEST(QOVADynamicBuffer, ExhaustedHeapFailsWithoutChange) {
    FlakyBuffer b;
    ASSERT_TRUE(b.Append(reinterpret_cast<const unsigned char*>("keep"), 4));
    FlakyAlloc::failing = true;
    EXPECT_FALSE(b.Append(reinterpret_cast<const unsigned char*>("more"), 4));
    EXPECT_FALSE(b.Resize(100));
    FlakyAlloc::failing = false;
    EXPECT_EQ(b.Capacity(), 4);
    EXPECT_EQ(b.Length(), 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.Data()), 4), "keep");
}

TEST(QOVADynamicBuffer, ReceiveIntoFreeSpaceThenConsumeFront) {
    QOVAByteBuffer b;
    ASSERT_TRUE(b.Resize(16));
    // Writing through Data() does not move the length; SetLength afterwards claims the 8 bytes and
    // leaves 16 - 8 = 8 free.
    std::memcpy(b.Data() + b.Length(), "GET /x\r\n", 8);
    ASSERT_TRUE(b.SetLength(b.Length() + 8));
    EXPECT_EQ(b.FreeSpace(), 8);
    ASSERT_TRUE(b.EraseFront(4));
    EXPECT_EQ(Held(b), "/x\r\n");
    // Erasing 100 bytes when 4 are held empties the buffer instead of failing, while a negative
    // count is refused.
    ASSERT_TRUE(b.EraseFront(100));
    EXPECT_EQ(b.Length(), 0);
    EXPECT_EQ(b.Capacity(), 16);
}

}  // namespace
