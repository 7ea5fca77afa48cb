// The reader of H.264 sequence parameter sets, over whole Annex B streams and over bare sets.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/H264SpsProbe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)H264StreamOutputsInOrder(data, size);
    const std::vector<uint8_t> rbsp(data, data + size);
    (void)H264SpsOutputsInOrder(rbsp);
    return 0;
}
