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
#include <libavutil/pixdesc.h>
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

// A scene the composition shows already is not painted again; any change of what it shows is.
TEST(OsdComposerTest, ComposeSkipsOnlyTheSceneItShowsAlready) {
    auto first = MakePicture(64, 48, [](int, int) { return 100; });
    auto second = MakePicture(64, 48, [](int, int) { return 150; });
    auto base = [&] {
        OsdComposer::Scene scene;
        scene.picture = first;
        scene.source = {0, 0, 64, 48};
        scene.dest = {0, 0, 320, 240};
        scene.lineBoxes = {{5, 3, 315, 23, false}};
        scene.lines = {"01:02:05"};
        scene.lineColour = 0x22EE11;
        return scene;
    };
    struct Case {
        const char* what;
        std::function<void(OsdComposer::Scene&)> change;
    };
    const Case cases[] = {
        {"a new picture", [&](OsdComposer::Scene& s) { s.picture = second; }},
        {"no picture", [](OsdComposer::Scene& s) { s.picture.reset(); }},
        {"the source window",
         [](OsdComposer::Scene& s) {
             s.source = {0, 0, 32, 24};
         }},
        {"the rectangle",
         [](OsdComposer::Scene& s) {
             s.dest = {10, 0, 300, 240};
         }},
        {"a line", [](OsdComposer::Scene& s) { s.lines = {"01:02:06"}; }},
        {"a line box", [](OsdComposer::Scene& s) { s.lineBoxes[0].alignRight = true; }},
        {"the line colour", [](OsdComposer::Scene& s) { s.lineColour = 0x0000FF; }},
        {"a subtitle",
         [](OsdComposer::Scene& s) {
             s.subtitle = "pos";
             s.subtitleBox = {5, 30, 315, 60, false};
         }},
        {"the dot", [](OsdComposer::Scene& s) { s.recordingDot = true; }},
        {"the border", [](OsdComposer::Scene& s) { s.border = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OsdComposer composer;
        ASSERT_TRUE(composer.Resize(320, 240));
        ASSERT_TRUE(composer.SetFonts("Arial", 20, "Arial", 15));
        EXPECT_TRUE(composer.Compose(base()));
        EXPECT_FALSE(composer.Compose(base()));
        OsdComposer::Scene changed = base();
        c.change(changed);
        EXPECT_TRUE(composer.Compose(std::move(changed)));
        // And back: the composition shows the first scene again, as a fresh composer paints it.
        EXPECT_TRUE(composer.Compose(base()));
        OsdComposer fresh;
        ASSERT_TRUE(fresh.Resize(320, 240));
        ASSERT_TRUE(fresh.SetFonts("Arial", 20, "Arial", 15));
        ASSERT_TRUE(fresh.Compose(base()));
        for (int y = 0; y < 240; y += 3) {
            for (int x = 0; x < 320; x += 3) {
                ASSERT_EQ(Pixel(composer.Surface(), x, y), Pixel(fresh.Surface(), x, y))
                    << x << "," << y;
            }
        }
    }
    // New fonts, a new size, or a drawing outside Compose paint the same scene again.
    OsdComposer composer;
    ASSERT_TRUE(composer.Resize(320, 240));
    ASSERT_TRUE(composer.SetFonts("Arial", 20, "Arial", 15));
    ASSERT_TRUE(composer.Compose(base()));
    ASSERT_TRUE(composer.SetFonts("Arial", 24, "Arial", 15));
    EXPECT_TRUE(composer.Compose(base()));
    ASSERT_TRUE(composer.Resize(330, 240));
    EXPECT_TRUE(composer.Compose(base()));
    composer.DrawBorder();
    EXPECT_TRUE(composer.Compose(base()));
    EXPECT_FALSE(composer.Compose(base()));
}

// A frame of the format with one colour everywhere.
std::shared_ptr<const PictureSnapshot> UniformPicture(AVPixelFormat format, int w, int h, uint8_t y,
                                                      uint8_t u, uint8_t v) {
    AVFrame* frame = av_frame_alloc();
    frame->format = format;
    frame->width = w;
    frame->height = h;
    EXPECT_EQ(av_frame_get_buffer(frame, 0), 0);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    const uint8_t values[3] = {y, u, v};
    for (int p = 0; p < 3; ++p) {
        const int rows = p == 0 ? h : AV_CEIL_RSHIFT(h, desc->log2_chroma_h);
        const int cols = p == 0 ? w : AV_CEIL_RSHIFT(w, desc->log2_chroma_w);
        for (int row = 0; row < rows; ++row) {
            std::memset(frame->data[p] + row * frame->linesize[p], values[p], cols);
        }
    }
    auto picture = PictureSnapshot::Take(frame);
    av_frame_free(&frame);
    return picture;
}

// Pictures much larger than their rectangle are averaged down in boxes first; boxes cut short
// at the right and bottom edges, odd chroma sizes and every planar layout keep the colour to
// the last pixel.
TEST(OsdComposerTest, LargeReductionsKeepTheColourToTheEdges) {
    struct Case {
        AVPixelFormat format;
        int w, h;
        Rect source, dest;
    };
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, 1920, 1080, {0, 0, 1920, 1080}, {0, 0, 480, 270}},
        {AV_PIX_FMT_YUV420P, 1925, 1083, {0, 0, 1925, 1083}, {3, 5, 480, 270}},
        {AV_PIX_FMT_YUV420P, 1925, 1083, {1, 1, 1923, 1081}, {0, 0, 137, 61}},
        {AV_PIX_FMT_YUV420P, 4000, 3000, {0, 0, 4000, 3000}, {0, 0, 100, 75}},
        {AV_PIX_FMT_YUVJ422P, 1001, 999, {0, 0, 1001, 999}, {0, 0, 250, 333}},
        {AV_PIX_FMT_YUV444P, 1001, 999, {0, 0, 1001, 999}, {0, 0, 333, 250}},
        {AV_PIX_FMT_YUV420P, 641, 481, {0, 0, 641, 481}, {0, 0, 320, 481}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.format)) + " " + std::to_string(c.w) + "x" +
                     std::to_string(c.h) + " into " + std::to_string(c.dest.width) + "x" +
                     std::to_string(c.dest.height));
        // A saturated orange: luma 150, blue difference 60, red difference 200.
        auto picture = UniformPicture(c.format, c.w, c.h, 150, 60, 200);
        OsdComposer composer;
        ASSERT_TRUE(composer.Resize(c.dest.x + c.dest.width + 2, c.dest.y + c.dest.height + 2));
        ASSERT_TRUE(composer.BeginPicture(picture, c.source, c.dest));
        const uint32_t centre =
            Pixel(composer.Surface(), c.dest.x + c.dest.width / 2, c.dest.y + c.dest.height / 2);
        EXPECT_GT((centre >> 16) & 0xFF, 200u);
        EXPECT_LT(centre & 0xFF, 60u);
        int wrong = 0;
        for (int y = c.dest.y; y < c.dest.y + c.dest.height; ++y) {
            for (int x = c.dest.x; x < c.dest.x + c.dest.width; ++x) {
                const uint32_t p = Pixel(composer.Surface(), x, y);
                for (int shift : {0, 8, 16}) {
                    const int a = static_cast<int>((p >> shift) & 0xFF);
                    const int b = static_cast<int>((centre >> shift) & 0xFF);
                    if (std::abs(a - b) > 2 && wrong++ < 3) {
                        ADD_FAILURE() << "pixel " << x << "," << y << " " << std::hex << p
                                      << " against " << centre;
                    }
                }
            }
        }
        EXPECT_EQ(wrong, 0);
        // Black right around the rectangle: the scaler writes a few pixels past the end of
        // some rows, which must not show in the band beside the picture.
        EXPECT_TRUE(Black(Pixel(composer.Surface(), c.dest.x + c.dest.width, c.dest.y)));
        EXPECT_TRUE(Black(Pixel(composer.Surface(), c.dest.x, c.dest.y + c.dest.height)));
        // A rectangle that ends in the composition's last pixel: what the scaler writes stays
        // inside the composition's memory (AddressSanitizer watches it).
        OsdComposer exact;
        ASSERT_TRUE(exact.Resize(c.dest.width, c.dest.height));
        ASSERT_TRUE(exact.BeginPicture(picture, c.source, {0, 0, c.dest.width, c.dest.height}));
        const uint32_t last = Pixel(exact.Surface(), c.dest.width - 1, c.dest.height - 1);
        for (int shift : {0, 8, 16}) {
            EXPECT_NEAR((last >> shift) & 0xFF, (centre >> shift) & 0xFF, 2);
        }
    }
}

// Detail finer than a destination pixel is averaged, not sampled: columns bright every fourth
// source column come out as one even grey, as their mean.
TEST(OsdComposerTest, FineDetailIsAveragedNotSampled) {
    auto picture = MakePicture(1920, 1080, [](int x, int) { return x % 4 == 0 ? 235 : 16; });
    OsdComposer composer;
    ASSERT_TRUE(composer.Resize(480, 270));
    ASSERT_TRUE(composer.BeginPicture(picture, {0, 0, 1920, 1080}, {0, 0, 480, 270}));
    // Mean luma 70.75 of the video range: about 64 of 255 on screen.
    for (int x = 0; x < 480; x += 7) {
        const uint32_t p = Pixel(composer.Surface(), x, 135);
        EXPECT_NEAR(static_cast<int>((p >> 8) & 0xFF), 64, 6) << x;
    }
}

}  // namespace
