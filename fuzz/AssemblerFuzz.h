// The shared harness of the assembler fuzz targets: payloads cut from the input, each preceded
// by a 16-bit length (cut to what is left), handed to an assembler one by one as exact copies
// (so a read past a payload is caught); every stored frame must stay within the gather cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/CAssembler.h"

// Feeds the input to the assembler; marker and mode come from the first byte when
// `controlByte` is set (bit 0 the RTP marker of every other payload, bit 1 mode 1).
inline void FuzzAssembler(CAssembler& assembler, const uint8_t* data, size_t size,
                          bool controlByte = false, int32_t marker = -1) {
    size_t at = 0;
    int32_t mode = 0;
    bool alternate = false;
    if (controlByte && size > 0) {
        alternate = (data[0] & 1) != 0;
        mode = (data[0] & 2) != 0 ? 1 : 0;
        at = 1;
    }
    int64_t sequence = 0;
    while (at + 2 <= size) {
        size_t n = (size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        if (n > size - at) {
            n = size - at;
        }
        const std::vector<uint8_t> payload(data + at, data + at + n);
        const int32_t m = alternate ? static_cast<int32_t>(sequence & 1) : marker;
        // Timestamps change every third payload, so frames end by time as well.
        assembler.AddData(sequence / 3, sequence, payload.data(), static_cast<uint32_t>(n), m, mode,
                          0);
        ++sequence;
        at += n;
        AssembledFrame* frame = assembler.Frame();
        if (frame != nullptr && frame->length > 0) {
            if (frame->length > CAssembler::kMaxGather + 4096) {
                __builtin_trap();
            }
            frame->length = 0;
        }
    }
}
