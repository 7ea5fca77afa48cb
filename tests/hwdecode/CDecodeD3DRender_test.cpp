// The pipeline's window renderer: low-bit P010 samples moved to the high bits on a 2 x 2
// fixture, other surfaces passed on as they are, and a window without area leaving the device
// alone.
#include "hwdecode/CDecodeD3DRender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/hwdecode/LinkLeakSuppressions.h"
#include "tests/hwdecode/SystemSurfaces.h"

using namespace hwdecode;
using hwdecode::test::SystemSurfaces;

namespace {

// A device that records what reaches it and reads the surface it is given.
class RecordingDevice : public CHWDevice {
  public:
    mfxStatus Init(uintptr_t, int, int) override { return MFX_ERR_NONE; }
    mfxStatus Reset() override {
        ++resets;
        return MFX_ERR_NONE;
    }
    mfxStatus GetHandle(mfxHandleType, mfxHDL*) override { return MFX_ERR_UNSUPPORTED; }
    mfxStatus SetHandle(int type, uintptr_t handle) override {
        handleType = type;
        window = handle;
        return MFX_ERR_NONE;
    }
    // Reads the pixels back through the allocator, so a test can compare what arrived with what
    // was sent. The samples are replaced on every call and describe the latest frame only.
    mfxStatus RenderFrame(mfxFrameSurface1* surface, mfxFrameAllocator* allocator) override {
        ++frames;
        shown = surface;
        samples.clear();
        // Lock fills a copy of the frame data, so the surface itself keeps the fields it was
        // passed with.
        mfxFrameData data = surface->Data;
        allocator->Lock(allocator->pthis, surface->Data.MemId, &data);
        const uint32_t pitch = data.Pitch;
        // Two samples from each of three rows make six values: the top left 2 x 2 luma block and
        // the first UV pair, however large the frame is.
        for (const mfxU8* plane : {data.Y, data.Y + pitch, data.UV}) {
            for (int i = 0; i < 2; ++i) {
                uint16_t s = 0;
                // Copying the two bytes avoids reading a 16-bit value through a byte pointer of
                // unknown alignment.
                std::memcpy(&s, plane + 2 * i, 2);
                samples.push_back(s);
            }
        }
        allocator->Unlock(allocator->pthis, surface->Data.MemId, &data);
        return MFX_ERR_NONE;
    }
    // Counting the questions lets a test tell a refusal made after asking the device from one made
    // before.
    bool WindowHasArea() override {
        ++areaQuestions;
        return area;
    }

    bool area = true;
    int areaQuestions = 0;
    int frames = 0;
    int resets = 0;
    int handleType = 0;
    uintptr_t window = 0;
    // Compared by address, to tell the caller's own surface from one the renderer put in its
    // place.
    mfxFrameSurface1* shown = nullptr;
    std::vector<uint16_t> samples;  // Y row 0, Y row 1, UV of the frame shown
};

// A 2 x 2 P010 frame: Y 0x0001, 0x03FF / 0x0200, 0xFC01; UV 0x0155, 0x02AA.
mfxFrameSurface1 P010(SystemSurfaces& surfaces, mfxU16 shift) {
    // The sample bits are the same for either shift. Only Info.Shift says whether they count as
    // low-bit samples (0) or as already moved to the high bits (1).
    mfxFrameSurface1 s = surfaces.Make(MFX_FOURCC_P010, 2, 2, [](mfxFrameData& d) {
        const uint16_t rows[3][2] = {{0x0001, 0x03FF}, {0x0200, 0xFC01}, {0x0155, 0x02AA}};
        std::memcpy(d.Y, rows[0], 4);
        // Rows lie a pitch apart, and the pitch may be larger than the 4 bytes that two samples
        // take.
        std::memcpy(d.Y + d.Pitch, rows[1], 4);
        std::memcpy(d.UV, rows[2], 4);
    });
    s.Info.Shift = shift;
    return s;
}

class WindowRenderer : public ::testing::Test {
  protected:
    // Any value but zero would do, since AttachWindow refuses zero.
    static constexpr uintptr_t kWindow = 7;
    RecordingDevice device_;
    SystemSurfaces surfaces_;
};

}  // namespace

TEST_F(WindowRenderer, AttachingAWindowGivesItToTheDeviceAndResetsIt) {
    CDecodeD3DRender render(&device_);
    // A zero handle is refused before the device hears of it, so the reset count stays at zero.
    EXPECT_EQ(render.AttachWindow(0), MFX_ERR_UNKNOWN);
    EXPECT_EQ(device_.resets, 0);
    EXPECT_EQ(render.AttachWindow(kWindow), MFX_ERR_NONE);
    EXPECT_EQ(device_.handleType, kDeviceWindowHandle);
    EXPECT_EQ(device_.window, kWindow);
    EXPECT_EQ(device_.resets, 1);
    EXPECT_EQ(render.FindRenderWindow(), kWindow);

    // Without a device there is nothing to pass the window to, and attaching still succeeds.
    CDecodeD3DRender deviceless(nullptr);
    EXPECT_EQ(deviceless.AttachWindow(kWindow), MFX_ERR_NONE);
}

TEST_F(WindowRenderer, LowBitP010IsShiftedIntoASurfaceOfItsOwnMadeOnce) {
    CDecodeD3DRender render(&device_);
    ASSERT_EQ(render.AttachWindow(kWindow), MFX_ERR_NONE);
    mfxFrameSurface1 frame = P010(surfaces_, 0);
    ASSERT_EQ(render.RenderFrame(&frame, &surfaces_), MFX_ERR_NONE);
    ASSERT_EQ(device_.frames, 1);
    EXPECT_NE(device_.shown, &frame);
    // (s & 0x3FF) << 6: the bits above the tenth are dropped.
    const std::vector<uint16_t> shifted = {0x0040, 0xFFC0, 0x8000, 0x0040, 0x5540, 0xAA80};
    EXPECT_EQ(device_.samples, shifted);
    ASSERT_EQ(surfaces_.requests.size(), 1u);
    EXPECT_EQ(surfaces_.requests[0].AllocId, CDecodeD3DRender::kShiftedAllocId);
    EXPECT_EQ(surfaces_.requests[0].Type, CDecodeD3DRender::kShiftedMemoryType);
    EXPECT_EQ(surfaces_.requests[0].NumFrameMin, 1);
    // The source is left as it was; a second frame reuses the shifted surface.
    surfaces_.Read(frame.Data.MemId, [](const mfxFrameData& d) {
        uint16_t first = 0;
        std::memcpy(&first, d.Y, 2);
        EXPECT_EQ(first, 0x0001);
    });
    mfxFrameSurface1 second = P010(surfaces_, 0);
    ASSERT_EQ(render.RenderFrame(&second, &surfaces_), MFX_ERR_NONE);
    EXPECT_EQ(surfaces_.requests.size(), 1u);
    EXPECT_EQ(device_.samples, shifted);
}

TEST_F(WindowRenderer, Nv12AndShiftedP010PassUnchanged) {
    CDecodeD3DRender render(&device_);
    ASSERT_EQ(render.AttachWindow(kWindow), MFX_ERR_NONE);
    // Same samples as in the test before, but with Shift set: the flag decides, not the values, so
    // even 0x0001 goes through untouched.
    mfxFrameSurface1 high = P010(surfaces_, 1);
    ASSERT_EQ(render.RenderFrame(&high, &surfaces_), MFX_ERR_NONE);
    // The very same surface reaches the device, so nothing was copied on the way.
    EXPECT_EQ(device_.shown, &high);
    EXPECT_EQ(device_.samples,
              (std::vector<uint16_t>{0x0001, 0x03FF, 0x0200, 0xFC01, 0x0155, 0x02AA}));
    mfxFrameSurface1 nv12 = surfaces_.Make(MFX_FOURCC_NV12, 2, 2, [](mfxFrameData&) {});
    ASSERT_EQ(render.RenderFrame(&nv12, &surfaces_), MFX_ERR_NONE);
    EXPECT_EQ(device_.shown, &nv12);
    EXPECT_TRUE(surfaces_.requests.empty());
}

TEST_F(WindowRenderer, AWindowWithoutAreaGivesMinusOneWithoutTouchingTheDevice) {
    CDecodeD3DRender render(&device_);
    mfxFrameSurface1 frame = P010(surfaces_, 0);
    // Taken after the frame was made, so that only locks by the renderer can change the count.
    const int locksBefore = surfaces_.locks;
    // No window attached yet.
    EXPECT_EQ(render.RenderFrame(&frame, &surfaces_), MFX_ERR_UNKNOWN);
    ASSERT_EQ(render.AttachWindow(kWindow), MFX_ERR_NONE);
    device_.area = false;  // minimised
    for (int i = 0; i < 3; ++i) {
        // Each refused frame asks the device for its area again, and nothing is locked or
        // allocated before the answer.
        EXPECT_EQ(render.RenderFrame(&frame, &surfaces_), MFX_ERR_UNKNOWN);
    }
    EXPECT_EQ(device_.frames, 0);
    EXPECT_EQ(surfaces_.locks, locksBefore);
    EXPECT_TRUE(surfaces_.requests.empty());
    // Three questions for three frames: the call made before a window was attached was turned away
    // without asking.
    EXPECT_EQ(device_.areaQuestions, 3);
    // Once the window has area again the next frame is shown, with no new AttachWindow.
    device_.area = true;
    EXPECT_EQ(render.RenderFrame(&frame, &surfaces_), MFX_ERR_NONE);
    EXPECT_EQ(device_.frames, 1);
}

// The shifted surface keeps the size it was made for: a later, larger P010 frame is copied
// only as far as that surface reaches.
TEST_F(WindowRenderer, ALargerP010FrameIsCopiedOnlyIntoTheShiftedSurfaceItHas) {
    CDecodeD3DRender render(&device_);
    ASSERT_EQ(render.AttachWindow(kWindow), MFX_ERR_NONE);
    // The small frame must come first, because the first low-bit frame fixes the shifted surface
    // at 2 x 2.
    mfxFrameSurface1 small = P010(surfaces_, 0);
    ASSERT_EQ(render.RenderFrame(&small, &surfaces_), MFX_ERR_NONE);
    mfxFrameSurface1 large = surfaces_.Make(MFX_FOURCC_P010, 640, 360, [](mfxFrameData& d) {
        for (int y = 0; y < 360; ++y) {
            // The step from row to row is in bytes, so the pitch is added to the byte pointer
            // before the row is viewed as 16-bit samples.
            uint16_t* row = reinterpret_cast<uint16_t*>(d.Y + y * d.Pitch);
            std::fill(row, row + 640, uint16_t{0x0001});
        }
    });
    ASSERT_EQ(render.RenderFrame(&large, &surfaces_), MFX_ERR_NONE);
    // The larger frame brings no second request: the 2 x 2 surface is used again and limits what
    // is copied.
    EXPECT_EQ(surfaces_.requests.size(), 1u);
    EXPECT_EQ(device_.samples[0], 0x0040);
}
