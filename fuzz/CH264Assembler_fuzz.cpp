// Feeds the H.264 assembler RTP payloads cut from the input: single units, STAP-A with any
// sizes, FU-A of any length, with the marker on every other payload or (first byte) none.
#include "fuzz/AssemblerFuzz.h"
#include "media/CH264Assembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CH264Assembler assembler;
    FuzzAssembler(assembler, data, size, true);
    return 0;
}
