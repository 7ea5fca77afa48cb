// Feeds the MJPEG assembler payloads cut from the input: each payload is preceded by a 16-bit
// length (cut to what is left). The first byte picks whole-picture or RTP/JPEG mode by what
// the first payload starts with, so both roads are reached.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/CMJPEGAssembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CMJPEGAssembler assembler;
    size_t at = 0;
    int64_t sequence = 0;
    while (at + 2 <= size) {
        size_t n = (size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        if (n > size - at) {
            n = size - at;
        }
        // A copy of exactly the payload, so any read past it is caught.
        const std::vector<uint8_t> payload(data + at, data + at + n);
        assembler.AddData(sequence, sequence, payload.data(), static_cast<uint32_t>(n), -1, 0, 0);
        ++sequence;
        at += n;
        AssembledFrame* frame = assembler.Frame();
        if (frame != nullptr && frame->length > 0) {
            if (frame->length > CAssembler::kMaxGather) {
                __builtin_trap();
            }
            frame->length = 0;
        }
    }
    return 0;
}
