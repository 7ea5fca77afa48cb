// The reader of what an MPEG-4 video object layer header says about output order: the headers
// FFmpeg's mpeg4 encoder wrote with and without B-VOPs, headers written bit by bit for each
// field before low_delay, frames holding several headers, and hostile bytes (cut short, no
// header, another object type's syntax).
#include "media/Mpeg4VolProbe.h"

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

struct VolSpec {
    uint32_t type = 1;        // video_object_type_indication: Simple
    bool identifier = false;  // is_object_layer_identifier (then verid 2, priority 1)
    uint32_t aspect = 1;      // aspect_ratio_info; 15 carries par_width and par_height
    bool control = true;      // vol_control_parameters
    uint32_t lowDelay = 1;
};

// A header up to its low_delay, then what follows it as an encoder writes it (no VBV
// parameters, rectangular shape, a marker bit and the time base).
std::vector<uint8_t> Vol(const VolSpec& s) {
    BitWriter w;
    w.Bits(1, 0).Bits(8, s.type).Bits(1, s.identifier ? 1 : 0);
    if (s.identifier) {
        w.Bits(4, 2).Bits(3, 1);
    }
    w.Bits(4, s.aspect);
    if (s.aspect == 15) {
        w.Bits(8, 12).Bits(8, 11);
    }
    w.Bits(1, s.control ? 1 : 0);
    if (s.control) {
        w.Bits(2, 1).Bits(1, s.lowDelay).Bits(1, 0);
    }
    w.Bits(2, 0).Bits(1, 1).Bits(16, 25).Bits(1, 1);
    return w.Bytes();
}

std::vector<uint8_t> StartCode(uint8_t code, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out = {0, 0, 1, code};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(Mpeg4VolProbe, HeadersOfARealEncoder) {
    for (const int bFrames : {0, 1, 2}) {
        VideoSpec spec;
        spec.codec = TestVideoCodec::Mpeg4;
        spec.width = 160;
        spec.height = 96;
        spec.frames = 4;
        spec.gop = 4;
        spec.b_frames = bFrames;
        const auto video = EncodeVideo(spec);
        ASSERT_FALSE(video.packets.empty());
        ASSERT_TRUE(video.packets.front().key);
        const auto& key = video.packets.front().data;
        EXPECT_EQ(Mpeg4StreamOutputsInOrder(key.data(), key.size()),
                  std::optional<bool>(bFrames == 0))
            << bFrames << " B-frames";
        // A frame that is no key frame carries no header: it says nothing.
        const auto& next = video.packets.back().data;
        EXPECT_EQ(Mpeg4StreamOutputsInOrder(next.data(), next.size()), std::nullopt)
            << bFrames << " B-frames";
    }
}

TEST(Mpeg4VolProbe, WhatEachHeaderSays) {
    struct Row {
        const char* name;
        std::vector<uint8_t> vol;
        std::optional<bool> want;
    };
    const Row rows[] = {
        {"low delay", Vol({}), true},
        {"no low delay", Vol({.lowDelay = 0}), false},
        {"no control parameters", Vol({.control = false}), false},
        {"Advanced Simple with an identifier, low delay", Vol({.type = 17, .identifier = true}),
         true},
        {"Advanced Simple with an identifier, no low delay",
         Vol({.type = 17, .identifier = true, .lowDelay = 0}), false},
        {"extended pixel aspect, low delay", Vol({.aspect = 15}), true},
        {"extended pixel aspect, no low delay", Vol({.aspect = 15, .lowDelay = 0}), false},
        {"extended pixel aspect, no control parameters", Vol({.aspect = 15, .control = false}),
         false},
        // Hostile headers.
        {"empty", {}, std::nullopt},
        {"cut in the object type", {0x00}, std::nullopt},
        {"cut in the pixel aspect", BitWriter().Bits(10, 2).Bits(4, 15).Bits(8, 1).Raw(),
         std::nullopt},
        {"cut before low delay", BitWriter().Bits(10, 2).Bits(4, 1).Bits(1, 1).Bits(1, 0).Raw(),
         std::nullopt},
        {"a studio object type", Vol({.type = 14}), std::nullopt},
        {"a core studio object type", Vol({.type = 15}), std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Mpeg4VolOutputsInOrder(row.vol), row.want) << row.name;
    }
}

TEST(Mpeg4VolProbe, TheHeadersOfAFrame) {
    const std::vector<uint8_t> vos = {0, 0, 1, 0xB0, 0x01};
    const std::vector<uint8_t> vo = {0, 0, 1, 0xB5, 0x09, 0, 0, 1, 0x00};
    const std::vector<uint8_t> gov = {0, 0, 1, 0xB3, 0x00, 0x10, 0x00};
    const std::vector<uint8_t> vop = {0, 0, 1, 0xB6, 0x10, 0x60, 0x51, 0x82};
    const auto lowDelay = StartCode(0x20, Vol({}));
    const auto noLowDelay = StartCode(0x20, Vol({.lowDelay = 0}));
    struct Row {
        const char* name;
        std::vector<uint8_t> frame;
        std::optional<bool> want;
    };
    std::vector<uint8_t> huge = lowDelay;
    huge.insert(huge.end(), 4096, 0x55);
    std::vector<uint8_t> many;
    for (int i = 0; i < 20000; ++i) {
        many.insert(many.end(), lowDelay.begin(), lowDelay.end());
    }
    const Row rows[] = {
        {"sequence, object, layer, group and picture", Join({vos, vo, lowDelay, gov, vop}), true},
        {"the same without low delay", Join({vos, vo, noLowDelay, gov, vop}), false},
        {"a layer header alone", lowDelay, true},
        {"the last layer start code", StartCode(0x2F, Vol({})), true},
        {"a second header without low delay", Join({vo, lowDelay, noLowDelay, vop}), false},
        {"a second header cut short", Join({vo, lowDelay, StartCode(0x21, {0x00}), vop}),
         std::nullopt},
        // The picture's data is no header: one after it is not read.
        {"a header after the picture", Join({vo, vop, lowDelay}), std::nullopt},
        {"no layer header", Join({vos, vo, gov, vop}), std::nullopt},
        {"a layer start code and the next start code", Join({StartCode(0x20, {}), vop}),
         std::nullopt},
        {"a start code with nothing after it", {0, 0, 1}, std::nullopt},
        {"no start code", {0x20, 0x08, 0x86, 0x84}, std::nullopt},
        {"nothing", {}, std::nullopt},
        // A header longer than the reader takes (64 bytes): read up to it.
        {"a header with 4 KiB of filler", huge, true},
        {"20000 headers", many, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Mpeg4StreamOutputsInOrder(row.frame.data(), row.frame.size()), row.want)
            << row.name;
    }
    EXPECT_EQ(Mpeg4StreamOutputsInOrder(nullptr, 12), std::nullopt);
}

}  // namespace
