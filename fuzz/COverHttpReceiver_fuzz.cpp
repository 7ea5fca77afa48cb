// Feeds the HTTP camera receivers' reply and stream parsers without a socket. The first byte
// picks the make (low four bits: the framings, request variants and the Sanyo handshake),
// the MxPEG path (bit 6) and video or audio mode (bit 7); the rest is cut into reads, each
// preceded by a 16-bit length (cut to what is left).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/COverHttpReceiver.h"
#include "media/COverHttpReceiver_Sanyo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    static const int32_t kMakes[] = {8, 10, 11, 23, 25, 29, 30, 38, 45, 57, 58, 61, 63, 64, 66, 8};
    const int32_t make = kMakes[data[0] & 0x0F];
    std::unique_ptr<COverHttpReceiver> receiver;
    if (make == 38) {
        receiver = std::make_unique<COverHttpReceiver_Sanyo>(make);
    } else {
        receiver = std::make_unique<COverHttpReceiver>(make);
    }
    if ((data[0] & 0x80) != 0) {
        receiver->SetMode(COverHttpReceiver::kModeAudio);
    }
    receiver->SetAudioEnabled(true);
    receiver->PrepareForFeed("10.0.0.1", (data[0] & 0x40) != 0 ? "stream.jpg?MxPEG" : "video.cgi",
                             "admin", "secret");
    size_t at = 1;
    while (at + 2 <= size) {
        size_t n = (size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        if (n > size - at) {
            n = size - at;
        }
        // A copy of exactly the read, so any access past it is caught.
        const std::vector<uint8_t> chunk(data + at, data + at + n);
        receiver->Feed(chunk.data(), chunk.size());
        at += n;
        if (receiver->BufferedBytes() >
            COverHttpReceiver::kMaxPartBytes + COverHttpReceiver::kMaxReplyBytes + 65536) {
            __builtin_trap();
        }
    }
    return 0;
}
