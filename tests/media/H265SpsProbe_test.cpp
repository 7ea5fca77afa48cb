// The reader of what an H.265 sequence parameter set says about output order: the parameter
// sets libx265 wrote with and without B-frames, sets written bit by bit for each way the syntax
// places the reorder counts (sub-layers, their profiles and levels), access units holding
// several sets, and hostile sets (cut short, codes past 32 bits, counts past the syntax's).
#include "media/H265SpsProbe.h"

#include <gtest/gtest.h>

#include <algorithm>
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

struct SubLayer {
    bool profile = false;  // sub_layer_profile_present_flag
    bool level = false;    // sub_layer_level_present_flag
};

struct SpsSpec {
    uint32_t subLayersMinus1 = 0;
    std::vector<SubLayer> subLayers{};  // subLayersMinus1 entries
    uint32_t chroma = 1;
    bool window = false;
    bool everySubLayer = true;          // sps_sub_layer_ordering_info_present_flag
    std::vector<uint32_t> reorder{};    // per sub-layer (every one, or the highest alone)
    std::vector<uint32_t> buffering{};  // sps_max_dec_pic_buffering_minus1, as many; 4 if empty
    uint32_t id = 0;
    uint32_t pocLsbMinus4 = 4;
};

// A set up to and including its ordering info (a reader stops there), then a stop bit.
BitWriter Sps(const SpsSpec& s) {
    BitWriter w;
    w.Bits(4, 0).Bits(3, s.subLayersMinus1).Bits(1, 1);
    // General profile: space 0, tier 0, Main (1), its compatibility flag, progressive and
    // frame only, no constraints; level 3.1.
    w.Bits(2, 0).Bits(1, 0).Bits(5, 1).Bits(32, 0x60000000u).Bits(4, 0x9).Bits(44, 0).Bits(8, 93);
    for (const SubLayer& l : s.subLayers) {
        w.Bits(1, l.profile ? 1 : 0).Bits(1, l.level ? 1 : 0);
    }
    if (s.subLayersMinus1 > 0) {
        w.Bits(2 * (8 - static_cast<int>(s.subLayersMinus1)), 0);
    }
    for (const SubLayer& l : s.subLayers) {
        if (l.profile) {
            w.Bits(2, 0).Bits(1, 0).Bits(5, 1).Bits(32, 0x60000000u).Bits(4, 0x9).Bits(44, 0);
        }
        if (l.level) {
            w.Bits(8, 90);
        }
    }
    w.Ue(s.id).Ue(s.chroma);
    if (s.chroma == 3) {
        w.Bits(1, 0);
    }
    w.Ue(320).Ue(240).Bits(1, s.window ? 1 : 0);
    if (s.window) {
        w.Ue(0).Ue(0).Ue(0).Ue(4);
    }
    w.Ue(0).Ue(0).Ue(s.pocLsbMinus4).Bits(1, s.everySubLayer ? 1 : 0);
    for (size_t i = 0; i < s.reorder.size(); ++i) {
        w.Ue(s.buffering.empty() ? 4 : s.buffering[i]).Ue(s.reorder[i]).Ue(0);
    }
    return w;
}

// The NAL unit's payload with emulation prevention bytes put in, after a start code and the
// header of a unit of the type and layer.
std::vector<uint8_t> Nal(int type, const std::vector<uint8_t>& rbsp, int layer = 0) {
    std::vector<uint8_t> out = {0,
                                0,
                                0,
                                1,
                                static_cast<uint8_t>((type << 1) | (layer >> 5)),
                                static_cast<uint8_t>(((layer & 0x1F) << 3) | 1)};
    int zeros = 0;
    for (const uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(H265SpsProbe, ParameterSetsOfARealEncoder) {
    for (const int bFrames : {0, 1, 2}) {
        VideoSpec spec;
        spec.codec = TestVideoCodec::H265;
        spec.width = 160;
        spec.height = 96;
        spec.frames = 4;
        spec.gop = 4;
        spec.b_frames = bFrames;
        const auto video = EncodeVideo(spec);
        ASSERT_FALSE(video.packets.empty());
        const auto& key = video.packets.front().data;
        ASSERT_TRUE(video.packets.front().key);
        // The key frame opens with its video parameter set (type 32), then the SPS.
        ASSERT_GE(key.size(), 6u);
        ASSERT_EQ((key[4] >> 1) & 0x3F, 32) << bFrames << " B-frames";
        EXPECT_EQ(H265StreamOutputsInOrder(key.data(), key.size()),
                  std::optional<bool>(bFrames == 0))
            << bFrames << " B-frames";
    }
}

TEST(H265SpsProbe, WhatEachSetSays) {
    struct Row {
        const char* name;
        std::vector<uint8_t> rbsp;
        std::optional<bool> want;
    };
    const SubLayer both{true, true};
    const SubLayer levelOnly{false, true};
    const SubLayer none{};
    const Row rows[] = {
        {"one sub-layer, no reordering", Sps({.reorder = {0}}).Bytes(), true},
        {"one sub-layer, one picture reordered", Sps({.reorder = {1}}).Bytes(), false},
        {"4:4:4 with a conformance window, no reordering",
         Sps({.chroma = 3, .window = true, .reorder = {0}}).Bytes(), true},
        {"4:4:4 with a conformance window, reordering",
         Sps({.chroma = 3, .window = true, .reorder = {2}}).Bytes(), false},
        // The highest sub-layer's count decides, whatever the lower ones say.
        {"three sub-layers, the highest in order",
         Sps({.subLayersMinus1 = 2, .subLayers = {none, none}, .reorder = {1, 1, 0}}).Bytes(),
         true},
        {"three sub-layers, the highest reordering",
         Sps({.subLayersMinus1 = 2, .subLayers = {none, none}, .reorder = {0, 0, 2}}).Bytes(),
         false},
        {"three sub-layers, the highest's order alone, in order",
         Sps({.subLayersMinus1 = 2,
              .subLayers = {none, none},
              .everySubLayer = false,
              .reorder = {0}})
             .Bytes(),
         true},
        {"three sub-layers, the highest's order alone, reordering",
         Sps({.subLayersMinus1 = 2,
              .subLayers = {none, none},
              .everySubLayer = false,
              .reorder = {1}})
             .Bytes(),
         false},
        // Sub-layer profiles and levels between the general level and the set's id.
        {"sub-layer profiles and levels, in order",
         Sps({.subLayersMinus1 = 3,
              .subLayers = {both, levelOnly, both},
              .reorder = {2, 1, 1, 0},
              .buffering = {15, 15, 15, 15}})
             .Bytes(),
         true},
        {"sub-layer profiles and levels, reordering",
         Sps({.subLayersMinus1 = 3,
              .subLayers = {both, levelOnly, both},
              .reorder = {0, 0, 0, 1},
              .buffering = {4, 4, 4, 4}})
             .Bytes(),
         false},
        {"six sub-layers below the highest, every profile and level",
         Sps({.subLayersMinus1 = 6,
              .subLayers = {both, both, both, both, both, both},
              .everySubLayer = false,
              .reorder = {0}})
             .Bytes(),
         true},
        // Hostile sets.
        {"empty", {}, std::nullopt},
        {"cut in the profile", {0x01, 0x01, 0x60, 0x00}, std::nullopt},
        {"cut before the ordering info", Sps({.reorder = {}}).Raw(), std::nullopt},
        {"eight sub-layers",
         Sps({.subLayersMinus1 = 7,
              .subLayers = {none, none, none, none, none, none, none},
              .reorder = {0}})
             .Bytes(),
         std::nullopt},
        {"set id past 15", Sps({.reorder = {0}, .id = 16}).Bytes(), std::nullopt},
        {"order count bits past 16", Sps({.reorder = {0}, .pocLsbMinus4 = 13}).Bytes(),
         std::nullopt},
        {"a picture buffer past 16 pictures", Sps({.reorder = {0}, .buffering = {16}}).Bytes(),
         std::nullopt},
        {"a reorder count past 16 pictures", Sps({.reorder = {40}, .buffering = {4}}).Bytes(),
         std::nullopt},
        {"an Exp-Golomb code past 32 bits", BitWriter().Bits(8, 0x01).Bits(96, 0).Zeros(40).Bytes(),
         std::nullopt},
        {"all ones", std::vector<uint8_t>(64, 0xFF), std::nullopt},
        {"all zeros", std::vector<uint8_t>(64, 0x00), std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(H265SpsOutputsInOrder(row.rbsp), row.want) << row.name;
    }
}

TEST(H265SpsProbe, TheSetsOfAnAccessUnit) {
    const auto inOrder = Sps({.reorder = {0}}).Bytes();
    const auto reorders = Sps({.reorder = {2}}).Bytes();
    const std::vector<uint8_t> vps = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF};
    const std::vector<uint8_t> pps = {0, 0, 0, 1, 0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};
    const std::vector<uint8_t> idr = {0, 0, 1, 0x26, 0x01, 0xAF, 0x08, 0x42, 0x23};
    // The general profile's zero constraint flags need emulation prevention bytes.
    const auto sps = Nal(33, inOrder);
    const uint8_t escape[] = {0, 0, 3};
    ASSERT_NE(std::search(sps.begin() + 6, sps.end(), std::begin(escape), std::end(escape)),
              sps.end());
    struct Row {
        const char* name;
        std::vector<uint8_t> stream;
        std::optional<bool> want;
    };
    std::vector<uint8_t> huge = sps;
    huge.insert(huge.end(), 4096, 0x55);
    std::vector<uint8_t> many;
    for (int i = 0; i < 20000; ++i) {
        many.insert(many.end(), sps.begin(), sps.end());
    }
    const Row rows[] = {
        {"VPS, SPS, PPS and the picture", Join({vps, sps, pps, idr}), true},
        {"VPS, SPS, PPS and the picture, reordering", Join({vps, Nal(33, reorders), pps, idr}),
         false},
        {"alone", sps, true},
        {"behind the picture", Join({idr, sps}), true},
        {"a second set that reorders", Join({vps, sps, Nal(33, reorders), pps, idr}), false},
        {"a second set that cannot be read", Join({sps, Nal(33, {0x01, 0x01}), idr}), std::nullopt},
        // A set of another layer is not the base layer's: the decoder leaves it aside.
        {"a set of layer 1 that reorders", Join({vps, Nal(33, reorders, 1), sps, pps, idr}), true},
        {"a set of layer 1 alone", Join({vps, Nal(33, inOrder, 1), pps, idr}), std::nullopt},
        {"no sequence parameter set", Join({vps, pps, idr}), std::nullopt},
        {"a start code and a header and nothing more", {0, 0, 0, 1, 0x42, 0x01}, std::nullopt},
        {"a start code and half a header", {0, 0, 1, 0x42}, std::nullopt},
        {"no start code", {0x42, 0x01, 0x01, 0x01}, std::nullopt},
        {"nothing", {}, std::nullopt},
        // A set longer than the reader takes (1 KiB of zero-free filler): read up to it.
        {"a set with 4 KiB of filler", huge, true},
        {"20000 sets", many, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(H265StreamOutputsInOrder(row.stream.data(), row.stream.size()), row.want)
            << row.name;
    }
    EXPECT_EQ(H265StreamOutputsInOrder(nullptr, 12), std::nullopt);
}

}  // namespace
