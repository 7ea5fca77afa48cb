// What a handle of libfisheyesw holds: the option fields set so far, which of them are known,
// and the sampling table of the view it rendered last.
#pragma once

#include <cstdint>
#include <memory>

#include "fisheye/MapKey.h"
#include "fisheye/SamplingMap.h"
#include "fisheye/fisheyesw.h"

struct FisheyeInstance {
  public:
    // Takes the masked fields of the block, or none of them when one is not acceptable.
    int SetOption(const FisheyeOptionBlock& block);

    // Renders the view into the output region.
    int OneFrame();

  private:
    FisheyeOptionBlock fields_{};  // mask unused; position, view type, angles zero at first
    uint32_t known_ = 0;           // the FISHEYE_SET_* bits set so far
    std::shared_ptr<const fisheye::SamplingMap> map_;
    fisheye::MapKey mapKey_;
};
