// The audio assembler: PCM and G.711 gather 800 bytes, AAC drops its AU headers, G.726 leaves
// at once, and a busy record is left alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/CAudioAssembler.h"

namespace {

struct Out {
    size_t length;
    int64_t time;
    int64_t sequence;
};

TEST(CAudioAssembler, FramesByCodec) {
    struct Case {
        const char* name;
        int32_t codec;
        std::vector<size_t> payloads;
        std::vector<Out> frames;
    };
    const Case cases[] = {
        {"G.711 160-byte payloads: the fifth stores with the first's time",
         CODEC_G711U,
         {160, 160, 160, 160, 160, 160},
         {{800, 100, 4}}},
        {"G.711 1000 bytes at once", CODEC_G711A, {1000}, {{1000, 100, 0}}},
        {"PCM 700 then 200", CODEC_PCM, {700, 200}, {{900, 100, 1}}},
        {"AAC drops four bytes", CODEC_AAC, {20, 4, 2}, {{16, 100, 0}, {0, 101, 1}, {0, 102, 2}}},
        {"G.726 at once", CODEC_G726_32, {40, 40}, {{40, 100, 0}, {40, 101, 1}}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        CAudioAssembler a;
        a.SetCodec(t.codec);
        std::vector<Out> got;
        int64_t i = 0;
        for (size_t n : t.payloads) {
            const std::string bytes(n, 'a');
            a.AddData(100 + i, i, reinterpret_cast<const uint8_t*>(bytes.data()),
                      static_cast<uint32_t>(n), -1, 0, 0);
            AssembledFrame* f = a.Frame();
            if (f != nullptr && (f->length > 0 || t.codec == CODEC_AAC) && f->sequence == i) {
                got.push_back({f->length, f->time, f->sequence});
                EXPECT_EQ(f->codec, t.codec);
                f->length = 0;
            }
            ++i;
        }
        ASSERT_EQ(got.size(), t.frames.size());
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].length, t.frames[k].length) << k;
            EXPECT_EQ(got[k].time, t.frames[k].time) << k;
            EXPECT_EQ(got[k].sequence, t.frames[k].sequence) << k;
        }
    }
}

TEST(CAudioAssembler, ABusyRecordIsLeftUnchanged) {
    CAudioAssembler a;
    a.SetCodec(CODEC_G726_32);
    const std::string one(40, '1');
    const std::string two(30, '2');
    a.AddData(1, 1, reinterpret_cast<const uint8_t*>(one.data()), 40, -1, 0, 0);
    ASSERT_TRUE(a.Frame()->TryAcquire());
    a.AddData(2, 2, reinterpret_cast<const uint8_t*>(two.data()), 30, -1, 0, 0);
    EXPECT_EQ(a.Frame()->length, 40u);
    EXPECT_EQ(a.Frame()->sequence, 1);
    a.Frame()->Release();
}

}  // namespace
