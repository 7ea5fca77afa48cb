// Feeds the MJPEG assembler payloads cut from the input. The first payload picks whole-picture
// or RTP/JPEG mode by what it starts with, so both roads are reached.
#include "fuzz/AssemblerFuzz.h"
#include "media/CMJPEGAssembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CMJPEGAssembler assembler;
    FuzzAssembler(assembler, data, size);
    return 0;
}
