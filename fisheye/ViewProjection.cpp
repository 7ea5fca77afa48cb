/*
 * Maps an output pixel to a point in the input picture in two steps: PixelDirection turns the
 * pixel into a direction in the camera's frame, and LensPoint turns that direction into lens
 * coordinates. The constructor prepares the axes and focal length that the rectilinear case reads;
 * the panorama and perimeter cases work straight from the copied key. Either step can answer
 * false, and SamplingMap::Build then marks the pixel black.
 */
#include "fisheye/ViewProjection.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace fisheye {
namespace {

constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;

Direction Cross(const Direction& a, const Direction& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The direction at angle theta from the optical axis and azimuth phi, both in degrees.
Direction FromPolar(double thetaDegrees, double phiDegrees) {
    const double theta = thetaDegrees * kRadiansPerDegree;
    const double phi = phiDegrees * kRadiansPerDegree;
    return {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
}

}  // namespace

ViewProjection::ViewProjection(const MapKey& key) : key_(key) {
    if (key_.viewType != FISHEYE_VIEW_RECTILINEAR)
        return;
    const double azimuth = key_.azimuth * kRadiansPerDegree;
    const double elevation = key_.elevation * kRadiansPerDegree;
    if (key_.position == FISHEYE_POSITION_WALL) {
        // Y points down in the picture, so a positive elevation needs a negative y to raise the
        // view.
        forward_ = {std::sin(azimuth) * std::cos(elevation), -std::sin(elevation),
                    std::cos(azimuth) * std::cos(elevation)};
        down_ = {std::sin(azimuth) * std::sin(elevation), std::cos(elevation),
                 std::cos(azimuth) * std::sin(elevation)};
    } else {
        // Elevation 90 looks along the optical axis, 0 at the lens rim.
        const double theta = std::numbers::pi / 2 - elevation;
        forward_ = {std::sin(theta) * std::cos(azimuth), std::sin(theta) * std::sin(azimuth),
                    std::cos(theta)};
        // At elevation 0 this is (0, 0, 1): moving down the ceiling picture leads from the rim
        // towards the lens centre.
        down_ = {-std::cos(theta) * std::cos(azimuth), -std::cos(theta) * std::sin(azimuth),
                 std::sin(theta)};
        // Must come before the cross product: right_ then flips along with down_, so the ground
        // picture is turned by 180 degrees rather than mirrored.
        if (key_.position == FISHEYE_POSITION_GROUND)
            down_ = {-down_.x, -down_.y, -down_.z};
    }
    right_ = Cross(down_, forward_);
    // Zoom 100 gives 90 degrees, so a 640-pixel region has a focal length of 320 / tan 45 = 320
    // pixels. A zoom of 0 would divide by zero.
    const double fieldOfView = 9000.0 / key_.zoom * kRadiansPerDegree;
    focal_ = (key_.regionWidth / 2.0) / std::tan(fieldOfView / 2);
}

bool ViewProjection::StripDirection(double u, double v, double degreesPerPixel, double startAzimuth,
                                    int stripHeight, Direction* direction) const {
    // The ceiling shows the horizon in the strip's top row, the ground in its bottom row.
    const double fromHorizon =
        key_.position == FISHEYE_POSITION_GROUND ? stripHeight - (v + 0.5) : v + 0.5;
    // With 1 degree per pixel on the ceiling, row 0 gives theta 89.5 and row 90 gives -0.5. A
    // negative theta would come out on the far side of the centre, at the opposite azimuth, so it
    // is refused.
    const double theta = 90.0 - fromHorizon * degreesPerPixel;
    if (theta < 0)
        return false;
    *direction = FromPolar(theta, startAzimuth + (u + 0.5) * degreesPerPixel);
    return true;
}

bool ViewProjection::PixelDirection(int u, int v, Direction* direction) const {
    const double width = key_.regionWidth;
    const double height = key_.regionHeight;
    switch (key_.viewType) {
        case FISHEYE_VIEW_RECTILINEAR: {
            // Offsets are taken from the pixel's centre. The direction is left unnormalised, since
            // LensPoint depends on ratios of its components alone.
            const double a = (u + 0.5 - width / 2) / focal_;
            const double b = (v + 0.5 - height / 2) / focal_;
            *direction = {forward_.x + a * right_.x + b * down_.x,
                          forward_.y + a * right_.y + b * down_.y,
                          forward_.z + a * right_.z + b * down_.z};
            return true;
        }
        case FISHEYE_VIEW_PANORAMA:
            if (key_.position == FISHEYE_POSITION_WALL) {
                const double longitude = (-90.0 + 180.0 * (u + 0.5) / width) * kRadiansPerDegree;
                // In a region 360 wide and 400 high, the top row computes 99.75 degrees and is
                // clamped to 90, so rows past the pole repeat it.
                const double latitude =
                    std::clamp((height / 2 - v - 0.5) * 180.0 / width, -90.0, 90.0) *
                    kRadiansPerDegree;
                *direction = {std::sin(longitude) * std::cos(latitude), -std::sin(latitude),
                              std::cos(longitude) * std::cos(latitude)};
                return true;
            }
            return StripDirection(u, v, 360.0 / width, key_.rotation, key_.regionHeight, direction);
        case FISHEYE_VIEW_PERIMETER: {
            // An odd height gives the lower strip the extra row: 101 rows split into 50 and 51.
            const int half = key_.regionHeight / 2;
            if (v < half)
                return StripDirection(u, v, 180.0 / width, key_.rotation, half, direction);
            return StripDirection(u, v - half, 180.0 / width, key_.rotation + 180.0,
                                  key_.regionHeight - half, direction);
        }
        default:
            return false;
    }
}

bool ViewProjection::LensPoint(const Direction& d, double* x, double* y) const {
    const double sideways = std::hypot(d.x, d.y);
    const double theta = std::atan2(sideways, d.z);  // 0 to pi
    if (theta > std::numbers::pi / 2)
        return false;
    // Distance grows linearly with the angle: with radius 500, 45 degrees lands 250 pixels from
    // the centre and 90 degrees on the rim.
    const double distance = key_.lensRadius * theta / (std::numbers::pi / 2);
    // On the optical axis the azimuth is undefined, and dividing by sideways would give NaN.
    if (sideways > 0) {
        *x = key_.lensCentreX + distance * d.x / sideways;
        *y = key_.lensCentreY + distance * d.y / sideways;
    } else {
        *x = key_.lensCentreX;
        *y = key_.lensCentreY;
    }
    return true;
}

}  // namespace fisheye
