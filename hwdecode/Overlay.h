// A drawable piece of the display device's overlay set: a line, a text or a bitmap, drawn with
// Cairo into the device's back buffer. The device that makes an overlay owns it; the overlay
// store only names it. Colours are COLORREF values (0x00BBGGRR) under an alpha byte.
#pragma once

#include <cairo.h>

#include <cstdint>

namespace hwdecode {

class Overlay {
  public:
    explicit Overlay(uint32_t colour, uint8_t alpha = 255) : colour_(colour), alpha_(alpha) {}
    virtual ~Overlay() = default;
    Overlay(const Overlay&) = delete;
    Overlay& operator=(const Overlay&) = delete;

    // 0 when drawn.
    virtual int32_t Draw(cairo_t* cr) = 0;

    void SetColour(uint32_t colour) { colour_ = colour & 0xFFFFFF; }
    uint32_t Colour() const { return colour_; }
    uint8_t Alpha() const { return alpha_; }

  protected:
    void UseColour(cairo_t* cr) const {
        cairo_set_source_rgba(cr, (colour_ & 0xFF) / 255.0, ((colour_ >> 8) & 0xFF) / 255.0,
                              ((colour_ >> 16) & 0xFF) / 255.0, alpha_ / 255.0);
    }

  private:
    uint32_t colour_;
    uint8_t alpha_;
};

}  // namespace hwdecode
