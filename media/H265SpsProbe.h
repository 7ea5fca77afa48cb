// What an H.265 sequence parameter set says about the order pictures leave the decoder in:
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

// Whether a sequence parameter set (its payload after the two-byte NAL header, emulation
// prevention bytes removed) lets the decoder give each picture out as it is decoded: the number
// of pictures that may precede any picture in decoding order and follow it in output order
// (sps_max_num_reorder_pics) is 0 for the highest sub-layer, the one the decoder outputs by.
// Nullopt when it cannot be read.
std::optional<bool> H265SpsOutputsInOrder(const std::vector<uint8_t>& rbsp);

// The same for the sequence parameter sets of the base layer in an Annex B access unit (a key
// frame carries its VPS, SPS and PPS before the picture): true only when every one of them says
// so; nullopt when there is none or one cannot be read.
std::optional<bool> H265StreamOutputsInOrder(const uint8_t* annexB, size_t length);
