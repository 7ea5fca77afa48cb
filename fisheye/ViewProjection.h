// The geometry of the views: which direction an output pixel looks along, and where the lens
// puts a direction in the input picture.
#pragma once

#include "fisheye/MapKey.h"

namespace fisheye {

struct Direction {
    double x = 0;
    double y = 0;
    double z = 0;
};

class ViewProjection {
  public:
    explicit ViewProjection(const MapKey& key);

    // The direction in the camera's frame that region pixel (u, v) shows; false when the view
    // has nothing there (past the lens centre in a panorama).
    bool PixelDirection(int u, int v, Direction* direction) const;

    // Where the lens puts a direction, in input picture coordinates; false beyond 90 degrees
    // from the optical axis.
    bool LensPoint(const Direction& direction, double* x, double* y) const;

  private:
    bool StripDirection(double u, double v, double degreesPerPixel, double startAzimuth,
                        int stripHeight, Direction* direction) const;

    MapKey key_;
    // Rectilinear views: forward, right and down axes, and the focal length in pixels.
    Direction forward_;
    Direction right_;
    Direction down_;
    double focal_ = 1;
};

}  // namespace fisheye
