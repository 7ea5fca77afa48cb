// The MPEG-4 assembler: frames begin with the video object and layer headers, FFmpeg's stream
// decodes the same through it, and scans end at the payload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/CMPEG4Assembler.h"
#include "tests/support/TestEncoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Feeds MPEG-4 payloads to the assembler and compares the frames that come out with expected bytes
// and key or non-key marks. Feed is the shared driver: each test hands it payloads and gets back
// copies of the completed frames. A plane is complete only once the next one starts, so the last
// plane of a feed stays gathered and is missing from the expected results. The tests cover
// hand-made start codes, an encoded stream judged by its decoded pictures, and a frame that
// outgrows the gather limit.
struct Stored {
    Bytes bytes;
    int32_t gop;
};

// Sequence numbers restart at 0 on each call, while the assembler keeps its headers and any
// half-gathered plane, so a test can spread one stream over several calls.
std::vector<Stored> Feed(CMPEG4Assembler& a, const std::vector<Bytes>& payloads) {
    std::vector<Stored> out;
    int64_t seq = 0;
    for (const auto& p : payloads) {
        a.AddData(seq, seq, p.data(), static_cast<uint32_t>(p.size()), -1, 0, 0);
        ++seq;
        AssembledFrame* f = a.Frame();
        if (f == nullptr) {
            continue;
        }
        // One payload can complete several frames, so the frames are drained before the next
        // payload goes in.
        do {
            if (f->length > 0) {
                out.push_back({Bytes(f->payload, f->payload + f->length), f->gopIndex});
                EXPECT_EQ(f->codec, 4);
                // Zero length marks the frame as taken; the check above then passes over it if it
                // is seen again after a later payload. The bytes must be copied before this.
                f->length = 0;
            }
        } while (a.TakeNextFrame());
    }
    return out;
}

// The expected frames leave out this unit and kVo; only kVo0 and kVol are repeated in front of
// each plane.
const Bytes kVos = {0, 0, 1, 0xB0, 0xF5};
const Bytes kVo = {0, 0, 1, 0xB5, 0x09};
const Bytes kVo0 = {0, 0, 1, 0x00};
const Bytes kVol = {0, 0, 1, 0x20, 0x08, 0xC8, 0x0D};
// The coding type is the top two bits of the byte after the start code: 0x10 is 0001 0000, giving
// 00, and 0x50 below is 0101 0000, giving 01.
const Bytes kIVop = {0, 0, 1, 0xB6, 0x10, 0xAA};  // coding type 00: I
const Bytes kPVop = {0, 0, 1, 0xB6, 0x50, 0xBB};  // coding type 01: P

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(CMPEG4Assembler, FramesCarryTheHeadersAndTheirKind) {
    struct Case {
        const char* name;
        std::vector<Bytes> payloads;
        // The gop value is 0 for a key plane and 1 for any other.
        std::vector<Stored> frames;
    };
    const Case cases[] = {
        {"headers and I-VOP, then a P-VOP",
         {Cat({kVos, kVo, kVo0, kVol, kIVop}), kPVop, kIVop},
         {{Cat({kVo0, kVol, kIVop}), 0}, {Cat({kVo0, kVol, kPVop}), 1}}},
        {"continuations join the frame",
         {Cat({kVo0, kVol}), kIVop, Bytes{1, 2, 3}, Bytes{4}, kPVop},
         {{Cat({kVo0, kVol, kIVop, Bytes{1, 2, 3, 4}}), 0}}},
        // A VOL that ends its packet is kept whole.
        {"headers alone in their packet",
         {Cat({kVo0, kVol}), kPVop, kPVop},
         {{Cat({kVo0, kVol, kPVop}), 1}}},
        // A plane start code without the coding type byte counts as a non-key plane.
        {"plane start without its type",
         {Bytes{0, 0, 1, 0xB6}, kIVop},
         {{Bytes{0, 0, 1, 0xB6}, 1}}},
        {"a start code cut after 00 00 01", {Bytes{0, 0, 1}, Bytes{0, 0}, kIVop}, {}},
        // GStreamer's payloader puts small planes together in one packet.
        {"several planes in one packet",
         {Cat({kVo0, kVol, kIVop, kPVop, kPVop}), kPVop},
         {{Cat({kVo0, kVol, kIVop}), 0},
          {Cat({kVo0, kVol, kPVop}), 1},
          {Cat({kVo0, kVol, kPVop}), 1}}},
        {"a continuation followed by the next plane",
         {Cat({kVo0, kVol, kIVop}), Cat({Bytes{9, 9}, kPVop}), kIVop},
         {{Cat({kVo0, kVol, kIVop, Bytes{9, 9}}), 0}, {Cat({kVo0, kVol, kPVop}), 1}}},
        {"unknown units are skipped",
         {Cat({Bytes{0, 0, 1, 0xB3, 7, 7}, kIVop}), kPVop},
         {{kIVop, 0}}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        CMPEG4Assembler a;
        const auto got = Feed(a, t.payloads);
        ASSERT_EQ(got.size(), t.frames.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].bytes, t.frames[i].bytes) << i;
            EXPECT_EQ(got[i].gop, t.frames[i].gop) << i;
        }
    }
    // The layer header is available before any plane has arrived, with its start code but without
    // the kVo0 bytes ahead of it.
    CMPEG4Assembler a;
    Feed(a, {Cat({kVo0, kVol})});
    EXPECT_EQ(a.VideoObjectLayer(), kVol);
}

TEST(CMPEG4Assembler, FfmpegStreamDecodesTheSameThroughIt) {
    tarv::test::VideoSpec spec;
    spec.codec = tarv::test::TestVideoCodec::Mpeg4;
    spec.width = 96;
    spec.height = 64;
    spec.frames = 8;
    spec.gop = 4;
    const auto video = tarv::test::EncodeVideo(spec);
    ASSERT_EQ(video.packets.size(), 8u);
    std::vector<Bytes> payloads;
    for (const auto& p : video.packets) {
        // Each frame in two payloads, the second a continuation.
        const size_t half = p.data.size() / 2;
        payloads.emplace_back(p.data.begin(), p.data.begin() + static_cast<long>(half));
        payloads.emplace_back(p.data.begin() + static_cast<long>(half), p.data.end());
    }
    CMPEG4Assembler a;
    const auto frames = Feed(a, payloads);
    // Eight packets give seven frames, as no ninth plane comes to end the last.
    ASSERT_EQ(frames.size(), 7u);
    auto assembled = video;
    assembled.packets.clear();
    for (const auto& f : frames) {
        tarv::test::EncodedPacket p;
        p.data = f.bytes;
        assembled.packets.push_back(p);
    }
    auto source = video;
    // The source loses its last packet too, so both decodes cover the same seven pictures.
    source.packets.pop_back();
    const auto want = tarv::test::OracleDecode(source);
    const auto got = tarv::test::OracleDecode(assembled);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // Decoded pictures are compared rather than bytes, since the assembler may put headers in
        // front of frames that had none in the source.
        EXPECT_EQ(got[i].md5, want[i].md5) << i;
        EXPECT_EQ(frames[i].gop, video.packets[i].key ? 0 : 1) << i;
    }
}

TEST(CMPEG4Assembler, AFrameThatNeverEndsIsDroppedAtTheCap) {
    CMPEG4Assembler a;
    Feed(a, {Cat({kVo0, kVol}), kIVop});
    const Bytes chunk(1 << 20, 0x11);
    for (int i = 0; i < 10; ++i) {
        Feed(a, {chunk});
        EXPECT_LE(a.GatheredBytes(), CAssembler::kMaxGather);
    }
    // The dropped frame is not stored; the next whole one is.
    const auto frames = Feed(a, {kIVop, kPVop});
    ASSERT_EQ(frames.size(), 1u);
    // The headers came only before the dropped frame, so finding them here shows that they outlive
    // the drop.
    EXPECT_EQ(frames[0].bytes, Cat({kVo0, kVol, kIVop}));
}

}  // namespace
