// Writes the 32-byte headers of the NVR channel stream (the framing StreamFrameHeader reads)
// and the 32-byte video sub-header that goes in front of a coded picture.
//
// Contract: each function writes exactly 32 bytes at out. Numbers are little-endian; byte 15
// is the XOR of bytes 0 to 14, and byte 31 the XOR of bytes 16 to 30. The site number takes
// bits 3 to 7 of byte 14 (its low 5 bits); the frame kind bits 0 to 2.
#pragma once

#include <cstdint>

class StreamFrameHeaderWriter {
  public:
    // A video frame of a picture of pictureLength bytes: the stated length counts the 32-byte
    // sub-header in front of it. Kind 1 for a key frame, else 2; the serial at bytes 20-23.
    static void WriteVideo(uint8_t* out, uint32_t pictureLength, uint32_t time, bool daylight,
                           bool key, int32_t site, uint32_t serial);
    // An audio frame of payloadLength bytes of the given audio code (kind 0).
    static void WriteAudio(uint8_t* out, uint8_t audioCode, uint32_t payloadLength, uint32_t time,
                           bool daylight, int32_t site);
    // The sub-header of a video CodecType: H.264 0xF001 at bytes 2-3, MPEG-4 0xE0 and MJPEG
    // 0xD0 at byte 3, zero for the others.
    static void WriteVideoSubHeader(uint8_t* out, int32_t codec);

    // The audio code of 16-bit PCM frames.
    static constexpr uint8_t kAudioCodePcm = 5;
};
