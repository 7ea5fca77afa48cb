// The three on-screen display layouts of the hardware path's presenters: their rows as tables,
// and what reaches the pixels (ink in row bands) when a plan is drawn.
#include "hwdecode/SoftOsd.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include "tests/hwdecode/LinkLeakSuppressions.h"

using namespace hwdecode;

namespace {

constexpr int W = 320;
constexpr int H = 240;
constexpr uint32_t kInk = 0xFFFFFF;

// Every switch off: a record that draws nothing.
OsdSettings Nothing() {
    OsdSettings osd;
    // The expected rows in the tables rely on these four being off; a case turns on just what it
    // needs.
    osd.showServerName = osd.showCameraName = osd.showTimeZone = osd.showDateTime = false;
    // With both heights at 20 the rows under the 3 pixel top margin start at 3, 23, 43 and 63,
    // which makes the expected rectangles easy to follow.
    osd.font1LineHeight = 20;
    osd.font2LineHeight = 20;
    osd.font1Colour = kInk;
    osd.font2Colour = kInk;
    // The texts are filled in although nothing shows them, so that turning on a switch is enough
    // to make its row appear.
    osd.nameLine = "NAME";
    osd.timeLine = "12:00:00";
    osd.recordTextLine = "RECORD";
    osd.unusedText = "EXTRA";
    return osd;
}

// The part of a planned text that the tables compare. Alignment, reading direction and the dot
// have tests of their own.
struct Row {
    std::string text;
    EdgeRect rect;
};

std::vector<Row> Rows(const OsdPlan& plan) {
    std::vector<Row> rows;
    for (const OsdText& t : plan.texts) {
        rows.push_back({t.text, t.rect});
    }
    return rows;
}

// Writes the rows into the failure message, where gtest would otherwise print a Row as raw bytes.
std::string Describe(const std::vector<Row>& rows) {
    std::string out;
    for (const Row& r : rows) {
        out += "[" + r.text + " " + std::to_string(r.rect.left) + "," + std::to_string(r.rect.top) +
               "," + std::to_string(r.rect.right) + "," + std::to_string(r.rect.bottom) + "] ";
    }
    return out;
}

// Needed by the vector comparison in CheckRows, which finds it through the namespace of Row.
bool operator==(const Row& a, const Row& b) {
    return a.text == b.text && a.rect == b.rect;
}

// One table entry: set changes a record that starts from Nothing(), and rows is the complete
// expected plan in its order.
struct LayoutCase {
    const char* name;
    std::function<void(OsdSettings&)> set;
    std::vector<Row> rows;
};

// Takes a fresh record for each case, so no switch carries over to the next. A row too many fails
// just like one missing or out of order.
void CheckRows(OsdLayout layout, const std::vector<LayoutCase>& cases, bool yv12 = true) {
    for (const auto& c : cases) {
        OsdSettings osd = Nothing();
        c.set(osd);
        const std::vector<Row> rows = Rows(PlanOsd(layout, osd, W, H, yv12));
        EXPECT_EQ(rows, c.rows) << c.name << ": " << Describe(rows);
    }
}

// An image the plan is drawn into, black, and the fonts of the layout.
class Canvas {
  public:
    // A new cairo image surface starts cleared, which reads as black, so any other colour found
    // later was drawn.
    Canvas() : image_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H)) {}
    ~Canvas() { cairo_surface_destroy(image_); }
    void Draw(OsdLayout layout, const OsdSettings& osd, bool yv12 = true) {
        // The fonts must exist before the plan is drawn, and their size is measured differently by
        // layout. A line height of 20 becomes an em size of 16 in the kDevice11 layout, while the
        // other two use the 20 as the height of the line itself.
        if (layout == OsdLayout::kDevice11) {
            osd_.MakeFont(1, "Arial", Device11FontSize(osd.font1LineHeight),
                          SoftOsd::Sizing::kEmSize, 400);
            osd_.MakeFont(2, "Arial", Device11FontSize(osd.font2LineHeight),
                          SoftOsd::Sizing::kEmSize, 400);
        } else {
            osd_.MakeFont(1, "Arial", osd.font1LineHeight, SoftOsd::Sizing::kLineHeight, 400);
            osd_.MakeFont(2, "Arial", osd.font2LineHeight, SoftOsd::Sizing::kLineHeight, 400);
        }
        osd_.Draw(image_, PlanOsd(layout, osd, W, H, yv12));
        // Cairo requires a flush before the pixels are read directly from memory.
        cairo_surface_flush(image_);
    }
    uint32_t At(int x, int y) const {
        const unsigned char* data = cairo_image_surface_get_data(image_);
        const int stride = cairo_image_surface_get_stride(image_);
        // The stride is in bytes, so the row offset is added before the cast to 32-bit pixels. The
        // top byte of an RGB24 pixel is unused and is masked off.
        return reinterpret_cast<const uint32_t*>(data + y * stride)[x] & 0xFFFFFF;
    }
    // Whether any pixel of rows [top, bottom) between columns [left, right) is not black.
    bool Ink(int top, int bottom, int left = 0, int right = W) const {
        for (int y = top; y < bottom; ++y) {
            for (int x = left; x < right; ++x) {
                if (At(x, y) != 0) {
                    return true;
                }
            }
        }
        return false;
    }
    // Leftmost and rightmost inked column of the band.
    std::pair<int, int> InkColumns(int top, int bottom) const {
        // A band without ink gives {W, -1}, a first column greater than the last.
        int first = W;
        int last = -1;
        for (int y = top; y < bottom; ++y) {
            for (int x = 0; x < W; ++x) {
                if (At(x, y) != 0) {
                    first = std::min(first, x);
                    last = std::max(last, x);
                }
            }
        }
        return {first, last};
    }
    // Copies the band row by row, so that two drawings can be compared pixel for pixel.
    std::vector<uint32_t> Band(int top, int bottom) const {
        std::vector<uint32_t> band;
        for (int y = top; y < bottom; ++y) {
            for (int x = 0; x < W; ++x) {
                band.push_back(At(x, y));
            }
        }
        return band;
    }

  private:
    cairo_surface_t* image_;
    SoftOsd osd_;
};

}  // namespace

// Texts run from 3 to 320 - 3 = 317. At the top the name's row is kept free when the name is off,
// so the time stays at 23. At the bottom the rows are stacked upwards from 240 - 20 = 220 without
// a margin, and the plan lists them in that order, lowest first.
TEST(PooledRendererOsd, RowsOfTheStackAndTheSubtitleBlock) {
    CheckRows(
        OsdLayout::kPooledRenderer,
        {
            {"every switch off draws nothing", [](OsdSettings&) {}, {}},
            {"top: the first row stays the name line's",
             [](OsdSettings& o) { o.showDateTime = true; },
             {{"12:00:00", {3, 23, 317, 43}}}},
            {"top: every line",
             [](OsdSettings& o) {
                 // Either of the two name switches brings up the same name line; other cases use
                 // showServerName.
                 o.showCameraName = o.showDateTime = true;
                 o.textShown = o.reservedFlag2 = true;
             },
             {{"NAME", {3, 3, 317, 23}},
              {"12:00:00", {3, 23, 317, 43}},
              {"RECORD", {3, 43, 317, 63}},
              {"EXTRA", {3, 63, 317, 83}}}},
            {"top: an empty record text takes no row",
             [](OsdSettings& o) {
                 // The switch for the record text is on but its text is empty, so the extra line
                 // moves up to 23, right below the reserved name row.
                 o.textShown = o.reservedFlag2 = true;
                 o.recordTextLine.clear();
             },
             {{"EXTRA", {3, 23, 317, 43}}}},
            {"bottom, extra off: the record text takes the bottom row",
             [](OsdSettings& o) {
                 // With the extra line off its place is given away: the record text is at 220, the
                 // time at 200 and the name at 180.
                 o.position = 2;
                 o.showServerName = o.showDateTime = o.textShown = true;
             },
             {{"RECORD", {3, 220, 317, 240}},
              {"12:00:00", {3, 200, 317, 220}},
              {"NAME", {3, 180, 317, 200}}}},
            {"bottom: the extra line at the bottom",
             [](OsdSettings& o) {
                 o.position = 3;
                 o.reservedFlag2 = o.showDateTime = true;
             },
             {{"EXTRA", {3, 220, 317, 240}}, {"12:00:00", {3, 200, 317, 220}}}},
            {"subtitles at top-left: one row below the stack, three font-2 rows",
             [](OsdSettings& o) {
                 // The block starts where the name row ends and counts its own font's height: 23 +
                 // 3 * 16 = 71.
                 o.showServerName = o.showSubtitles = true;
                 o.subtitleText = "a\nb\nc";
                 o.font2LineHeight = 16;
             },
             {{"NAME", {3, 3, 317, 23}}, {"a\nb\nc", {3, 23, 317, 71}}}},
            {"subtitles elsewhere: from the top, bottom at n rows",
             [](OsdSettings& o) {
                 // Away from the top-left corner the block starts at the margin, but its bottom is
                 // the number of lines times the height with no margin added: 2 * 20 = 40.
                 o.position = 1;
                 o.showSubtitles = true;
                 o.subtitleText = "a\nb";
             },
             {{"a\nb", {3, 3, 317, 40}}}},
            {"no subtitle text, no block", [](OsdSettings& o) { o.showSubtitles = true; }, {}},
        });
}

TEST(PooledRendererOsd, TimeLineTagAndCornerRules) {
    OsdSettings osd = Nothing();
    osd.showDateTime = true;
    osd.audioDecoderTag = "G711";
    // One position from the top stack and one from the bottom, as both have to use the tagged
    // text. Only the time line is on, so it is the first entry of the plan in either case.
    for (int position : {0, 3}) {
        osd.position = position;
        EXPECT_EQ(PlanOsd(OsdLayout::kPooledRenderer, osd, W, H, true).texts.at(0).text,
                  "(SW_DX9/G711) 12:00:00");
        EXPECT_EQ(PlanOsd(OsdLayout::kPooledRenderer, osd, W, H, false).texts.at(0).text,
                  "(SW_DX9_NV12/G711) 12:00:00");
    }
    // Without an audio tag the whole bracket is dropped, not just its second half.
    osd.audioDecoderTag.clear();
    EXPECT_EQ(TaggedTimeLine(OsdLayout::kPooledRenderer, osd, true), "12:00:00");

    // The odd positions align right, and 2 and 3 stand at the bottom. Position 5 is treated like
    // 1, at the top right. The first top is 23 because the name row above the time stays reserved.
    const struct {
        int position;
        bool right;
        int firstTop;
    } corners[] = {{0, false, 23}, {1, true, 23}, {2, false, 220}, {3, true, 220}, {5, true, 23}};
    for (const auto& c : corners) {
        osd.position = c.position;
        const OsdPlan plan = PlanOsd(OsdLayout::kPooledRenderer, osd, W, H, true);
        EXPECT_EQ(plan.alignRight, c.right) << c.position;
        EXPECT_EQ(plan.texts.at(0).rect.top, c.firstTop) << c.position;
        EXPECT_FALSE(plan.rightToLeft);
    }
}

TEST(PooledRendererOsd, DotStandsAFifteenthDownButNeverAbove20) {
    OsdSettings osd = Nothing();
    osd.recordingDot = true;
    // The larger of height / 15 and 20. At 299 the division gives just under 20 and the minimum
    // applies, at 300 both agree, and 1080 / 15 = 72 is past it.
    const struct {
        int height;
        double y;
    } cases[] = {{240, 20}, {299, 20}, {300, 20}, {600, 40}, {1080, 72}};
    for (const auto& c : cases) {
        const OsdPlan plan = PlanOsd(OsdLayout::kPooledRenderer, osd, W, c.height, true);
        EXPECT_TRUE(plan.dot);
        EXPECT_EQ(plan.dotX, W - 20);
        EXPECT_EQ(plan.dotY, c.y) << c.height;
    }
}

TEST(PooledRendererOsd, InkFallsInTheRowBandsOfTheLayout) {
    {
        // Name switches off, date on: first row empty, time in the second.
        OsdSettings osd = Nothing();
        osd.showDateTime = true;
        Canvas canvas;
        canvas.Draw(OsdLayout::kPooledRenderer, osd);
        // Starts at row 0 to take in the margin along with the empty name row.
        EXPECT_FALSE(canvas.Ink(0, 23));
        EXPECT_TRUE(canvas.Ink(23, 43));
        EXPECT_FALSE(canvas.Ink(43, H));
    }
    {
        // Right-aligned at the bottom: ink ends near the right edge, in the bottom row.
        OsdSettings osd = Nothing();
        osd.position = 3;
        osd.showServerName = true;
        Canvas canvas;
        canvas.Draw(OsdLayout::kPooledRenderer, osd);
        EXPECT_TRUE(canvas.Ink(220, 240));
        EXPECT_FALSE(canvas.Ink(0, 220));
        const auto [first, last] = canvas.InkColumns(220, 240);
        // The short name lies wholly in the right half. Its row ends at 317, and the last glyph
        // may stop a few columns earlier because of its own side spacing, hence the range from 312
        // to 317.
        EXPECT_GT(first, W / 2);
        EXPECT_LE(last, W - 3);
        EXPECT_GE(last, W - 8);
    }
    {
        // A three-line subtitle block fills three font-2 rows below the name row.
        OsdSettings osd = Nothing();
        osd.showServerName = osd.showSubtitles = true;
        // Capital letters on all three lines leave ink in each row, so a line drawn at the wrong
        // height would leave one of the bands empty.
        osd.subtitleText = "HHH\nHHH\nHHH";
        Canvas canvas;
        canvas.Draw(OsdLayout::kPooledRenderer, osd);
        EXPECT_TRUE(canvas.Ink(3, 23));
        EXPECT_TRUE(canvas.Ink(23, 43));
        EXPECT_TRUE(canvas.Ink(43, 63));
        EXPECT_TRUE(canvas.Ink(63, 83));
        EXPECT_FALSE(canvas.Ink(83, H));
    }
}

// Colours are set as COLORREF, with red in the lowest byte, but are read back with blue there: the
// blue border goes in as 0xFF0000 and comes out as 0x0000FF.
TEST(PooledRendererOsd, FrameBorderAndDotInk) {
    OsdSettings osd = Nothing();
    osd.reservedFlag1 = true;         // frame
    osd.backgroundColour = 0x00FF00;  // green
    osd.activeBorder = true;
    osd.borderColour = 0xFF0000;  // blue (COLORREF)
    osd.recordingDot = true;
    Canvas canvas;
    canvas.Draw(OsdLayout::kPooledRenderer, osd);
    // The 5 px border over the 9 px frame: blue at the edge, green further in, nothing beyond.
    EXPECT_EQ(canvas.At(1, H / 2), 0x0000FFu);
    // The lines are centred on the image's edge, so half of their width is visible: 2.5 of the
    // border's 5 pixels and 4.5 of the frame's 9. Column 1 is therefore blue, column 3 green and
    // column 8 still black.
    EXPECT_EQ(canvas.At(3, H / 2), 0x00FF00u);
    EXPECT_EQ(canvas.At(8, H / 2), 0u);
    EXPECT_EQ(canvas.At(W - 2, H / 2), 0x0000FFu);
    EXPECT_EQ(canvas.At(W / 2, 1), 0x0000FFu);
    EXPECT_EQ(canvas.At(W / 2, H - 4), 0x00FF00u);
    // The dot: red at (W - 20, 20), radius 10.
    EXPECT_EQ(canvas.At(W - 20, 20), 0xFF0000u);
    // Row 27 is 7 below the centre and inside the radius of 10; row 33 is 13 below it and outside.
    EXPECT_EQ(canvas.At(W - 20, 27), 0xFF0000u);
    EXPECT_EQ(canvas.At(W - 20, 33), 0u);
}

// Unlike the pooled renderer, this layout gives the first row to whichever line comes first, so a
// hidden name leaves no gap.
TEST(Device9Osd, PacksTheTopStackAndLeavesOneFreeRowBeforeSubtitles) {
    CheckRows(OsdLayout::kDevice9,
              {
                  {"top: names off, the time takes the first row",
                   [](OsdSettings& o) { o.showDateTime = true; },
                   {{"12:00:00", {3, 3, 317, 23}}}},
                  {"top: absent lines leave no gap",
                   [](OsdSettings& o) { o.showDateTime = o.reservedFlag2 = true; },
                   {{"12:00:00", {3, 3, 317, 23}}, {"EXTRA", {3, 23, 317, 43}}}},
                  {"subtitles at top-left: one free row below the stack",
                   [](OsdSettings& o) {
                       // Name and time end at 43. The row from 43 to 63 stays free, and the block
                       // takes 63 + 3 * 20 = 123.
                       o.showServerName = o.showDateTime = o.showSubtitles = true;
                       o.subtitleText = "a\nb\nc";
                   },
                   {{"NAME", {3, 3, 317, 23}},
                    {"12:00:00", {3, 23, 317, 43}},
                    {"a\nb\nc", {3, 63, 317, 123}}}},
                  {"bottom: as the renderer's",
                   [](OsdSettings& o) {
                       o.position = 2;
                       o.showServerName = o.showDateTime = o.textShown = true;
                   },
                   {{"RECORD", {3, 220, 317, 240}},
                    {"12:00:00", {3, 200, 317, 220}},
                    {"NAME", {3, 180, 317, 200}}}},
              });
    OsdSettings osd = Nothing();
    osd.showDateTime = true;
    osd.audioDecoderTag = "H264";
    // The tag is the same for both picture formats in this layout; yv12 is false here and no NV12
    // part appears.
    EXPECT_EQ(PlanOsd(OsdLayout::kDevice9, osd, W, H, false).texts.at(0).text,
              "(HW_DX9/H264) 12:00:00");
    // A window without width yields no texts at all, although the time line is switched on.
    EXPECT_TRUE(PlanOsd(OsdLayout::kDevice9, osd, 0, H, true).texts.empty());
}

TEST(Device9Osd, HebrewAndArabicLayoutsReadRightToLeft) {
    // Among these ids only 1037 and 5121 turn the direction. The match is on the whole id: 1025
    // stays left to right.
    const struct {
        int32_t layoutLanguage;
        bool rtl;
    } cases[] = {{9, false}, {1033, false}, {1037, true}, {5121, true}, {1025, false}};
    for (const auto& c : cases) {
        OsdSettings osd = Nothing();
        // The layout language travels in the field reserved1.
        osd.reserved1 = c.layoutLanguage;
        EXPECT_EQ(PlanOsd(OsdLayout::kDevice9, osd, W, H, true).rightToLeft, c.rtl)
            << c.layoutLanguage;
        // The pooled renderer reads left to right whatever the layout language.
        EXPECT_FALSE(PlanOsd(OsdLayout::kPooledRenderer, osd, W, H, true).rightToLeft);
    }
    // Drawn right to left, "AB!" shows as "!AB" shows left to right.
    OsdSettings rtl = Nothing();
    rtl.showServerName = true;
    rtl.reserved1 = 5121;
    // The exclamation mark has no direction of its own and follows that of the paragraph, so right
    // to left it moves to the left of the Latin letters.
    rtl.nameLine = "AB!";
    Canvas right;
    right.Draw(OsdLayout::kDevice9, rtl);
    OsdSettings ltr = rtl;
    ltr.reserved1 = 9;
    ltr.nameLine = "!AB";
    Canvas left;
    left.Draw(OsdLayout::kDevice9, ltr);
    // Without this check two empty bands would count as equal and the comparison below would prove
    // nothing.
    EXPECT_TRUE(left.Ink(3, 23));
    EXPECT_EQ(right.Band(3, 23), left.Band(3, 23));
    // The counter-check: the same text drawn left to right must look different, or the equality
    // above could hold whatever the direction.
    ltr.nameLine = "AB!";
    Canvas plain;
    plain.Draw(OsdLayout::kDevice9, ltr);
    EXPECT_NE(plain.Band(3, 23), left.Band(3, 23));
}

TEST(Device11Osd, FontSizesAreTheHeightLessFourButAtLeastFour) {
    // The subtraction stops at 4. A height of 8 gives exactly 4, while 6 and 0 would give 2 and -4
    // and are raised to it.
    const struct {
        int height;
        int size;
    } cases[] = {{30, 26}, {20, 16}, {8, 4}, {6, 4}, {4, 4}, {0, 4}};
    for (const auto& c : cases) {
        EXPECT_EQ(Device11FontSize(c.height), c.size) << c.height;
    }
}

TEST(Device11Osd, RowsOfTheStackAndTheBottomRowOfTheExtraLine) {
    // The name row ends at 25 although the time row starts at 23, so the two overlap by two
    // pixels. As in the pooled renderer, the first row stays reserved when the name is off.
    CheckRows(OsdLayout::kDevice11,
              {
                  {"top: the name row is two pixels taller",
                   [](OsdSettings& o) { o.showServerName = o.showDateTime = true; },
                   {{"NAME", {3, 3, 317, 25}}, {"12:00:00", {3, 23, 317, 43}}}},
                  {"top: without the time, the record text follows the first row",
                   [](OsdSettings& o) { o.textShown = true; },
                   {{"RECORD", {3, 23, 317, 43}}}},
                  {"bottom, extra off: the record text in the second row from the bottom",
                   [](OsdSettings& o) {
                       // The lowest row belongs to the extra line even when that is off, so this
                       // stack starts at 200, one row higher than in the other two layouts.
                       o.position = 2;
                       o.textShown = o.showDateTime = o.showCameraName = true;
                   },
                   {{"RECORD", {3, 200, 317, 220}},
                    {"12:00:00", {3, 180, 317, 200}},
                    {"NAME", {3, 160, 317, 180}}}},
                  {"bottom: the extra line owns the bottom row",
                   [](OsdSettings& o) {
                       o.position = 3;
                       o.reservedFlag2 = o.showDateTime = true;
                   },
                   {{"EXTRA", {3, 220, 317, 240}}, {"12:00:00", {3, 200, 317, 220}}}},
                  {"subtitles at top-left: one row below the last row, to the right edge",
                   [](OsdSettings& o) {
                       // The block follows the time row directly, from 43 to 43 + 2 * 20 = 83, and
                       // runs to the window's edge at 320 instead of stopping at 317.
                       o.showDateTime = o.showSubtitles = true;
                       o.subtitleText = "a\nb";
                   },
                   {{"12:00:00", {3, 23, 317, 43}}, {"a\nb", {3, 43, 320, 83}}}},
                  {"subtitles elsewhere: from 3",
                   [](OsdSettings& o) {
                       // Measured from the margin here: 3 + 1 * 20 = 23. The pooled renderer
                       // leaves the margin out of this sum.
                       o.position = 2;
                       o.showSubtitles = true;
                       o.subtitleText = "a";
                   },
                   {{"a", {3, 3, 320, 23}}}},
              });
    OsdSettings osd = Nothing();
    osd.showDateTime = true;
    osd.audioDecoderTag = "H265";
    EXPECT_EQ(PlanOsd(OsdLayout::kDevice11, osd, W, H, true).texts.at(0).text,
              "(HW_DX11/H265) 12:00:00");
    osd.audioDecoderTag.clear();
    EXPECT_EQ(PlanOsd(OsdLayout::kDevice11, osd, W, H, true).texts.at(0).text, "12:00:00");
}

// Even positions are leading and odd ones trailing. Right to left reading swaps the sides, so
// position 0 with 1037 is on the right and position 1 with 1037 on the left.
TEST(Device11Osd, AlignmentIsLeadingOrTrailingInTheReadingDirection) {
    const struct {
        int position;
        int32_t layoutLanguage;
        bool right;
    } cases[] = {{0, 9, false}, {1, 9, true}, {0, 1037, true}, {1, 1037, false}, {3, 5121, false}};
    for (const auto& c : cases) {
        OsdSettings osd = Nothing();
        osd.position = c.position;
        osd.reserved1 = c.layoutLanguage;
        const OsdPlan plan = PlanOsd(OsdLayout::kDevice11, osd, W, H, true);
        EXPECT_EQ(plan.alignRight, c.right) << c.position << " " << c.layoutLanguage;
    }
}

TEST(Device11Osd, InkOfTheBottomStackAndTheOutlinedDot) {
    OsdSettings osd = Nothing();
    osd.position = 2;
    osd.textShown = true;
    osd.recordingDot = true;
    Canvas canvas;
    canvas.Draw(OsdLayout::kDevice11, osd);
    EXPECT_FALSE(canvas.Ink(220, 240, 0, W / 2));  // the extra line's row stays empty
    EXPECT_TRUE(canvas.Ink(200, 220, 0, W / 2));
    // Starts at row 40 to stay clear of the dot, which reaches down to about 31, and ends where
    // the record text's row begins.
    EXPECT_FALSE(canvas.Ink(40, 200));
    // Dot at (W - 18, 20): radius 10 plus a 1 px half of the outline.
    EXPECT_EQ(canvas.At(W - 18, 20), 0xFF0000u);
    // This pixel lies between 9 and 10 from the centre, inside the filled circle, so it is solid
    // red.
    EXPECT_EQ(canvas.At(W - 18, 29), 0xFF0000u);
    EXPECT_NE(canvas.At(W - 18, 30), 0u);  // 10.5 from the centre: only the outline reaches
    // Twelve or more from the centre, past the 11 that the radius and the outer half of the
    // outline reach together.
    EXPECT_EQ(canvas.At(W - 18, 32), 0u);
}
