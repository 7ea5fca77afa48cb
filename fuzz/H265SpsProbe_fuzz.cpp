// The reader of H.265 sequence parameter sets, over whole Annex B access units and over bare
// sets.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/H265SpsProbe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)H265StreamOutputsInOrder(data, size);
    const std::vector<uint8_t> rbsp(data, data + size);
    (void)H265SpsOutputsInOrder(rbsp);
    return 0;
}
