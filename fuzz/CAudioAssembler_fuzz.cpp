// Feeds the audio assembler AAC payloads cut from the input (RFC 3640 AU-header sections of
// any length, units of any size); the first byte picks the size and index lengths.
#include "fuzz/AssemblerFuzz.h"
#include "media/CAudioAssembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    CAudioAssembler assembler;
    assembler.SetCodec(CODEC_AAC);
    AudioStreamConfig config;
    config.sizeLength = data[0] & 0x1F;
    config.indexLength = (data[0] >> 5) & 7;
    config.audioObjectType = data[0] & 1 ? 2 : 0;
    config.clockRate = 16000;
    assembler.SetStreamConfig(config);
    FuzzAssembler(assembler, data + 1, size - 1);
    return 0;
}
