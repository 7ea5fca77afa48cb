#include "fisheye/SamplingMap.h"

#include <cmath>
#include <cstring>

#include "fisheye/ViewProjection.h"

namespace fisheye {
namespace {

// One axis of a bilinear sample at continuous coordinate c (pixel i covers [i, i+1)) in a
// picture `size` pixels long: the first neighbour and the 0-256 weight of the second. Samples
// within half a pixel of an edge take the edge pixel.
void Neighbours(double c, int32_t size, int32_t* first, uint16_t* weight) {
    if (size < 2) {
        *first = 0;
        *weight = 0;
        return;
    }
    const double position = c - 0.5;
    double start = std::floor(position);
    double fraction = position - start;
    if (start < 0) {
        start = 0;
        fraction = 0;
    } else if (start > size - 2) {
        start = size - 2;
        fraction = 1;
    }
    long scaled = std::lround(fraction * 256);
    *first = static_cast<int32_t>(start);
    *weight = static_cast<uint16_t>(scaled);
}

constexpr uint64_t kLanes = 0x00FF00FF00FF00FFull;
constexpr uint64_t kHalf = 0x0080008000800080ull;
constexpr uint32_t kOpaqueBlack = 0xFF000000u;  // B, G, R 0 and alpha 255, little-endian

// The four bytes of a pixel, each in the low half of a 16-bit lane.
inline uint64_t Spread(const uint8_t* pixel) {
    uint32_t word;
    std::memcpy(&word, pixel, 4);
    uint64_t x = word;
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFull;
    return (x | (x << 8)) & kLanes;
}

inline uint32_t Pack(uint64_t lanes) {
    lanes = (lanes | (lanes >> 8)) & 0x0000FFFF0000FFFFull;
    return static_cast<uint32_t>(lanes | (lanes >> 16));
}

}  // namespace

std::shared_ptr<const SamplingMap> SamplingMap::Build(const MapKey& key) {
    std::shared_ptr<SamplingMap> map(new SamplingMap);
    map->width_ = key.regionWidth;
    map->height_ = key.regionHeight;
    map->stepRight_ = key.inputWidth > 1 ? 4 : 0;
    map->stepDown_ = key.inputHeight > 1 ? static_cast<uint32_t>(key.inputStride) : 0;
    map->samples_.resize(static_cast<size_t>(key.regionWidth) *
                         static_cast<size_t>(key.regionHeight));

    const ViewProjection projection(key);
    Sample* sample = map->samples_.data();
    for (int32_t v = 0; v < key.regionHeight; ++v) {
        for (int32_t u = 0; u < key.regionWidth; ++u, ++sample) {
            Direction direction;
            double x = 0;
            double y = 0;
            if (!projection.PixelDirection(u, v, &direction) ||
                !projection.LensPoint(direction, &x, &y) || !(x >= 0 && x <= key.inputWidth) ||
                !(y >= 0 && y <= key.inputHeight)) {
                *sample = {kBlack, 0, 0};
                continue;
            }
            int32_t column = 0;
            int32_t row = 0;
            Neighbours(x, key.inputWidth, &column, &sample->weightX);
            Neighbours(y, key.inputHeight, &row, &sample->weightY);
            sample->offset = static_cast<uint32_t>(static_cast<uint64_t>(row) *
                                                       static_cast<uint64_t>(key.inputStride) +
                                                   static_cast<uint64_t>(column) * 4);
        }
    }
    return map;
}

void SamplingMap::Render(const uint8_t* input, uint8_t* output, int32_t outputStride, int32_t left,
                         int32_t top) const {
    const Sample* sample = samples_.data();
    for (int32_t v = 0; v < height_; ++v) {
        uint8_t* out = output + static_cast<size_t>(top + v) * static_cast<size_t>(outputStride) +
                       static_cast<size_t>(left) * 4;
        for (int32_t u = 0; u < width_; ++u, ++sample, out += 4) {
            uint32_t pixel = kOpaqueBlack;
            if (sample->offset != kBlack) {
                const uint8_t* p00 = input + sample->offset;
                const uint8_t* p10 = p00 + stepDown_;
                const uint64_t wx = sample->weightX;
                const uint64_t wy = sample->weightY;
                // The four channels side by side in 16-bit lanes: each blend of two 8-bit
                // values by weights adding up to 256 stays within its lane.
                const uint64_t upper =
                    ((Spread(p00) * (256 - wx) + Spread(p00 + stepRight_) * wx + kHalf) >> 8) &
                    kLanes;
                const uint64_t lower =
                    ((Spread(p10) * (256 - wx) + Spread(p10 + stepRight_) * wx + kHalf) >> 8) &
                    kLanes;
                pixel =
                    Pack(((upper * (256 - wy) + lower * wy + kHalf) >> 8) & kLanes) | kOpaqueBlack;
            }
            std::memcpy(out, &pixel, 4);
        }
    }
}

}  // namespace fisheye
