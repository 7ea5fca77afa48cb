// The views' geometry, through the library's four functions only: a fisheye picture of a
// direction-coloured world is dewarped, and each output pixel's colour must decode to the
// direction that its view's formula gives.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/fisheye/DirectionWorld.h"

namespace fisheye_test {
namespace {

constexpr double kTolerance = 1.5;  // degrees
// Near the lens rim the picture's black surround bleeds into the samples.
constexpr double kRimMargin = 2.5;

const Picture& World() {
    static const Picture world = MakeFisheyeWorld(1000, 800);
    return world;
}

// Renders a view into a fresh output of the given size (the whole output as the region).
Picture Render(const View& view, int width, int height) {
    Picture input = World();
    Picture output(width, height, 0x11223344);
    Dewarper d;
    EXPECT_EQ(d.initialResult, 0);
    EXPECT_EQ(d.SetPictures(input, output), 0);
    EXPECT_EQ(d.SetView(view), 0);
    EXPECT_EQ(d.Frame(), 0);
    return output;
}

// Every pixel of the region against the model: within the tolerance where the model sees the
// world, black where it sees nothing. Answers the first few failures.
std::string CompareRegion(Picture& output, const View& view, int left, int top, int width,
                          int height) {
    std::string failures;
    int reported = 0;
    for (int v = 0; v < height; ++v) {
        for (int u = 0; u < width; ++u) {
            const uint8_t* p = output.At(left + u, top + v);
            const std::optional<Dir> expected = Expected(view, width, height, u, v);
            std::string problem;
            if (p[3] != 255) {
                problem = "alpha " + std::to_string(p[3]);
            } else if (!expected || ThetaDegrees(*expected) > 90.0 + kRimMargin) {
                if (p[0] != 0 || p[1] != 0 || p[2] != 0)
                    problem = "not black";
            } else if (ThetaDegrees(*expected) < 90.0 - kRimMargin) {
                const double error = AngleDegrees(Decode(p), *expected);
                if (error > kTolerance)
                    problem = "off by " + std::to_string(error) + " degrees";
            }
            if (!problem.empty() && reported++ < 5)
                failures +=
                    "(" + std::to_string(u) + ", " + std::to_string(v) + ") " + problem + "\n";
        }
    }
    return failures;
}

struct ViewCase {
    const char* name;
    View view;
    int width;
    int height;
};

const ViewCase kViews[] = {
    {"ceiling PTZ preset", {FISHEYE_POSITION_CEILING, 0, 0, 20, 0, 220, 0}, 320, 240},
    {"ceiling PTZ looking down", {FISHEYE_POSITION_CEILING, 0, 0, 90, 0, 100, 0}, 240, 240},
    {"ceiling PTZ wide, turned", {FISHEYE_POSITION_CEILING, 0, 0, 60, 300, 100, 0}, 320, 200},
    {"ceiling PTZ negative tilt", {FISHEYE_POSITION_CEILING, 0, 0, -35, 135, 300, 0}, 200, 160},
    {"ceiling PTZ narrowest", {FISHEYE_POSITION_CEILING, 0, 0, 30, 45, 800, 0}, 200, 200},
    {"ground PTZ", {FISHEYE_POSITION_GROUND, 0, 0, -45, -90, 150, 0}, 320, 240},
    {"ground PTZ near the horizon", {FISHEYE_POSITION_GROUND, 0, 0, -10, 200, 220, 0}, 240, 180},
    {"wall PTZ centre", {FISHEYE_POSITION_WALL, 0, 0, 0, 0, 100, 0}, 240, 180},
    {"wall PTZ right and up", {FISHEYE_POSITION_WALL, 0, 40, 25, 0, 220, 0}, 320, 240},
    {"wall PTZ left and down", {FISHEYE_POSITION_WALL, 0, -60, -30, 0, 130, 0}, 320, 240},
    {"wall PTZ zoom 0 reads 100", {FISHEYE_POSITION_WALL, 0, 10, 5, 0, 0, 0}, 200, 160},
    {"ceiling panorama", {FISHEYE_POSITION_CEILING, 1, 0, 0, 0, 220, -270}, 480, 160},
    {"ceiling panorama tall", {FISHEYE_POSITION_CEILING, 1, 0, 0, 0, 0, 33}, 360, 240},
    {"ground panorama", {FISHEYE_POSITION_GROUND, 1, 0, 0, 0, 220, 90}, 480, 160},
    {"ceiling perimeter", {FISHEYE_POSITION_CEILING, 2, 0, 0, 0, 220, -270}, 400, 240},
    {"ground perimeter", {FISHEYE_POSITION_GROUND, 2, 0, 0, 0, 220, 90}, 400, 240},
    {"ground perimeter odd height", {FISHEYE_POSITION_GROUND, 2, 0, 0, 0, 0, 10}, 300, 121},
    {"wall panorama", {FISHEYE_POSITION_WALL, 1, 0, 0, 0, 0, 0}, 480, 240},
    {"wall panorama tall", {FISHEYE_POSITION_WALL, 1, 0, 0, 0, 0, 0}, 200, 240},
};

TEST(HostGeometry, EveryViewOnEveryMountShowsTheModelsDirections) {
    for (const ViewCase& c : kViews) {
        SCOPED_TRACE(c.name);
        Picture output = Render(c.view, c.width, c.height);
        EXPECT_EQ(CompareRegion(output, c.view, 0, 0, c.width, c.height), "");
    }
}

// The pixel at the middle of an odd-sized region looks exactly along the view's forward axis.
TEST(HostGeometry, PtzCentreLooksAlongPanAndTilt) {
    struct Case {
        int position;
        float wallPan, tilt, pan;
        Dir along;  // the camera-frame direction of (pan, tilt), stated directly
    };
    const double c45 = std::sqrt(0.5);
    const double c20 = std::cos(20 * kDegree);
    const double s20 = std::sin(20 * kDegree);
    const Case cases[] = {
        // Ceiling: azimuth pan in the image plane, |tilt| below the horizon.
        {FISHEYE_POSITION_CEILING, 0, 20, 0, {c20, 0, s20}},
        {FISHEYE_POSITION_CEILING, 0, 45, 90, {0, c45, c45}},
        {FISHEYE_POSITION_CEILING, 0, 45, 180, {-c45, 0, c45}},
        {FISHEYE_POSITION_CEILING, 0, -45, 270, {0, -c45, c45}},
        {FISHEYE_POSITION_CEILING, 0, 90, 123, {0, 0, 1}},
        {FISHEYE_POSITION_GROUND, 0, -20, 360 + 90, {0, c20, s20}},
        {FISHEYE_POSITION_GROUND, 0, -90, 0, {0, 0, 1}},
        // Wall: (0, 0) is the lens centre, wall pan turns to image right, tilt to image up.
        {FISHEYE_POSITION_WALL, 0, 0, 0, {0, 0, 1}},
        {FISHEYE_POSITION_WALL, 60, 0, 0, {std::sin(60 * kDegree), 0, 0.5}},
        {FISHEYE_POSITION_WALL, 0, 45, 0, {0, -c45, c45}},
        {FISHEYE_POSITION_WALL, -45, -20, 0, {-c45 * c20, s20, c45 * c20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("position " + std::to_string(c.position) + " wall pan " +
                     std::to_string(c.wallPan) + " tilt " + std::to_string(c.tilt) + " pan " +
                     std::to_string(c.pan));
        const View view{c.position, 0, c.wallPan, c.tilt, c.pan, 220, 0};
        Picture output = Render(view, 201, 151);
        EXPECT_LE(AngleDegrees(Decode(output.At(100, 75)), c.along), kTolerance);
    }
}

// Across the width a flat view spans 9000 / zoom degrees, zoom read within 100-800.
TEST(HostGeometry, EdgeCentresAreTheFieldOfViewApart) {
    struct Case {
        int zoom;
        double degrees;
    };
    const Case cases[] = {{100, 90.0},  {220, 9000.0 / 220}, {450, 20.0},
                          {800, 11.25}, {0, 90.0},           {5000, 11.25}};
    for (const Case& c : cases) {
        SCOPED_TRACE("zoom " + std::to_string(c.zoom));
        for (int position : {FISHEYE_POSITION_CEILING, FISHEYE_POSITION_WALL}) {
            const View view{position, 0,      10, position == FISHEYE_POSITION_WALL ? 5.f : 50.f,
                            70,       c.zoom, 0};
            const int width = 601;  // edge pixel centres lie half a pixel inside the edges
            Picture output = Render(view, width, 101);
            const double measured =
                AngleDegrees(Decode(output.At(0, 50)), Decode(output.At(width - 1, 50)));
            // The edges are the field of view apart; their pixel centres a little less.
            const double focal = (width / 2.0) / std::tan(c.degrees / 2 * kDegree);
            const double centres = 2 * std::atan((width / 2.0 - 0.5) / focal) / kDegree;
            EXPECT_NEAR(measured, centres, kTolerance);
            EXPECT_NEAR(centres, c.degrees, 0.2);
        }
    }
}

// The four quarters of a QUAD on one handle, as the pane renders them: for each quarter a
// zeroed block carries the zoom, then the same block the angles and the region.
TEST(HostGeometry, QuadQuartersLookAroundAndWriteOnlyTheirRegions) {
    for (int position : {FISHEYE_POSITION_CEILING, FISHEYE_POSITION_GROUND}) {
        SCOPED_TRACE("position " + std::to_string(position));
        // The pane's presets: ceiling tilt 45 and pans 180/270/0/90; ground tilt -45 and pans
        // -180/-90/0/90, the same azimuths.
        const float sign = position == FISHEYE_POSITION_CEILING ? 1.f : -1.f;
        const float pans[4] = {180, 270, 0, 90};
        const float blockPans[4] = {sign * 180, sign > 0 ? 270.f : -90.f, 0, 90};
        const uint32_t sentinel = 0x5A5A5A5A;
        Picture input = World();
        Picture output(256, 192, sentinel);
        Dewarper d;
        ASSERT_EQ(d.SetPictures(input, output), 0);
        FisheyeOptionBlock b{};
        b.mask = FISHEYE_SET_POSITION | FISHEYE_SET_VIEW_TYPE;
        b.cameraPosition = position;
        ASSERT_EQ(d.Set(b), 0);
        const int w = 256;
        const int h = 192;
        const int regions[4][4] = {
            {0, 0, w / 2, h / 2}, {w / 2, 0, w, h / 2}, {0, h / 2, w / 2, h}, {w / 2, h / 2, w, h}};
        for (int q = 0; q < 4; ++q) {
            FisheyeOptionBlock quarter{};
            quarter.mask = FISHEYE_SET_ZOOM;
            quarter.zoom = 100;
            quarter.tilt = sign * 45;
            quarter.pan = blockPans[q];
            quarter.regionLeft = regions[q][0];
            quarter.regionTop = regions[q][1];
            quarter.regionRight = regions[q][2];
            quarter.regionBottom = regions[q][3];
            ASSERT_EQ(d.Set(quarter), 0);
            quarter.mask = 0x2700;
            ASSERT_EQ(d.Set(quarter), 0);
            ASSERT_EQ(d.Frame(), 0);
            // Everything outside the quarters drawn so far is untouched.
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    bool drawn = false;
                    for (int k = 0; k <= q; ++k) {
                        drawn = drawn || (x >= regions[k][0] && x < regions[k][2] &&
                                          y >= regions[k][1] && y < regions[k][3]);
                    }
                    if (!drawn) {
                        ASSERT_EQ(output.Word(x, y), sentinel) << q << ": " << x << "," << y;
                    }
                }
            }
        }
        for (int q = 0; q < 4; ++q) {
            SCOPED_TRACE("quarter " + std::to_string(q));
            const int cx = (regions[q][0] + regions[q][2]) / 2;
            const int cy = (regions[q][1] + regions[q][3]) / 2;
            // The pixel right of and below the quarter's middle, half a pixel off its axis.
            const Dir seen = Decode(output.At(cx, cy));
            const double halfPixel = std::atan(std::sqrt(0.5) / 64.0) / kDegree;
            EXPECT_NEAR(AngleDegrees(seen, Polar(45, pans[q])), halfPixel, kTolerance);
            const View view{position, 0, 0, sign * 45, blockPans[q], 100, 0};
            EXPECT_EQ(CompareRegion(output, view, regions[q][0], regions[q][1], w / 2, h / 2), "");
        }
    }
}

// A region inside the output: rows and columns on each side stay as they were.
TEST(HostGeometry, OnlyTheRegionIsWritten) {
    const uint32_t sentinel = 0xA5C30F81;
    Picture input = World();
    Picture output(128, 96, sentinel);
    Dewarper d;
    ASSERT_EQ(d.SetPictures(input, output), 0);
    ASSERT_EQ(d.SetRegion(13, 7, 101, 70), 0);
    const View views[] = {{FISHEYE_POSITION_CEILING, 0, 0, 40, 30, 150, 0},
                          {FISHEYE_POSITION_CEILING, 1, 0, 0, 0, 0, 15},
                          {FISHEYE_POSITION_GROUND, 2, 0, 0, 0, 0, 15},
                          {FISHEYE_POSITION_WALL, 1, 0, 0, 0, 0, 0}};
    for (const View& view : views) {
        ASSERT_EQ(d.SetView(view), 0);
        ASSERT_EQ(d.Frame(), 0);
        for (int y = 0; y < 96; ++y) {
            for (int x = 0; x < 128; ++x) {
                if (x >= 13 && x < 101 && y >= 7 && y < 70)
                    continue;
                ASSERT_EQ(output.Word(x, y), sentinel) << x << "," << y;
            }
        }
        EXPECT_EQ(CompareRegion(output, view, 13, 7, 88, 63), "");
    }
}

// A view rendered again after other views (whose tables the library keeps) is the same view.
TEST(HostGeometry, ViewsKeepTheirOwnTablesWhenRenderedInTurn) {
    const View a{FISHEYE_POSITION_CEILING, 0, 0, 30, 10, 200, 0};
    const View b{FISHEYE_POSITION_CEILING, 0, 0, 30, 11, 200, 0};
    const View c{FISHEYE_POSITION_GROUND, 0, 0, 30, 10, 200, 0};
    const Picture first = Render(a, 160, 120);
    for (const View& other : {b, c, a}) {
        Picture output = Render(other, 160, 120);
        EXPECT_EQ(CompareRegion(output, other, 0, 0, 160, 120), "");
    }
    EXPECT_EQ(Render(a, 160, 120).bytes, first.bytes);
    EXPECT_NE(Render(b, 160, 120).bytes, first.bytes);
}

// Handles on several threads at once, each rendering its own views: every picture is the one
// its view gives alone.
TEST(HostGeometry, HandlesRenderOnThreadsAtOnce) {
    const View views[] = {{FISHEYE_POSITION_CEILING, 0, 0, 45, 0, 100, 0},
                          {FISHEYE_POSITION_CEILING, 0, 0, 45, 90, 100, 0},
                          {FISHEYE_POSITION_GROUND, 2, 0, 0, 0, 0, 90},
                          {FISHEYE_POSITION_WALL, 1, 0, 0, 0, 0, 0}};
    std::vector<std::vector<uint8_t>> alone;
    for (const View& view : views)
        alone.push_back(Render(view, 96, 64).bytes);
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            Picture input = World();
            for (int i = 0; i < 12; ++i) {
                const int k = (t + i) % 4;
                Picture output(96, 64, 0x11223344);
                Dewarper d;  // a new handle for every picture, as the pane makes them
                wrong[t] += d.SetPictures(input, output) != 0 || d.SetView(views[k]) != 0 ||
                            d.Frame() != 0 || output.bytes != alone[k];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace fisheye_test
