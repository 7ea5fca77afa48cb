// Feeds the HTTP camera receiver's reply and stream parser without a socket. The first byte
// picks the make (the multipart branches and the request variants) and video or audio mode;
// the rest is cut into reads, each preceded by a 16-bit length (cut to what is left).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/COverHttpReceiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    static const int32_t kMakes[] = {8, 10, 11, 25, 30, 45, 63};
    const int32_t make = kMakes[(data[0] & 0x7F) % (sizeof kMakes / sizeof kMakes[0])];
    COverHttpReceiver receiver(make);
    if ((data[0] & 0x80) != 0) {
        receiver.SetMode(COverHttpReceiver::kModeAudio);
    }
    receiver.SetAudioEnabled(true);
    receiver.PrepareForFeed("10.0.0.1", "video.cgi", "admin", "secret");
    size_t at = 1;
    while (at + 2 <= size) {
        size_t n = (size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        if (n > size - at) {
            n = size - at;
        }
        // A copy of exactly the read, so any access past it is caught.
        const std::vector<uint8_t> chunk(data + at, data + at + n);
        receiver.Feed(chunk.data(), chunk.size());
        at += n;
        if (receiver.BufferedBytes() >
            COverHttpReceiver::kMaxPartBytes + COverHttpReceiver::kMaxReplyBytes + 65536) {
            __builtin_trap();
        }
    }
    return 0;
}
