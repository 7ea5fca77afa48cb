/*
 * Checks the system-memory frame allocator, the sharing of frame sets between requests, and the
 * general allocator in front of it. Most tests follow one path: Init, AllocateFrames, MapFrame on
 * an id from the response, UnmapFrame, then ReleaseFrames with the same response. Requests with
 * the external-frame bit share a counted set, while the others make plain sets, whose number is
 * read back to show that a refused request leaves nothing behind. The last test repeats the shared
 * path from two threads on one allocator.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <thread>

#include "hwdecode/GeneralAllocator.h"
#include "hwdecode/SysMemBufferAllocator.h"
#include "hwdecode/SysMemFrameAllocator.h"

using namespace hwdecode;

namespace {

// The minimum and the suggested count are the same, so the number of frames to expect is not in
// doubt. Fields not set here are zero, AllocId among them.
mfxFrameAllocRequest Request(mfxU32 fourcc, mfxU16 w, mfxU16 h, mfxU16 frames, mfxU16 type) {
    mfxFrameAllocRequest r{};
    r.Info.FourCC = fourcc;
    r.Info.Width = w;
    r.Info.Height = h;
    r.NumFrameMin = frames;
    r.NumFrameSuggested = frames;
    r.Type = type;
    return r;
}

constexpr mfxU16 kSysDecode = MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_FROM_DECODE;
// The external-frame bit is what makes two requests end up with the same set in the tests below.
constexpr mfxU16 kSharedSysDecode = kSysDecode | MFX_MEMTYPE_EXTERNAL_FRAME;

// A buffer allocator that fails its nth allocation and counts what is alive.
class FailingBuffers : public SysMemBufferAllocator {
  public:
    // Calls are counted from 1, so 3 fails the third one. Later calls work again, as the count
    // matches only once.
    explicit FailingBuffers(int failAt) : failAt_(failAt) {}
    mfxStatus AllocBuffer(mfxU32 size, mfxU16 type, mfxMemId* id) override {
        if (++calls_ == failAt_) {
            return MFX_ERR_MEMORY_ALLOC;
        }
        const mfxStatus sts = SysMemBufferAllocator::AllocBuffer(size, type, id);
        // The comparison adds 1 only on success, so a refused allocation does not count as alive.
        alive_ += sts == MFX_ERR_NONE;
        return sts;
    }
    mfxStatus FreeBuffer(mfxMemId id) override {
        const mfxStatus sts = SysMemBufferAllocator::FreeBuffer(id);
        alive_ -= sts == MFX_ERR_NONE;
        return sts;
    }
    // Blocks allocated and not yet freed; 0 at the end means nothing leaked.
    int alive_ = 0;

  private:
    int failAt_;
    int calls_ = 0;
};

}  // namespace

TEST(SysMemFrameAllocator, FullHdNv12RoundsTheHeightTo1088) {
    SysMemFrameAllocator allocator;
    ASSERT_EQ(allocator.Init(nullptr), MFX_ERR_NONE);
    // The 1080 lines count as 1088: 1920 * 1088 = 2088960 bytes of luma and half as much chroma,
    // 3133440 in all. The 64-bit operand keeps the product in the type that is compared.
    EXPECT_EQ(SysMemFrameAllocator::FrameBytes(MFX_FOURCC_NV12, 1920, 1080),
              uint64_t{1920} * 1088 * 3 / 2);
    mfxFrameAllocRequest request = Request(MFX_FOURCC_NV12, 1920, 1080, 2, kSysDecode);
    mfxFrameAllocResponse response{};
    ASSERT_EQ(allocator.AllocateFrames(&request, &response), MFX_ERR_NONE);
    ASSERT_EQ(response.NumFrameActual, 2);
    mfxFrameData data{};
    ASSERT_EQ(allocator.MapFrame(response.mids[1], &data), MFX_ERR_NONE);
    EXPECT_EQ(data.Pitch, 1920);
    // Chroma starts after the rounded 1088 lines, not after the 1080 asked for.
    EXPECT_EQ(data.UV - data.Y, 1920 * 1088);
    // The last chroma byte of the frame is writable (ASan checks the block's size).
    data.UV[1920 * 544 - 1] = 0x80;
    // The pixels start on a 32-byte boundary, wherever the block itself begins.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data.Y) % 32, 0u);
    EXPECT_EQ(allocator.UnmapFrame(response.mids[1], &data), MFX_ERR_NONE);
    // Unmapping clears the pointers, so the caller is not left with an address into the frame.
    EXPECT_EQ(data.Y, nullptr);
    EXPECT_EQ(allocator.ReleaseFrames(&response), MFX_ERR_NONE);
}

// Y is not the lowest address in every format, so offsets are counted from the lowest of the three
// pointers. In YV12 V comes first, at 2048, and U follows its 32 x 16 bytes at 2560. P010 has two
// bytes per sample, hence a pitch of 128 and V two bytes after U.
TEST(SysMemFrameAllocator, PlaneOffsetsPerFourcc) {
    // 64 x 32 frames: W = 64, H = 32 after rounding.
    const struct {
        mfxU32 fourcc;
        int pitch;
        // Offsets of Y, U, V from the start of the pixels; -1: not set.
        long y, u, v;
    } cases[] = {
        {MFX_FOURCC_NV12, 64, 0, 64 * 32, 64 * 32 + 1},
        {MFX_FOURCC_NV16, 64, 0, 64 * 32, 64 * 32 + 1},
        {MFX_FOURCC_YV12, 64, 0, 64 * 32 + 32 * 16, 64 * 32},
        {MFX_FOURCC_P010, 128, 0, 2 * 64 * 32, 2 * 64 * 32 + 2},
        {MFX_FOURCC_YUY2, 128, 0, 1, 3},
        {MFX_FOURCC_UYVY, 128, 1, 0, 2},
        {MFX_FOURCC_AYUV, 256, 2, 1, 0},
    };
    for (const auto& c : cases) {
        SysMemFrameAllocator allocator;
        ASSERT_EQ(allocator.Init(nullptr), MFX_ERR_NONE);
        mfxFrameAllocRequest request = Request(c.fourcc, 64, 32, 1, kSysDecode);
        mfxFrameAllocResponse response{};
        ASSERT_EQ(allocator.AllocateFrames(&request, &response), MFX_ERR_NONE) << c.fourcc;
        mfxFrameData data{};
        ASSERT_EQ(allocator.MapFrame(response.mids[0], &data), MFX_ERR_NONE);
        // For UYVY this is U and for AYUV it is V; for the other formats it is Y.
        const mfxU8* p = std::min({data.Y, data.U, data.V});
        EXPECT_EQ(data.Pitch, c.pitch) << c.fourcc;
        EXPECT_EQ(data.Y - p, c.y) << c.fourcc;
        EXPECT_EQ(data.U - p, c.u) << c.fourcc;
        EXPECT_EQ(data.V - p, c.v) << c.fourcc;
        allocator.UnmapFrame(response.mids[0], &data);
        allocator.ReleaseFrames(&response);
    }
}

TEST(SysMemFrameAllocator, RefusalsTable) {
    SysMemFrameAllocator allocator;
    ASSERT_EQ(allocator.Init(nullptr), MFX_ERR_NONE);
    const struct {
        const char* name;
        mfxFrameAllocRequest request;
        mfxStatus expected;
    } cases[] = {
        {"no source bit", Request(MFX_FOURCC_NV12, 64, 64, 1, MFX_MEMTYPE_SYSTEM_MEMORY),
         MFX_ERR_UNSUPPORTED},
        {"no system-memory bit", Request(MFX_FOURCC_NV12, 64, 64, 1, MFX_MEMTYPE_FROM_DECODE),
         MFX_ERR_UNSUPPORTED},
        {"no frames", Request(MFX_FOURCC_NV12, 64, 64, 0, kSysDecode), MFX_ERR_MEMORY_ALLOC},
        {"unknown fourcc", Request(MFX_MAKEFOURCC('A', 'B', 'C', 'D'), 64, 64, 1, kSysDecode),
         MFX_ERR_UNSUPPORTED},
    };
    // A copy, because the table is const and AllocateFrames takes a pointer to a request it may
    // change.
    for (auto c : cases) {
        mfxFrameAllocResponse response{};
        EXPECT_EQ(allocator.AllocateFrames(&c.request, &response), c.expected) << c.name;
        // A refused request must not leave ids in the response that a caller could go on to use or
        // release.
        EXPECT_EQ(response.mids, nullptr) << c.name;
    }
    EXPECT_EQ(allocator.PlainSets(), 0u);
    mfxHDL handle = nullptr;
    EXPECT_EQ(allocator.GetFrameHandle(nullptr, &handle), MFX_ERR_UNSUPPORTED);
    // A buffer that is not a frame.
    SysMemBufferAllocator buffers;
    mfxMemId buffer = nullptr;
    // The id is a real one from a buffer allocator, but its block holds no frame, so MapFrame has
    // to tell the two apart.
    ASSERT_EQ(buffers.AllocBuffer(64, MFX_MEMTYPE_SYSTEM_MEMORY, &buffer), MFX_ERR_NONE);
    mfxFrameData data{};
    EXPECT_EQ(allocator.MapFrame(buffer, &data), MFX_ERR_INVALID_HANDLE);
    buffers.FreeBuffer(buffer);
}

TEST(SysMemFrameAllocator, PartialFailureFreesTheFramesAlreadyMade) {
    // Four frames are asked for: two are made, the third fails, and alive_ is back at 0 only if
    // those two were given back.
    FailingBuffers buffers(3);  // the third frame fails
    SysMemAllocatorParams params;
    // The buffers are declared before the allocator, so they are destroyed after it and are still
    // there for whatever it frees at its end.
    params.bufferAllocator = &buffers;
    SysMemFrameAllocator allocator;
    ASSERT_EQ(allocator.Init(&params), MFX_ERR_NONE);
    mfxFrameAllocRequest request = Request(MFX_FOURCC_NV12, 64, 64, 4, kSysDecode);
    mfxFrameAllocResponse response{};
    EXPECT_EQ(allocator.AllocateFrames(&request, &response), MFX_ERR_MEMORY_ALLOC);
    EXPECT_EQ(buffers.alive_, 0);
    EXPECT_EQ(allocator.PlainSets(), 0u);
}

TEST(SysMemFrameAllocator, InitRefusesOtherParameters) {
    SysMemFrameAllocator allocator;
    // Parameters of another allocator's type are refused, and so are parameters of the right type
    // with no buffer allocator in them. Null parameters, as the other tests pass, are accepted.
    VaAllocatorParams other;
    EXPECT_EQ(allocator.Init(&other), MFX_ERR_NOT_INITIALIZED);
    SysMemAllocatorParams empty;
    EXPECT_EQ(allocator.Init(&empty), MFX_ERR_NOT_INITIALIZED);
}

TEST(BaseFrameAllocator, SharedRequestsReuseTheSetWithAReferenceCount) {
    SysMemFrameAllocator allocator;
    ASSERT_EQ(allocator.Init(nullptr), MFX_ERR_NONE);
    mfxFrameAllocRequest request = Request(MFX_FOURCC_NV12, 64, 64, 4, kSharedSysDecode);
    mfxFrameAllocResponse first{};
    mfxFrameAllocResponse second{};
    ASSERT_EQ(allocator.AllocateFrames(&request, &first), MFX_ERR_NONE);
    // Smaller in size and count than the first request, so the 4 frames of 64 x 64 can serve it
    // and no new set is made.
    mfxFrameAllocRequest smaller = Request(MFX_FOURCC_NV12, 32, 32, 2, kSharedSysDecode);
    ASSERT_EQ(allocator.AllocateFrames(&smaller, &second), MFX_ERR_NONE);
    EXPECT_EQ(second.mids, first.mids);
    EXPECT_EQ(allocator.SharedReferences(first.mids[0]), 2u);
    // Copied now, because the id is still needed after the first response has been released.
    mfxMemId id = first.mids[0];

    // More frames than the cached set holds.
    mfxFrameAllocRequest tooMany = Request(MFX_FOURCC_NV12, 64, 64, 5, kSharedSysDecode);
    // Five frames do not fit a set of four. The refusal takes no reference either: after the
    // release below the count is 1, down from 2.
    mfxFrameAllocResponse third{};
    EXPECT_EQ(allocator.AllocateFrames(&tooMany, &third), MFX_ERR_MEMORY_ALLOC);

    EXPECT_EQ(allocator.ReleaseFrames(&first), MFX_ERR_NONE);
    EXPECT_EQ(allocator.SharedReferences(id), 1u);  // still there
    mfxFrameData data{};
    EXPECT_EQ(allocator.MapFrame(id, &data), MFX_ERR_NONE);
    allocator.UnmapFrame(id, &data);
    // The last reference goes here and the set with it, so releasing the same response once more
    // finds nothing.
    EXPECT_EQ(allocator.ReleaseFrames(&second), MFX_ERR_NONE);
    EXPECT_EQ(allocator.SharedReferences(id), 0u);
    EXPECT_EQ(allocator.ReleaseFrames(&second), MFX_ERR_INVALID_HANDLE);
}

TEST(BaseFrameAllocator, ReleaseOfAnUnknownResponseIsRefused) {
    SysMemFrameAllocator allocator;
    ASSERT_EQ(allocator.Init(nullptr), MFX_ERR_NONE);
    // A made-up id that points to no memory: the allocator has to compare it with the ids it knows
    // and not read through it.
    mfxMemId ids[1] = {reinterpret_cast<mfxMemId>(0x1234)};
    mfxFrameAllocResponse unknown{};
    unknown.mids = ids;
    unknown.NumFrameActual = 1;
    EXPECT_EQ(allocator.ReleaseFrames(&unknown), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(allocator.ReleaseFrames(nullptr), MFX_ERR_INVALID_HANDLE);
}

TEST(BaseFrameAllocator, CallbacksReachTheObjectAndRefuseANullOne) {
    SysMemFrameAllocator allocator;
    ASSERT_EQ(allocator.Init(nullptr), MFX_ERR_NONE);
    // The SDK sees only this C record and calls its function pointers with pthis as the object, so
    // the test takes the same way in.
    mfxFrameAllocator& record = allocator;
    mfxFrameAllocRequest request = Request(MFX_FOURCC_NV12, 16, 16, 1, kSysDecode);
    mfxFrameAllocResponse response{};
    EXPECT_EQ(record.Alloc(nullptr, &request, &response), MFX_ERR_MEMORY_ALLOC);
    ASSERT_EQ(record.Alloc(record.pthis, &request, &response), MFX_ERR_NONE);
    EXPECT_EQ(record.Free(record.pthis, &response), MFX_ERR_NONE);
}

TEST(GeneralAllocator, RoutesSystemRequestsAndForgetsFreedIds) {
    GeneralAllocator allocator;
    ASSERT_EQ(allocator.Init(nullptr), MFX_ERR_NONE);
    // Init without parameters leaves only the system-memory side to serve requests.
    EXPECT_FALSE(allocator.HasVideoAllocator());
    mfxFrameAllocRequest request = Request(MFX_FOURCC_NV12, 64, 64, 3, kSysDecode);
    mfxFrameAllocResponse response{};
    ASSERT_EQ(allocator.AllocateFrames(&request, &response), MFX_ERR_NONE);
    mfxFrameData data{};
    // MapFrame gets nothing but the id, so the general allocator must know from it which allocator
    // made the frame.
    EXPECT_EQ(allocator.MapFrame(response.mids[2], &data), MFX_ERR_NONE);
    EXPECT_EQ(allocator.UnmapFrame(response.mids[2], &data), MFX_ERR_NONE);
    EXPECT_EQ(allocator.ReleaseFrames(&response), MFX_ERR_NONE);
    EXPECT_EQ(allocator.Close(), MFX_ERR_NONE);
}

TEST(GeneralAllocator, AVideoRequestWithoutAVideoAllocatorFallsToSystemMemoryRefusal) {
    GeneralAllocator allocator;
    ASSERT_EQ(allocator.Init(nullptr), MFX_ERR_NONE);
    // The type lacks the system-memory bit, which the system allocator refuses as in RefusalsTable
    // above.
    mfxFrameAllocRequest request =
        Request(MFX_FOURCC_NV12, 64, 64, 3,
                MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET | MFX_MEMTYPE_FROM_DECODE);
    mfxFrameAllocResponse response{};
    EXPECT_EQ(allocator.AllocateFrames(&request, &response), MFX_ERR_UNSUPPORTED);
}

// The SDK's threads allocate and free shared sets at once: the list walk of one and the removal
// of another must not meet (ThreadSanitizer and AddressSanitizer watch this one).
TEST(BaseFrameAllocator, SharedSetsAllocatedAndFreedFromTwoThreads) {
    SysMemFrameAllocator allocator;
    ASSERT_EQ(allocator.Init(nullptr), MFX_ERR_NONE);
    auto worker = [&allocator](mfxU32 allocId) {
        for (int i = 0; i < 300; ++i) {
            mfxFrameAllocRequest request = Request(MFX_FOURCC_NV12, 32, 32, 2, kSharedSysDecode);
            // Both threads go round the ids 10, 11 and 12, so they often meet on the same set,
            // with one dropping its last reference while the other asks for it.
            request.AllocId = allocId + (i % 3);
            mfxFrameAllocResponse response{};
            // A failed ASSERT here leaves only this worker; the other runs on and both are still
            // joined.
            ASSERT_EQ(allocator.AllocateFrames(&request, &response), MFX_ERR_NONE);
            ASSERT_EQ(allocator.ReleaseFrames(&response), MFX_ERR_NONE);
        }
    };
    std::thread a(worker, 10);
    std::thread b(worker, 10);
    a.join();
    b.join();
    EXPECT_EQ(allocator.PlainSets(), 0u);
}
