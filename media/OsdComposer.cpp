#include "media/OsdComposer.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

void SetColour(cairo_t* cr, uint32_t colour) {
    cairo_set_source_rgb(cr, (colour & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0,
                         ((colour >> 16) & 0xFF) / 255.0);
}

void FillBlack(cairo_surface_t* surface) {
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
    const int line =
        pango_font_metrics_get_ascent(metrics) + pango_font_metrics_get_descent(metrics);
    pango_font_metrics_unref(metrics);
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
    FreeSurfaces();
    sws_freeContext(scaler_);
    if (lineFont_ != nullptr) {
        pango_font_description_free(lineFont_);
    }
    if (subtitleFont_ != nullptr) {
        pango_font_description_free(subtitleFont_);
    }
    g_object_unref(context_);
    g_object_unref(fontMap_);
}

void OsdComposer::FreeSurfaces() {
    if (frame_ != nullptr) {
        cairo_surface_destroy(frame_);
        frame_ = nullptr;
    }
    if (layer_ != nullptr) {
        cairo_surface_destroy(layer_);
        layer_ = nullptr;
    }
    width_ = 0;
    height_ = 0;
    layerSerial_ = 0;
}

bool OsdComposer::Resize(int width, int height) {
    width = std::clamp(width, 1, kMaxSide);
    height = std::clamp(height, 1, kMaxSide);
    if (frame_ != nullptr && width == width_ && height == height_) {
        return true;
    }
    FreeSurfaces();
    cairo_surface_t* frame = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_surface_t* layer = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(frame) != CAIRO_STATUS_SUCCESS ||
        cairo_surface_status(layer) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(frame);
        cairo_surface_destroy(layer);
        return false;
    }
    frame_ = frame;
    layer_ = layer;
    width_ = width;
    height_ = height;
    FillBlack(layer_);
    FillBlack(frame_);
    return true;
}

void OsdComposer::BeginBlack() {
    if (frame_ != nullptr) {
        FillBlack(frame_);
    }
}

bool OsdComposer::BeginPicture(const std::shared_ptr<const PictureSnapshot>& picture,
                               const tarv::render::Rect& source, const tarv::render::Rect& dest) {
    if (frame_ == nullptr) {
        return false;
    }
    const bool inside = picture && dest.width > 0 && dest.height > 0 && dest.x >= 0 &&
                        dest.y >= 0 && dest.x <= width_ - dest.width &&
                        dest.y <= height_ - dest.height;
    if (!inside) {
        BeginBlack();
        return false;
    }
    if (layerSerial_ != picture->Serial() || !(layerSource_ == source) || !(layerDest_ == dest)) {
        FillBlack(layer_);
        layerSerial_ = 0;
        unsigned char* data = cairo_image_surface_get_data(layer_);
        const int stride = cairo_image_surface_get_stride(layer_);
        uint8_t* at = data + static_cast<size_t>(dest.y) * stride + static_cast<size_t>(dest.x) * 4;
        ++scales_;
        if (!picture->ScaleToBGRX(source.x, source.y, source.width, source.height, at, stride,
                                  dest.width, dest.height, &scaler_)) {
            FillBlack(layer_);
            BeginBlack();
            return false;
        }
        cairo_surface_mark_dirty(layer_);
        layerSerial_ = picture->Serial();
        layerSource_ = source;
        layerDest_ = dest;
    }
    cairo_surface_flush(frame_);
    std::memcpy(cairo_image_surface_get_data(frame_), cairo_image_surface_get_data(layer_),
                static_cast<size_t>(cairo_image_surface_get_stride(layer_)) * height_);
    cairo_surface_mark_dirty(frame_);
    return true;
}

bool OsdComposer::SetFonts(const std::string& face1, int lineHeight, const std::string& face2,
                           int subtitleHeight) {
    lineHeight = std::clamp(lineHeight, 1, kMaxSide);
    subtitleHeight = std::clamp(subtitleHeight, 1, kMaxSide);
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

void OsdComposer::DrawText(PangoFontDescription* font, const tarv::osd::LineBox& box,
                           const std::string& text, uint32_t colour) {
    if (frame_ == nullptr || font == nullptr || text.empty() || box.right <= box.left ||
        box.bottom <= box.top) {
        return;
    }
    cairo_t* cr = cairo_create(frame_);
    pango_cairo_update_context(cr, context_);
    PangoLayout* layout = pango_layout_new(context_);
    pango_layout_set_font_description(layout, font);
    // Texts are UTF-8 from recorders and NVRs; Pango replaces what is not valid.
    pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
    int textWidth = 0;
    int textHeight = 0;
    pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
    cairo_rectangle(cr, box.left, box.top, box.right - box.left, box.bottom - box.top);
    cairo_clip(cr);
    const double x = box.alignRight ? static_cast<double>(box.right) - textWidth : box.left;
    cairo_move_to(cr, x, box.top);
    SetColour(cr, colour);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
    cairo_destroy(cr);
}

void OsdComposer::DrawLines(const std::vector<tarv::osd::LineBox>& boxes,
                            const std::vector<std::string>& texts, uint32_t colour) {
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
    cairo_t* cr = cairo_create(frame_);
    cairo_set_source_rgb(cr, 1.0, 0.0, 0.0);
    cairo_arc(cr, width_ - 24 + 10.0, 5 + 10.0, 10.0, 0.0, 2 * G_PI);
    cairo_fill(cr);
    cairo_destroy(cr);
}

void OsdComposer::DrawBorder(uint32_t colour) {
    if (frame_ == nullptr) {
        return;
    }
    cairo_t* cr = cairo_create(frame_);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    SetColour(cr, colour);
    cairo_set_line_width(cr, 3.0);
    // Pixel centres one pixel in: the ring covers the three outermost rows and columns.
    cairo_rectangle(cr, 1.5, 1.5, width_ - 3.0, height_ - 3.0);
    cairo_stroke(cr);
    cairo_destroy(cr);
}
