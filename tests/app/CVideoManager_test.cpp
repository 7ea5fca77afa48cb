// Pane grid arithmetic, selection and sound, and the picture arithmetic of one pane (letterbox,
// zoom, drag, drawing the engine's bottom-up rows).
#include "app/CVideoManager.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <map>
#include <vector>

#include "app/CVideoDlg.h"
#include "media/CTarvPlayerImageData.h"

namespace {

// ---- grid plans ----

struct GridCase {
    // The name becomes the suffix of the generated test, so it has to be unique within its table
    // and hold nothing but letters, digits and underscores.
    const char* name;
    int gridSize;
    int selected;
    int firstShown;
    std::vector<int> shown;  // panes shown, in order
};

class GridTable : public ::testing::TestWithParam<GridCase> {};

TEST_P(GridTable, ShowsThePageOfTheSelectedPane) {
    const GridCase& c = GetParam();
    // The 1000 x 700 area plays no part in which panes are shown; the rectangles are checked with
    // numbers in the PlanGrid tests below.
    const GridPlan plan = PlanGrid(c.gridSize, c.selected, 1000, 700);
    EXPECT_EQ(plan.firstShown, c.firstShown);
    std::vector<int> shown;
    for (int i = 0; i < kPaneCount; ++i) {
        if (plan.shown[i]) {
            shown.push_back(i);
        } else {
            // A hidden pane must come back with an empty rectangle, so its geometry can't be
            // mistaken for that of a cell on the page.
            EXPECT_TRUE(plan.rects[i].isEmpty()) << "hidden pane " << i;
        }
    }
    EXPECT_EQ(shown, c.shown);
}

// The page starts at the selected pane rounded down to a multiple of the grid size: 6 / 4 * 4 = 4,
// 12 / 9 * 9 = 9. A size outside the known grids is planned as a single pane, so 7 shows pane 3
// alone.
const GridCase kGridCases[] = {
    {"One", 1, 5, 5, {5}},
    {"FourFirstPage", 4, 2, 0, {0, 1, 2, 3}},
    {"FourPaneSix", 4, 6, 4, {4, 5, 6, 7}},
    {"FourLastPage", 4, 15, 12, {12, 13, 14, 15}},
    {"NineFirstPage", 9, 8, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
    // The second page of nine holds panes 9-15 and two empty cells.
    {"NineSecondPage", 9, 12, 9, {9, 10, 11, 12, 13, 14, 15}},
    {"Sixteen", 16, 11, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    {"UnknownSizeIsOne", 7, 3, 3, {3}},
};

INSTANTIATE_TEST_SUITE_P(Table, GridTable, ::testing::ValuesIn(kGridCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlanGrid, CellsAreInsetByTwoPixelsInEachCell) {
    // 1000 x 700 in 3 x 3: cells 333 x 233.
    const GridPlan plan = PlanGrid(9, 12, 1000, 700);
    // Cell sizes are whole divisions, 1000 / 3 = 333 and 700 / 3 = 233. Two pixels come off at all
    // four sides, which leaves 333 - 4 = 329 by 233 - 4 = 229.
    EXPECT_EQ(plan.rects[9], QRect(2, 2, 329, 229));
    // Cells are counted from the first pane of the page, not from pane 0: 13 - 9 = 4 is the middle
    // cell, in column 1 and row 1.
    EXPECT_EQ(plan.rects[13], QRect(333 + 2, 233 + 2, 329, 229));
    // 15 - 9 = 6 starts the third row, so its top is 2 * 233 + 2 = 468.
    EXPECT_EQ(plan.rects[15], QRect(2, 466 + 2, 329, 229));
    const GridPlan four = PlanGrid(16, 0, 800, 600);
    // Four columns of 200 and four rows of 150 put pane 15 at column 3, row 3, with its cell
    // starting at 600, 450.
    EXPECT_EQ(four.rects[15], QRect(600 + 2, 450 + 2, 196, 146));
    // Neighbours leave a 4-pixel gap for the two frames (2 pixels each).
    EXPECT_EQ(four.rects[1].left() - four.rects[0].right() - 1, 4);
}

TEST(PlanGrid, SinglePaneFillsTheAreaAndClampsNegativePanes) {
    const GridPlan plan = PlanSinglePane(-3, 900, 500);
    EXPECT_TRUE(plan.shown[0]);
    EXPECT_EQ(plan.rects[0], QRect(2, 2, 896, 496));
    EXPECT_EQ(plan.firstShown, 0);
    // endShown is one past the last shown pane, so a loop from firstShown up to but not including
    // it visits pane 0 alone.
    EXPECT_EQ(plan.endShown, 1);
    const GridPlan seven = PlanSinglePane(7, 900, 500);
    EXPECT_TRUE(seven.shown[7]);
    EXPECT_FALSE(seven.shown[0]);
}

TEST(VideoArea, LessControllerAndListPanel) {
    // Without the flag the panel's 315 pixels come off the width, 1280 - 315 = 965; with it the
    // full width stays. The height loses 110 in both cases, 800 - 110 = 690.
    EXPECT_EQ(VideoArea(1280, 800, 315, false), QRect(0, 0, 965, 690));
    EXPECT_EQ(VideoArea(1280, 800, 315, true), QRect(0, 0, 1280, 690));
    // Both differences would be negative here, 200 - 315 and 50 - 110, and are held at 0 so that
    // callers don't get a rectangle of negative size.
    EXPECT_EQ(VideoArea(200, 50, 315, false), QRect(0, 0, 0, 0));
}

TEST(FrameRings, TwoRingsInTheGap) {
    const auto rings = FrameRings(QRect(10, 20, 100, 50));
    // The rings grow the pane by 1 and then 2 pixels on all sides, so width 100 becomes 102 and
    // 104. Together they fill the 2-pixel inset that PlanGrid leaves around a pane.
    EXPECT_EQ(rings[0], QRect(9, 19, 102, 52));
    EXPECT_EQ(rings[1], QRect(8, 18, 104, 54));
}

// ---- selection and sound ----

class FakeHost : public IPaneGridHost {
  public:
    // The getters read these flags at the time of the call, so a test can switch mode between two
    // calls on the same manager.
    bool multi = true;
    bool muted = false;
    std::map<int, int> channelOfPane;  // pane -> channel
    // Calls are kept in order with repeats, because the order of off and on for the same channel
    // is part of what the tests compare.
    std::vector<std::pair<int, bool>> sound;
    // Holds the last placement of a pane; a later layout overwrites the earlier one.
    std::map<int, std::pair<QRect, bool>> placed;

    bool MultiChannelMode() const override { return multi; }
    bool Muted() const override { return muted; }
    QRect GridArea() const override { return QRect(0, 0, 1000, 700); }
    void PlacePane(int pane, const QRect& rect, bool shown) override {
        placed[pane] = {rect, shown};
    }
    int PaneChannel(int pane) const override {
        auto it = channelOfPane.find(pane);
        // A pane missing from the map answers -1, which stands for no channel.
        return it == channelOfPane.end() ? -1 : it->second;
    }
    bool SetChannelSound(int channel, bool on) override {
        sound.emplace_back(channel, on);
        return true;
    }
    void FramesChanged() override {}
};

struct SelectCase {
    const char* name;
    bool multi;
    bool muted;
    int pane;
    std::vector<std::pair<int, bool>> sound;
};

class SelectTable : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectTable, MovesTheSound) {
    const SelectCase& c = GetParam();
    FakeHost host;
    host.multi = c.multi;
    host.muted = c.muted;
    // Three panes carry a channel of the same number, and the rest have none. The manager keeps a
    // pointer to the host, so the host is declared first and outlives it.
    host.channelOfPane = {{0, 0}, {1, 1}, {2, 2}};
    CVideoManager manager(&host);
    manager.Select(c.pane);
    EXPECT_EQ(host.sound, c.sound);
}

// In multi-channel mode the channels are first switched off in pane order and then the selected
// one on, so channel 1 appears twice: off, then on. Muting drops that last call. Single mode sends
// no off calls, and when muted it sends nothing. A pane without a channel still silences the
// others.
const SelectCase kSelectCases[] = {
    {"MultiAllOffThenSelectedOn", true, false, 1, {{0, false}, {1, false}, {2, false}, {1, true}}},
    {"MultiMutedAllOffNoneOn", true, true, 1, {{0, false}, {1, false}, {2, false}}},
    {"MultiPaneWithoutChannel", true, false, 5, {{0, false}, {1, false}, {2, false}}},
    {"SingleOnlySelectedOn", false, false, 2, {{2, true}}},
    {"SingleMuted", false, true, 2, {}},
    {"NegativeSelectsPaneZero", false, false, -3, {{0, true}}},
};

INSTANTIATE_TEST_SUITE_P(Table, SelectTable, ::testing::ValuesIn(kSelectCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CVideoManager, FramesBlueForSelectedWhiteForOthersOnShownPanesOnly) {
    FakeHost host;
    CVideoManager manager(&host);
    manager.Select(6);
    // The page follows the selection, not the second argument: selected pane 6 in a grid of 4
    // gives panes 4 to 7, although 0 is passed here.
    manager.Layout(4, 0);
    for (int i = 0; i < kPaneCount; ++i) {
        const bool onPage = i >= 4 && i < 8;
        EXPECT_EQ(manager.FrameShown(i), onPage) << i;
        // Indexing the map creates a missing entry with shown = false, so for panes off the page
        // this also holds when the manager placed nothing there.
        EXPECT_EQ(host.placed[i].second, onPage) << i;
    }
    EXPECT_EQ(manager.FrameColour(6), kFrameSelected);
    EXPECT_EQ(manager.FrameColour(4), kFrameNormal);
    EXPECT_EQ(manager.GridSize(), 4);

    // Single mode shows the given pane alone, framed blue when it is the selected one.
    host.multi = false;
    manager.Select(3);
    // In single mode the pane comes from the second argument, and the grid size of 0 must not
    // replace the stored 4, which the last check confirms.
    manager.Layout(0, 3);
    EXPECT_TRUE(host.placed[3].second);
    EXPECT_FALSE(host.placed[0].second);
    EXPECT_EQ(manager.FrameColour(3), kFrameSelected);
    EXPECT_FALSE(manager.FrameShown(0));
    EXPECT_EQ(manager.GridSize(), 4) << "single mode keeps the grid size";
}

// ---- one pane's picture arithmetic ----

struct LetterboxCase {
    const char* name;
    int w, h;
    QRect client;
    QRect expected;
};

class LetterboxTable : public ::testing::TestWithParam<LetterboxCase> {};

TEST_P(LetterboxTable, KeepsAspect) {
    const LetterboxCase& c = GetParam();
    EXPECT_EQ(LetterboxRect(c.w, c.h, c.client), c.expected);
}

// The picture takes the full width or height, whichever limits it, and is centred along the other.
// 1920 x 1080 in 400 x 400 gives height 400 * 1080 / 1920 = 225 and top (400 - 225) / 2 = 87,
// rounded down. 640 x 480 at height 300 is 400 wide, so left is (800 - 400) / 2 = 200, plus the
// client's own offset. A picture without a size must not lead to a division by zero.
const LetterboxCase kLetterboxCases[] = {
    {"WideInSquare", 1920, 1080, QRect(0, 0, 400, 400), QRect(0, 87, 400, 225)},
    {"NarrowInWide", 640, 480, QRect(0, 0, 800, 300), QRect(200, 0, 400, 300)},
    {"SameAspect", 320, 240, QRect(0, 0, 640, 480), QRect(0, 0, 640, 480)},
    {"ClientOffset", 640, 480, QRect(10, 20, 800, 300), QRect(210, 20, 400, 300)},
    {"NoPictureSize", 0, 0, QRect(0, 0, 300, 200), QRect(5, 3, 300, 200)},
    {"EmptyClient", 640, 480, QRect(0, 0, 0, 0), QRect(0, 0, 0, 0)},
};

INSTANTIATE_TEST_SUITE_P(Table, LetterboxTable, ::testing::ValuesIn(kLetterboxCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ZoomCase {
    const char* name;
    int level;
    QPoint centre;
    QRect source;
    QPoint newCentre;
};

class ZoomTable : public ::testing::TestWithParam<ZoomCase> {};

TEST_P(ZoomTable, SourceAroundCentreClamped) {
    const ZoomCase& c = GetParam();
    // ZoomSource writes the centre it really used back through the pointer, so it gets a copy and
    // the table entry stays unchanged.
    QPoint centre = c.centre;
    EXPECT_EQ(ZoomSource(c.level, 1920, 1080, &centre), c.source);
    EXPECT_EQ(centre, c.newCentre);
}

// The source side halves with each level above 1: level 3 divides by 4 to 480 x 270, level 7 by 64
// to 30 x 16. Around (10, 10) level 3 would start at 10 - 240 = -230, so it is moved to 0 and the
// centre becomes (240, 135). At level 1 the given centre is dropped for the middle of the picture.
const ZoomCase kZoomCases[] = {
    {"LevelOneWhole", 1, QPoint(5, 5), QRect(0, 0, 1920, 1080), QPoint(960, 540)},
    {"LevelThreeCentred", 3, QPoint(960, 540), QRect(720, 405, 480, 270), QPoint(960, 540)},
    {"LevelThreeTopLeftClamped", 3, QPoint(10, 10), QRect(0, 0, 480, 270), QPoint(240, 135)},
    {"LevelThreeBottomRightClamped", 3, QPoint(1919, 1079), QRect(1440, 810, 480, 270),
     QPoint(1680, 945)},
    {"LevelSeven", 7, QPoint(960, 540), QRect(945, 532, 30, 16), QPoint(960, 540)},
    {"BeyondSevenIsSeven", 9, QPoint(960, 540), QRect(945, 532, 30, 16), QPoint(960, 540)},
};

INSTANTIATE_TEST_SUITE_P(Table, ZoomTable, ::testing::ValuesIn(kZoomCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DragCentre, PictureFollowsThePointer) {
    // Dragging down and right moves the view up and left over the picture.
    const QRect src(100, 100, 200, 100);
    // The centre is left + width / 2 and top + height / 2, here (200, 150), not QRect::center(),
    // which gives (199, 149). The pointer moved by (10, 30), and that is subtracted.
    EXPECT_EQ(DragCentre(src, QPoint(50, 50), QPoint(60, 80)), QPoint(190, 120));
}

// A bottom-up picture whose rows are not padded: width 350 gives 1050-byte rows. The top half
// (as the user sees it) is red, the bottom half blue, and the left 10 columns of the top row band
// green, so mirror images differ.
struct BottomUpPicture {
    CTarvPlayerImageRGBData rgb;
    BottomUpPicture(int w, int h) {
        // Reserve must come before the pixel writes, as it provides the buffer they go to. The
        // length is set apart from it, which lets tests change one without the other.
        rgb.Reserve(static_cast<uint32_t>(w * 3 * h));
        rgb.length = w * 3 * h;
        rgb.header.biSize = 40;
        rgb.header.biWidth = w;
        rgb.header.biHeight = h;
        rgb.header.biPlanes = 1;
        rgb.header.biBitCount = 24;
        for (int row = 0; row < h; ++row) {  // row counted from the top
            // The top row is stored last: for 200 rows of 1050 bytes, row 0 starts at 199 * 1050 =
            // 208950. Rows padded to 4 bytes would take 1052.
            uint8_t* line = rgb.pixels + static_cast<size_t>(h - 1 - row) * w * 3;
            for (int x = 0; x < w; ++x) {
                uint8_t b = 0, g = 0, r = 0;
                if (row < h / 2) {
                    r = 255;
                } else {
                    b = 255;
                }
                if (row < 10 && x < 10) {
                    r = 0;
                    g = 255;
                }
                // A 24-bit bitmap stores its bytes in the order blue, green, red.
                line[x * 3] = b;
                line[x * 3 + 1] = g;
                line[x * 3 + 2] = r;
            }
        }
    }
};

QColor Pixel(const QImage& image, int x, int y) {
    return image.pixelColor(x, y);
}

TEST(DrawBottomUpPicture, UnpaddedRowsUprightAndUnmirrored) {
    BottomUpPicture picture(350, 200);
    QImage target(350, 200, QImage::Format_RGB32);
    // Black occurs nowhere in the picture, so a pixel that was left undrawn fails the colour
    // checks.
    target.fill(Qt::black);
    QPainter painter(&target);
    ASSERT_TRUE(
        DrawBottomUpPicture(painter, picture.rgb, QRect(0, 0, 350, 200), QRect(0, 0, 350, 200)));
    painter.end();
    EXPECT_EQ(Pixel(target, 3, 3), QColor(0, 255, 0)) << "top-left marker";
    EXPECT_EQ(Pixel(target, 340, 3), QColor(255, 0, 0)) << "top right";
    EXPECT_EQ(Pixel(target, 100, 60), QColor(255, 0, 0));
    EXPECT_EQ(Pixel(target, 100, 150), QColor(0, 0, 255)) << "bottom";
    // A padded-stride reader would shear rows: the last column of row 100 stays blue.
    EXPECT_EQ(Pixel(target, 349, 199), QColor(0, 0, 255));
}

TEST(DrawBottomUpPicture, ZoomSourceCountsRowsFromTheTop) {
    BottomUpPicture picture(350, 200);
    QPoint centre(80, 40);  // in the top half, as the user sees it
    // Level 2 halves the sides to 175 x 100. Centre (80, 40) would start at a negative left and
    // top, so the source is moved to the corner.
    const QRect src = ZoomSource(2, 350, 200, &centre);
    ASSERT_EQ(src, QRect(0, 0, 175, 100));
    QImage target(175, 100, QImage::Format_RGB32);
    target.fill(Qt::black);
    QPainter painter(&target);
    // Source and target have the same size, so pixels map one to one. Taking the source rows from
    // the bottom would bring in blue.
    ASSERT_TRUE(DrawBottomUpPicture(painter, picture.rgb, QRect(0, 0, 175, 100), src));
    painter.end();
    // The top-left quarter: the marker at its corner and red everywhere else, no blue at all.
    EXPECT_EQ(Pixel(target, 2, 2), QColor(0, 255, 0));
    EXPECT_EQ(Pixel(target, 100, 50), QColor(255, 0, 0));
    EXPECT_EQ(Pixel(target, 170, 95), QColor(255, 0, 0));
}

TEST(DrawBottomUpPicture, RefusesPicturesItCannotRead) {
    QImage target(10, 10, QImage::Format_RGB32);
    QPainter painter(&target);
    const QRect all(0, 0, 10, 10);
    BottomUpPicture shortBuffer(10, 10);
    // A 10 x 10 picture needs 300 bytes; 299 is one short and must already be refused.
    shortBuffer.rgb.length = 10 * 3 * 10 - 1;
    EXPECT_FALSE(DrawBottomUpPicture(painter, shortBuffer.rgb, all, all));
    // A header that claims more rows than the allocation holds.
    BottomUpPicture tall(10, 10);
    // With length 0 the check falls back to the allocation: 11 rows need 330 bytes where 300 were
    // reserved.
    tall.rgb.length = 0;
    tall.rgb.header.biHeight = 11;
    EXPECT_FALSE(DrawBottomUpPicture(painter, tall.rgb, all, all));
    BottomUpPicture sizeImage(10, 10);
    // A size stated in the header counts as a bound too: 297 is less than the 300 bytes needed,
    // even though length and buffer are sufficient.
    sizeImage.rgb.header.biSizeImage = 10 * 3 * 10 - 3;
    EXPECT_FALSE(DrawBottomUpPicture(painter, sizeImage.rgb, all, all));
    // The engine's pictures may carry length 0: the allocation bounds them.
    BottomUpPicture noLength(10, 10);
    noLength.rgb.length = 0;
    EXPECT_TRUE(DrawBottomUpPicture(painter, noLength.rgb, all, all));
    BottomUpPicture thirtyTwo(10, 10);
    thirtyTwo.rgb.header.biBitCount = 32;
    EXPECT_FALSE(DrawBottomUpPicture(painter, thirtyTwo.rgb, all, all));
    BottomUpPicture negative(10, 10);
    // A negative height marks a top-down bitmap. The buffer itself is long enough, so the sign
    // alone causes the refusal.
    negative.rgb.header.biHeight = -10;
    EXPECT_FALSE(DrawBottomUpPicture(painter, negative.rgb, all, all));
    CTarvPlayerImageRGBData empty;
    EXPECT_FALSE(DrawBottomUpPicture(painter, empty, all, all));
}

TEST(ImageIdHasPicture, EngineMarksCarryNoPicture) {
    // The values without a picture are -1 and the run 256 to 259; 255 and 260 in the second loop
    // pin both edges of that run.
    for (int id : {-1, 256, 257, 258, 259}) {
        EXPECT_FALSE(ImageIdHasPicture(id)) << id;
    }
    for (int id : {0, 1, 255, 260}) {
        EXPECT_TRUE(ImageIdHasPicture(id)) << id;
    }
}

}  // namespace
