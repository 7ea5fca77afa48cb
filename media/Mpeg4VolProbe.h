// What an MPEG-4 video object layer header says about the order pictures leave the decoder in:
// whether each picture may be given out as it is decoded (no B-VOP, so no picture held back),
// so that a frame step needs no drain of the decoder.
//
// The reader takes bytes from the network: every read is bounded by the data, and the header
// by 64 bytes (the fields read lie in its first eight).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Whether a video object layer header (its bytes after the start code 00 00 01 20..2F) states
// low_delay: true when its control parameters are present with low_delay 1, false when they
// state low_delay 0 or are absent (the decoder then guesses, and a stream with B-VOPs must never
// be taken as in order). Nullopt when it cannot be read.
std::optional<bool> Mpeg4VolOutputsInOrder(const std::vector<uint8_t>& vol);

// The same for the video object layer headers of a frame (a key frame carries them before its
// VOP): true only when every one before the first VOP says so; nullopt when there is none or
// one cannot be read.
std::optional<bool> Mpeg4StreamOutputsInOrder(const uint8_t* bytes, size_t length);
