// What an H.264 sequence parameter set says about the order pictures leave the decoder in:
// whether each picture may be given out as it is decoded (no picture held back for B-frames or
// other reordering), so that a frame step needs no drain of the decoder.
//
// The reader takes bytes from the network: every read is bounded by the data, Exp-Golomb codes
// by 32 bits, loops by the counts the syntax allows, and the parameter set by 1 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Whether a sequence parameter set (its payload after the NAL header, emulation prevention
// bytes removed) lets the decoder give each picture out as it is decoded: no reordering is
// stated (bitstream restriction with max_num_reorder_frames 0), or, without that statement,
// picture order count type 2 (output order is decoding order). Nullopt when it cannot be read.
std::optional<bool> H264SpsOutputsInOrder(const std::vector<uint8_t>& rbsp);

// The same for the first sequence parameter set of an Annex B stream; nullopt when it has none
// or it cannot be read.
std::optional<bool> H264StreamOutputsInOrder(const uint8_t* annexB, size_t length);
