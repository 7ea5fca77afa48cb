// The X11 paint target against the test's X display: what it copies into a window reads back
// the same through MIT-SHM and through plain PutImage requests (split into several for a large
// window), clipped to the window, and and a window that
// loses its paint is reported.
#include "platform/XcbPaintTarget.h"

#include <gtest/gtest.h>

#include <cairo.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/support/PrivateDisplay.h"
#include "tests/support/WaitFor.h"
#include "tests/support/XcbWindows.h"

namespace {

using tarv::XcbPaintTarget;
using tarv::test::WaitFor;
using tarv::test::XcbWindows;

// A display of the suite's own: the windows read back here are never covered by another
// suite's windows on the shared display.
class OwnDisplay : public ::testing::Environment {
  public:
    void SetUp() override {
        if (!display_.Start(1600, 1200)) {
            std::fprintf(stderr, "no display of our own; using DISPLAY as it is\n");
        }
    }

  private:
    tarv::test::PrivateDisplay display_;
};
const auto* const kOwnDisplay = ::testing::AddGlobalTestEnvironment(new OwnDisplay);

// Every pixel its own colour, so a row or column out of place shows.
uint32_t PatternAt(int x, int y) {
    return (static_cast<uint32_t>(x * 7 + y) & 0xFF) << 16 |
           (static_cast<uint32_t>(y * 3) & 0xFF) << 8 | (static_cast<uint32_t>(x ^ y) & 0xFF);
}

cairo_surface_t* Pattern(int width, int height) {
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_surface_flush(image);
    unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            row[x] = PatternAt(x, y);
        }
    }
    cairo_surface_mark_dirty(image);
    return image;
}

TEST(XcbPaintTargetTest, SharedMemoryAndRequestsShowTheSamePixels) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display";
    }
    XcbWindows x;
    ASSERT_TRUE(x.Ok());
    struct Case {
        int windowW, windowH;  // the window
        int imageW, imageH;    // the image presented: larger ones are clipped to the window
    };
    const Case cases[] = {
        {61, 47, 61, 47},
        {61, 47, 100, 80},
        // Several megabytes: more than one PutImage request.
        {1280, 1000, 1280, 1000},
    };
    for (const Case& c : cases) {
        for (auto upload : {XcbPaintTarget::Upload::kSharedMemoryWhenOffered,
                            XcbPaintTarget::Upload::kRequestsOnly}) {
            const bool shared = upload == XcbPaintTarget::Upload::kSharedMemoryWhenOffered;
            SCOPED_TRACE(std::to_string(c.windowW) + "x" + std::to_string(c.windowH) + " image " +
                         std::to_string(c.imageW) + "x" + std::to_string(c.imageH) +
                         (shared ? " shared memory" : " requests"));
            const uint32_t window = x.Create(c.windowW, c.windowH);
            ASSERT_NE(window, 0u);
            XcbPaintTarget target(upload);
            int w = 0, h = 0;
            ASSERT_TRUE(target.WindowSize(window, &w, &h));
            cairo_surface_t* image = Pattern(c.imageW, c.imageH);
            EXPECT_TRUE(target.Present(window, image));
            // A server on this machine attaches the segment; the other upload never uses one.
            EXPECT_EQ(target.LastPath(), shared ? XcbPaintTarget::Path::kSharedMemory
                                                : XcbPaintTarget::Path::kRequests);
            // The target's requests are done once it has had an answer after them.
            ASSERT_TRUE(target.WindowSize(window, &w, &h));
            const XcbWindows::Image shown = x.Read(window);
            ASSERT_EQ(shown.width, c.windowW);
            ASSERT_EQ(shown.height, c.windowH);
            int wrong = 0;
            for (int y = 0; y < c.windowH; ++y) {
                for (int px = 0; px < c.windowW; ++px) {
                    if (shown.At(px, y) != PatternAt(px, y) && wrong++ < 3) {
                        ADD_FAILURE() << "pixel " << px << "," << y;
                    }
                }
            }
            EXPECT_EQ(wrong, 0);
            // A second present into the same segment or requests shows the new image.
            cairo_surface_t* black = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 8, 8);
            EXPECT_TRUE(target.Present(window, black));
            ASSERT_TRUE(target.WindowSize(window, &w, &h));
            EXPECT_EQ(x.Read(window).At(0, 0), 0u);
            cairo_surface_destroy(black);
            cairo_surface_destroy(image);
            x.Destroy(window);
        }
    }
}

TEST(XcbPaintTargetTest, AWindowUncoveredIsReportedExposed) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "needs an X display";
    }
    XcbWindows x;
    ASSERT_TRUE(x.Ok());
    const uint32_t window = x.Create(120, 90, 10, 10);
    XcbPaintTarget target;
    int w = 0, h = 0;
    ASSERT_TRUE(target.WindowSize(window, &w, &h));
    cairo_surface_t* image = Pattern(120, 90);
    ASSERT_TRUE(target.Present(window, image));
    ASSERT_TRUE(target.WindowSize(window, &w, &h));
    target.TakeExposed(window);
    // Another window over it, then gone: the server fills the part uncovered with the
    // window's background and says so.
    const uint32_t cover = x.Create(60, 60, 20, 20);
    x.Destroy(cover);
    EXPECT_TRUE(WaitFor([&] { return target.TakeExposed(window); }));
    // Only the window painted is followed.
    EXPECT_FALSE(target.TakeExposed(cover));
    cairo_surface_destroy(image);
    x.Destroy(window);
}

}  // namespace
