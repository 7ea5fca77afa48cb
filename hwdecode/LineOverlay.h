// A line of the overlay set between two points, of a width, opaque.
#pragma once

#include "hwdecode/Overlay.h"

namespace hwdecode {

class LineOverlay : public Overlay {
  public:
    LineOverlay(int x0, int y0, int x1, int y1, int width, uint32_t colour);
    int32_t Draw(cairo_t* cr) override;

    double X0() const { return x0_; }
    double Y0() const { return y0_; }
    double X1() const { return x1_; }
    double Y1() const { return y1_; }
    double Width() const { return width_; }

  private:
    double x0_, y0_, x1_, y1_;
    double width_;
};

}  // namespace hwdecode
