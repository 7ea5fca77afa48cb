/*
 * Exercises the video memory allocator against a fake VA driver whose records of live surfaces,
 * images and mapped buffers show what was created and what was given back. Each fixture test
 * allocates a set of frames, looks up or maps its ids, and releases it, comparing the allocator's
 * status with the fake's records. Locks on one frame share a single image, which is checked both
 * in sequence and from two threads. The last test leaves the fake out and runs against libva
 * itself, on a file that is no graphics device.
 */
#include "hwdecode/VaFrameAllocator.h"

#include <fcntl.h>
#include <unistd.h>
#include <va/va_drm.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "hwdecode/GeneralAllocator.h"
#include "tests/hwdecode/FakeVa.h"

using namespace hwdecode;

namespace {

constexpr mfxU16 kSysMemoryDecode() {
    return MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_FROM_DECODE;
}
constexpr mfxU16 kVideoDecode = MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET | MFX_MEMTYPE_FROM_DECODE;

// Fills in just what these tests need: a 64x32 frame, the suggested count and the memory type. The
// default type is a decoder target in video memory; the refusal cases pass another.
mfxFrameAllocRequest Request(mfxU32 fourcc, mfxU16 frames, mfxU16 type = kVideoDecode) {
    mfxFrameAllocRequest r{};
    r.Info.FourCC = fourcc;
    r.Info.Width = 64;
    r.Info.Height = 32;
    r.NumFrameSuggested = frames;
    r.Type = type;
    return r;
}

// Installs the fake before Init and removes it after Close, so the allocator has it for its whole
// working life. The member order matters as well: va is declared before allocator and so is
// destroyed after it. TearDown repeats the leak check for every test, so a surface or image still
// held after Close fails the test that left it.
class VaFrameAllocatorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetFakeVa(&va);
        // Any non-null value will do as the display, since the fake stands behind the calls. A
        // null one would make Init fail with MFX_ERR_NOT_INITIALIZED.
        params.display = reinterpret_cast<VADisplay>(0x1);
        ASSERT_EQ(allocator.Init(&params), MFX_ERR_NONE);
    }
    void TearDown() override {
        allocator.Close();
        EXPECT_TRUE(va.alive.empty());
        EXPECT_TRUE(va.images.empty());
        SetFakeVa(nullptr);
    }
    // The handle of a frame is a pointer to its VASurfaceID, not the id itself, hence the
    // dereference.
    VASurfaceID SurfaceOf(mfxMemId id) {
        mfxHDL handle = nullptr;
        EXPECT_EQ(allocator.GetFrameHandle(id, &handle), MFX_ERR_NONE);
        return *static_cast<VASurfaceID*>(handle);
    }
    FakeVa va;
    VaAllocatorParams params;
    VaFrameAllocator allocator{kFakeVa};
};

}  // namespace

// The fake numbers its surfaces from 100 in order of creation, so the set of eight gets 100 to 107
// and the set of four 108 to 111. Two live sets show that an id leads to the surface of its own
// set and not to the same index in the other.
TEST_F(VaFrameAllocatorTest, IdsOfEachSetNameItsOwnSurfaces) {
    mfxFrameAllocRequest eight = Request(MFX_FOURCC_NV12, 8);
    mfxFrameAllocRequest four = Request(MFX_FOURCC_NV12, 4);
    mfxFrameAllocResponse first{};
    mfxFrameAllocResponse second{};
    ASSERT_EQ(allocator.AllocateFrames(&eight, &first), MFX_ERR_NONE);
    ASSERT_EQ(allocator.AllocateFrames(&four, &second), MFX_ERR_NONE);
    EXPECT_EQ(va.lastRtFormat, static_cast<unsigned>(VA_RT_FORMAT_YUV420));
    ASSERT_EQ(first.NumFrameActual, 8);
    ASSERT_EQ(second.NumFrameActual, 4);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(SurfaceOf(first.mids[i]), 100u + i);
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(SurfaceOf(second.mids[i]), 108u + i);
    }
    EXPECT_EQ(allocator.SetCount(), 2u);

    // A response that starts at another id of the set does not release it.
    mfxFrameAllocResponse partial = first;
    partial.mids = first.mids + 1;
    partial.NumFrameActual = 7;
    EXPECT_EQ(allocator.ReleaseFrames(&partial), MFX_ERR_INVALID_HANDLE);
    // The refused release destroyed nothing: 8 + 4 = 12 surfaces are still alive.
    EXPECT_EQ(va.alive.size(), 12u);

    EXPECT_EQ(allocator.ReleaseFrames(&first), MFX_ERR_NONE);
    // Releasing the first set leaves the second one whole, so sets can go back in any order.
    EXPECT_EQ(va.alive, (std::set<VASurfaceID>{108, 109, 110, 111}));
    EXPECT_EQ(allocator.SetCount(), 1u);
    EXPECT_EQ(allocator.ReleaseFrames(&second), MFX_ERR_NONE);
    EXPECT_TRUE(va.alive.empty());
}

TEST_F(VaFrameAllocatorTest, FormatsAndRefusals) {
    const struct {
        const char* name;
        mfxFrameAllocRequest request;
        mfxStatus expected;
        unsigned rtFormat;
    } cases[] = {
        {"P010", Request(MFX_FOURCC_P010, 2), MFX_ERR_NONE, VA_RT_FORMAT_YUV420_10},
        {"YUY2", Request(MFX_FOURCC_YUY2, 2), MFX_ERR_NONE, VA_RT_FORMAT_YUV422},
        {"RGB4", Request(MFX_FOURCC_RGB4, 2), MFX_ERR_NONE, VA_RT_FORMAT_RGB32},
        {"YV12 has no surface format", Request(MFX_FOURCC_YV12, 2), MFX_ERR_UNSUPPORTED, 0},
        {"system memory", Request(MFX_FOURCC_NV12, 2, kSysMemoryDecode()), MFX_ERR_UNSUPPORTED, 0},
        {"no source bit", Request(MFX_FOURCC_NV12, 2, MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET),
         MFX_ERR_UNSUPPORTED, 0},
    };
    // Taken by value because the table is const and AllocateFrames gets a pointer to the request.
    for (auto c : cases) {
        // Cleared for each row, so the 0 expected of a refused request shows that no format
        // reached the fake, rather than one left over from the row before.
        va.lastRtFormat = 0;
        mfxFrameAllocResponse response{};
        EXPECT_EQ(allocator.AllocateFrames(&c.request, &response), c.expected) << c.name;
        EXPECT_EQ(va.lastRtFormat, c.rtFormat) << c.name;
        if (c.expected == MFX_ERR_NONE) {
            EXPECT_EQ(allocator.ReleaseFrames(&response), MFX_ERR_NONE) << c.name;
        }
    }
    va.failCreate = true;
    mfxFrameAllocRequest request = Request(MFX_FOURCC_NV12, 3);
    mfxFrameAllocResponse response{};
    EXPECT_EQ(allocator.AllocateFrames(&request, &response), MFX_ERR_MEMORY_ALLOC);
    // A failed creation leaves no set behind. The count of 0 also confirms that the sets of the
    // accepted rows above were all released.
    EXPECT_EQ(allocator.SetCount(), 0u);
}

TEST_F(VaFrameAllocatorTest, MapReadsTheImagePlanesAndUnmapGivesTheImageBack) {
    // Runs once with the image derived from the surface and once with deriving refused, where the
    // allocator has to fetch the image instead. Callers must see the same planes and the same lock
    // counting either way.
    for (bool deriveFails : {false, true}) {
        va.deriveFails = deriveFails;
        mfxFrameAllocRequest request = Request(MFX_FOURCC_NV12, 2);
        mfxFrameAllocResponse response{};
        ASSERT_EQ(allocator.AllocateFrames(&request, &response), MFX_ERR_NONE);
        mfxFrameData data{};
        ASSERT_EQ(allocator.MapFrame(response.mids[1], &data), MFX_ERR_NONE) << deriveFails;
        // The fake counts the fetches: none when deriving works, one when it does not.
        EXPECT_EQ(va.gets, deriveFails ? 1 : 0);
        EXPECT_EQ(data.Pitch, 128);
        // The pitch is 128 for a width of 64, so plane offsets must come from the pitch: the
        // chroma plane starts 128 * 32 = 4096 bytes after the luma. In NV12 the U and V bytes
        // alternate, so V lies one byte after U.
        EXPECT_EQ(data.UV - data.Y, 128 * 32);
        EXPECT_EQ(data.V - data.U, 1);
        // A second lock of a locked frame shares its mapping: the same planes, no new image.
        mfxFrameData again{};
        EXPECT_EQ(allocator.MapFrame(response.mids[1], &again), MFX_ERR_NONE);
        EXPECT_EQ(again.Y, data.Y);
        EXPECT_EQ(again.UV, data.UV);
        EXPECT_EQ(again.Pitch, data.Pitch);
        EXPECT_EQ(va.images.size(), 1u);
        EXPECT_EQ(va.gets, deriveFails ? 1 : 0);
        // The image goes back with the last unlock only.
        EXPECT_EQ(allocator.UnmapFrame(response.mids[1], &again), MFX_ERR_NONE);
        // An unlock clears the caller's plane pointers even while another lock keeps the image
        // mapped.
        EXPECT_EQ(again.Y, nullptr);
        EXPECT_EQ(va.images.size(), 1u);
        EXPECT_EQ(va.mappedBuffers.size(), 1u);
        EXPECT_EQ(allocator.UnmapFrame(response.mids[1], &data), MFX_ERR_NONE);
        EXPECT_EQ(data.Y, nullptr);
        EXPECT_TRUE(va.mappedBuffers.empty());
        EXPECT_TRUE(va.images.empty());
        // Two locks allow two unlocks; a third is refused instead of taking the count below zero.
        EXPECT_EQ(allocator.UnmapFrame(response.mids[1], &data), MFX_ERR_INVALID_HANDLE);
        EXPECT_EQ(allocator.ReleaseFrames(&response), MFX_ERR_NONE);
        // The count runs on across passes, so it is reset to let each pass expect its own number.
        va.gets = 0;
    }
}

// The decode thread presents a surface while the output thread turns the same surface into the
// current picture: both lock it at once. Every lock gets the planes, and the image goes back
// exactly once. (Run under ThreadSanitizer too: the mapping state is shared by both threads.)
TEST_F(VaFrameAllocatorTest, TwoThreadsMappingOneSurface) {
    mfxFrameAllocRequest request = Request(MFX_FOURCC_NV12, 2);
    mfxFrameAllocResponse response{};
    ASSERT_EQ(allocator.AllocateFrames(&request, &response), MFX_ERR_NONE);
    constexpr int kRounds = 2000;
    // Holds both threads until the second has arrived, so that their loops overlap instead of
    // running one after the other.
    std::latch start(2);
    std::atomic<int> failures{0};
    auto mapper = [&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            mfxFrameData data{};
            if (allocator.MapFrame(response.mids[0], &data) != MFX_ERR_NONE || data.Y == nullptr ||
                data.Pitch != 128) {
                ++failures;
                continue;
            }
            // The volatile read forces a real access to the plane, so a mapping withdrawn while
            // this thread still holds its lock has a chance to show.
            volatile mfxU8 luma = data.Y[0];
            (void)luma;
            if (allocator.UnmapFrame(response.mids[0], &data) != MFX_ERR_NONE) {
                ++failures;
            }
        }
    };
    std::thread decodeThread(mapper);
    std::thread outputThread(mapper);
    decodeThread.join();
    outputThread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(va.images.empty());
    EXPECT_TRUE(va.mappedBuffers.empty());
    mfxFrameData data{};
    // After 2 * 2000 balanced pairs the frame must be unlocked. One more unlock being refused
    // shows that no lock was left counted.
    EXPECT_EQ(allocator.UnmapFrame(response.mids[0], &data), MFX_ERR_INVALID_HANDLE);
    EXPECT_EQ(allocator.ReleaseFrames(&response), MFX_ERR_NONE);
}

// The size of the image is checked when the frame is mapped, not when it is allocated, so
// AllocateFrames still succeeds. The failed map must undo its own steps: no plane pointers for the
// caller, and neither image nor buffer kept.
TEST_F(VaFrameAllocatorTest, AnImageSmallerThanItsPlanesIsRefused) {
    va.shortImageBy = 1;
    mfxFrameAllocRequest request = Request(MFX_FOURCC_NV12, 1);
    mfxFrameAllocResponse response{};
    ASSERT_EQ(allocator.AllocateFrames(&request, &response), MFX_ERR_NONE);
    mfxFrameData data{};
    EXPECT_EQ(allocator.MapFrame(response.mids[0], &data), MFX_ERR_LOCK_MEMORY);
    EXPECT_EQ(data.Y, nullptr);
    EXPECT_TRUE(va.images.empty());  // the image went back
    EXPECT_TRUE(va.mappedBuffers.empty());
    EXPECT_EQ(allocator.ReleaseFrames(&response), MFX_ERR_NONE);
}

// One general allocator serves both kinds of memory and must send each id back to the allocator
// that issued it. GetFrameHandle tells them apart: a video frame has a surface to hand out, while
// a system frame answers MFX_ERR_UNSUPPORTED.
TEST_F(VaFrameAllocatorTest, GeneralAllocatorRoutesVideoIdsHere) {
    GeneralAllocator general(&kFakeVa);
    ASSERT_EQ(general.Init(&params), MFX_ERR_NONE);
    ASSERT_TRUE(general.HasVideoAllocator());
    mfxFrameAllocRequest video = Request(MFX_FOURCC_NV12, 2);
    mfxFrameAllocRequest system = Request(MFX_FOURCC_NV12, 2, kSysMemoryDecode());
    mfxFrameAllocResponse v{};
    mfxFrameAllocResponse s{};
    ASSERT_EQ(general.AllocateFrames(&video, &v), MFX_ERR_NONE);
    ASSERT_EQ(general.AllocateFrames(&system, &s), MFX_ERR_NONE);
    mfxHDL handle = nullptr;
    EXPECT_EQ(general.GetFrameHandle(v.mids[0], &handle), MFX_ERR_NONE);
    EXPECT_EQ(general.GetFrameHandle(s.mids[0], &handle), MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(general.ReleaseFrames(&v), MFX_ERR_NONE);
    EXPECT_EQ(general.ReleaseFrames(&s), MFX_ERR_NONE);
    EXPECT_TRUE(va.alive.empty());
}

// A plain TEST without the fixture, so no fake is installed and the default constructor's
// allocator is used.
TEST(VaFrameAllocatorReal, WithoutADeviceLibvaRefusesAndNothingIsKept) {
    // No VA display: the allocator cannot be set up.
    VaFrameAllocator allocator;
    VaAllocatorParams none;
    EXPECT_EQ(allocator.Init(&none), MFX_ERR_NOT_INITIALIZED);
    GeneralAllocator general;
    EXPECT_EQ(general.Init(&none), MFX_ERR_NOT_INITIALIZED);

    // A display on a file that is no DRM device: libva refuses to initialise it and refuses
    // surfaces on it.
    const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    VADisplay display = vaGetDisplayDRM(fd);
    // If libva gives no display for such a file, there is nothing further to check.
    if (display != nullptr) {
        int major = 0;
        int minor = 0;
        EXPECT_NE(vaInitialize(display, &major, &minor), VA_STATUS_SUCCESS);
        VaAllocatorParams params;
        params.display = display;
        // Init accepts the display although vaInitialize failed on it; the failure shows up at the
        // first allocation.
        ASSERT_EQ(allocator.Init(&params), MFX_ERR_NONE);
        mfxFrameAllocRequest request = Request(MFX_FOURCC_NV12, 4);
        mfxFrameAllocResponse response{};
        EXPECT_EQ(allocator.AllocateFrames(&request, &response), MFX_ERR_MEMORY_ALLOC);
        EXPECT_EQ(allocator.SetCount(), 0u);
        // The allocator is closed while its display still exists, then the display is terminated,
        // and the descriptor under it is closed last.
        allocator.Close();
        vaTerminate(display);
    }
    close(fd);
}
