/*
 * Decodes the 32-byte frame header from raw bytes and maps codec codes to numeric ids. IsHeaderAt
 * is the gate: Read fills a struct only after it passes, and FindStreamFrameHeader slides it along
 * a buffer one byte at a time. Nothing is kept between calls, so the caller tracks its own
 * position in the stream.
 */
#include "media/StreamFrameHeader.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace {

uint32_t ReadLe32(const uint8_t* p) {
    // Each byte is widened before its shift, so a top byte of 0x80 or more does not reach an int's
    // sign bit. Bytes 20 01 00 00 (hex) give 0x120, which is 288.
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

bool StreamFrameHeader::IsHeaderAt(const uint8_t* data, size_t length) {
    if (data == nullptr || length < kStreamFrameHeaderSize) {
        return false;
    }
    if (data[0] != 0x38 || data[1] != 0x40) {
        return false;
    }
    uint8_t check = 0;
    for (size_t i = 0; i < 15; ++i) {
        check ^= data[i];
    }
    // A match speaks for bytes 0 to 14 only, not for bytes 18 and 20 to 23, from which Read takes
    // extensionLength and frameId.
    return check == data[15];
}

std::optional<StreamFrameHeader> StreamFrameHeader::Read(const uint8_t* data, size_t length) {
    if (!IsHeaderAt(data, length)) {
        return std::nullopt;
    }
    StreamFrameHeader h;
    h.audio = (data[2] & 0x10) != 0;
    h.audioCode = data[2] & 0x0F;
    h.payloadLength = ReadLe32(data + 4);
    h.time = ReadLe32(data + 8);
    h.frameKind = data[14] & 0x07;
    h.extensionLength = data[18] & 0x0F;
    h.frameId = ReadLe32(data + 20);
    return h;
}

std::optional<size_t> FindStreamFrameHeader(const uint8_t* data, size_t length) {
    if (data == nullptr || length <= kStreamFrameHeaderSize) {
        return std::nullopt;
    }
    // At least one byte must follow the header: with 33 bytes only p = 0 is tried.
    for (size_t p = 0; p + kStreamFrameHeaderSize < length; ++p) {
        if (StreamFrameHeader::IsHeaderAt(data + p, length - p)) {
            return p;
        }
    }
    return std::nullopt;
}

int32_t StreamVideoCodec(uint8_t subHeaderByte3) {
    // The cases pair up with those of StreamVideoAVCodecId, so a nibble added here belongs there
    // too.
    switch (subHeaderByte3 >> 4) {
        case 0xB:
            return 3;
        case 0xC:
            return 6;
        case 0xD:
            return 5;
        case 0xE:
            return 4;
        case 0xF:
            return 2;
        default:
            return 0;
    }
}

int32_t StreamVideoAVCodecId(uint8_t subHeaderByte3) {
    // The ids of the linked libavcodec, by name: their numbers differ between versions.
    switch (subHeaderByte3 >> 4) {
        case 0xB:
            return AV_CODEC_ID_HEVC;
        case 0xC:
            return AV_CODEC_ID_MXPEG;
        case 0xD:
            return AV_CODEC_ID_MJPEG;
        case 0xE:
            return AV_CODEC_ID_MPEG4;
        case 0xF:
            return AV_CODEC_ID_H264;
        default:
            return -1;
    }
}

int32_t StreamAudioCodec(uint8_t audioCode) {
    switch (audioCode) {
        case 3:
            return 10;
        case 4:
            return 9;
        case 5:
            return 12;
        case 6:
            return 11;
        case 7:
            return 14;
        case 8:
            return 15;
        case 9:
            return 16;
        case 10:
            return 13;
        case 11:
            return 20;
        default:
            return 0;
    }
}
