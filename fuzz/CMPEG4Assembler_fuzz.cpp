// Feeds the MPEG-4 assembler payloads cut from the input, so start codes may fall anywhere,
// also at a payload's end.
#include "fuzz/AssemblerFuzz.h"
#include "media/CMPEG4Assembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CMPEG4Assembler assembler;
    FuzzAssembler(assembler, data, size);
    return 0;
}
