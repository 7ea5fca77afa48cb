// FFmpeg's own picture of one coded frame as a bottom-up 24-bit BGR bitmap: libavcodec decodes
// the frame alone (a key frame with its parameter sets in front), libswscale converts it at the
// same size with its default scaler, and the rows are stored last row first, as a Windows
// bitmap of positive height keeps them.
#pragma once

#include <cstdint>
#include <vector>

namespace tarv::test {

struct Bgr24Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height * 3 bytes, bottom row first; empty on failure
};

// avCodecId is the stream's AVCodecID (EncodedVideo::av_codec_id).
Bgr24Picture OracleBgr24(const std::vector<uint8_t>& frame, int avCodecId);

}  // namespace tarv::test
