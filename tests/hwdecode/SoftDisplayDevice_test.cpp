// The display device of the hardware path, in its two layouts, over a fake decode device and an
// offscreen window: handles, windowless use, the letterbox of decoded surfaces, the font
// rebuilds of the records, and the overlay set.
#include "hwdecode/SoftDisplayDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/OffscreenPaintTarget.h"
#include "tests/hwdecode/LinkLeakSuppressions.h"
#include "tests/hwdecode/SystemSurfaces.h"

using namespace hwdecode;
using hwdecode::test::SystemSurfaces;
using Variant = SoftDisplayDevice::Variant;

namespace {

// The VA side as tests need it: a display handle, no GPU.
class FakeDecodeDevice : public CHWDevice {
  public:
    // Lets a test make the decode side fail. The status has to be set before the object is moved
    // into a SoftDisplayDevice, which owns it from then on.
    mfxStatus Init(uintptr_t, int, int) override { return initStatus; }
    mfxStatus Reset() override { return MFX_ERR_NONE; }
    // Knows only the VA display handle. The value is a marker that the tests compare and do not
    // dereference.
    mfxStatus GetHandle(mfxHandleType type, mfxHDL* handle) override {
        if (type != MFX_HANDLE_VA_DISPLAY) {
            return MFX_ERR_UNSUPPORTED;
        }
        *handle = reinterpret_cast<mfxHDL>(0x5EED);
        return MFX_ERR_NONE;
    }
    mfxStatus SetHandle(int, uintptr_t) override { return MFX_ERR_NONE; }
    // Reports success without drawing, so pixels that a test finds in the paint target cannot come
    // from here.
    mfxStatus RenderFrame(mfxFrameSurface1*, mfxFrameAllocator*) override { return MFX_ERR_NONE; }
    bool WindowHasArea() override { return false; }
    mfxStatus initStatus = MFX_ERR_NONE;
};

// Any non-zero value would do; zero stands for running without a window.
constexpr uintptr_t kWindow = 11;

// The paint target is shared between the fixture and the devices it makes. A test sets the
// window's size and reads the last picture through the same object the device draws to, and
// devices made one after another see the same window state.
class Device : public ::testing::Test {
  protected:
    std::unique_ptr<SoftDisplayDevice> Make(Variant variant, uintptr_t window = kWindow) {
        auto device = std::make_unique<SoftDisplayDevice>(
            variant, std::make_unique<FakeDecodeDevice>(), target_);
        // A non-fatal check, since gtest's fatal ones return without a value and cannot be used in
        // a function that returns one.
        EXPECT_EQ(device->Init(window, 1, 0), MFX_ERR_NONE);
        return device;
    }
    // A white NV12 frame of w x h.
    mfxFrameSurface1 White(mfxU16 w, mfxU16 h) {
        return surfaces_.Make(MFX_FOURCC_NV12, w, h, [w, h](mfxFrameData& d) {
            for (int y = 0; y < h; ++y) {
                // 235 is white in limited-range video luma. Rows are stepped by the pitch, which
                // may be larger than the width.
                std::memset(d.Y + y * d.Pitch, 235, w);
            }
            // NV12 has one chroma row for two luma rows, rounded up so that an odd height keeps
            // its last row: 5 rows need 3. U and V alternate, so w bytes cover a row of even
            // width, and 128 means no colour.
            for (int y = 0; y < (h + 1) / 2; ++y) {
                std::memset(d.UV + y * d.Pitch, 128, w);
            }
        });
    }
    // Tests the lowest and the third byte of the pixel against 224 instead of asking for pure
    // white, which leaves room for rounding in the colour conversion and scaling.
    static bool Bright(uint32_t p) { return (p & 0xFF) > 0xE0 && ((p >> 16) & 0xFF) > 0xE0; }

    std::shared_ptr<tarv::OffscreenPaintTarget> target_ =
        std::make_shared<tarv::OffscreenPaintTarget>();
    SystemSurfaces surfaces_;
};

}  // namespace

TEST_F(Device, InitAndHandlesOfBothLayouts) {
    for (Variant variant : {Variant::kDevice9, Variant::kDevice11}) {
        SoftDisplayDevice threeViews(variant, std::make_unique<FakeDecodeDevice>(), target_);
        // Only the refused view count differs from the other Init calls here. The refusal also
        // leaves the device without a presenter.
        EXPECT_EQ(threeViews.Init(kWindow, 3, 0), MFX_ERR_UNSUPPORTED);
        EXPECT_FALSE(threeViews.HasPresenter());

        auto failing = std::make_unique<FakeDecodeDevice>();
        failing->initStatus = MFX_ERR_DEVICE_FAILED;
        SoftDisplayDevice noGpu(variant, std::move(failing), target_);
        // The status of the decode device is passed on unchanged.
        EXPECT_EQ(noGpu.Init(kWindow, 1, 0), MFX_ERR_DEVICE_FAILED);

        // The capability test's device: no window, no presenter.
        auto windowless = Make(variant, 0);
        EXPECT_FALSE(windowless->HasPresenter());
        mfxHDL handle = nullptr;
        EXPECT_EQ(windowless->GetHandle(MFX_HANDLE_VA_DISPLAY, &handle), MFX_ERR_NONE);
        EXPECT_EQ(handle, reinterpret_cast<mfxHDL>(0x5EED));
        EXPECT_EQ(windowless->GetHandle(static_cast<mfxHandleType>(3), &handle),
                  MFX_ERR_UNSUPPORTED);
        EXPECT_TRUE(Make(variant)->HasPresenter());
    }
    auto d11 = Make(Variant::kDevice11);
    // The kDevice11 layout takes kDeviceWindowHandle with a real window and refuses type 1 or a
    // zero window. The kDevice9 layout below accepts type 1.
    EXPECT_EQ(d11->SetHandle(1, kWindow), MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(d11->SetHandle(kDeviceWindowHandle, 0), MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(d11->SetHandle(kDeviceWindowHandle, kWindow), MFX_ERR_NONE);
    auto d9 = Make(Variant::kDevice9);
    EXPECT_EQ(d9->SetHandle(1, kWindow), MFX_ERR_NONE);
}

TEST_F(Device, AWindowWithoutAreaGetsMinusOneForEveryFrame) {
    for (Variant variant : {Variant::kDevice9, Variant::kDevice11}) {
        auto device = Make(variant);
        mfxFrameSurface1 frame = White(32, 24);
        for (int i = 0; i < 3; ++i) {
            // MFX_ERR_UNKNOWN has the value -1. The loop shows that the answer stays the same when
            // frames keep coming.
            EXPECT_EQ(device->RenderFrame(&frame, &surfaces_), MFX_ERR_UNKNOWN);
        }
        EXPECT_FALSE(device->WindowHasArea());
        // Once the window has an area the same device draws, with no further Init.
        target_->SetWindow(kWindow, 64, 36);
        EXPECT_EQ(device->RenderFrame(&frame, &surfaces_), MFX_ERR_NONE);
        // The target outlives this device, so the size is taken back or the next layout would
        // start with a window that has an area.
        target_->SetWindow(kWindow, 0, 0);
    }
}

TEST_F(Device, ANullSurfaceIsRefusedBeforeAnythingElse) {
    auto device = Make(Variant::kDevice9);
    EXPECT_EQ(device->RenderFrame(nullptr, &surfaces_), MFX_ERR_NULL_PTR);
    EXPECT_EQ(device->RenderFrame(nullptr, nullptr), MFX_ERR_NULL_PTR);
    // The lock count shows that the refusal came before the allocator was used. The second call
    // passes no allocator at all and gets the same answer.
    EXPECT_EQ(surfaces_.locks, 0);
}

// Both layouts place decoded pictures by the letterbox every presenter shares.
TEST_F(Device, DecodedPicturesAreLetterboxedByTheSharedTable) {
    target_->SetWindow(kWindow, 160, 90);
    for (Variant variant : {Variant::kDevice9, Variant::kDevice11}) {
        auto device = Make(variant);
        OsdSettings osd;
        // The texts are switched off so that none of them can cover a sampled pixel.
        osd.showServerName = osd.showCameraName = osd.showTimeZone = osd.showDateTime = false;
        device->SetOsdSettings(osd);
        mfxFrameSurface1 frame = White(64, 48);  // 4:3 in 16:9
        ASSERT_EQ(device->RenderFrame(&frame, &surfaces_), MFX_ERR_NONE);
        // At the full height of 90 a 4:3 picture is 120 wide, which leaves about 20 columns on
        // each side of the 160. The samples lie one or two columns off the computed edges, so
        // blending at the edge itself does not matter.
        const EdgeRect dest = LetterboxRect(64, 48, 160, 90);
        const auto shown = target_->Last(kWindow);
        EXPECT_EQ(shown.At(dest.left - 2, 45), 0u);
        EXPECT_TRUE(Bright(shown.At(dest.left + 1, 45)));
        EXPECT_TRUE(Bright(shown.At(dest.right - 2, 45)));
        EXPECT_EQ(shown.At(dest.right + 1, 45), 0u);

        // With fill the picture covers the bars too: column 2 was in the left bar before and must
        // now be bright.
        osd.fill = true;
        device->SetOsdSettings(osd);
        ASSERT_EQ(device->RenderFrame(&frame, &surfaces_), MFX_ERR_NONE);
        EXPECT_TRUE(Bright(target_->Last(kWindow).At(2, 45)));
    }
}

TEST_F(Device, TheSameRecordTwiceMakesNoFontAndAHeightChangeRemakesOne) {
    for (Variant variant : {Variant::kDevice9, Variant::kDevice11}) {
        auto device = Make(variant);
        OsdSettings osd;
        osd.nameLine = "camera";
        device->SetOsdSettings(osd);
        // Counted after the first record, so the fonts made for the initial setup do not enter the
        // comparisons.
        const uint64_t made = device->FontsMade();
        device->SetOsdSettings(osd);
        EXPECT_EQ(device->FontsMade(), made);
        osd.nameLine = "another camera";  // a text: no font
        device->SetOsdSettings(osd);
        EXPECT_EQ(device->FontsMade(), made);
        osd.font1LineHeight = 30;
        device->SetOsdSettings(osd);
        // One font and not two: changing the height of font 1 leaves font 2 as it is.
        EXPECT_EQ(device->FontsMade(), made + 1);
        OsdSettings stored;
        device->GetOsdSettings(stored);
        EXPECT_EQ(stored.nameLine, "another camera");
    }
}

TEST_F(Device, TheDevice11LayoutRebuildsItsTargetWithTheNextRecord) {
    target_->SetWindow(kWindow, 64, 36);
    auto device = Make(Variant::kDevice11);
    OsdSettings osd;
    device->SetOsdSettings(osd);
    const uint64_t made = device->FontsMade();
    // In this layout the request is only noted. The next SetOsdSettings carries it out, even when
    // the record itself has not changed.
    EXPECT_EQ(device->RequestRebuild(), MFX_ERR_NONE);
    EXPECT_EQ(device->FontsMade(), made);  // nothing until the next record
    device->SetOsdSettings(osd);           // the same record, but a rebuild is asked for
    // Asks only for more fonts than before, since how many a rebuild makes is not part of the rule
    // tested here.
    EXPECT_GT(device->FontsMade(), made);
    mfxFrameSurface1 frame = White(32, 24);
    EXPECT_EQ(device->RenderFrame(&frame, &surfaces_), MFX_ERR_NONE);
}

// In the kDevice9 layout a rebuild creates the overlays at once, without waiting for a record, and
// places them by the window's size at that moment.
TEST_F(Device, ARebuildStoresTheOverlaySetAndTheIconNearTheCorner) {
    target_->SetWindow(kWindow, 200, 120);
    auto device = Make(Variant::kDevice9);
    EXPECT_EQ(device->RequestRebuild(), MFX_ERR_NONE);
    // The ids have a gap: there is no overlay 1.
    const std::vector<int16_t> ids = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(device->Overlays().Ids(), ids);
    // Get returns the base type; the cast gives null when the id holds another kind of overlay,
    // which the check below reports.
    auto* icon = dynamic_cast<BitmapOverlay*>(device->Overlays().Get(12));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->X(), 200 - 25);
    EXPECT_EQ(icon->Y(), 120 - 25);
    auto* time = dynamic_cast<TextOverlay*>(device->Overlays().Get(3));
    ASSERT_NE(time, nullptr);
    // In a window 200 wide the row runs from 3 to 200 - 3 = 197. It is the second row of 20
    // pixels, from 23 to 43.
    EXPECT_EQ(time->Rect(), (EdgeRect{3, 23, 197, 43}));
    auto* right = dynamic_cast<LineOverlay*>(device->Overlays().Get(6));
    ASSERT_NE(right, nullptr);
    EXPECT_EQ(right->X0(), 200);
    EXPECT_EQ(right->Width(), 9);

    // A second rebuild makes the set again (the old one deleted once); a window without area
    // keeps the set it has.
    EXPECT_EQ(device->RequestRebuild(), MFX_ERR_NONE);
    EXPECT_EQ(device->Overlays().Ids(), ids);
    target_->SetWindow(kWindow, 0, 0);
    // Remembered by address, because a set made anew could have the same ids and still be a
    // different one.
    Overlay* before = device->Overlays().Get(12);
    // Its status is left unchecked; what counts is that the overlays survive a rebuild that has no
    // area to work with.
    device->RequestRebuild();
    EXPECT_EQ(device->Overlays().Ids(), ids);
    EXPECT_EQ(device->Overlays().Get(12), before);

    // Removing an id that is not in the set changes nothing.
    device->Overlays().Remove(99);
    EXPECT_EQ(device->Overlays().Ids(), ids);
}

// A record that keeps the default heights still gets its subtitle block drawn: the subtitle
// font is made when it is missing, not only when its height changes.
TEST_F(Device, TheDevice11LayoutDrawsSubtitlesOfARecordWithDefaultHeights) {
    target_->SetWindow(kWindow, 160, 90);
    auto device = Make(Variant::kDevice11);
    // Both line heights keep their defaults on purpose. Setting either would trigger the font
    // change that this test has to avoid.
    OsdSettings osd;
    osd.showServerName = osd.showCameraName = osd.showTimeZone = osd.showDateTime = false;
    osd.showSubtitles = true;
    osd.subtitleText = "HHHH";
    osd.font2Colour = 0xFFFFFF;
    osd.position = 1;
    device->SetOsdSettings(osd);
    mfxFrameSurface1 frame = surfaces_.Make(MFX_FOURCC_NV12, 32, 18, [](mfxFrameData&) {});
    ASSERT_EQ(device->RenderFrame(&frame, &surfaces_), MFX_ERR_NONE);
    const auto shown = target_->Last(kWindow);
    int ink = 0;
    for (int y = 3; y < 23; ++y) {
        for (int x = 3; x < 80; ++x) {
            // Only exact white counts, so blended glyph edges are left out. More than ten such
            // pixels in the first text row means real strokes.
            ink += shown.At(x, y) == 0xFFFFFF ? 1 : 0;
        }
    }
    EXPECT_GT(ink, 10);
}

// Frames drawn while records and rebuilds come from another thread: the presenter is never
// made again under a frame in progress.
TEST_F(Device, RebuildsFromAnotherThreadWaitForTheFrameInProgress) {
    // The settings thread changes records and requests rebuilds without pause while this thread
    // draws. The test passes when all frames succeed and nothing is freed under a frame.
    target_->SetWindow(kWindow, 64, 36);
    for (Variant variant : {Variant::kDevice9, Variant::kDevice11}) {
        auto device = Make(variant);
        mfxFrameSurface1 frame = White(32, 24);
        std::atomic<bool> stop{false};
        std::thread settings([&] {
            OsdSettings osd;
            for (int i = 0; !stop.load(); ++i) {
                // Heights run from 16 to 23 and start again, so two records in a row differ in
                // height and each one needs a new font.
                osd.font1LineHeight = 16 + i % 8;
                osd.nameLine = std::to_string(i);
                device->SetOsdSettings(osd);
                device->RequestRebuild();
            }
        });
        for (int i = 0; i < 30; ++i) {
            // A non-fatal check also protects the thread: a fatal one would return early and
            // destroy a std::thread that is still joinable, which ends the program.
            EXPECT_EQ(device->RenderFrame(&frame, &surfaces_), MFX_ERR_NONE);
        }
        // Set before the join, or the loop in the other thread would not end. The join has to come
        // before the device goes, because that thread uses it by reference.
        stop = true;
        settings.join();
    }
}
