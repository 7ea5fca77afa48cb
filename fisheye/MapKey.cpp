/*
 * Reduces an option block to the values that decide a sampling table, and hashes them for the
 * cache. From brings angles and zoom into one normal form and leaves fields the chosen view does
 * not use at their defaults, so that blocks describing the same view share one table.
 */
#include "fisheye/MapKey.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace fisheye {

double WrapDegrees(double degrees) {
    // fmod keeps the sign of its argument: 725 gives 5, while -90 stays -90 and becomes 270 below.
    double wrapped = std::fmod(degrees, 360.0);
    if (wrapped < 0)
        wrapped += 360.0;
    if (wrapped >= 360.0)  // a tiny negative angle rounds up to 360
        wrapped = 0;
    // The two zeros compare equal but differ in their bits, which the hash reads; equal keys must
    // hash alike.
    return wrapped + 0.0;  // -0 becomes +0
}

MapKey MapKey::From(const FisheyeOptionBlock& block) {
    MapKey key;
    key.inputWidth = block.inputWidth;
    key.inputHeight = block.inputHeight;
    key.inputStride = block.inputStride;
    key.lensCentreX = block.lensCentreX;
    key.lensCentreY = block.lensCentreY;
    key.lensRadius = block.lensRadius;
    // Widened first because the difference of two int32_t values can overflow.
    key.regionWidth = static_cast<int32_t>(static_cast<int64_t>(block.regionRight) -
                                           static_cast<int64_t>(block.regionLeft));
    key.regionHeight = static_cast<int32_t>(static_cast<int64_t>(block.regionBottom) -
                                            static_cast<int64_t>(block.regionTop));
    key.position = block.cameraPosition;
    key.viewType = block.viewType;
    const bool wall = block.cameraPosition == FISHEYE_POSITION_WALL;
    if (block.viewType == FISHEYE_VIEW_RECTILINEAR) {
        if (wall) {
            key.azimuth = WrapDegrees(block.wallPan);
            key.elevation = std::clamp(static_cast<double>(block.tilt), -90.0, 90.0) + 0.0;
        } else {
            key.azimuth = WrapDegrees(block.pan);
            // Off the wall the sign of tilt is dropped, so -30 and 30 share a table; a wall camera
            // keeps them apart.
            key.elevation = std::min(std::fabs(static_cast<double>(block.tilt)), 90.0);
        }
        key.zoom = std::clamp(block.zoom, 100, 800);
    } else if (!wall) {
        // A wall view that is not rectilinear takes no angle at all, so turning it leaves the key
        // unchanged.
        key.rotation = WrapDegrees(block.rotation);
    }
    return key;
}

size_t MapKeyHash::operator()(const MapKey& key) const {
    const int32_t ints[] = {key.inputWidth,  key.inputHeight, key.inputStride, key.lensCentreX,
                            key.lensCentreY, key.lensRadius,  key.regionWidth, key.regionHeight,
                            key.position,    key.viewType,    key.zoom};
    size_t h = 0;
    auto mix = [&h](uint64_t v) {
        h ^= std::hash<uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    };
    for (int32_t v : ints)
        mix(static_cast<uint32_t>(v));
    for (double d : {key.azimuth, key.elevation, key.rotation}) {
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        mix(bits);
    }
    return h;
}

}  // namespace fisheye
