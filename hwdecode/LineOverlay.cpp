/*
 * Strokes one straight line with Cairo in the overlay's colour and puts the context's drawing
 * state back afterwards.
 */
#include "hwdecode/LineOverlay.h"

namespace hwdecode {

// The base constructor stores the colour as given, so the top byte is masked off here.
LineOverlay::LineOverlay(int x0, int y0, int x1, int y1, int width, uint32_t colour)
    : Overlay(colour & 0xFFFFFF, 255), x0_(x0), y0_(y0), x1_(x1), y1_(y1), width_(width) {}

int32_t LineOverlay::Draw(cairo_t* cr) {
    if (cr == nullptr) {
        return -1;
    }
    cairo_save(cr);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_line_width(cr, width_);
    UseColour(cr);
    cairo_move_to(cr, x0_, y0_);
    cairo_line_to(cr, x1_, y1_);
    cairo_stroke(cr);
    cairo_restore(cr);
    return cairo_status(cr) == CAIRO_STATUS_SUCCESS ? 0 : -1;
}

}  // namespace hwdecode
