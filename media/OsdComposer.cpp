/*
 * Draws a renderer's window content into an off-screen cairo image: the scaled picture or black,
 * then text lines, subtitle, recording dot and border on top. Compose runs the whole pass and
 * skips it when the scene equals the last one drawn; below that, BeginPicture and BeginBlack skip
 * their work when the surface still holds the wanted background. Resize must have made a surface
 * before anything can be drawn, and SetFonts must have run before text appears. Changing either
 * makes the next Compose draw again.
 */
#include "media/OsdComposer.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cstring>

namespace {

// Red sits in the lowest byte and blue in the third: 0x0000FF is pure red.
void SetColour(cairo_t* cr, uint32_t colour) {
    cairo_set_source_rgb(cr, (colour & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0,
                         ((colour >> 16) & 0xFF) / 255.0);
}

void FillBlack(cairo_surface_t* surface) {
    // Cairo requires a flush before its pixels are touched directly and mark_dirty afterwards, or
    // its own drawing and these writes may miss each other.
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    if (data != nullptr) {
        std::memset(data, 0,
                    static_cast<size_t>(cairo_image_surface_get_stride(surface)) *
                        static_cast<size_t>(cairo_image_surface_get_height(surface)));
    }
    cairo_surface_mark_dirty(surface);
}

// A font of the face whose line (ascent plus descent) takes the given cell height in pixels.
PangoFontDescription* FontForCell(PangoContext* context, const std::string& face, int cell) {
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, face.empty() ? "Arial" : face.c_str());
    pango_font_description_set_weight(font, PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(font, static_cast<double>(cell) * PANGO_SCALE);
    PangoFontMetrics* metrics = pango_context_get_metrics(context, font, nullptr);
    // The first size is only a trial: the line height it gives sets the scale for the real one.
    // With a cell of 20 pixels and a measured line of 23, the size becomes 20 * 20 / 23, about
    // 17.4 pixels.
    const int line =
        pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics);
    pango_font_metrics_unref(metrics);
    // A font without usable metrics keeps the trial size, which also avoids dividing by zero.
    if (line > 0) {
        const double size = static_cast<double>(cell) * PANGO_SCALE * cell * PANGO_SCALE / line;
        pango_font_description_set_absolute_size(font, size);
    }
    return font;
}

}  // namespace

OsdComposer::OsdComposer() {
    // A font map of its own: several renderers draw text on their own threads at once.
    fontMap_ = pango_cairo_font_map_new();
    context_ = pango_font_map_create_context(fontMap_);
    cairo_font_options_t* options = cairo_font_options_create();
    // Unhinted metrics keep the line heights exactly what the cells ask for.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(context_, options);
    cairo_font_options_destroy(options);
}

OsdComposer::~OsdComposer() {
    DropLayouts();
    FreeSurfaces();
    if (lineFont_ != nullptr) {
        pango_font_description_free(lineFont_);
    }
    if (subtitleFont_ != nullptr) {
        pango_font_description_free(subtitleFont_);
    }
    g_object_unref(context_);
    g_object_unref(fontMap_);
}

// Resets the record of what the surface holds together with the surface, so a new one is never
// taken for already painted.
void OsdComposer::FreeSurfaces() {
    if (frame_ != nullptr) {
        cairo_surface_destroy(frame_);
        frame_ = nullptr;
    }
    width_ = 0;
    height_ = 0;
    frameSerial_ = 0;
    clean_ = false;
    composed_ = false;
}

// An unchanged size keeps the surface and its contents. When creation fails the composer is left
// without a surface, and the drawing methods then do nothing.
bool OsdComposer::Resize(int width, int height) {
    width = std::clamp(width, 1, kMaxSide);
    height = std::clamp(height, 1, kMaxSide);
    if (frame_ != nullptr && width == width_ && height == height_) {
        return true;
    }
    FreeSurfaces();
    cairo_surface_t* frame = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    // Cairo reports failure through an error surface and not through null; that object is released
    // like any other.
    if (cairo_surface_status(frame) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(frame);
        return false;
    }
    frame_ = frame;
    width_ = width;
    height_ = height;
    // Text is laid out for this kind of surface from now on.
    cairo_t* cr = cairo_create(frame_);
    pango_cairo_update_context(cr, context_);
    cairo_destroy(cr);
    FillBlack(frame_);
    clean_ = true;
    return true;
}

// A frameSerial_ of 0 stands for a black background, so the fill is skipped when the surface is
// already clean and black.
void OsdComposer::BeginBlack() {
    composed_ = false;
    if (frame_ == nullptr) {
        return;
    }
    if (!clean_ || frameSerial_ != 0) {
        FillBlack(frame_);
    }
    frameSerial_ = 0;
    clean_ = true;
}

// Blackens everything outside dest, at 4 bytes per pixel. dest must lie inside the surface, which
// BeginPicture checks; otherwise the lengths below would wrap. On a 640x480 surface with a 640x360
// picture at y 60, that is 60 rows above, 60 below and nothing at the sides.
void OsdComposer::FillAround(const tarv::render::Rect& dest) {
    cairo_surface_flush(frame_);
    unsigned char* data = cairo_image_surface_get_data(frame_);
    const size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(frame_));
    std::memset(data, 0, stride * static_cast<size_t>(dest.y));
    const int below = dest.y + dest.height;
    std::memset(data + stride * below, 0, stride * static_cast<size_t>(height_ - below));
    const size_t left = static_cast<size_t>(dest.x) * 4;
    const size_t right = static_cast<size_t>(width_ - dest.x - dest.width) * 4;
    for (int y = dest.y; y < below; ++y) {
        unsigned char* row = data + stride * static_cast<size_t>(y);
        std::memset(row, 0, left);
        std::memset(row + left + static_cast<size_t>(dest.width) * 4, 0, right);
    }
    cairo_surface_mark_dirty(frame_);
}

bool OsdComposer::BeginPicture(const std::shared_ptr<const PictureSnapshot>& picture,
                               const tarv::render::Rect& source, const tarv::render::Rect& dest) {
    composed_ = false;
    if (frame_ == nullptr) {
        return false;
    }
    // The position is compared with the size minus the extent, so that x + width cannot overflow
    // on odd input.
    const bool inside = picture && dest.width > 0 && dest.height > 0 && dest.x >= 0 &&
                        dest.y >= 0 && dest.x <= width_ - dest.width &&
                        dest.y <= height_ - dest.height;
    if (!inside) {
        BeginBlack();
        return false;
    }
    // The same picture, cut out and placed the same way, is still on the surface with nothing to
    // repair, so the costly scaling is skipped.
    if (clean_ && frameSerial_ == picture->Serial() && frameSource_ == source &&
        frameDest_ == dest) {
        return true;
    }
    cairo_surface_flush(frame_);
    unsigned char* data = cairo_image_surface_get_data(frame_);
    const int stride = cairo_image_surface_get_stride(frame_);
    uint8_t* at = data + static_cast<size_t>(dest.y) * stride + static_cast<size_t>(dest.x) * 4;
    ++scales_;
    const bool scaled = picture->ScaleToBGRX(source.x, source.y, source.width, source.height, at,
                                             stride, dest.width, dest.height, scaleScratch_);
    if (!scaled) {
        cairo_surface_mark_dirty(frame_);
        // Scaling may have stopped part way. Without this, BeginBlack could take the surface for
        // clean black and leave the remains visible.
        clean_ = false;
        BeginBlack();
        return false;
    }
    // After the picture: libswscale may write a few pixels past the end of a row, into the
    // band beside the picture (never past the surface's memory).
    FillAround(dest);
    frameSerial_ = picture->Serial();
    frameSource_ = source;
    frameDest_ = dest;
    clean_ = true;
    return true;
}

// Answers true when the surface was redrawn, false when nothing changed or there is no surface.
// The scene is taken by value so that its texts can be moved and its picture reference let go
// early.
bool OsdComposer::Compose(Scene scene) {
    if (frame_ == nullptr) {
        return false;
    }
    Shown next;
    // Only the serial number is remembered, so shown_ does not keep a decoder picture alive; 0
    // means no picture.
    next.serial = scene.picture ? scene.picture->Serial() : 0;
    next.source = scene.source;
    next.dest = scene.dest;
    next.lineBoxes = std::move(scene.lineBoxes);
    next.lines = std::move(scene.lines);
    next.lineColour = scene.lineColour;
    next.subtitleBox = scene.subtitleBox;
    next.subtitle = std::move(scene.subtitle);
    next.subtitleColour = scene.subtitleColour;
    next.recordingDot = scene.recordingDot;
    next.border = scene.border;
    // shown_ alone is not enough: after a resize or a font change the scene may be equal while the
    // surface no longer shows it.
    if (composed_ && next == shown_) {
        return false;
    }
    if (scene.picture) {
        // The result is not needed: on failure the background is black, and the overlays are still
        // drawn over it.
        BeginPicture(scene.picture, next.source, next.dest);
        // The decoder may have its buffer back while the text is drawn.
        scene.picture.reset();
    } else {
        BeginBlack();
    }
    DrawLines(next.lineBoxes, next.lines, next.lineColour);
    if (!next.subtitle.empty()) {
        DrawBlock(next.subtitleBox, next.subtitle, next.subtitleColour);
    }
    if (next.recordingDot) {
        DrawRecordingDot();
    }
    if (next.border) {
        DrawBorder();
    }
    // Recorded last, because BeginPicture and BeginBlack clear composed_ on their way.
    shown_ = std::move(next);
    composed_ = true;
    return true;
}

bool OsdComposer::SetFonts(const std::string& face1, int lineHeight, const std::string& face2,
                           int subtitleHeight) {
    lineHeight = std::clamp(lineHeight, 1, kMaxSide);
    subtitleHeight = std::clamp(subtitleHeight, 1, kMaxSide);
    // Must come before the fonts are freed: cached layouts are found by font pointer, and a new
    // font could get the address of an old one and match a stale layout.
    DropLayouts();
    composed_ = false;
    if (lineFont_ != nullptr) {
        pango_font_description_free(lineFont_);
    }
    if (subtitleFont_ != nullptr) {
        pango_font_description_free(subtitleFont_);
    }
    lineFont_ = FontForCell(context_, face1, lineHeight);
    subtitleFont_ = FontForCell(context_, face2, subtitleHeight);
    lineHeight_ = lineHeight;
    subtitleHeight_ = subtitleHeight;
    return lineFont_ != nullptr && subtitleFont_ != nullptr;
}

void OsdComposer::DropLayouts() {
    for (CachedLayout& cached : layouts_) {
        g_object_unref(cached.layout);
    }
    layouts_.clear();
}

// Finds or makes the laid-out text and reports its width in pixels. The cache keeps its reference:
// the caller uses the layout at once and does not release it, as a later call may evict it.
PangoLayout* OsdComposer::LayoutFor(PangoFontDescription* font, const std::string& text,
                                    int* width) {
    // A few layouts are kept: the lines and the subtitle of the last paints.
    constexpr size_t kKept = 8;
    ++layoutUse_;
    for (CachedLayout& cached : layouts_) {
        if (cached.font == font && cached.text == text) {
            cached.used = layoutUse_;
            *width = cached.width;
            return cached.layout;
        }
    }
    PangoLayout* layout = pango_layout_new(context_);
    pango_layout_set_font_description(layout, font);
    // Texts are UTF-8 from recorders and NVRs; Pango replaces what is not valid.
    pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
    int textHeight = 0;
    pango_layout_get_pixel_size(layout, width, &textHeight);
    // layoutUse_ serves as a clock, so the smallest stamp marks the layout unused for longest; the
    // ninth text replaces it.
    if (layouts_.size() >= kKept) {
        auto oldest = std::min_element(
            layouts_.begin(), layouts_.end(),
            [](const CachedLayout& a, const CachedLayout& b) { return a.used < b.used; });
        g_object_unref(oldest->layout);
        layouts_.erase(oldest);
    }
    layouts_.push_back({font, text, layout, *width, layoutUse_});
    return layout;
}

void OsdComposer::DrawText(PangoFontDescription* font, const tarv::osd::LineBox& box,
                           const std::string& text, uint32_t colour) {
    if (frame_ == nullptr || font == nullptr || text.empty() || box.right <= box.left ||
        box.bottom <= box.top) {
        return;
    }
    Drew();
    int textWidth = 0;
    PangoLayout* layout = LayoutFor(font, text, &textWidth);
    cairo_t* cr = cairo_create(frame_);
    // The clip keeps long text and tall glyphs inside the box.
    cairo_rectangle(cr, box.left, box.top, box.right - box.left, box.bottom - box.top);
    cairo_clip(cr);
    // Right-aligned text 120 pixels wide in a box ending at 600 starts at 480. If it is wider than
    // the box it starts left of it, and the clip cuts off its beginning, not its end.
    const double x = box.alignRight ? static_cast<double>(box.right) - textWidth : box.left;
    cairo_move_to(cr, x, box.top);
    SetColour(cr, colour);
    pango_cairo_show_layout(cr, layout);
    cairo_destroy(cr);
}

void OsdComposer::DrawLines(const std::vector<tarv::osd::LineBox>& boxes,
                            const std::vector<std::string>& texts, uint32_t colour) {
    // Boxes and texts pair up by index; whatever the longer list has over is ignored.
    for (size_t i = 0; i < boxes.size() && i < texts.size(); ++i) {
        DrawText(lineFont_, boxes[i], texts[i], colour);
    }
}

void OsdComposer::DrawBlock(const tarv::osd::LineBox& box, const std::string& text,
                            uint32_t colour) {
    DrawText(subtitleFont_, box, text, colour);
}

void OsdComposer::DrawRecordingDot() {
    if (frame_ == nullptr) {
        return;
    }
    Drew();
    cairo_t* cr = cairo_create(frame_);
    cairo_set_source_rgb(cr, 1.0, 0.0, 0.0);
    // A circle of radius 10 centred 14 pixels from the right edge and 15 from the top: on a
    // 640-pixel surface it spans x 616 to 636 and y 5 to 25.
    cairo_arc(cr, width_ - 24 + 10.0, 5 + 10.0, 10.0, 0.0, 2 * G_PI);
    cairo_fill(cr);
    cairo_destroy(cr);
}

void OsdComposer::DrawBorder(uint32_t colour) {
    if (frame_ == nullptr) {
        return;
    }
    Drew();
    cairo_t* cr = cairo_create(frame_);
    // Without antialiasing the ring stays one solid colour, with no blended pixels at its edges.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    SetColour(cr, colour);
    cairo_set_line_width(cr, 3.0);
    // Pixel centres one pixel in: the ring covers the three outermost rows and columns.
    cairo_rectangle(cr, 1.5, 1.5, width_ - 3.0, height_ - 3.0);
    cairo_stroke(cr);
    cairo_destroy(cr);
}
