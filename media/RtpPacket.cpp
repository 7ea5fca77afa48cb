/*
 * Checks the lengths in the order the header grows, then the padding, and fills out only after all
 * have passed, so a refused packet leaves it untouched; payload points into the caller's bytes,
 * which must outlive its use.
 */
#include "media/RtpPacket.h"

bool RtpPacket::Parse(const uint8_t* data, size_t length, RtpPacket* out) {
    if (data == nullptr || out == nullptr || length < kFixedHeader || length > UINT32_MAX ||
        (data[0] >> 6) != 2) {
        return false;
    }
    size_t header = kFixedHeader + 4u * (data[0] & 0x0Fu);
    if ((data[0] & 0x10) != 0) {
        if (length < header + 4) {
            return false;
        }
        const size_t words = (size_t{data[header + 2]} << 8) | data[header + 3];
        // The length field counts 4-byte words after the extension's own 4-byte head, so 2 words
        // add 12 bytes.
        header += 4 + 4 * words;
    }
    if (length < header) {
        return false;
    }
    size_t padding = 0;
    if ((data[0] & 0x20) != 0) {
        padding = data[length - 1];
        // The check above ensures length >= header, so this subtraction cannot wrap.
        if (padding > length - header) {
            return false;
        }
    }
    out->sequence = static_cast<uint16_t>((data[2] << 8) | data[3]);
    out->timestampAsItLies = uint32_t{data[4]} | (uint32_t{data[5]} << 8) |
                             (uint32_t{data[6]} << 16) | (uint32_t{data[7]} << 24);
    out->payloadType = data[1] & 0x7F;
    out->ssrc = (uint32_t{data[8]} << 24) | (uint32_t{data[9]} << 16) | (uint32_t{data[10]} << 8) |
                data[11];
    out->marker = (data[1] & 0x80) != 0;
    out->payload = data + header;
    out->payloadLength = static_cast<uint32_t>(length - header - padding);
    out->headerLength = static_cast<uint32_t>(header);
    return true;
}
