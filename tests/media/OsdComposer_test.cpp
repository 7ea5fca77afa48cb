#include "media/OsdComposer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "media/OsdText.h"
#include "tests/support/TestEncoder.h"

namespace {

using tarv::render::Rect;

// A picture whose luma is luma(x, y) and whose chroma is neutral (grey levels only).
std::shared_ptr<const PictureSnapshot> MakePicture(int w, int h,
                                                   const std::function<uint8_t(int, int)>& luma) {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = w;
    frame->height = h;
    EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            frame->data[0][y * frame->linesize[0] + x] = luma(x, y);
        }
    }
    for (int p = 1; p < 3; ++p) {
        for (int y = 0; y < (h + 1) / 2; ++y) {
            std::memset(frame->data[p] + y * frame->linesize[p], 128, (w + 1) / 2);
        }
    }
    auto picture = PictureSnapshot::Take(frame);
    av_frame_free(&frame);
    return picture;
}

uint32_t Pixel(cairo_surface_t* s, int x, int y) {
    cairo_surface_flush(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    return reinterpret_cast<const uint32_t*>(data + y * stride)[x] & 0xFFFFFF;
}

bool Black(uint32_t p) {
    return p == 0;
}

// Rows of the surface that hold any pixel that is not black, between columns [x0, x1).
std::vector<int> InkRows(cairo_surface_t* s, int x0, int x1) {
    std::vector<int> rows;
    const int h = cairo_image_surface_get_height(s);
    for (int y = 0; y < h; ++y) {
        for (int x = x0; x < x1; ++x) {
            if (!Black(Pixel(s, x, y))) {
                rows.push_back(y);
                break;
            }
        }
    }
    return rows;
}

TEST(OsdComposerTest, PictureIsLetterboxedIntoItsRectangle) {
    OsdComposer composer;
    ASSERT_TRUE(composer.Resize(800, 800));
    auto picture = MakePicture(1920, 1080, [](int, int) { return 200; });
    const Rect dest = tarv::render::LetterboxLayout(true, 1920, 1080, {0, 0, 800, 800});
    ASSERT_EQ(dest, (Rect{0, 175, 800, 450}));
    ASSERT_TRUE(composer.BeginPicture(picture, {0, 0, 1920, 1080}, dest));
    cairo_surface_t* s = composer.Surface();
    for (int x : {0, 400, 799}) {
        EXPECT_TRUE(Black(Pixel(s, x, 174))) << x;
        EXPECT_FALSE(Black(Pixel(s, x, 175))) << x;
        EXPECT_FALSE(Black(Pixel(s, x, 624))) << x;
        EXPECT_TRUE(Black(Pixel(s, x, 625))) << x;
    }
    // Grey stays grey: the chroma planes are read in place.
    const uint32_t p = Pixel(s, 400, 400);
    const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    EXPECT_NEAR(r, g, 3);
    EXPECT_NEAR(g, b, 3);
    EXPECT_GT(r, 180);
}

// The test pattern scaled 1:1 comes out as it went in: its frame marker reads back from the
// composition's luma.
TEST(OsdComposerTest, PatternKeepsItsMarkerThroughTheComposition) {
    const int w = 320, h = 240;
    std::vector<uint8_t> y, u, v;
    tarv::test::DrawTestPattern(w, h, 77, true, y, u, v);
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = w;
    frame->height = h;
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    for (int row = 0; row < h; ++row) {
        std::memcpy(frame->data[0] + row * frame->linesize[0], &y[row * w], w);
    }
    for (int row = 0; row < h / 2; ++row) {
        std::memcpy(frame->data[1] + row * frame->linesize[1], &u[row * w / 2], w / 2);
        std::memcpy(frame->data[2] + row * frame->linesize[2], &v[row * w / 2], w / 2);
    }
    auto picture = PictureSnapshot::Take(frame);
    av_frame_free(&frame);
    ASSERT_TRUE(picture);
    OsdComposer composer;
    ASSERT_TRUE(composer.Resize(w, h));
    ASSERT_TRUE(composer.BeginPicture(picture, {0, 0, w, h}, {0, 0, w, h}));
    std::vector<uint8_t> luma(static_cast<size_t>(w) * h);
    for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
            const uint32_t p = Pixel(composer.Surface(), col, row);
            const double l =
                0.299 * ((p >> 16) & 0xFF) + 0.587 * ((p >> 8) & 0xFF) + 0.114 * (p & 0xFF);
            luma[row * w + col] = static_cast<uint8_t>(16 + l * 219 / 255);
        }
    }
    EXPECT_EQ(tarv::test::ReadFrameMarker(luma.data(), w, w, h), 77);
}

TEST(OsdComposerTest, ZoomWindowRowsCountFromTheTop) {
    // Top-left quarter bright, everything else dark: a flipped or mirrored crop shows dark.
    auto picture =
        MakePicture(640, 480, [](int x, int y) { return x < 320 && y < 240 ? 235 : 16; });
    struct Case {
        Rect source;
        bool bright;
    };
    const Case cases[] = {
        {{0, 0, 320, 240}, true},
        {{0, 240, 320, 240}, false},
        {{320, 0, 320, 240}, false},
        {{320, 240, 320, 240}, false},
        // An odd origin is taken from the chroma grid and still shows its own part.
        {{1, 1, 160, 120}, true},
    };
    for (const Case& c : cases) {
        OsdComposer composer;
        ASSERT_TRUE(composer.Resize(200, 100));
        ASSERT_TRUE(composer.BeginPicture(picture, c.source, {0, 0, 200, 100}));
        const uint32_t p = Pixel(composer.Surface(), 100, 50);
        EXPECT_EQ(((p >> 8) & 0xFF) > 128, c.bright) << c.source.x << "," << c.source.y;
    }
}

TEST(OsdComposerTest, UnchangedPictureIsNotScaledAgain) {
    OsdComposer composer;
    ASSERT_TRUE(composer.Resize(320, 240));
    auto first = MakePicture(64, 48, [](int, int) { return 100; });
    auto second = MakePicture(64, 48, [](int, int) { return 150; });
    ASSERT_TRUE(composer.BeginPicture(first, {0, 0, 64, 48}, {0, 0, 320, 240}));
    ASSERT_TRUE(composer.BeginPicture(first, {0, 0, 64, 48}, {0, 0, 320, 240}));
    EXPECT_EQ(composer.Scales(), 1u);
    ASSERT_TRUE(composer.BeginPicture(first, {0, 0, 32, 24}, {0, 0, 320, 240}));
    ASSERT_TRUE(composer.BeginPicture(first, {0, 0, 32, 24}, {10, 0, 300, 240}));
    ASSERT_TRUE(composer.BeginPicture(second, {0, 0, 32, 24}, {10, 0, 300, 240}));
    EXPECT_EQ(composer.Scales(), 4u);
    // The overlay of one paint never leaks into the next: each starts from the layer.
    composer.DrawBorder();
    ASSERT_TRUE(composer.BeginPicture(second, {0, 0, 32, 24}, {10, 0, 300, 240}));
    EXPECT_TRUE(Black(Pixel(composer.Surface(), 0, 0)));
}

TEST(OsdComposerTest, RectanglesOutsideThePictureOrTheSurfaceAreRefused) {
    OsdComposer composer;
    ASSERT_TRUE(composer.Resize(100, 100));
    auto picture = MakePicture(64, 48, [](int, int) { return 200; });
    const struct {
        Rect source, dest;
    } cases[] = {
        {{0, 0, 65, 48}, {0, 0, 100, 100}}, {{-1, 0, 64, 48}, {0, 0, 100, 100}},
        {{0, 0, 0, 48}, {0, 0, 100, 100}},  {{60, 40, 8, 8}, {0, 0, 100, 100}},
        {{0, 0, 64, 48}, {1, 0, 100, 100}}, {{0, 0, 64, 48}, {0, 0, 0, 10}},
        {{0, 0, 64, 48}, {-5, 0, 50, 50}},  {{0, 0, 64, 48}, {INT32_MAX, 0, 10, 10}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(composer.BeginPicture(picture, c.source, c.dest));
        EXPECT_TRUE(InkRows(composer.Surface(), 0, 100).empty());
    }
}

TEST(OsdComposerTest, BorderRingAndRecordingDot) {
    OsdComposer composer;
    ASSERT_TRUE(composer.Resize(120, 80));
    composer.BeginBlack();
    composer.DrawBorder();
    cairo_surface_t* s = composer.Surface();
    const uint32_t ring = 0x004EB1;  // red 0, green 78, blue 177
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Pixel(s, i, 40), ring) << i;
        EXPECT_EQ(Pixel(s, 119 - i, 40), ring) << i;
        EXPECT_EQ(Pixel(s, 60, i), ring) << i;
        EXPECT_EQ(Pixel(s, 60, 79 - i), ring) << i;
    }
    EXPECT_TRUE(Black(Pixel(s, 3, 40)));
    EXPECT_TRUE(Black(Pixel(s, 116, 40)));
    EXPECT_TRUE(Black(Pixel(s, 60, 3)));
    EXPECT_TRUE(Black(Pixel(s, 60, 76)));

    composer.BeginBlack();
    composer.DrawRecordingDot();
    EXPECT_EQ(Pixel(s, 120 - 24 + 10, 15), 0xFF0000u);
    EXPECT_TRUE(Black(Pixel(s, 120 - 24 - 1, 15)));
    EXPECT_TRUE(Black(Pixel(s, 120 - 24 + 10, 26)));
    EXPECT_TRUE(Black(Pixel(s, 60, 40)));
}

// Ink of the lines lies only in the rows the line table gives, on the side of the position.
TEST(OsdComposerTest, LineInkStaysInTheRowsOfTheTable) {
    const Rect picture{0, 0, 640, 600};
    const tarv::osd::FontHeights heights = tarv::osd::ComputeFontHeights(0, 0, 600);
    ASSERT_EQ(heights.line, 30);
    OsdComposer composer;
    ASSERT_TRUE(composer.Resize(640, 600));
    ASSERT_TRUE(composer.SetFonts("Arial", heights.line, "Arial", heights.subtitle));
    const std::vector<std::string> all = {"NVR-1/Gate/GMT+05:45", "(SW_RGB/DXS_AAC) 01:02:05",
                                          "gps 22.5N 114.1E"};
    for (int n = 1; n <= 3; ++n) {
        for (int position = 0; position <= 3; ++position) {
            SCOPED_TRACE("n " + std::to_string(n) + " position " + std::to_string(position));
            composer.BeginBlack();
            const auto boxes = tarv::osd::LineBoxes(n, position, picture, heights.line);
            const std::vector<std::string> texts(all.begin(), all.begin() + n);
            composer.DrawLines(boxes, texts, 0x4EB1E7);
            std::vector<bool> allowed(600, false);
            for (int k = 0; k < n; ++k) {
                const int top = boxes[k].top;
                for (int y = top; y < top + heights.line; ++y) {
                    allowed[y] = true;
                }
                // Each line has ink inside its own rows.
                bool inked = false;
                for (int y = top; y < top + heights.line && !inked; ++y) {
                    for (int x = 0; x < 640 && !inked; ++x) {
                        inked = !Black(Pixel(composer.Surface(), x, y));
                    }
                }
                EXPECT_TRUE(inked) << "line " << k;
            }
            for (int y : InkRows(composer.Surface(), 0, 640)) {
                EXPECT_TRUE(allowed[y]) << "ink in row " << y;
            }
            // Left-aligned lines leave the right third clear and the other way round.
            const bool right = tarv::osd::PositionAlignsRight(position);
            EXPECT_TRUE(InkRows(composer.Surface(), right ? 0 : 430, right ? 210 : 640).empty());
            EXPECT_FALSE(InkRows(composer.Surface(), right ? 430 : 0, right ? 640 : 210).empty());
        }
    }
}

TEST(OsdComposerTest, TextOfTheSetColourAndClippedToItsBox) {
    OsdComposer composer;
    ASSERT_TRUE(composer.Resize(400, 200));
    ASSERT_TRUE(composer.SetFonts("Arial", 40, "Arial", 40));
    composer.BeginBlack();
    // Red 0x11, green 0xEE, blue 0x22 as a COLORREF.
    composer.DrawLines({{10, 10, 390, 190, false}}, {"HHHHHHHH"}, 0x22EE11);
    bool exact = false;
    for (int y = 10; y < 50 && !exact; ++y) {
        for (int x = 10; x < 390 && !exact; ++x) {
            exact = Pixel(composer.Surface(), x, y) == 0x11EE22u;
        }
    }
    EXPECT_TRUE(exact);
    // A box lower than the font shows only what fits in it.
    composer.BeginBlack();
    composer.DrawLines({{10, 100, 390, 110, false}}, {"HHHHHHHH"}, 0x22EE11);
    for (int y : InkRows(composer.Surface(), 0, 400)) {
        EXPECT_GE(y, 100);
        EXPECT_LT(y, 110);
    }
    // Text that is not UTF-8 draws without harm.
    composer.BeginBlack();
    composer.DrawBlock({10, 10, 390, 190, false}, std::string("\xff\xfe\xc3", 3), 0x22EE11);
}

}  // namespace
