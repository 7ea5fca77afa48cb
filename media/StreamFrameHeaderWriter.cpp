/*
 * Builds frame headers and video sub-headers in a buffer the caller supplies. Both header writers
 * let WriteCommon clear the 32 bytes and fill the shared fields, then compute byte 15, because its
 * XOR must see bytes 0 to 14 in their final form. Video headers add a serial and a second check
 * byte.
 */
#include "media/StreamFrameHeaderWriter.h"

#include <cstring>

#include "media/CodecType.h"
#include "media/StreamFrameHeader.h"

namespace {

void WriteLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint8_t Xor(const uint8_t* p, size_t n) {
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i) {
        x ^= p[i];
    }
    return x;
}

// The fields both kinds share; byte 2 and the kind are the caller's.
void WriteCommon(uint8_t* out, uint8_t byte2, uint32_t length, uint32_t time, bool daylight,
                 uint8_t kind, int32_t site) {
    // Bytes that are not set later stay zero, among them byte 18, so StreamFrameHeader::Read finds
    // an extension length of 0.
    std::memset(out, 0, kStreamFrameHeaderSize);
    out[0] = '8';
    out[1] = '@';
    out[2] = byte2;
    out[3] = 0x10;
    WriteLe32(out + 4, length);
    WriteLe32(out + 8, time);
    out[12] = daylight ? 0x0D : 0x05;
    out[13] = 0x01;
    // Site 3 with kind 1 gives (3 << 3) | 1 = 0x19; site 33 keeps its low five bits and is written
    // as site 1.
    out[14] = static_cast<uint8_t>(((static_cast<uint32_t>(site) & 0x1F) << 3) | (kind & 0x07));
}

}  // namespace

void StreamFrameHeaderWriter::WriteVideo(uint8_t* out, uint32_t pictureLength, uint32_t time,
                                         bool daylight, bool key, int32_t site, uint32_t serial) {
    WriteCommon(out, 0x00, pictureLength + static_cast<uint32_t>(kStreamVideoSubHeaderSize), time,
                daylight, key ? 1 : 2, site);
    out[15] = Xor(out, 15);
    WriteLe32(out + 20, serial);
    // Covers the serial, so it has to come after it.
    out[31] = Xor(out + 16, 15);
}

void StreamFrameHeaderWriter::WriteAudio(uint8_t* out, uint8_t audioCode, uint32_t payloadLength,
                                         uint32_t time, bool daylight, int32_t site) {
    // 0x10 is the bit Read tests for audio; kAudioCodePcm (5) makes byte 2 0x15.
    WriteCommon(out, static_cast<uint8_t>(0x10 | (audioCode & 0x0F)), payloadLength, time, daylight,
                0, site);
    out[15] = Xor(out, 15);
}

void StreamFrameHeaderWriter::WriteVideoSubHeader(uint8_t* out, int32_t codec) {
    std::memset(out, 0, kStreamVideoSubHeaderSize);
    switch (codec) {
        case CODEC_H264:
            out[2] = 0x01;
            out[3] = 0xF0;
            break;
        case CODEC_MPEG4:
            out[3] = 0xE0;
            break;
        case CODEC_MJPEG:
            out[3] = 0xD0;
            break;
        default:
            break;  // H.265 and MxPEG: zero
    }
}
