// A view's sampling table: for every pixel of the output region, where to read the input
// picture (the top-left of four neighbours and two weights) or that the pixel is black. Built
// once per view and shared read-only; rendering a picture is then one pass over the table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fisheye/MapKey.h"

namespace fisheye {

class SamplingMap {
  public:
    // Builds the table of a view whose key holds acceptable values. Throws std::bad_alloc.
    static std::shared_ptr<const SamplingMap> Build(const MapKey& key);

    // Writes the region (width x height of the key) at (left, top) of the output picture from
    // the input picture the key describes.
    void Render(const uint8_t* input, uint8_t* output, int32_t outputStride, int32_t left,
                int32_t top) const;

    // The memory the table holds.
    size_t Bytes() const { return sizeof(*this) + samples_.capacity() * sizeof(Sample); }

  private:
    struct Sample {
        uint32_t offset;   // byte offset of the top-left neighbour, kBlack for none
        uint16_t weightX;  // 0-256: the share of the right-hand neighbours
        uint16_t weightY;  // 0-256: the share of the lower neighbours
    };
    static constexpr uint32_t kBlack = UINT32_MAX;

    SamplingMap() = default;

    int32_t width_ = 0;
    int32_t height_ = 0;
    uint32_t stepRight_ = 0;  // bytes to the right-hand neighbour (0 in a one-column input)
    uint32_t stepDown_ = 0;   // bytes to the lower neighbour (0 in a one-row input)
    std::vector<Sample> samples_;
};

}  // namespace fisheye
