// The 32-byte header in front of every frame of an NVR channel stream, and the codec tables
// that go with it.
//
// A frame on the wire is: header (32 bytes), X extension bytes, L payload bytes. The header
// starts with the sync bytes "8@" and byte 15 is the XOR of bytes 0 to 14. All numbers are
// little-endian. The functions here read only the bytes they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

constexpr size_t kStreamFrameHeaderSize = 32;
// A video payload starts with this many bytes of sub-header before the coded picture.
constexpr size_t kStreamVideoSubHeaderSize = 32;

struct StreamFrameHeader {
    bool audio = false;           // byte 2, bit 4
    uint8_t audioCode = 0;        // byte 2, bits 0-3 (StreamAudioCode)
    uint32_t payloadLength = 0;   // L, bytes 4-7
    uint32_t time = 0;            // seconds, bytes 8-11
    uint8_t frameKind = 0;        // byte 14, bits 0-2: 1 key, 2 other, 3 accepted
    uint8_t extensionLength = 0;  // X, byte 18 bits 0-3
    uint32_t frameId = 0;         // bytes 20-23; 256, 257 and 258 carry no picture

    // True when data holds at least 32 bytes that start with "8@" and pass the check byte.
    static bool IsHeaderAt(const uint8_t* data, size_t length);
    // Reads a header that IsHeaderAt accepted; nothing when it does not.
    static std::optional<StreamFrameHeader> Read(const uint8_t* data, size_t length);

    bool IsValidKind() const { return frameKind >= 1 && frameKind <= 3; }
    bool IsKeyFrame() const { return frameKind == 1; }
    // 32 + X + L without overflow.
    uint64_t FrameSize() const {
        return uint64_t{kStreamFrameHeaderSize} + extensionLength + payloadLength;
    }
};

// First position p with p + 32 < length where a valid header starts, or nothing.
std::optional<size_t> FindStreamFrameHeader(const uint8_t* data, size_t length);

// Video CodecType named by the high nibble of sub-header byte 3, 0 when unknown.
int32_t StreamVideoCodec(uint8_t subHeaderByte3);
// FFmpeg codec id (AVCodecID of the linked libavcodec) named by the same nibble, -1 when
// unknown.
int32_t StreamVideoAVCodecId(uint8_t subHeaderByte3);
// Audio CodecType of a StreamAudioCode, 0 when the code is not delivered.
int32_t StreamAudioCodec(uint8_t audioCode);
