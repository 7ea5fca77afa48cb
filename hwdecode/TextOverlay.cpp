/*
 * Draws one string with Pango on the caller's cairo context, clipped to its rectangle. The setters
 * only store values; Draw builds layout and font from them on each call, so a change shows at the
 * next Draw.
 */
#include "hwdecode/TextOverlay.h"

#include <pango/pangocairo.h>

#include <algorithm>

namespace hwdecode {

TextOverlay::TextOverlay(std::string text, const EdgeRect& rect, int fontHeight, uint32_t colour,
                         std::string face, uint8_t alpha)
    : Overlay(colour & 0xFFFFFF, alpha),
      text_(std::move(text)),
      rect_(rect),
      fontHeight_(fontHeight),
      face_(std::move(face)) {}

void TextOverlay::SetFontHeight(int height) {
    fontHeight_ = height;
    face_ = "Arial";
}

int32_t TextOverlay::Draw(cairo_t* cr) {
    if (cr == nullptr) {
        return -1;
    }
    // Nothing to draw counts as success, unlike a null context.
    if (text_.empty() || rect_.Empty()) {
        return 0;
    }
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, face_.empty() ? "Arial" : face_.c_str());
    // The glyph size is 80% of the height: 20 gives 16 * PANGO_SCALE, and 0 or less counts as 1.
    pango_font_description_set_absolute_size(font,
                                             std::clamp(fontHeight_, 1, 1000) * 0.8 * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, text_.c_str(), static_cast<int>(text_.size()));
    // Save and restore keep the clip out of the caller's later drawing.
    cairo_save(cr);
    cairo_rectangle(cr, rect_.left, rect_.top, rect_.Width(), rect_.Height());
    cairo_clip(cr);
    cairo_move_to(cr, rect_.left, rect_.top);
    UseColour(cr);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    pango_font_description_free(font);
    g_object_unref(layout);
    return 0;
}

}  // namespace hwdecode
