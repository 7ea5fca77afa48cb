// Fixtures for the dewarp library's suites: a fisheye picture of a "direction-coloured" world
// and the directions that each view's pixels must show, written from the library's model.
//
// The world's colour in direction d (a unit vector in the camera's frame: X image right,
// Y image down, Z the optical axis) is B, G, R = 128 + 127 * (dx, dy, dz). The picture is that
// world seen through an equidistant 180-degree lens centred in the picture with a radius of
// half its height, so decoding a dewarped pixel's colour tells which direction it shows.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <optional>
#include <vector>

#include "fisheye/fisheyesw.h"

namespace fisheye_test {

constexpr double kDegree = std::numbers::pi / 180.0;

struct Dir {
    double x = 0;
    double y = 0;
    double z = 0;
};

inline Dir Normalize(Dir d) {
    const double n = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    return {d.x / n, d.y / n, d.z / n};
}

inline double AngleDegrees(Dir a, Dir b) {
    a = Normalize(a);
    b = Normalize(b);
    const double c = a.x * b.x + a.y * b.y + a.z * b.z;
    return std::acos(std::fmax(-1.0, std::fmin(1.0, c))) / kDegree;
}

// Angle from the optical axis.
inline double ThetaDegrees(Dir d) {
    return std::atan2(std::hypot(d.x, d.y), d.z) / kDegree;
}

struct Picture {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<uint8_t> bytes;

    Picture(int w, int h, uint32_t fill = 0) : width(w), height(h), stride(w * 4) {
        bytes.resize(static_cast<size_t>(stride) * h);
        for (size_t i = 0; i < bytes.size(); i += 4)
            std::memcpy(&bytes[i], &fill, 4);
    }
    uint8_t* At(int x, int y) { return &bytes[static_cast<size_t>(y) * stride + x * 4]; }
    uint32_t Word(int x, int y) {
        uint32_t w;
        std::memcpy(&w, At(x, y), 4);
        return w;
    }
};

inline Picture MakeFisheyeWorld(int width, int height) {
    Picture picture(width, height);
    const double cx = width / 2;
    const double cy = height / 2;
    const double radius = height / 2;
    for (int j = 0; j < height; ++j) {
        for (int i = 0; i < width; ++i) {
            uint8_t* p = picture.At(i, j);
            const double dx = i + 0.5 - cx;
            const double dy = j + 0.5 - cy;
            const double r = std::hypot(dx, dy);
            const double theta = r / radius * 90.0 * kDegree;
            p[3] = 255;
            if (theta > 90.0 * kDegree) {
                p[0] = p[1] = p[2] = 0;
                continue;
            }
            const double s = std::sin(theta);
            const Dir d{s * dx / r, s * dy / r, std::cos(theta)};
            p[0] = static_cast<uint8_t>(std::lround(128 + 127 * d.x));
            p[1] = static_cast<uint8_t>(std::lround(128 + 127 * d.y));
            p[2] = static_cast<uint8_t>(std::lround(128 + 127 * d.z));
        }
    }
    return picture;
}

inline Dir Decode(const uint8_t* bgra) {
    return {(bgra[0] - 128) / 127.0, (bgra[1] - 128) / 127.0, (bgra[2] - 128) / 127.0};
}

// A view as the block gives it.
struct View {
    int position = FISHEYE_POSITION_CEILING;
    int viewType = FISHEYE_VIEW_RECTILINEAR;
    float wallPan = 0;
    float tilt = 0;
    float pan = 0;
    int zoom = 100;
    float rotation = 0;
};

inline Dir Cross(Dir a, Dir b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

inline Dir Polar(double thetaDegrees, double phiDegrees) {
    const double t = thetaDegrees * kDegree;
    const double p = phiDegrees * kDegree;
    return {std::sin(t) * std::cos(p), std::sin(t) * std::sin(p), std::cos(t)};
}

// The forward direction of a flat view: on the ceiling and the ground pan is the azimuth and
// |tilt| the angle below (above) the horizon; on a wall, wall pan turns right and tilt up.
inline Dir Forward(const View& view) {
    if (view.position == FISHEYE_POSITION_WALL) {
        const double l = view.wallPan * kDegree;
        const double b = view.tilt * kDegree;
        return {std::sin(l) * std::cos(b), -std::sin(b), std::cos(l) * std::cos(b)};
    }
    return Polar(90.0 - std::fabs(view.tilt), view.pan);
}

// The direction that pixel (u, v) of a width x height region shows; nullopt where the view
// has nothing (black).
inline std::optional<Dir> Expected(const View& view, int width, int height, int u, int v) {
    const double w = width;
    const double h = height;
    if (view.viewType == FISHEYE_VIEW_RECTILINEAR) {
        const Dir f = Forward(view);
        Dir down;
        if (view.position == FISHEYE_POSITION_WALL) {
            const double l = view.wallPan * kDegree;
            const double b = view.tilt * kDegree;
            down = {std::sin(l) * std::sin(b), std::cos(b), std::cos(l) * std::sin(b)};
        } else {
            const double t = (90.0 - std::fabs(view.tilt)) * kDegree;
            const double p = view.pan * kDegree;
            down = {-std::cos(t) * std::cos(p), -std::cos(t) * std::sin(p), std::sin(t)};
            if (view.position == FISHEYE_POSITION_GROUND)
                down = {-down.x, -down.y, -down.z};
        }
        const Dir right = Cross(down, f);
        const int zoom = view.zoom < 100 ? 100 : view.zoom > 800 ? 800 : view.zoom;
        const double focal = (w / 2) / std::tan(9000.0 / zoom / 2 * kDegree);
        const double a = (u + 0.5 - w / 2) / focal;
        const double b = (v + 0.5 - h / 2) / focal;
        return Dir{f.x + a * right.x + b * down.x, f.y + a * right.y + b * down.y,
                   f.z + a * right.z + b * down.z};
    }
    if (view.position == FISHEYE_POSITION_WALL) {
        const double l = (-90.0 + 180.0 * (u + 0.5) / w) * kDegree;
        double lat = (h / 2 - v - 0.5) * 180.0 / w;
        lat = std::fmax(-90.0, std::fmin(90.0, lat)) * kDegree;
        return Dir{std::sin(l) * std::cos(lat), -std::sin(lat), std::cos(l) * std::cos(lat)};
    }
    // Strips: the whole region (panorama, 360 degrees) or its two halves (perimeter, 180 each).
    double step = 360.0 / w;
    double start = view.rotation;
    int stripRow = v;
    int stripHeight = height;
    if (view.viewType == FISHEYE_VIEW_PERIMETER) {
        step = 180.0 / w;
        if (v >= height / 2) {
            start += 180.0;
            stripRow = v - height / 2;
            stripHeight = height - height / 2;
        } else {
            stripHeight = height / 2;
        }
    }
    const double rows =
        view.position == FISHEYE_POSITION_GROUND ? stripHeight - stripRow - 0.5 : stripRow + 0.5;
    const double theta = 90.0 - rows * step;
    if (theta < 0)
        return std::nullopt;
    return Polar(theta, start + (u + 0.5) * step);
}

// A handle that is released at the end of the scope.
class Dewarper {
  public:
    Dewarper() { initialResult = Fisheye_Initial(&handle, FISHEYE_INTERFACE_CODE); }
    ~Dewarper() { Fisheye_Release(&handle); }
    Dewarper(const Dewarper&) = delete;
    Dewarper& operator=(const Dewarper&) = delete;

    int Set(const FisheyeOptionBlock& block) { return Fisheye_SetOption(handle, &block); }
    int Frame() { return Fisheye_OneFrame(handle); }

    // Input, output, lens and the whole output as the region, as a caller sets them up.
    int SetPictures(Picture& input, Picture& output) {
        FisheyeOptionBlock b{};
        b.mask = 0x3F;
        b.inputWidth = input.width;
        b.inputHeight = input.height;
        b.inputStride = input.stride;
        b.inputFormat = FISHEYE_FORMAT_BGRA;
        b.inputBuffer = input.bytes.data();
        b.outputWidth = output.width;
        b.outputHeight = output.height;
        b.outputStride = output.stride;
        b.outputFormat = FISHEYE_FORMAT_BGRA;
        b.outputBuffer = output.bytes.data();
        b.lensCentreX = input.width / 2;
        b.lensCentreY = input.height / 2;
        b.lensRadius = input.height / 2;
        if (int rc = Set(b); rc != 0)
            return rc;
        return SetRegion(0, 0, output.width, output.height);
    }
    int SetRegion(int left, int top, int right, int bottom) {
        FisheyeOptionBlock b{};
        b.mask = FISHEYE_SET_REGION;
        b.regionLeft = left;
        b.regionTop = top;
        b.regionRight = right;
        b.regionBottom = bottom;
        return Set(b);
    }
    int SetView(const View& view) {
        FisheyeOptionBlock b{};
        b.mask = 0x1FC0;  // position, view type and the five angles
        b.cameraPosition = view.position;
        b.viewType = view.viewType;
        b.wallPan = view.wallPan;
        b.tilt = view.tilt;
        b.pan = view.pan;
        b.zoom = view.zoom;
        b.rotation = view.rotation;
        return Set(b);
    }

    FisheyeHandle handle = nullptr;
    int initialResult = -100;
};

}  // namespace fisheye_test
