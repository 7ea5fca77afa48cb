// The reader of what an H.264 sequence parameter set says about output order: parameter sets
// libx264 wrote with and without B-frames, sets written bit by bit for each way the syntax
// states the order, and hostile sets (cut short, codes past 32 bits, counts past the syntax's).
#include "media/H264SpsProbe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/BitWriter.h"
#include "tests/support/TestEncoder.h"

namespace {

using tarv::test::BitWriter;
using tarv::test::EncodeVideo;
using tarv::test::TestVideoCodec;
using tarv::test::VideoSpec;

// A Baseline (66) set up to and including its frame size fields, with the given order count.
BitWriter Baseline(uint32_t pocType) {
    BitWriter w;
    w.Bits(8, 66).Bits(16, 0x001E).Ue(0);  // profile, constraints and level, set id
    w.Ue(0).Ue(pocType);                   // log2_max_frame_num_minus4, order count type
    if (pocType == 0) {
        w.Ue(0);
    }
    w.Ue(1).Bits(1, 0).Ue(19).Ue(14);    // references, gaps, width and height in macroblocks
    w.Bits(1, 1).Bits(1, 1).Bits(1, 0);  // frame_mbs_only, direct_8x8, no cropping
    return w;
}

std::vector<uint8_t> AnnexB(const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> out = {0, 0, 0, 1, 0x67};
    out.insert(out.end(), rbsp.begin(), rbsp.end());
    return out;
}

TEST(H264SpsProbe, ParameterSetsOfARealEncoder) {
    for (const int bFrames : {0, 2}) {
        VideoSpec spec;
        spec.codec = TestVideoCodec::H264;
        spec.frames = 3;
        spec.gop = 3;
        spec.b_frames = bFrames;
        const auto video = EncodeVideo(spec);
        ASSERT_FALSE(video.packets.empty());
        const auto& key = video.packets.front().data;
        EXPECT_EQ(H264StreamOutputsInOrder(key.data(), key.size()),
                  std::optional<bool>(bFrames == 0))
            << bFrames << " B-frames";
    }
}

TEST(H264SpsProbe, WhatEachSetSays) {
    struct Row {
        const char* name;
        std::vector<uint8_t> rbsp;
        std::optional<bool> want;
    };
    const Row rows[] = {
        {"order count type 2, no VUI", Baseline(2).Bits(1, 0).Bytes(), true},
        {"order count type 0, no VUI", Baseline(0).Bits(1, 0).Bytes(), false},
        // VUI with nothing but the bitstream restriction: max_num_reorder_frames decides.
        {"restriction, no reordering",
         Baseline(0)
             .Bits(1, 1)
             .Bits(7, 0)  // no aspect, overscan, signal type, chroma place, timing, HRD
             .Bits(1, 0)  // pic_struct_present_flag
             .Bits(1, 1)  // bitstream_restriction_flag
             .Bits(1, 1)  // motion vectors over picture boundaries
             .Ue(2)
             .Ue(1)
             .Ue(16)
             .Ue(16)
             .Ue(0)
             .Ue(1)
             .Bytes(),
         true},
        {"restriction, one frame reordered",
         Baseline(2)
             .Bits(1, 1)
             .Bits(7, 0)  // no aspect, overscan, signal type, chroma place, timing, HRD
             .Bits(1, 0)  // pic_struct_present_flag
             .Bits(1, 1)  // bitstream_restriction_flag
             .Bits(1, 1)  // motion vectors over picture boundaries
             .Ue(2)
             .Ue(1)
             .Ue(16)
             .Ue(16)
             .Ue(1)
             .Ue(1)
             .Bytes(),
         false},
        // A VUI cut short says nothing more than the order count.
        {"VUI cut short, type 2", Baseline(2).Bits(1, 1).Bits(1, 1).Bytes(), true},
        // Hostile sets.
        {"empty", {}, std::nullopt},
        {"cut after the profile", {66}, std::nullopt},
        {"an Exp-Golomb code past 32 bits", BitWriter().Bits(24, 0x42001E).Zeros(40).Bytes(),
         std::nullopt},
        {"order count type 3", BitWriter().Bits(24, 0x42001E).Ue(0).Ue(0).Ue(3).Bytes(),
         std::nullopt},
        {"order count type 1 with 300 cycle entries",
         BitWriter().Bits(24, 0x42001E).Ue(0).Ue(0).Ue(1).Bits(1, 0).Ue(0).Ue(0).Ue(300).Bytes(),
         std::nullopt},
        {"High profile, scaling lists cut short",
         BitWriter()
             .Bits(24, 0x64001E)
             .Ue(0)
             .Ue(1)
             .Ue(0)
             .Ue(0)
             .Bits(1, 0)
             .Bits(1, 1)
             .Bits(1, 1)
             .Bytes(),
         std::nullopt},
        // Every code 0 and every flag set: a set the syntax reads through to "no reordering".
        {"all ones", std::vector<uint8_t>(64, 0xFF), true},
        {"all zeros", std::vector<uint8_t>(64, 0x00), std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(H264SpsOutputsInOrder(row.rbsp), row.want) << row.name;
    }
}

TEST(H264SpsProbe, TheFirstParameterSetOfAStream) {
    const std::vector<uint8_t> inOrder = Baseline(2).Bits(1, 0).Bytes();
    struct Row {
        const char* name;
        std::vector<uint8_t> stream;
        std::optional<bool> want;
    };
    std::vector<uint8_t> behindSlice = {0, 0, 1, 0x65, 0x88, 0x84};
    const auto sps = AnnexB(inOrder);
    behindSlice.insert(behindSlice.end(), sps.begin(), sps.end());
    std::vector<uint8_t> withPps = sps;
    withPps.insert(withPps.end(), {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80});
    const Row rows[] = {
        {"alone", sps, true},
        {"behind a slice", behindSlice, true},
        {"before a picture parameter set", withPps, true},
        {"no parameter set", {0, 0, 1, 0x65, 0x88}, std::nullopt},
        {"a start code and nothing more", {0, 0, 0, 1, 0x67}, std::nullopt},
        {"no start code", {0x67, 0x42, 0x00}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(H264StreamOutputsInOrder(row.stream.data(), row.stream.size()), row.want)
            << row.name;
    }
    EXPECT_EQ(H264StreamOutputsInOrder(nullptr, 12), std::nullopt);
    // A parameter set longer than the reader takes (1 KiB of zero-free filler): read up to it.
    std::vector<uint8_t> huge = sps;
    huge.insert(huge.end() - 0, 4096, 0x55);
    EXPECT_NE(H264StreamOutputsInOrder(huge.data(), huge.size()), std::nullopt);
}

}  // namespace
