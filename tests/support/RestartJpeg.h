// Pictures of a camera that sends RTP/JPEG with restart markers and computed tables: baseline
// 4:2:0 JPEGs written by libjpeg with the quality-50 tables (the JPEG standard's own tables,
// which a receiver computes for Q 50 instead of reading them), the standard Huffman tables and
// a restart interval, and each picture cut into type-65 payloads with the restart-marker
// header in every fragment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TestEncoder.h"

namespace tarv::test {

// spec.frames pictures of the test pattern (frame i carries spec.first_marker + i) with a
// restart marker every `restartInterval` MCUs. Width and height must be multiples of 16;
// spec.codec is ignored. The result decodes with FFmpeg's MJPEG decoder (OracleDecode).
EncodedVideo EncodeRestartJpegs(const VideoSpec& spec, int restartInterval);

// The RTP/JPEG payloads of one picture written by EncodeRestartJpegs: type 65, Q 50, every
// fragment with its main header, the restart-marker header and at most `scanBytes` bytes of
// the scan (which runs through the end-of-image marker). Empty when the picture lacks its
// frame header, restart interval or scan.
std::vector<std::string> RtpJpegRestartPayloads(const std::vector<uint8_t>& jpeg, size_t scanBytes);

// True when the picture's scan holds restart markers (RST0-RST7).
bool HasRestartMarkers(const std::vector<uint8_t>& jpeg);

}  // namespace tarv::test
