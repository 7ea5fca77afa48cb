// One RTP packet (RFC 3550) read from bytes the network gave: the header fields the receivers
// use and the payload, in place.
//
// Contract: Parse accepts a packet only when every length it states fits the bytes given:
// version 2, at least the 12-byte fixed header, the CSRC list and the header extension inside
// the packet, and a padding count no larger than what follows the header. The payload is what
// lies between the header and the padding; it may be empty (a header alone, or padding alone),
// and such a packet still takes its place in the stream's sequence numbers.
#pragma once

#include <cstddef>
#include <cstdint>

struct RtpPacket {
    static constexpr size_t kFixedHeader = 12;

    uint16_t sequence = 0;
    // Bytes 4-7 as they lie, read little-endian (the assemblers only compare it).
    uint32_t timestampAsItLies = 0;
    uint8_t payloadType = 0;
    uint32_t ssrc = 0;
    bool marker = false;
    const uint8_t* payload = nullptr;
    uint32_t payloadLength = 0;
    uint32_t headerLength = 0;

    // False, with nothing read, when the bytes are not one whole RTP packet.
    static bool Parse(const uint8_t* data, size_t length, RtpPacket* out);
};
