// The pooled renderer of software-decoded pictures and its pool, presenting into offscreen
// windows: the letterbox and crop arithmetic, sharing by size, and what a failure does to the
// pool.
#include "hwdecode/CD3D9Render.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "media/CTarvPlayerImageData.h"
#include "platform/OffscreenPaintTarget.h"
#include "tests/hwdecode/LinkLeakSuppressions.h"

using namespace hwdecode;

namespace {

// A 4:2:0 picture whose luma is luma(x, y), chroma neutral.
std::unique_ptr<CTarvPlayerImageData> MakePicture(int w, int h,
                                                  const std::function<uint8_t(int, int)>& luma) {
    // Fills a luma plane from the callback and adds flat chroma; SetPlane is given three separate
    // planes, first luma, then the two chroma planes. With x running inside row, the callback can
    // draw any pattern, such as the half white, half black picture further down.
    auto picture = std::make_unique<CTarvPlayerImageData>();
    picture->format = 3;
    picture->width = w;
    picture->height = h;
    std::vector<uint8_t> y(static_cast<size_t>(w) * h);
    for (int row = 0; row < h; ++row) {
        for (int x = 0; x < w; ++x) {
            y[static_cast<size_t>(row) * w + x] = luma(x, row);
        }
    }
    // Chroma is halved both ways and rounded up, so an odd size still covers its last column and
    // row: a 5 x 3 picture gets 3 x 2 chroma samples. The value 128 means no colour, which leaves
    // the picture grey.
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    std::vector<uint8_t> chroma(static_cast<size_t>(cw) * ch, 128);
    picture->SetPlane(0, y.data(), static_cast<uint32_t>(y.size()));
    picture->SetPlane(1, chroma.data(), static_cast<uint32_t>(chroma.size()));
    picture->SetPlane(2, chroma.data(), static_cast<uint32_t>(chroma.size()));
    // The planes were filled without padding, so each pitch is the plane's own width: w for luma
    // and cw for both chroma planes.
    picture->pitch[0] = w;
    picture->pitch[1] = cw;
    picture->pitch[2] = cw;
    return picture;
}

// Luma 235 is white in limited-range video and comes out near 0xFF in each channel, well clear of
// the 0xE0 limit in Bright.
std::unique_ptr<CTarvPlayerImageData> White(int w, int h) {
    return MakePicture(w, h, [](int, int) { return 235; });
}

// All three channels have to pass, so a saturated colour such as 0xFF0000 is not bright. The limit
// leaves room for rounding in the colour conversion.
bool Bright(uint32_t pixel) {
    return ((pixel >> 16) & 0xFF) > 0xE0 && ((pixel >> 8) & 0xFF) > 0xE0 && (pixel & 0xFF) > 0xE0;
}

// Takes both the bars and converted luma 16. A mid grey such as 0x808080 is neither dark nor
// bright, so a blended pixel fails whichever of the two a test expects.
bool Dark(uint32_t pixel) {
    return ((pixel >> 16) & 0xFF) < 0x20 && ((pixel >> 8) & 0xFF) < 0x20 && (pixel & 0xFF) < 0x20;
}

// The pool, its paint target and the YV12 switches are reached through free and static functions,
// so they outlive a single test. The fixture therefore starts with an empty pool and a target of
// its own, and puts the switches back at the end.
class D3D9Pool : public ::testing::Test {
  protected:
    void SetUp() override {
        target_ = std::make_shared<tarv::OffscreenPaintTarget>();
        SetD3D9PoolPaintTarget(target_);
        std::lock_guard<std::mutex> guard(D3D9RenderListLock());
        ClearD3D9RenderPool();
    }
    void TearDown() override {
        {
            // The pool is emptied while the paint target is still set. The block releases the list
            // lock before the target is withdrawn.
            std::lock_guard<std::mutex> guard(D3D9RenderListLock());
            ClearD3D9RenderPool();
        }
        SetD3D9PoolPaintTarget(nullptr);
        CD3D9Render::SetYV12SupportedForTest(true);
        CD3D9Render::SetYV12SurfacesFailForTest(false);
    }
    // Tells the target the window's size before painting, so the size the target knows and the
    // size the pool is asked for agree. It is called without the list lock, unlike the pool
    // functions used directly in these helpers.
    HRESULT Paint(uintptr_t window, int w, int h, CTarvPlayerImageData& picture,
                  const OsdSettings& osd = Quiet()) {
        target_->SetWindow(window, w, h);
        return PaintThroughD3D9Pool(window, w, h, osd, picture);
    }
    // A record that draws nothing over the picture.
    static OsdSettings Quiet() {
        OsdSettings osd;
        osd.showServerName = osd.showCameraName = osd.showTimeZone = osd.showDateTime = false;
        return osd;
    }
    // Takes the list lock itself. A std::mutex must not be locked twice by one thread, so a test
    // already holding it has to call D3D9RenderPoolSize() directly.
    size_t PoolSize() {
        std::lock_guard<std::mutex> guard(D3D9RenderListLock());
        return D3D9RenderPoolSize();
    }
    // The lock is released on return and the pointer stays the pool's. It must not be used after a
    // failed paint or a clear has emptied the pool.
    CD3D9Render* Acquire(int w, int h) {
        std::lock_guard<std::mutex> guard(D3D9RenderListLock());
        return AcquireD3D9Render(w, h);
    }
    std::shared_ptr<tarv::OffscreenPaintTarget> target_;
};

}  // namespace

// Rectangles are left, top, right, bottom. In the first row the height limits the picture: 720 * 4
// / 3 = 960 wide, leaving (1280 - 960) / 2 = 160 on each side, hence 160 to 1120.
TEST(Letterbox, EveryPresenterPlacesPicturesByTheSameTable) {
    const struct {
        const char* name;
        int w, h, W, H;
        EdgeRect expected;
    } cases[] = {
        {"4:3 in 16:9: bars left and right", 640, 480, 1280, 720, {160, 0, 1120, 720}},
        {"16:9 in 4:3: bars above and below", 1280, 720, 640, 480, {0, 60, 640, 420}},
        {"same aspect fills", 1920, 1080, 1280, 720, {0, 0, 1280, 720}},
        {"edges truncate: left 83.8, right 216.8", 4, 3, 301, 100, {83, 0, 216, 100}},
        {"edges truncate: top 11.25, bottom 78.75", 160, 90, 120, 90, {0, 11, 120, 78}},
        {"a picture without size fills", 0, 480, 640, 480, {0, 0, 640, 480}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LetterboxRect(c.w, c.h, c.W, c.H), c.expected) << c.name;
    }
}

// The crop holds edges, not a width and height, so {40, 10, 120, 70} comes back as it is. {0, 0,
// 80, 0} has a positive value but its bottom equals its top, and an empty part falls back to the
// whole picture. In the last row 400 and 300 are cut to 160 and 90.
TEST(Letterbox, CropIsUsedWhenAnyValueIsPositive) {
    const struct {
        const char* name;
        int32_t crop[4];
        EdgeRect expected;
    } cases[] = {
        {"all zero: whole picture", {0, 0, 0, 0}, {0, 0, 160, 90}},
        {"all negative: whole picture", {-4, -4, -1, -1}, {0, 0, 160, 90}},
        {"one positive value", {0, 0, 80, 0}, {0, 0, 160, 90}},  // empty part: whole
        {"a part", {40, 10, 120, 70}, {40, 10, 120, 70}},
        {"clamped to the picture", {100, 50, 400, 300}, {100, 50, 160, 90}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SourceRect(c.crop, 160, 90), c.expected) << c.name;
    }
}

TEST_F(D3D9Pool, KeptAspectShowsBlackBarsOnTheRightSides) {
    auto picture = White(64, 48);  // 4:3
    ASSERT_EQ(Paint(1, 160, 90, *picture), kSOk);
    auto shown = target_->Last(1);
    ASSERT_EQ(shown.width, 160);
    // 4:3 in 16:9: 120 wide, from 20.
    EXPECT_TRUE(Dark(shown.At(5, 45)));
    EXPECT_TRUE(Bright(shown.At(80, 45)));
    EXPECT_TRUE(Dark(shown.At(155, 45)));
    // Close to the top edge and still bright: the picture takes the full height, so there are bars
    // at the sides but none above.
    EXPECT_TRUE(Bright(shown.At(80, 2)));

    auto wide = White(160, 90);  // 16:9 in 4:3: 67 high, from 11
    ASSERT_EQ(Paint(2, 120, 90, *wide), kSOk);
    shown = target_->Last(2);
    // 120 * 9 / 16 = 67.5 rows centred in 90 run from about 11 to 78, so rows 5 and 85 lie in the
    // bars while row 45 lies in the picture.
    EXPECT_TRUE(Dark(shown.At(60, 5)));
    EXPECT_TRUE(Bright(shown.At(60, 45)));
    EXPECT_TRUE(Dark(shown.At(60, 85)));
    EXPECT_TRUE(Bright(shown.At(2, 45)));

    wide->fill = 1;  // filling the target: no bars
    ASSERT_EQ(Paint(2, 120, 90, *wide), kSOk);
    EXPECT_TRUE(Bright(target_->Last(2).At(60, 5)));
}

TEST_F(D3D9Pool, CropZeroShowsTheWholePictureAndAPositiveCropOnlyItsPart) {
    // Left half white, right half black.
    auto picture = MakePicture(160, 90, [](int x, int) { return x < 80 ? 235 : 16; });
    // Target and picture have the same size, so points map one to one: x 20 is in the white half
    // and x 140 in the black one.
    picture->fill = 1;
    ASSERT_EQ(Paint(1, 160, 90, *picture), kSOk);
    EXPECT_TRUE(Bright(target_->Last(1).At(20, 45)));
    EXPECT_TRUE(Dark(target_->Last(1).At(140, 45)));

    // The 80 columns of the crop are stretched over 160, so target x 140 now reads picture x 70,
    // which is white, where it was black before.
    const int32_t leftHalf[4] = {0, 0, 80, 90};
    std::copy(std::begin(leftHalf), std::end(leftHalf), picture->crop);
    ASSERT_EQ(Paint(1, 160, 90, *picture), kSOk);
    EXPECT_TRUE(Bright(target_->Last(1).At(20, 45)));
    EXPECT_TRUE(Bright(target_->Last(1).At(140, 45)));
}

TEST_F(D3D9Pool, SameSizeWindowsShareOneRendererAndAnEmptySizeGetsNone) {
    auto picture = White(64, 48);
    ASSERT_EQ(Paint(1, 160, 90, *picture), kSOk);
    ASSERT_EQ(Paint(2, 160, 90, *picture), kSOk);
    EXPECT_EQ(PoolSize(), 1u);
    // Comparing pointers proves the sharing: the size alone selects the renderer, and the window
    // plays no part.
    EXPECT_EQ(Acquire(160, 90), Acquire(160, 90));
    ASSERT_EQ(Paint(3, 200, 100, *picture), kSOk);
    EXPECT_EQ(PoolSize(), 2u);
    EXPECT_NE(Acquire(200, 100), Acquire(160, 90));
    // Each window got its own paint, of its size.
    EXPECT_EQ(target_->Presents(1), 1u);
    EXPECT_EQ(target_->Presents(2), 1u);
    EXPECT_EQ(target_->Last(3).width, 200);

    // One side of zero is enough to be refused, and the count at the end shows that no refused
    // size left an entry in the pool.
    EXPECT_EQ(Acquire(0, 0), nullptr);
    EXPECT_EQ(Acquire(160, 0), nullptr);
    EXPECT_EQ(PaintThroughD3D9Pool(4, 0, 0, OsdSettings(), *picture), kEFail);
    EXPECT_EQ(PoolSize(), 2u);
}

TEST_F(D3D9Pool, APictureWithoutPlanesGivesEPointerAndTouchesNothing) {
    CD3D9Render* renderer = Acquire(160, 90);
    ASSERT_NE(renderer, nullptr);
    // Display is called directly here, not through PaintThroughD3D9Pool, so the test holds the
    // list lock itself for the rest of its body. That is why the count below comes from
    // D3D9RenderPoolSize() and not from PoolSize().
    std::lock_guard<std::mutex> guard(D3D9RenderListLock());
    CTarvPlayerImageData empty;
    EXPECT_EQ(renderer->Display(&empty), kEPointer);
    EXPECT_EQ(renderer->Display(nullptr), kEPointer);
    for (int missing : {1, 2}) {
        auto picture = White(64, 48);
        // The pointer is put back after the call, so the picture is destroyed with the same planes
        // that SetPlane gave it.
        uint8_t* plane = picture->plane[missing];
        picture->plane[missing] = nullptr;
        EXPECT_EQ(renderer->Display(picture.get()), kEPointer) << "plane " << missing;
        picture->plane[missing] = plane;
    }
    EXPECT_EQ(target_->Presents(1), 0u);
    EXPECT_EQ(D3D9RenderPoolSize(), 1u);
}

TEST_F(D3D9Pool, AnInjectedDeviceLossEmptiesThePoolForEveryPlayer) {
    auto picture = White(64, 48);
    ASSERT_EQ(Paint(1, 160, 90, *picture), kSOk);
    ASSERT_EQ(Paint(2, 200, 100, *picture), kSOk);
    ASSERT_EQ(PoolSize(), 2u);
    // The injected level serves one paint: the paint of window 2 below succeeds without it being
    // taken back.
    CD3D9Render::InjectCooperativeLevelForTest(kD3DErrDeviceLost);
    EXPECT_EQ(Paint(1, 160, 90, *picture), kD3DErrDeviceLost);
    // Both renderers are gone, although only the one for 160 x 90 met the loss.
    EXPECT_EQ(PoolSize(), 0u);
    // The next paint of the other player builds afresh.
    EXPECT_EQ(Paint(2, 200, 100, *picture), kSOk);
    EXPECT_EQ(PoolSize(), 1u);
    EXPECT_EQ(target_->Presents(2), 2u);
}

TEST_F(D3D9Pool, AFailedDeviceCreationEmptiesThePool) {
    auto picture = White(64, 48);
    ASSERT_EQ(Paint(1, 160, 90, *picture), kSOk);
    // Both injections are needed. The first makes the paint create its device again, the second
    // makes that creation fail, and the caller gets the creation's status instead of
    // kD3DErrDeviceNotReset.
    CD3D9Render::InjectCooperativeLevelForTest(kD3DErrDeviceNotReset);
    CD3D9Render::InjectDeviceCreationForTest(kEOutOfMemory);
    EXPECT_EQ(Paint(1, 160, 90, *picture), kEOutOfMemory);
    EXPECT_EQ(PoolSize(), 0u);
}

// A device made anew loses the result image; the next picture of the same size makes it again
// and is shown, the renderer staying in the pool.
TEST_F(D3D9Pool, AfterADeviceIsMadeAnewTheNextPictureOfTheSameSizeIsShown) {
    auto picture = White(64, 48);
    ASSERT_EQ(Paint(1, 160, 90, *picture), kSOk);
    ASSERT_EQ(target_->Presents(1), 1u);
    CD3D9Render::InjectCooperativeLevelForTest(kD3DErrDeviceNotReset);
    // Making the device again counts as success, so the result alone does not tell the caller that
    // this picture was not shown.
    EXPECT_EQ(Paint(1, 160, 90, *picture), kSOk);
    EXPECT_EQ(target_->Presents(1), 1u);  // nothing drawn in the call that re-made the device
    EXPECT_EQ(Paint(1, 160, 90, *picture), kSOk);
    EXPECT_EQ(target_->Presents(1), 2u);
    EXPECT_TRUE(Bright(target_->Last(1).At(80, 45)));
    EXPECT_EQ(PoolSize(), 1u);
}

TEST_F(D3D9Pool, AfterTheYV12TestFailedPicturesUploadAsNV12) {
    {
        // The probe lives in its own block and is gone before anything is painted. What its test
        // found stays behind in static state, which YV12Supported() reads and later renderers
        // follow.
        CD3D9Render probe;
        ASSERT_EQ(probe.Initialize(0, 1024, 768), kSOk);
        CD3D9Render::SetYV12SurfacesFailForTest(true);
        EXPECT_TRUE(probe.D3D9Test());
    }
    EXPECT_FALSE(CD3D9Render::YV12Supported());
    // Grey ramp with a coloured chroma: NV12 interleaving must keep U and V apart.
    auto picture = MakePicture(64, 48, [](int, int) { return 81; });
    std::fill(picture->plane[1], picture->plane[1] + picture->length[1], 90);   // U
    std::fill(picture->plane[2], picture->plane[2] + picture->length[2], 240);  // V: red
    picture->fill = 1;
    ASSERT_EQ(Paint(1, 64, 48, *picture), kSOk);
    EXPECT_EQ(Acquire(64, 48)->VideoFormat(), kFourCCNV12);
    const uint32_t pixel = target_->Last(1).At(32, 24);
    // By the usual BT.601 formula luma 81, U 90 and V 240 give about 254, 0, 0. With U and V
    // swapped, red would fall to about 15 and blue would saturate, so these limits catch a wrong
    // order.
    EXPECT_GT((pixel >> 16) & 0xFF, 0xD0u) << std::hex << pixel;
    EXPECT_LT((pixel >> 8) & 0xFF, 0x30u) << std::hex << pixel;
    EXPECT_LT(pixel & 0xFF, 0x30u) << std::hex << pixel;

    CD3D9Render::SetYV12SupportedForTest(true);
    CD3D9Render::SetYV12SurfacesFailForTest(false);
    {
        // The pool finds renderers by size, so the 64 x 48 one made for NV12 would be found again.
        // Emptying the pool makes the next paint build a renderer after YV12 has been switched
        // back on.
        std::lock_guard<std::mutex> guard(D3D9RenderListLock());
        ClearD3D9RenderPool();
    }
    ASSERT_EQ(Paint(1, 64, 48, *picture), kSOk);
    EXPECT_EQ(Acquire(64, 48)->VideoFormat(), kFourCCYV12);
    // V before U in the surface: the same red.
    const uint32_t again = target_->Last(1).At(32, 24);
    EXPECT_GT((again >> 16) & 0xFF, 0xD0u) << std::hex << again;
    EXPECT_LT(again & 0xFF, 0x30u) << std::hex << again;
}

TEST_F(D3D9Pool, RgbPicturesAreShownFromTheirFirstPlane) {
    CTarvPlayerImageData picture;
    picture.format = kPictureKindRGB32;
    picture.width = 8;
    picture.height = 4;
    // Four bytes a pixel in the order blue, green, red, unused: 8 * 4 * 4 = 128 bytes, with rows
    // of 32.
    std::vector<uint8_t> bgra(8 * 4 * 4);
    for (size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i] = 0xFF;  // blue
    }
    picture.SetPlane(0, bgra.data(), static_cast<uint32_t>(bgra.size()));
    picture.fill = 1;
    ASSERT_EQ(Paint(1, 16, 8, picture), kSOk);
    EXPECT_EQ(target_->Last(1).At(8, 4), 0x0000FFu);

    // A first plane shorter than its rows is refused, not read past its end.
    picture.length[0] = 8 * 4 * 4 - 1;
    EXPECT_EQ(Paint(1, 16, 8, picture), kEInvalidArg);
    // Here the refusal comes through the pool's paint function and empties the pool, whereas
    // Display called directly on a picture without planes left it alone.
    EXPECT_EQ(PoolSize(), 0u);
}
