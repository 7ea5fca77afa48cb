// The fisheye view over the dewarp library: what it asks of the library on each of the pane's
// ticks (a recording stand-in that passes the calls on to the real library), its presets, the
// movement of the virtual camera, the QUAD quarters, and how it fails.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "app/CPanorama_VIVOTEK.h"
#include "app/PaneFisheye.h"
#include "tests/app/FisheyeLibraryLog.h"

namespace {

using Calls = std::vector<std::string>;

constexpr int kPictureWidth = 98;  // rows of 294 bytes: not a multiple of 4
constexpr int kPictureHeight = 96;

// A pane's fisheye state on a picture, with views made on the recording library.
class PaneTicks : public ::testing::Test {
  protected:
    void SetUp() override {
        PaneFisheye::SetViewFactoryForTest([this](int32_t method) -> std::unique_ptr<CPanorama> {
            if (method != CPanorama_VIVOTEK::kMethodCode)
                return nullptr;
            ++viewsMade;
            return std::make_unique<CPanorama_VIVOTEK>(RecordingLibrary(log));
        });
        fisheye.on = true;
        fisheye.method = CPanorama_VIVOTEK::kMethodCode;
        fisheye.mode = 1;
    }
    void TearDown() override { PaneFisheye::SetViewFactoryForTest(nullptr); }

    // One tick: the calls it made into the library and its answer.
    Calls Tick(int destWidth = 160, int destHeight = 120) {
        log->Clear();
        PaneFisheye::Picture p{picture.data(), kPictureWidth, kPictureHeight};
        shown = p;
        drawn = fisheye.Dewarp(&shown, destWidth, destHeight);
        return log->calls;
    }
    CPanorama_VIVOTEK* View() { return static_cast<CPanorama_VIVOTEK*>(fisheye.View()); }

    std::shared_ptr<FisheyeLibraryLog> log = std::make_shared<FisheyeLibraryLog>();
    std::vector<uint8_t> picture = BottomUpWorld(kPictureWidth, kPictureHeight);
    PaneFisheye fisheye;
    PaneFisheye::Picture shown;
    bool drawn = false;
    int viewsMade = 0;
};

Calls Quad() {
    Calls c;
    for (int q = 0; q < 4; ++q)
        c.insert(c.end(), {"SetOption 800", "SetOption 2700", "OneFrame"});
    return c;
}

Calls Join(std::initializer_list<Calls> parts) {
    Calls out;
    for (const Calls& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The first tick sets the view up and draws the picture as it came; every later tick makes a
// new handle, applies the whole block again and renders.
TEST_F(PaneTicks, CallsAndMasksOnTheFirstAndLaterTicksPerMode) {
    const Calls first = {"Initial", "SetOption 2084", "SetOption 20C4", "SetOption 3F3F"};
    const Calls renew = {"Release", "Initial", "SetOption 3FBF", "SetOption 3FFF",
                         "SetOption 3F3F"};
    const Calls single = {"SetOption 3FBF", "OneFrame"};
    struct Case {
        const char* name;
        int displayMode;
        int position;
        Calls later;
    };
    const Case cases[] = {
        {"PTZ on the ceiling", kDisplayPtz, kPositionCeiling, Join({renew, single})},
        {"QUAD on the ceiling", kDisplayQuad, kPositionCeiling, Join({renew, Quad()})},
        {"QUAD on the ground", kDisplayQuad, kPositionGround, Join({renew, Quad()})},
        {"perimeter on the ceiling", kDisplayPerimeter, kPositionCeiling, Join({renew, single})},
        {"PTZ on a wall", kDisplayPtz, kPositionWall, Join({renew, single})},
        // A wall's perimeter is the cylinder (view type 1): its output size is set again
        // whenever the display mode is.
        {"perimeter on a wall",
         kDisplayPerimeter,
         kPositionWall,
         {"Release", "Initial", "SetOption 208C", "SetOption 208C", "SetOption 20CC",
          "SetOption 3F3F", "SetOption 3FBF", "OneFrame"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fisheye.Reset();
        SetUp();
        fisheye.displayMode = c.displayMode;
        fisheye.cameraPosition = c.position;
        EXPECT_EQ(Tick(), first);
        EXPECT_TRUE(drawn);
        EXPECT_EQ(shown.pixels, picture.data()) << "the first tick draws the picture itself";
        for (int tick = 2; tick <= 4; ++tick) {
            EXPECT_EQ(Tick(), c.later) << "tick " << tick;
            EXPECT_TRUE(drawn);
            EXPECT_NE(shown.pixels, picture.data());
            EXPECT_EQ(shown.width, 160);
            EXPECT_EQ(shown.height, 120);
        }
    }
}

// A drag and a new pane size each add their call after the block; the wheel's step is used
// once, the drag's displacement on every tick while the button is held. The masks that add
// bits start from what the tick before left.
TEST_F(PaneTicks, MovesAndNewSizesAddTheirCalls) {
    const Calls renew = {"Release", "Initial", "SetOption 3FBF", "SetOption 3FFF",
                         "SetOption 3F3F"};
    const Calls renewAfterMove = {"Release", "Initial", "SetOption 3F84", "SetOption 3FC4",
                                  "SetOption 3F3F"};
    const Calls move = {"SetOption 1F00", "SetOption 3F84", "OneFrame"};
    const Calls render = {"SetOption 3FBF", "OneFrame"};
    fisheye.displayMode = kDisplayPtz;
    Tick();
    Tick();
    fisheye.Press(10, 10, 160, 120);
    fisheye.Move(30, 10);
    EXPECT_EQ(Tick(), Join({renew, move}));
    EXPECT_EQ(Tick(), Join({renewAfterMove, move}));
    fisheye.Release();
    EXPECT_EQ(Tick(), Join({renewAfterMove, render}));
    fisheye.Wheel(true);
    EXPECT_EQ(Tick(), Join({renew, move}));
    EXPECT_EQ(fisheye.zoomStep, 0);
    EXPECT_EQ(Tick(), Join({renewAfterMove, render}));
    EXPECT_EQ(Tick(322, 241), Join({renew, {"SetOption 208C", "SetOption 208C", "OneFrame"}}));
    EXPECT_EQ(shown.width, 320);
    EXPECT_EQ(shown.height, 240);
}

// The four quarter blocks of a ceiling QUAD carry the presets: pans 180, 270, 0 and 90 at tilt
// 45 and zoom 100, each in its quarter of the output.
TEST_F(PaneTicks, QuadQuartersCarryThePresets) {
    Tick(320, 240);
    Tick(320, 240);
    const std::vector<FisheyeOptionBlock> quarters = log->BlocksWithMask(0x2700);
    ASSERT_EQ(quarters.size(), 4u);
    const float pans[4] = {180, 270, 0, 90};
    const int regions[4][4] = {
        {0, 0, 160, 120}, {160, 0, 320, 120}, {0, 120, 160, 240}, {160, 120, 320, 240}};
    for (int q = 0; q < 4; ++q) {
        SCOPED_TRACE(q);
        EXPECT_EQ(quarters[q].pan, pans[q]);
        EXPECT_EQ(quarters[q].tilt, 45);
        EXPECT_EQ(quarters[q].zoom, 100);
        EXPECT_EQ(quarters[q].regionLeft, regions[q][0]);
        EXPECT_EQ(quarters[q].regionTop, regions[q][1]);
        EXPECT_EQ(quarters[q].regionRight, regions[q][2]);
        EXPECT_EQ(quarters[q].regionBottom, regions[q][3]);
    }
    // Each quarter's zoom goes first on a block of its own, zero but for the quarter's values.
    for (const FisheyeOptionBlock& b : log->BlocksWithMask(0x800)) {
        EXPECT_EQ(b.inputBuffer, nullptr);
        EXPECT_EQ(b.outputWidth, 0);
        EXPECT_EQ(b.zoom, 100);
    }
}

// Ceiling to ground turns every quarter's tilt to -45 and back to 45, on every tick after the
// switch however many there are; a PTZ view's tilt follows the mount the same way.
TEST_F(PaneTicks, TiltSignsFollowTheMountOnEveryTick) {
    struct Case {
        const char* name;
        int displayMode;
        uint32_t mask;  // of the blocks that carry the rendered tilt
        float ceilingTilt;
    };
    const Case cases[] = {{"QUAD", kDisplayQuad, 0x2700, 45}, {"PTZ", kDisplayPtz, 0x3FBF, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fisheye.Reset();
        SetUp();
        fisheye.displayMode = c.displayMode;
        Tick();
        for (const auto& [position, sign] :
             {std::pair{kPositionCeiling, 1.f}, std::pair{kPositionGround, -1.f},
              std::pair{kPositionCeiling, 1.f}, std::pair{kPositionGround, -1.f}}) {
            fisheye.cameraPosition = position;
            for (int tick = 0; tick < 3; ++tick) {
                Tick();
                const auto blocks = log->BlocksWithMask(c.mask);
                ASSERT_FALSE(blocks.empty());
                for (const FisheyeOptionBlock& b : blocks)
                    EXPECT_EQ(b.tilt, sign * c.ceilingTilt) << position << " tick " << tick;
            }
        }
    }
}

// A library that refuses a new handle puts the view back to its constructed state: the tick
// shows nothing, and the next one sets the view up afresh.
TEST_F(PaneTicks, ARefusedHandleStartsTheViewAfresh) {
    fisheye.displayMode = kDisplayQuad;
    Tick();
    Tick();
    log->failInitialNumber = log->initials;
    EXPECT_EQ(Tick(), Calls({"Release", "Initial"}));
    EXPECT_FALSE(drawn);
    EXPECT_FALSE(View()->Initialised());
    EXPECT_TRUE(View()->FirstSetupPending());
    EXPECT_EQ(Tick(), Calls({"Initial", "SetOption 2084", "SetOption 20C4", "SetOption 3F3F"}));
    EXPECT_TRUE(drawn);
    EXPECT_EQ(Tick(),
              Join({{"Release", "Initial", "SetOption 3FBF", "SetOption 3FFF", "SetOption 3F3F"},
                    Quad()}));
    EXPECT_TRUE(drawn);
    EXPECT_EQ(viewsMade, 1);
}

// Nothing to draw: a render the library refused, or a pane under 4 pixels (no output).
TEST_F(PaneTicks, NoOutputMeansNothingIsDrawn) {
    Tick();
    Tick();
    ASSERT_TRUE(drawn);
    log->failOneFrame = true;
    Tick();
    EXPECT_FALSE(drawn);
    log->failOneFrame = false;
    Tick();
    EXPECT_TRUE(drawn);

    // A QUAD whose first quarter failed is not this picture's, whatever the last one answered.
    fisheye.displayMode = kDisplayQuad;
    Tick();
    log->failOneFrameNumber = log->oneFrames;
    Tick();
    EXPECT_FALSE(drawn);
    Tick();
    EXPECT_TRUE(drawn);

    for (const auto& [w, h] : {std::pair{3, 3}, std::pair{200, 2}, std::pair{1, 100}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        fisheye.Reset();
        SetUp();
        Tick(w, h);
        Tick(w, h);
        EXPECT_FALSE(drawn);
        const uint8_t* pixels = nullptr;
        int32_t ow = -1;
        int32_t oh = -1;
        EXPECT_FALSE(View()->GetOutput(&pixels, &ow, &oh));
    }
    // No size at all: the view is not even set up.
    fisheye.Reset();
    SetUp();
    Tick(0, 0);
    EXPECT_FALSE(drawn);
    EXPECT_TRUE(log->calls.empty());
}

// A picture of another size or at another address is not the view's: the view goes, and the
// next tick makes a new one.
TEST_F(PaneTicks, AChangedPictureReplacesTheView) {
    Tick();
    Tick();
    std::vector<uint8_t> other = picture;
    PaneFisheye::Picture p{other.data(), kPictureWidth, kPictureHeight};
    EXPECT_FALSE(fisheye.Dewarp(&p, 160, 120));
    EXPECT_EQ(fisheye.View(), nullptr);
    Tick();
    EXPECT_TRUE(drawn);
    EXPECT_EQ(viewsMade, 2);
}

// The view goes when the pane's dewarp method no longer matches it; a method without a view
// draws nothing.
TEST_F(PaneTicks, AnotherMethodDropsTheView) {
    Tick();
    Tick();
    fisheye.method = 1;
    Tick();
    EXPECT_FALSE(drawn);
    EXPECT_EQ(fisheye.View(), nullptr);
    fisheye.method = CPanorama_VIVOTEK::kMethodCode;
    Tick();
    EXPECT_TRUE(drawn);
    EXPECT_EQ(viewsMade, 2);
}

// ---- the view alone ----

class View : public ::testing::Test {
  protected:
    void Init(int displayMode, int position, int width = 900, int height = 900) {
        PanoramaSetup setup;
        setup.displayMode = displayMode;
        setup.cameraPosition = position;
        setup.inputWidth = kPictureWidth;
        setup.inputHeight = kPictureHeight;
        setup.outputWidth = width;
        setup.outputHeight = height;
        setup.inputPixels = picture.data();
        ASSERT_EQ(view->Initialize(setup), 0);
    }
    struct Ptz {
        float pan = 0, tilt = 0, zoom = 0;
    };
    Ptz Get() {
        Ptz p;
        EXPECT_TRUE(view->GetPTZ(&p.pan, &p.tilt, &p.zoom));
        return p;
    }

    std::shared_ptr<FisheyeLibraryLog> log = std::make_shared<FisheyeLibraryLog>();
    std::vector<uint8_t> picture = BottomUpWorld(kPictureWidth, kPictureHeight);
    std::unique_ptr<CPanorama_VIVOTEK> view =
        std::make_unique<CPanorama_VIVOTEK>(RecordingLibrary(log));
};

TEST(PanoramaPresets, ByCameraPosition) {
    using Item = PanoramaPresetItem;
    // wall pan, tilt, pan, zoom, rotation, left, top, right, bottom; for 640 x 480.
    const Item q0{0, 0, 0, 0, 0, 0, 0, 320, 240};
    struct Case {
        int position;
        std::vector<std::vector<Item>> items;  // PTZ, QUAD, PERIMETER, PANORAMA
    };
    const Case cases[] = {
        {kPositionCeiling,
         {{{0, 20, 0, 220, 0, 0, 0, 0, 0}},
          {{0, 45, 180, 100, 0, 0, 0, 320, 240},
           {0, 45, 270, 100, 0, 320, 0, 640, 240},
           {0, 45, 0, 100, 0, 0, 240, 320, 480},
           {0, 45, 90, 100, 0, 320, 240, 640, 480}},
          {{0, 45, 90, 220, -270, 320, 240, 640, 480}},
          {{0, 45, 90, 220, -270, 320, 240, 640, 480}}}},
        {kPositionGround,
         {{{0, 0, -10, 100, 0, 0, 0, 0, 0}},
          {{0, -45, -180, 100, 0, 0, 0, 320, 240},
           {0, -45, -90, 100, 0, 320, 0, 640, 240},
           {0, -45, 0, 100, 0, 0, 240, 320, 480},
           {0, -45, 90, 100, 0, 320, 240, 640, 480}},
          {{0, -45, 90, 220, 90, 320, 240, 640, 480}},
          {{0, -45, 90, 220, 90, 320, 240, 640, 480}}}},
        {kPositionWall,
         {{{0, 0, 0, 0, 0, 0, 0, 0, 0}},
          {q0,
           {0, 0, 0, 0, 0, 320, 0, 640, 240},
           {0, 0, 0, 0, 0, 0, 240, 320, 480},
           {0, 0, 0, 0, 0, 320, 240, 640, 480}},
          {{0, 0, 0, 0, 0, 320, 240, 640, 480}},
          {{0, 0, 0, 0, 0, 320, 240, 640, 480}}}},
    };
    const char* names[] = {"PTZ", "QUAD", "PERIMETER", "PANORAMA"};
    auto fields = [](const Item& i) {
        return std::vector<int>{i.wallPan, i.tilt, i.pan,   i.zoom,  i.rotation,
                                i.left,    i.top,  i.right, i.bottom};
    };
    for (const Case& c : cases) {
        const auto presets = CPanorama_VIVOTEK::BuildPresets(c.position, 642, 481);
        ASSERT_EQ(presets.size(), 4u);
        for (size_t e = 0; e < 4; ++e) {
            SCOPED_TRACE(std::to_string(c.position) + " " + names[e]);
            EXPECT_EQ(presets[e].name, names[e]);
            ASSERT_EQ(presets[e].items.size(), c.items[e].size());
            for (size_t i = 0; i < c.items[e].size(); ++i)
                EXPECT_EQ(fields(presets[e].items[i]), fields(c.items[e][i])) << "item " << i;
        }
    }
}

// The first set-up applies the presets: the block from "PTZ" (and the rotation from
// "PANORAMA"), the quarter records from "QUAD".
TEST_F(View, TheFirstSetUpAppliesThePresets) {
    Init(kDisplayQuad, kPositionCeiling, 640, 480);
    EXPECT_EQ(view->Block().tilt, 20);
    EXPECT_EQ(view->Block().pan, 0);
    EXPECT_EQ(view->Block().zoom, 220);
    EXPECT_EQ(view->Block().rotation, -270);
    const int pans[4] = {180, 270, 0, 90};
    for (int q = 0; q < 4; ++q) {
        EXPECT_EQ(view->Quarters()[q].pan, pans[q]);
        EXPECT_EQ(view->Quarters()[q].tilt, 45);
        EXPECT_EQ(view->Quarters()[q].zoom, 100);
    }
    EXPECT_EQ(view->SelectedQuarter(), 0);
}

TEST_F(View, OutputSizesAreUsedInMultiplesOfFour) {
    Init(kDisplayQuad, kPositionCeiling, 642, 481);
    EXPECT_EQ(view->Block().outputWidth, 640);
    EXPECT_EQ(view->Block().outputHeight, 480);
    EXPECT_EQ(view->Block().outputStride, 640 * 4);
    EXPECT_FALSE(view->IsOutputSizeChanged(642, 481, 0));
    EXPECT_TRUE(view->IsOutputSizeChanged(640, 480, 0));
    view->SetOutputSize(401, 303, 0);
    EXPECT_EQ(view->Block().outputWidth, 400);
    EXPECT_EQ(view->Block().outputHeight, 300);
    EXPECT_EQ(view->Quarters()[3].right, 400);
    EXPECT_EQ(view->Quarters()[3].bottom, 300);
    EXPECT_FALSE(view->IsOutputSizeChanged(401, 303, 0));
    EXPECT_EQ(log->blocks.back().mask, 0x208Cu);
    EXPECT_EQ(log->blocks.back().outputBuffer, view->Block().outputBuffer);
}

// A new output size made in one mode reaches the quarters too, so that QUAD chosen later
// fills the output rather than drawing outside it.
TEST_F(View, QuartersFollowAnOutputSizeSetInAnotherMode) {
    Init(kDisplayPtz, kPositionCeiling, 640, 480);
    view->SetOutputSize(320, 240, 0);
    view->SetDisplayMode(kDisplayQuad);
    EXPECT_EQ(view->Quarters()[3].left, 160);
    EXPECT_EQ(view->Quarters()[3].bottom, 240);
    EXPECT_TRUE(view->RenderFrame());
}

TEST_F(View, APressChoosesTheQuarterUnderIt) {
    Init(kDisplayQuad, kPositionCeiling, 640, 480);
    struct Case {
        int x, y, width, height;
        int answer;
        int quarter;
    };
    const Case cases[] = {
        {500, 400, 640, 480, 4, 3},
        {500, 10, 640, 480, 2, 1},
        {10, 400, 640, 480, 3, 2},
        {10, 10, 640, 480, 1, 0},
        {320, 240, 640, 480, 4, 3},
        // Panes under 2 pixels have no quarters: the selection stays.
        {0, 0, 1, 1, 0, 3},
        {5, 5, 1, 480, 0, 3},
        {5, 5, 640, 0, 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " of " +
                     std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(view->SelectView(c.x, c.y, c.width, c.height), c.answer);
        EXPECT_EQ(view->SelectedQuarter(), c.quarter);
    }
    view->SetDisplayMode(kDisplayPtz);
    EXPECT_EQ(view->SelectView(500, 400, 640, 480), 1);
    EXPECT_EQ(view->SelectedQuarter(), 0);
}

// A drag after a press in the lower right quarter moves quarter 3 only.
TEST_F(View, ADragMovesOnlyTheSelectedQuarter) {
    Init(kDisplayQuad, kPositionCeiling, 640, 480);
    const auto before = view->Quarters();
    view->SelectView(600, 400, 640, 480);
    ASSERT_TRUE(view->MovePTZ(64, 48, 0, 1, 640, 480));
    for (int q = 0; q < 3; ++q) {
        EXPECT_EQ(view->Quarters()[q].pan, before[q].pan);
        EXPECT_EQ(view->Quarters()[q].tilt, before[q].tilt);
    }
    // 64 of 640 pixels at zoom 100 turns by 9 degrees; 48 of 480 down by 9.
    EXPECT_EQ(view->Quarters()[3].pan, 99);
    EXPECT_EQ(view->Quarters()[3].tilt, 36);
    EXPECT_EQ(view->Presets()[1].items[3].pan, 99);
    EXPECT_EQ(log->blocks.back().mask, 0x1F00u);
}

// The limits of a move, on each mount.
TEST_F(View, MovesStayWithinTheLimits) {
    struct Case {
        const char* name;
        int mode, position;
        float panStep, tiltStep, zoomStep;
        int width, height;
        float pan, tilt, zoom;  // GetPTZ afterwards
    };
    const Case cases[] = {
        // Ceiling PTZ from tilt 20, pan 0, zoom 220 (k = 900 / 220).
        {"ceiling turn", kDisplayPtz, kPositionCeiling, 100, 0, 0, 640, 480, 6, 20, 220},
        {"ceiling above the horizon", kDisplayPtz, kPositionCeiling, 0, 10000, 0, 640, 480, 0, 0,
         220},
        {"ceiling past the nadir", kDisplayPtz, kPositionCeiling, 0, -10000, 0, 640, 480, 0, 90,
         220},
        {"zoom in a step", kDisplayPtz, kPositionCeiling, 0, 0, 30, 640, 480, 0, 20, 236},
        {"zoom in far", kDisplayPtz, kPositionCeiling, 0, 0, 5000, 640, 480, 0, 20, 800},
        {"zoom out far", kDisplayPtz, kPositionCeiling, 0, 0, -5000, 640, 480, 0, 20, 100},
        // Quarter 0 of a ceiling QUAD: pan 180, zoom 100 (k = 9); 900 pixels wide.
        {"pan past a turn", kDisplayQuad, kPositionCeiling, 1905, 0, 0, 900, 900, 10, 45, 100},
        {"pan back past a turn", kDisplayQuad, kPositionCeiling, -5505, 0, 0, 900, 900, -10, 45,
         100},
        // Ground PTZ from tilt 0, pan -10, zoom 100.
        {"ground above the horizon", kDisplayPtz, kPositionGround, 0, -10000, 0, 640, 480, -10, 0,
         100},
        {"ground past the zenith", kDisplayPtz, kPositionGround, 0, 10000, 0, 640, 480, -10, -90,
         100},
        // Wall presets are all zero, zoom included: the zoom is read as 100 for the step.
        {"wall turn at zoom 0", kDisplayPtz, kPositionWall, 100, 50, 0, 640, 480, 14, -9, 100},
        {"wall right edge", kDisplayPtz, kPositionWall, 10000, 0, 0, 640, 480, 90, 0, 100},
        {"wall left and up", kDisplayPtz, kPositionWall, -10000, -10000, 0, 640, 480, -90, 90, 100},
        {"wall QUAD at zoom 0", kDisplayQuad, kPositionWall, 100, 50, 0, 640, 480, 14, -9, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log = std::make_shared<FisheyeLibraryLog>();
        view = std::make_unique<CPanorama_VIVOTEK>(RecordingLibrary(log));
        Init(c.mode, c.position);
        ASSERT_TRUE(view->MovePTZ(c.panStep, c.tiltStep, c.zoomStep, 1, c.width, c.height));
        const Ptz p = Get();
        EXPECT_EQ(p.pan, c.pan);
        EXPECT_EQ(p.tilt, c.tilt);
        EXPECT_EQ(p.zoom, c.zoom);
        const FisheyeOptionBlock& b = log->blocks.back();
        EXPECT_TRUE(std::isfinite(b.pan) && std::isfinite(b.wallPan) && std::isfinite(b.tilt));
    }
}

// No move without a size to measure it by, or with steps that are not numbers.
TEST_F(View, MovesNeedASizeAndNumbers) {
    Init(kDisplayPtz, kPositionCeiling);
    const Ptz before = Get();
    const size_t calls = log->calls.size();
    EXPECT_FALSE(view->MovePTZ(10, 10, 0, 1, 0, 480));
    EXPECT_FALSE(view->MovePTZ(10, 10, 0, 1, 640, 0));
    EXPECT_FALSE(view->MovePTZ(10, 10, 0, 1, -640, 480));
    EXPECT_FALSE(view->MovePTZ(std::nanf(""), 0, 0, 1, 640, 480));
    EXPECT_FALSE(view->MovePTZ(0, INFINITY, 0, 1, 640, 480));
    EXPECT_EQ(Get().pan, before.pan);
    EXPECT_EQ(Get().tilt, before.tilt);
    EXPECT_EQ(log->calls.size(), calls);
}

TEST_F(View, NothingWorksBeforeTheFirstSetUp) {
    float pan, tilt, zoom;
    EXPECT_FALSE(view->GetPTZ(&pan, &tilt, &zoom));
    EXPECT_FALSE(view->MovePTZ(1, 1, 0, 1, 640, 480));
    EXPECT_FALSE(view->RenderFrame());
    const uint8_t* pixels = nullptr;
    int32_t w, h;
    EXPECT_FALSE(view->GetOutput(&pixels, &w, &h));
    EXPECT_FALSE(view->IsInputChanged(1, 1, 0, nullptr));
    EXPECT_FALSE(view->IsOutputSizeChanged(1, 1, 0));
    view->SetOutputSize(100, 100, 0);
    view->SetDisplayMode(kDisplayQuad);
    view->SetCameraPosition(kPositionWall);
    EXPECT_TRUE(log->calls.empty());
    int32_t position = 0;
    view->GetCameraPosition(&position);
    EXPECT_EQ(position, kPositionWall);
}

}  // namespace
