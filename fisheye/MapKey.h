// Every value that shapes a sampling table, read from an option block the way the views use
// it: the zoom within 100-800, angles within one turn, the ceiling and ground tilt by
// magnitude, and the fields a view does not use set to zero, so that blocks showing the same
// view share one table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fisheye/fisheyesw.h"

namespace fisheye {

struct MapKey {
    int32_t inputWidth = 0;
    int32_t inputHeight = 0;
    int32_t inputStride = 0;
    int32_t lensCentreX = 0;
    int32_t lensCentreY = 0;
    int32_t lensRadius = 0;
    int32_t regionWidth = 0;
    int32_t regionHeight = 0;
    int32_t position = 0;
    int32_t viewType = 0;
    // Degrees. Rectilinear views: the view's azimuth (pan, or wall pan on a wall) in [0, 360)
    // and its elevation (ceiling and ground: |tilt| within 0-90; wall: tilt within -90..90).
    // Ceiling and ground panoramas and perimeters: the rotation in [0, 360).
    double azimuth = 0;
    double elevation = 0;
    double rotation = 0;
    int32_t zoom = 0;  // rectilinear views only: 100-800

    // The key of the view a block describes; the block's sizes, lens, position, view type and
    // angles must already be acceptable (the region only gives its width and height).
    static MapKey From(const FisheyeOptionBlock& block);

    bool operator==(const MapKey&) const = default;
};

struct MapKeyHash {
    size_t operator()(const MapKey& key) const;
};

// An angle in degrees brought into [0, 360), with -0 read as 0.
double WrapDegrees(double degrees);

}  // namespace fisheye
