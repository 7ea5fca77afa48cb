/*
 * Pins down how the MPEG-4 decoder sizes and keeps its memory. A new object reports default
 * dimensions but holds no buffers, a size call creates them, and a refused size leaves the object
 * as it was. Storage reuse is checked by comparing the pixel pointer across a large size, a repeat
 * of it, a much smaller one and a release of the work buffers.
 */
#include "base/QOVADecoder.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(QOVADecoderMpeg4, NewObjectHoldsNoBuffers) {
    QOVA::QOVADecoderMpeg4 d;
    EXPECT_EQ(d.Width(), 1280);
    EXPECT_EQ(d.Height(), 1024);
    EXPECT_FALSE(d.HasWorkBuffers());
    EXPECT_FALSE(d.SizeSet());
    const auto& bmp = d.Bitmap(0);
    EXPECT_EQ(bmp.pixels, nullptr);
    EXPECT_EQ(bmp.header.biSize, 40u);
    EXPECT_EQ(bmp.header.biPlanes, 1);
    EXPECT_EQ(bmp.header.biBitCount, 24);
    EXPECT_EQ(bmp.header.biWidth, 0);
}

TEST(QOVADecoderMpeg4, SizesThreePaddedPicturesAndKeepsALargerBuffer) {
    QOVA::QOVADecoderMpeg4 d;
    ASSERT_TRUE(d.SetSize(640, 480, 0));
    const auto& bmp = d.Bitmap(0);
    // A row of 640 pixels takes 640 * 3 = 1920 bytes, already a multiple of 4; the last factor is
    // the three pictures.
    EXPECT_EQ(bmp.capacity, 2764800);  // 1920 * 480 * 3
    EXPECT_EQ(bmp.usedSize, 2764800);
    EXPECT_EQ(bmp.header.biWidth, 640);
    EXPECT_EQ(bmp.header.biHeight, 480);
    EXPECT_TRUE(d.HasWorkBuffers());
    const uint8_t* pixels = bmp.pixels.get();

    ASSERT_TRUE(d.SetSize(640, 480, 0));  // same size: nothing changes
    EXPECT_EQ(bmp.pixels.get(), pixels);

    // Rows pad to 4 bytes: 3 * 3 = 9 bytes become 12.
    ASSERT_TRUE(d.Init(1, 2, 3, 2));
    EXPECT_EQ(bmp.usedSize, 12 * 2 * 3);
    EXPECT_EQ(bmp.capacity, 2764800);  // a large enough buffer is kept
    EXPECT_EQ(bmp.pixels.get(), pixels);

    d.FreeBuffers();
    EXPECT_FALSE(d.HasWorkBuffers());
    EXPECT_EQ(bmp.pixels.get(), pixels);  // the bitmap slot lives until destruction
}

TEST(QOVADecoderMpeg4, RefusesSizesThatCannotBeHeld) {
    const struct {
        const char* what;
        int width, height, index;
    } rows[] = {
        {"zero width", 0, 480, 0},
        {"negative height", 640, -1, 0},
        {"bitmap overflows", 65536, 65536, 0},
        {"width overflows the row", INT_MAX, 1, 0},
        {"slot index 1", 640, 480, 1},
        {"negative slot index", 640, 480, -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        QOVA::QOVADecoderMpeg4 d;
        EXPECT_FALSE(d.SetSize(r.width, r.height, r.index));
        // Init takes no slot index, so the two slot rows pass a height of -1 instead; with 480 the
        // size would be valid and Init would succeed.
        EXPECT_FALSE(d.Init(0, 0, r.width, r.index == 0 ? r.height : -1));
        EXPECT_EQ(d.Width(), 1280);
        EXPECT_FALSE(d.HasWorkBuffers());
        EXPECT_EQ(d.Bitmap(0).pixels, nullptr);
    }
}

}  // namespace
