#include "media/RendererLayout.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

using tarv::render::ComputeZoomWindow;
using tarv::render::DragViewCentre;
using tarv::render::LetterboxLayout;
using tarv::render::NextTimerDeadline;
using tarv::render::Point;
using tarv::render::Rect;
using tarv::render::ZoomInLevel;
using tarv::render::ZoomOutLevel;

TEST(RendererLayoutTest, ZoomStepsStayWithinOneToSeven) {
    struct Case {
        int level, step, in, out;
    };
    const Case cases[] = {
        {1, 1, 2, 1},
        {1, -1, 1, 2},
        {4, 1, 5, 3},
        {4, -1, 3, 5},
        {4, 0, 4, 4},
        {7, 5, 7, 6},
        {7, -5, 6, 7},
        {1, 100, 2, 1},
        {2, -100, 1, 3},
        // A level already out of range is brought back before the step.
        {0, 0, 1, 1},
        {9, 0, 7, 7},
        {-3, 1, 2, 1},
        // The most negative step must not overflow when mirrored.
        {3, INT_MIN, 2, 4},
        {3, INT_MAX, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " step " << c.step);
        EXPECT_EQ(ZoomInLevel(c.level, c.step), c.in);
        EXPECT_EQ(ZoomOutLevel(c.level, c.step), c.out);
    }
}

TEST(RendererLayoutTest, ZoomWindowPerLevelAroundCentreAndClamped) {
    struct Case {
        int level, w, h;
        Point centre;
        Rect source;
        Point newCentre;
    };
    const Case cases[] = {
        // Level 1 always shows everything and recentres, whatever the old centre.
        {1, 1920, 1080, {3, 4}, {0, 0, 1920, 1080}, {960, 540}},
        // Each level halves the window.
        {2, 1920, 1080, {960, 540}, {480, 270, 960, 540}, {960, 540}},
        {3, 1920, 1080, {960, 540}, {720, 405, 480, 270}, {960, 540}},
        {4, 1920, 1080, {960, 540}, {840, 473, 240, 135}, {960, 540}},
        {5, 1920, 1080, {960, 540}, {900, 507, 120, 67}, {960, 540}},
        {6, 1920, 1080, {960, 540}, {930, 524, 60, 33}, {960, 540}},
        {7, 1920, 1080, {960, 540}, {945, 532, 30, 16}, {960, 540}},
        // The window never leaves the picture: pushed in at the top left and bottom right.
        {3, 1920, 1080, {0, 0}, {0, 0, 480, 270}, {240, 135}},
        {3, 1920, 1080, {-5000, -5000}, {0, 0, 480, 270}, {240, 135}},
        {3, 1920, 1080, {5000, 5000}, {1440, 810, 480, 270}, {1680, 945}},
        {3, 1920, 1080, {INT_MAX, INT_MIN}, {1440, 0, 480, 270}, {1680, 135}},
        // Odd sizes use integer division.
        {2, 353, 289, {176, 144}, {88, 72, 176, 144}, {176, 144}},
        // A picture smaller than the divisor still shows one pixel, never an empty window.
        {7, 16, 16, {8, 8}, {8, 8, 1, 1}, {8, 8}},
        {7, 63, 200, {100, 100}, {62, 99, 1, 3}, {62, 100}},
        // A level out of range is clamped to 1..7.
        {0, 640, 480, {10, 10}, {0, 0, 640, 480}, {320, 240}},
        {12, 640, 480, {320, 240}, {315, 237, 10, 7}, {320, 240}},
        // No picture: nothing to show.
        {3, 0, 1080, {1, 1}, {0, 0, 0, 0}, {0, 0}},
        {3, 1920, -1, {1, 1}, {0, 0, 0, 0}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " " << c.w << "x" << c.h
                                        << " centre " << c.centre.x << "," << c.centre.y);
        const auto z = ComputeZoomWindow(c.level, c.w, c.h, c.centre);
        EXPECT_EQ(z.source, c.source);
        EXPECT_EQ(z.centre, c.newCentre);
    }
}

TEST(RendererLayoutTest, DragMovesCentreAgainstThePointer) {
    struct Case {
        Rect source;
        Point anchor;
        int x, y;
        Point centre;
    };
    const Case cases[] = {
        // Dragging right and up moves the view left and down.
        {{720, 405, 480, 270}, {100, 100}, 150, 80, {910, 560}},
        // No movement keeps the centre of the source window.
        {{720, 405, 480, 270}, {30, 40}, 30, 40, {960, 540}},
        {{0, 0, 1920, 1080}, {0, 0}, 1000, 1000, {-40, -460}},
        // Extreme coordinates saturate instead of wrapping.
        {{0, 0, 10, 10}, {INT_MAX, INT_MIN}, INT_MIN, INT_MAX, {INT_MAX, INT_MIN}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "to " << c.x << "," << c.y);
        EXPECT_EQ(DragViewCentre(c.source, c.anchor, c.x, c.y), c.centre);
    }
    // A drag followed by the next draw stays inside the picture.
    const Point moved = DragViewCentre({720, 405, 480, 270}, {0, 0}, -3000, -3000);
    EXPECT_EQ(ComputeZoomWindow(3, 1920, 1080, moved).source, (Rect{1440, 810, 480, 270}));
}

TEST(RendererLayoutTest, LetterboxLayoutTable) {
    struct Case {
        bool keep;
        int w, h;
        Rect client;
        Rect picture;
    };
    const Case cases[] = {
        // Wide picture in a square window: a band across the middle.
        {true, 1920, 1080, {0, 0, 800, 800}, {0, 175, 800, 450}},
        // Tall picture: a column in the middle.
        {true, 1080, 1920, {0, 0, 800, 800}, {175, 0, 450, 800}},
        // 4:3 in 16:9: bars left and right.
        {true, 640, 480, {0, 0, 1280, 720}, {160, 0, 960, 720}},
        // Same aspect: fills exactly.
        {true, 1280, 720, {0, 0, 640, 360}, {0, 0, 640, 360}},
        // The client origin is kept.
        {true, 1920, 1080, {10, 20, 800, 800}, {10, 195, 800, 450}},
        // An odd leftover splits with integer division and the scaled side truncates.
        {true, 352, 288, {0, 0, 701, 400}, {106, 0, 488, 400}},
        {true, 1000, 3, {0, 0, 100, 100}, {0, 50, 100, 0}},
        // Not keeping the aspect: the whole client rectangle.
        {false, 1920, 1080, {3, 4, 800, 800}, {3, 4, 800, 800}},
        {false, 0, 0, {3, 4, 800, 800}, {3, 4, 800, 800}},
        // No picture size yet.
        {true, 0, 1080, {0, 0, 800, 600}, {5, 3, 800, 600}},
        {true, 1920, 0, {2, 2, 800, 600}, {7, 5, 800, 600}},
        // A window without area (minimised) gives no rectangle rather than a division by 0.
        {true, 1920, 1080, {0, 0, 0, 600}, {0, 0, 0, 0}},
        {true, 1920, 1080, {4, 4, 800, 0}, {4, 4, 0, 0}},
        {false, 1920, 1080, {0, 0, -5, 600}, {0, 0, 0, 0}},
        // Huge sizes do not overflow the products.
        {true, 100000, 50000, {0, 0, 100000, 100000}, {0, 25000, 100000, 50000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " in " << c.client.width << "x"
                                        << c.client.height << " keep " << c.keep);
        EXPECT_EQ(LetterboxLayout(c.keep, c.w, c.h, c.client), c.picture);
    }
}

// The paint timer's deadlines stay on their 20 ms grid whatever a tick costs: the next one is a
// period after the last, and those a slow tick (or a late wake-up) ran past are skipped.
TEST(RendererLayoutTest, PaintDeadlinesStayOnTheirGrid) {
    struct Case {
        const char* name;
        uint64_t deadline;
        int32_t period;
        uint64_t now;  // when the tick's work ended
        uint64_t next;
    };
    const Case cases[] = {
        {"quick tick", 1000, 20, 1003, 1020},
        {"tick took the whole period", 1000, 20, 1020, 1020},
        {"slow tick skips one", 1000, 20, 1021, 1040},
        {"50 ms tick skips two", 1060, 20, 1110, 1120},
        {"woken late by 3 ms", 1000, 20, 1003, 1020},
        {"woken a second late", 1000, 20, 2001, 2020},
        {"period below 1 ms", 1000, 0, 1000, 1001},
        {"negative period", 1000, -5, 1010, 1010},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NextTimerDeadline(c.deadline, c.period, c.now), c.next) << c.name;
    }
}

}  // namespace
