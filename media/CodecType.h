// Codec numbering shared by receivers, assemblers, decoders and recordings.
// The values are stored in frame records and compared across the pipeline; keep them stable.
#pragma once

#include <cstdint>

enum CodecType : int32_t {
    CODEC_NONE = 0,
    CODEC_H264 = 2,
    CODEC_H265 = 3,
    CODEC_MPEG4 = 4,  // MPEG-4 Part 2
    CODEC_MJPEG = 5,
    CODEC_MXPEG = 6,
    // Initial codec of an audio assembler before its owner sets one; never carried by a frame.
    CODEC_AUDIO_UNSET = 7,
    CODEC_PCM = 8,  // 16-bit PCM
    CODEC_G711U = 9,
    CODEC_G711A = 10,
    CODEC_G711U_16K = 11,
    CODEC_G711A_16K = 12,
    CODEC_G726_40 = 13,
    CODEC_G726_32 = 14,
    CODEC_G726_24 = 15,
    CODEC_G726_16 = 16,
    // G.726 with little-endian (RFC 3551) code-word packing.
    CODEC_G726_32_LE = 17,
    CODEC_G726_24_LE = 18,
    CODEC_G726_16_LE = 19,
    CODEC_AAC = 20,  // ADTS
};

// Ranges are tested rather than lists.
constexpr bool IsVideoCodec(int32_t codec) {
    return codec >= CODEC_H264 && codec <= CODEC_MXPEG;
}
constexpr bool IsAudioCodec(int32_t codec) {
    return codec >= CODEC_PCM && codec <= CODEC_AAC;
}
