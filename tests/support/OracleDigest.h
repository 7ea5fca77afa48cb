// FFmpeg's own decode of a coded video, kept as a digest of each picture rather than its planes:
// for recordings too large to hold decoded (a few hundred 1080p pictures are about a gigabyte).
#pragma once

#include <string>
#include <vector>

#include "tests/support/TestEncoder.h"

namespace tarv::test {

struct PictureDigest {
    int width = 0;
    int height = 0;
    int chroma_width = 0;
    int chroma_height = 0;
    std::string md5;  // as DecodedPicture::md5
    int marker = -1;  // as DecodedPicture::marker
};

// Decodes the packets in order with libavcodec's decoder (flushing at the end) and answers a
// digest of every picture it gave, in the order given. Empty for MxPEG.
std::vector<PictureDigest> OracleDigests(const EncodedVideo& video);

}  // namespace tarv::test
