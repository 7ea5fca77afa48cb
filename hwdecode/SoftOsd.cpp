/*
 * Lays out and draws the on-screen display in two separate steps. PlanOsd turns a settings record
 * and a window size into an OsdPlan of rectangles, colours and flags without touching any font or
 * surface; SoftOsd::Draw then paints that plan onto a cairo surface. Each layout has its own rules
 * for which rows stay reserved when a line is off, so the stacks are planned by separate code.
 * Text appears only if MakeFont has made the font its entry names, 1 for the stack and 2 for
 * subtitles. SoftOsd owns the Pango objects and the two fonts.
 */
#include "hwdecode/SoftOsd.h"

#include <pango/pangocairo.h>

#include <algorithm>

namespace hwdecode {

using namespace osdfield;

namespace {

// Red is in the lowest byte, then green, then blue: 0xFF8000 gives red 0, green 128 and blue 255.
// Higher bits are ignored.
void SetColour(cairo_t* cr, uint32_t colour) {
    cairo_set_source_rgb(cr, (colour & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0,
                         ((colour >> 16) & 0xFF) / 255.0);
}

// Text without a line break is one line, and a trailing break counts as one more: "a\n" gives 2.
int LineCount(const std::string& text) {
    return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Clamps a sum of layout rows into the 32-bit range a rectangle holds.
int32_t Edge(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// Rows are summed in 64 bits and clamped only here, so an extreme line height gives an edge at the
// limit instead of overflowing.
EdgeRect Row(int64_t left, int64_t top, int64_t right, int64_t bottom) {
    return {Edge(left), Edge(top), Edge(right), Edge(bottom)};
}

void PlanEdges(OsdLayout layout, const OsdSettings& osd, int W, int H, OsdPlan& plan) {
    plan.frame = ShowFrame(osd);
    plan.frameColour = FrameColour(osd);
    plan.border = osd.activeBorder;
    plan.borderColour = osd.borderColour;
    plan.dot = osd.recordingDot;
    if (layout == OsdLayout::kDevice11) {
        plan.dotX = W - 18;
        plan.dotY = 20;
        plan.dotOutlined = true;
    } else {
        plan.dotX = W - 20;
        // A fifteenth of the height but at least 20: H = 480 gives 32, while H = 240 gives 16 and
        // so becomes 20.
        plan.dotY = H / 15 >= 20 ? H / 15 : 20;
    }
}

// The stacks of the two Direct3D 9 layouts (the renderer's and the device's).
void PlanStack9(OsdLayout layout, const OsdSettings& osd, int W, int H, bool yv12, OsdPlan& plan) {
    const int64_t h = osd.font1LineHeight;
    const bool bottom = osd.position == 2 || osd.position == 3;
    const std::string time = TaggedTimeLine(layout, osd, yv12);
    // An empty record text neither draws nor takes a row, even when the option is on.
    const bool record = ShowRecordText(osd) && !osd.recordTextLine.empty();
    auto add = [&](const std::string& text, int64_t top, int64_t bottomEdge) {
        plan.texts.push_back({text, Row(3, top, W - 3, bottomEdge), 1, osd.font1Colour});
    };
    int64_t top = 3;  // of the row rectangle (3, top, W - 3, top + h)
    if (!bottom) {
        if (layout == OsdLayout::kPooledRenderer) {
            // The first row belongs to the name line, drawn or not.
            if (ShowsName(osd)) {
                add(osd.nameLine, top, top + h);
            }
            // With h = 20 the time is drawn at 23 to 43 whether or not the name is shown. If the
            // time is off, the record text takes that row, because top moves only for lines that
            // are drawn.
            if (osd.showDateTime) {
                top += h;
                add(time, top, top + h);
            }
            if (record) {
                top += h;
                add(osd.recordTextLine, top, top + h);
            }
            if (ShowExtraText(osd)) {
                top += h;
                add(ExtraLine(osd), top, top + h);
            }
        } else {
            // Packed: every line drawn is followed by a move down.
            if (ShowsName(osd)) {
                add(osd.nameLine, top, top + h);
                top += h;
            }
            // With h = 20 and no name the time moves up to 3 to 23, unlike in the pooled
            // renderer's layout.
            if (osd.showDateTime) {
                add(time, top, top + h);
                top += h;
            }
            if (record) {
                add(osd.recordTextLine, top, top + h);
                top += h;
            }
            if (ShowExtraText(osd)) {
                add(ExtraLine(osd), top, top + h);
                top += h;
            }
        }
    } else {
        // The bottom stack grows upwards, so the lines are visited in reverse order. With H = 480
        // and h = 20 the first line shown covers 460 to 480 and the next 440 to 460; a line that
        // is off leaves no gap.
        int64_t rowTop = static_cast<int64_t>(H) - h;
        if (ShowExtraText(osd)) {
            add(ExtraLine(osd), rowTop, rowTop + h);
            rowTop -= h;
        }
        if (record) {
            add(osd.recordTextLine, rowTop, rowTop + h);
            rowTop -= h;
        }
        if (osd.showDateTime) {
            add(time, rowTop, rowTop + h);
            rowTop -= h;
        }
        if (ShowsName(osd)) {
            add(osd.nameLine, rowTop, rowTop + h);
        }
    }
    if (osd.showSubtitles && !osd.subtitleText.empty()) {
        const int64_t block = static_cast<int64_t>(LineCount(osd.subtitleText)) *
                              static_cast<int64_t>(osd.font2LineHeight);
        EdgeRect rect = Row(3, 3, W - 3, block);
        // In the packed layout top has already moved past the last line. With h = 20 and the name
        // and time shown it is 43, and the subtitles start at 63. In the pooled renderer's layout
        // top is still 23, and they start at 43.
        if (osd.position == 0) {
            // One row below the stack's row rectangle, as tall as the block.
            rect = Row(3, top + h, W - 3, top + h + block);
        }
        plan.texts.push_back({osd.subtitleText, rect, 2, osd.font2Colour});
    }
}

void PlanStack11(const OsdSettings& osd, int W, int H, OsdPlan& plan) {
    const int64_t h = osd.font1LineHeight;
    const bool bottom = osd.position == 2 || osd.position == 3;
    const std::string time = TaggedTimeLine(OsdLayout::kDevice11, osd, false);
    const bool record = ShowRecordText(osd) && !osd.recordTextLine.empty();
    auto add = [&](const std::string& text, int64_t top, int64_t bottomEdge) {
        plan.texts.push_back({text, Row(3, top, W - 3, bottomEdge), 1, osd.font1Colour});
    };
    int64_t y = 3;
    if (!bottom) {
        if (ShowsName(osd)) {
            add(osd.nameLine, 3, h + 5);
        }
        // The time's row is set directly instead of being added to y, but the result is the same
        // as one step down from 3: with h = 20 it covers 23 to 43. Without the time, the record
        // text lands in that row.
        if (osd.showDateTime) {
            y = h + 3;
            add(time, y, y + h);
        }
        if (record) {
            y += h;
            add(osd.recordTextLine, y, y + h);
        }
        if (ShowExtraText(osd)) {
            y += h;
            add(ExtraLine(osd), y, y + h);
        }
    } else {
        int64_t rowTop = static_cast<int64_t>(H) - h;
        // The bottom row is the extra line's, drawn or not.
        if (ShowExtraText(osd)) {
            add(ExtraLine(osd), rowTop, rowTop + h);
        }
        // Each line moves up before drawing, which keeps the bottom row free for the extra line:
        // with H = 480 and h = 20 the record text covers 440 to 460 even when there is no extra
        // line.
        if (record) {
            rowTop -= h;
            add(osd.recordTextLine, rowTop, rowTop + h);
        }
        if (osd.showDateTime) {
            rowTop -= h;
            add(time, rowTop, rowTop + h);
        }
        if (ShowsName(osd)) {
            rowTop -= h;
            add(osd.nameLine, rowTop, rowTop + h);
        }
    }
    if (osd.showSubtitles && !osd.subtitleText.empty()) {
        const int64_t block = static_cast<int64_t>(LineCount(osd.subtitleText)) *
                              static_cast<int64_t>(osd.font2LineHeight);
        // At position 0 the block starts right under the last row used: with h = 20 and only name
        // and time shown, y is 23 and the block starts at 43. Two subtitle lines of height 24 then
        // end at 91.
        const int64_t top = osd.position == 0 ? y + h : 3;
        plan.texts.push_back({osd.subtitleText, Row(3, top, W, top + block), 2, osd.font2Colour});
    }
}

}  // namespace

// Puts the decode path and the audio decoder's tag before the time: tag "AAC" in the kDevice9
// layout gives "(HW_DX9/AAC) " and then the time line. yv12Supported is read only for the pooled
// renderer.
std::string TaggedTimeLine(OsdLayout layout, const OsdSettings& osd, bool yv12Supported) {
    if (osd.audioDecoderTag.empty()) {
        return osd.timeLine;
    }
    const char* tag = "(HW_DX11/";
    if (layout == OsdLayout::kPooledRenderer) {
        tag = yv12Supported ? "(SW_DX9/" : "(SW_DX9_NV12/";
    } else if (layout == OsdLayout::kDevice9) {
        tag = "(HW_DX9/";
    }
    return tag + osd.audioDecoderTag + ") " + osd.timeLine;
}

OsdPlan PlanOsd(OsdLayout layout, const OsdSettings& osd, int W, int H, bool yv12Supported) {
    OsdPlan plan;
    // Without an area the plan is returned as constructed, and no row arithmetic is done.
    if (W <= 0 || H <= 0) {
        return plan;
    }
    PlanEdges(layout, osd, W, H, plan);
    // Positions 0 and 2 are the left column and any other value the right one; the stack functions
    // treat 2 and 3 as the bottom.
    const bool rightColumn = !(osd.position == 0 || osd.position == 2);
    if (layout == OsdLayout::kDevice11) {
        plan.rightToLeft = RightToLeft(osd);
        // Leading or trailing in the reading direction.
        plan.alignRight = rightColumn != plan.rightToLeft;
        plan.linesFirst = true;
        PlanStack11(osd, W, H, plan);
    } else {
        plan.rightToLeft = layout == OsdLayout::kDevice9 && RightToLeft(osd);
        plan.alignRight = rightColumn;
        PlanStack9(layout, osd, W, H, yv12Supported, plan);
    }
    return plan;
}

// Four less than the line height, but never below 4: 20 gives 16 and 6 gives 4.
int Device11FontSize(int lineHeight) {
    return std::max(lineHeight - 4, 4);
}

SoftOsd::SoftOsd() {
    fontMap_ = pango_cairo_font_map_new();
    context_ = pango_font_map_create_context(fontMap_);
    cairo_font_options_t* options = cairo_font_options_create();
    // Unhinted metrics are not rounded to whole pixels, so the line height measured in MakeFont
    // scales evenly with the font size.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(context_, options);
    cairo_font_options_destroy(options);
}

SoftOsd::~SoftOsd() {
    ReleaseFont(1);
    ReleaseFont(2);
    g_object_unref(context_);
    g_object_unref(fontMap_);
}

// Replaces the font in slot 1 or 2 and ignores other slots. The size is in pixels and is clamped
// to 1 to 1000; an empty face falls back to Arial.
void SoftOsd::MakeFont(int which, const std::string& face, int size, Sizing sizing, int weight) {
    if (which != 1 && which != 2) {
        return;
    }
    ReleaseFont(which);
    size = std::clamp(size, 1, 1000);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, face.empty() ? "Arial" : face.c_str());
    pango_font_description_set_weight(font,
                                      static_cast<PangoWeight>(std::clamp(weight, 100, 1000)));
    pango_font_description_set_absolute_size(font, static_cast<double>(size) * PANGO_SCALE);
    // For kLineHeight the size means ascent plus descent, so the font is measured at that size and
    // then scaled by wanted over measured. If size 20 measures 25 pixels, the font is set to 20 *
    // 20 / 25 = 16. The product starts as a double, because in int it would overflow.
    if (sizing == Sizing::kLineHeight) {
        PangoFontMetrics* metrics = pango_context_get_metrics(context_, font, nullptr);
        const int line =
            pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics);
        pango_font_metrics_unref(metrics);
        if (line > 0) {
            pango_font_description_set_absolute_size(
                font, static_cast<double>(size) * PANGO_SCALE * size * PANGO_SCALE / line);
        }
    }
    fonts_[which - 1] = font;
    ++fontsMade_;
}

// Clears the slot after freeing it, so a second release does nothing and HasFont reports the font
// as missing.
void SoftOsd::ReleaseFont(int which) {
    if ((which == 1 || which == 2) && fonts_[which - 1] != nullptr) {
        pango_font_description_free(fonts_[which - 1]);
        fonts_[which - 1] = nullptr;
    }
}

bool SoftOsd::HasFont(int which) const {
    return (which == 1 || which == 2) && fonts_[which - 1] != nullptr;
}

void SoftOsd::DrawTexts(cairo_t* cr, const OsdPlan& plan) {
    for (const OsdText& text : plan.texts) {
        PangoFontDescription* font = HasFont(text.font) ? fonts_[text.font - 1] : nullptr;
        // A plan may be drawn before its fonts exist; the entries concerned are left out.
        if (font == nullptr || text.text.empty() || text.rect.Empty()) {
            continue;
        }
        // The stack's lines read in the stack's direction; the subtitle block left to right.
        const bool rtl = text.font == 1 && plan.rightToLeft;
        pango_context_set_base_dir(context_, rtl ? PANGO_DIRECTION_RTL : PANGO_DIRECTION_LTR);
        PangoLayout* layout = pango_layout_new(context_);
        // With automatic direction on, Pango would take the direction from the text itself and
        // override the base direction set above.
        pango_layout_set_auto_dir(layout, FALSE);
        pango_layout_set_font_description(layout, font);
        pango_layout_set_text(layout, text.text.c_str(), static_cast<int>(text.text.size()));
        int width = 0;
        int height = 0;
        pango_layout_get_pixel_size(layout, &width, &height);
        cairo_save(cr);
        // The clip keeps a long line inside its own rectangle; the save and restore around it stop
        // it from limiting the next text.
        cairo_rectangle(cr, text.rect.left, text.rect.top, text.rect.Width(), text.rect.Height());
        cairo_clip(cr);
        const bool right = text.font == 1 && plan.alignRight;
        // Right alignment places the measured width against the right edge, so text that is too
        // wide loses its beginning, while left-aligned text loses its end.
        cairo_move_to(cr, right ? static_cast<double>(text.rect.right) - width : text.rect.left,
                      text.rect.top);
        SetColour(cr, text.colour);
        pango_cairo_show_layout(cr, layout);
        cairo_restore(cr);
        g_object_unref(layout);
    }
}

void SoftOsd::Draw(cairo_surface_t* target, const OsdPlan& plan) {
    if (target == nullptr) {
        return;
    }
    const double W = cairo_image_surface_get_width(target);
    const double H = cairo_image_surface_get_height(target);
    cairo_t* cr = cairo_create(target);
    pango_cairo_update_context(cr, context_);
    // linesFirst puts the texts underneath the frame, border and dot; otherwise they are drawn
    // last and stay on top.
    if (plan.linesFirst) {
        DrawTexts(cr, plan);
    }
    auto edges = [&](double width, uint32_t colour) {
        cairo_save(cr);
        cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
        cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
        cairo_set_line_width(cr, width);
        SetColour(cr, colour);
        // The lines run along the very edge of the surface, so only the inner half of their width
        // is visible: about 4.5 of 9 pixels for the frame.
        const double segments[4][4] = {{0, 0, 0, H}, {0, 0, W, 0}, {W, 0, W, H}, {0, H, W, H}};
        for (const auto& s : segments) {
            cairo_move_to(cr, s[0], s[1]);
            cairo_line_to(cr, s[2], s[3]);
        }
        cairo_stroke(cr);
        cairo_restore(cr);
    };
    if (plan.frame) {
        edges(9.0, plan.frameColour);
    }
    // Drawn over the frame: with both on, the narrower border covers the outer part and a strip of
    // the frame's colour remains inside it.
    if (plan.border) {
        edges(5.0, plan.borderColour);
    }
    if (plan.dot) {
        cairo_set_source_rgb(cr, 1.0, 0.0, 0.0);
        // The text drawn before leaves a current point; the disc starts a path of its own.
        cairo_new_path(cr);
        cairo_arc(cr, plan.dotX, plan.dotY, kDotRadius, 0.0, 2 * G_PI);
        if (plan.dotOutlined) {
            // Keeps the path so that the stroke can follow the same circle; its width of 2 adds
            // one pixel to the radius.
            cairo_fill_preserve(cr);
            cairo_set_line_width(cr, 2.0);
            cairo_stroke(cr);
        } else {
            cairo_fill(cr);
        }
    }
    if (!plan.linesFirst) {
        DrawTexts(cr, plan);
    }
    cairo_destroy(cr);
}

}  // namespace hwdecode
