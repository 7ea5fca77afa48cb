// The reader of MPEG-4 video object layer headers, over whole frames and over bare headers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/Mpeg4VolProbe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)Mpeg4StreamOutputsInOrder(data, size);
    const std::vector<uint8_t> vol(data, data + size);
    (void)Mpeg4VolOutputsInOrder(vol);
    return 0;
}
