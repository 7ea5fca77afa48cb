// Walks bytes as an NVR channel stream: finds each "8@" frame header, reads it, checks that the
// frame fits, then reads the video sub-header or the audio code the way the receivers do.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/StreamFrameHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input, so any read past it is caught.
    const std::vector<uint8_t> bytes(data, data + size);
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const auto at = FindStreamFrameHeader(p, left);
        if (!at) {
            break;
        }
        p += *at;
        left -= *at;
        const auto h = StreamFrameHeader::Read(p, left);
        if (!h) {
            __builtin_trap();  // FindStreamFrameHeader accepted it
        }
        if (h->FrameSize() > left) {
            break;  // the frame is not complete yet
        }
        const size_t frame = static_cast<size_t>(h->FrameSize());
        const uint8_t* payload = p + kStreamFrameHeaderSize + h->extensionLength;
        if (h->audio) {
            StreamAudioCodec(h->audioCode);
        } else if (h->payloadLength >= kStreamVideoSubHeaderSize) {
            StreamVideoCodec(payload[3]);
            StreamVideoAVCodecId(payload[3]);
        }
        p += frame;
        left -= frame;
    }
    return 0;
}
