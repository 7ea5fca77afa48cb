// Reads the input as a session description, in the order a DESCRIBE reply is read.
#include <string_view>

#include "media/CSDP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CSDP sdp;
    const size_t tracks = sdp.ParseAudioTracks(text);
    sdp.Parse(text, size > 0 ? data[0] % 70 : 26);
    if (tracks > 1) {
        sdp.SelectAudioTrack();
    }
    return 0;
}
