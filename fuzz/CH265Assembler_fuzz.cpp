// Feeds the H.265 assembler RTP payloads cut from the input: single units, aggregation
// packets and fragmentation units, with or without decoding-order numbers (first byte).
#include "fuzz/AssemblerFuzz.h"
#include "media/CH265Assembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CH265Assembler assembler;
    FuzzAssembler(assembler, data, size, true);
    return 0;
}
