// The recording icon of the overlay set: a BMP picture (opaque black transparent) drawn with its
// top-left corner at a position. A picture that cannot be read leaves the overlay empty; it then
// draws nothing.
#pragma once

#include <cairo.h>

#include <string>

#include "hwdecode/Overlay.h"

namespace hwdecode {

class BitmapOverlay : public Overlay {
  public:
    BitmapOverlay(int x, int y, const std::string& path);
    ~BitmapOverlay() override;
    int32_t Draw(cairo_t* cr) override;

    int X() const { return x_; }
    int Y() const { return y_; }
    bool Loaded() const { return image_ != nullptr; }

    // The icon's path as a record gives it (".\Styles\recording_icon.bmp"), with the
    // separators of this system.
    static std::string LocalPath(const std::string& recordPath);

  private:
    int x_;
    int y_;
    cairo_surface_t* image_ = nullptr;
};

}  // namespace hwdecode
