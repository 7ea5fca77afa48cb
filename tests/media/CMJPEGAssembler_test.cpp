// The MJPEG assembler and the RTP/JPEG header rebuilder: the standard tables, round trips of
// FFmpeg's JPEGs through RTP/JPEG fragments, restart headers in every fragment, hostile headers
// and a picture that never ends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "media/CMJPEGAssembler.h"
#include "media/JpegHeaderBuilder.h"
#include "tests/support/TestEncoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The zig-zag scan order, walked diagonal by diagonal.
std::vector<int> ZigZag() {
    std::vector<int> order;
    // Cells on one antidiagonal share r + c = s, so s runs from 0 to 14. Entry k of the result is
    // the row-order index of the k-th coefficient: 0, 1, 8, 16, 9, 2 and so on.
    for (int s = 0; s < 15; ++s) {
        for (int i = 0; i < 8; ++i) {
            // Even diagonals are walked upwards from the lower left and odd ones downwards, which
            // makes the path turn at each edge.
            const int r = s % 2 == 0 ? s - i : i;
            const int c = s - r;
            // Past the main diagonal part of the walk lies outside the block; for s = 8, i = 0
            // gives row 8 and is skipped.
            if (r >= 0 && r < 8 && c >= 0 && c < 8) {
                order.push_back(r * 8 + c);
            }
        }
    }
    return order;
}

TEST(JpegTables, Quality50GivesTheStandardTablesAndQualityIsClamped) {
    // ITU-T T.81 Annex K, Tables K.1 and K.2, in natural (row) order.
    const int luminance[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                               58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                               22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                               77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                               103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
    int chrominance[64];
    for (int i = 0; i < 64; ++i) {
        // Apart from the 4x4 corner filled in below, the standard chrominance table holds 99
        // everywhere.
        chrominance[i] = 99;
    }
    const int chromaTop[4][4] = {
        {17, 18, 24, 47}, {18, 21, 26, 66}, {24, 26, 56, 99}, {47, 66, 99, 99}};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            chrominance[r * 8 + c] = chromaTop[r][c];
        }
    }
    const std::vector<int> zz = ZigZag();
    ASSERT_EQ(zz.size(), 64u);
    uint8_t l[64];
    uint8_t c[64];
    MakeJpegTables(50, l, c);
    for (int i = 0; i < 64; ++i) {
        // MakeJpegTables writes in zig-zag order while the expected tables are in row order, so
        // the index goes through zz: l[2] is compared with luminance[8], which is 12.
        EXPECT_EQ(l[i], luminance[zz[i]]) << i;
        EXPECT_EQ(c[i], chrominance[zz[i]]) << i;
    }
    struct Case {
        int q;
        int expectLumaFirst;  // (16 * factor + 50) / 100 after clamping
    };
    // The factor is 5000 / Q below 50 and 200 - 2Q from there on. Q 75 gives 50 and (800 + 50) /
    // 100 = 8; Q 99 gives 2 and a result of 0, raised to 1; Q 1 gives 800, cut to 255. Q 0 and -7
    // must behave like 1, and 250 like 99.
    const Case cases[] = {{0, 255}, {-7, 255}, {1, 255}, {99, 1}, {250, 1}, {75, 8}};
    for (const auto& t : cases) {
        MakeJpegTables(t.q, l, c);
        EXPECT_EQ(l[0], t.expectLumaFirst) << "Q " << t.q;
    }
}

// Header bytes of a main RTP/JPEG header.
Bytes MainHeader(uint32_t offset, uint8_t type, uint8_t q, uint8_t w8, uint8_t h8) {
    // A zero type-specific byte, then the fragment offset as 24 bits, high byte first. Width and
    // height are in units of 8 pixels, so 80 and 60 stand for 640x480.
    return {0,
            static_cast<uint8_t>(offset >> 16),
            static_cast<uint8_t>(offset >> 8),
            static_cast<uint8_t>(offset),
            type,
            q,
            w8,
            h8};
}

size_t Find(const Bytes& hay, const Bytes& needle) {
    // Adding the needle's size to i, rather than subtracting it from the haystack's, keeps the
    // unsigned arithmetic from wrapping when the haystack is the shorter one.
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        if (std::memcmp(hay.data() + i, needle.data(), needle.size()) == 0) {
            return i;
        }
    }
    return std::string::npos;
}

// Each payload is a first fragment with no scan data behind its headers. afterMain is what follows
// the 8-byte main header: 4 bytes of restart header if present, and 4 bytes of table header plus
// the tables when they are sent in-band.
TEST(JpegHeaderBuilder, HeadersAndCountsByTypeAndQ) {
    struct Case {
        const char* name;
        Bytes payload;
        bool ok;
        size_t afterMain;
        uint8_t sampling;  // of component 0
        bool restartSegment;
    };
    Bytes q255 = MainHeader(0, 1, 255, 80, 60);
    // The table header is a zero byte, a precision byte and a 16-bit length. Two 8-bit tables take
    // 128 bytes, so 4 + 128 = 132 bytes follow the main header.
    q255.insert(q255.end(), {0, 0, 0, 128});
    q255.insert(q255.end(), 128, 7);
    Bytes restart = MainHeader(0, 65, 50, 80, 60);
    // Type 65 is type 1 with a restart header in front of the data: an interval of 4, then the
    // first and last flags with a count of 0.
    restart.insert(restart.end(), {0, 4, 0xC0, 0});
    Bytes sixteen = MainHeader(0, 1, 255, 80, 60);
    // Precision 3 sets one bit for each table, so both have 16-bit entries and need 2 * 128 = 256
    // bytes, written as length 1, 0.
    sixteen.insert(sixteen.end(), {0, 3, 1, 0});
    sixteen.insert(sixteen.end(), 256, 1);
    Bytes mixed = MainHeader(0, 0, 255, 80, 60);
    // Precision 1 makes only table 0 16-bit: 128 + 64 = 192 bytes.
    mixed.insert(mixed.end(), {0, 1, 0, 192});
    mixed.insert(mixed.end(), 192, 2);
    const Case cases[] = {
        {"type 1 Q 50", MainHeader(0, 1, 50, 80, 60), true, 0, 0x22, false},
        {"type 0 Q 50", MainHeader(0, 0, 50, 80, 60), true, 0, 0x21, false},
        {"type 65 restart 4", restart, true, 4, 0x22, true},
        {"Q 255 in-band 8-bit", q255, true, 132, 0x22, false},
        {"Q 255 both 16-bit", sixteen, true, 260, 0x22, false},
        {"Q 255 luminance 16-bit only", mixed, true, 196, 0x21, false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        JpegHeaderBuilder b;
        JpegHeaderBuilder::Tables tables;
        ASSERT_EQ(b.Build(t.payload.data(), t.payload.size(), &tables), t.ok);
        EXPECT_EQ(b.HeaderBytesAfterMain(), t.afterMain);
        const Bytes& h = b.Header();
        // The needle is a baseline frame header: marker, length 17 for three components, and 8
        // bits per sample. Height, width and the component list follow, which fixes the offsets
        // used below.
        const size_t sof = Find(h, {0xFF, 0xC0, 0x00, 0x11, 0x08});
        ASSERT_NE(sof, std::string::npos);
        EXPECT_EQ(h[sof + 5], 480 >> 8);
        EXPECT_EQ(h[sof + 6], 480 & 0xFF);
        EXPECT_EQ(h[sof + 7], 640 >> 8);
        EXPECT_EQ(h[sof + 8], 640 & 0xFF);
        // The high half of the byte is the horizontal factor and the low half the vertical one:
        // 0x22 for type 1 (4:2:0), 0x21 for type 0 (4:2:2).
        EXPECT_EQ(h[sof + 11], t.sampling);
        // A restart interval segment of length 4 with interval 4 must appear for type 65 and be
        // absent otherwise.
        EXPECT_EQ(Find(h, {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x04}) != std::string::npos,
                  t.restartSegment);
    }
    // 16-bit tables are written as 16-bit quantization segments (length 131, Pq 1).
    JpegHeaderBuilder b;
    ASSERT_TRUE(b.Build(sixteen.data(), sixteen.size(), nullptr));
    // Length 0x83 is 2 length bytes, 1 byte for precision and table id, and 128 bytes of entries.
    // The last byte searched for, 0x10 or 0x11, is precision 1 with table id 0 or 1.
    EXPECT_NE(Find(b.Header(), {0xFF, 0xDB, 0x00, 0x83, 0x10}), std::string::npos);
    EXPECT_NE(Find(b.Header(), {0xFF, 0xDB, 0x00, 0x83, 0x11}), std::string::npos);
}

TEST(JpegHeaderBuilder, ShortOrInconsistentHeadersAreRefused) {
    // The header is taken by value, so each case extends its own copy: first the exact bytes in
    // more, then filler bytes standing in for tables or scan data.
    auto with = [](Bytes main, std::initializer_list<uint8_t> more, size_t filler) {
        main.insert(main.end(), more);
        main.insert(main.end(), filler, 9);
        return main;
    };
    struct Case {
        const char* name;
        Bytes payload;
    };
    // Each case breaks one length rule. For example, precision 3 needs 256 bytes but only 128 are
    // stated, and a stated length of 64 is too small for two tables even though 200 bytes follow.
    const Case cases[] = {
        {"shorter than the main header", Bytes{0, 0, 0, 0, 1, 50, 80}},
        {"restart header cut", with(MainHeader(0, 64, 50, 8, 8), {0, 4}, 0)},
        {"table header cut", with(MainHeader(0, 1, 200, 8, 8), {0, 0}, 0)},
        {"tables shorter than stated", with(MainHeader(0, 1, 255, 8, 8), {0, 0, 0, 128}, 100)},
        {"stated length below the tables", with(MainHeader(0, 1, 255, 8, 8), {0, 0, 0, 64}, 200)},
        {"16-bit tables in 8-bit room", with(MainHeader(0, 1, 255, 8, 8), {0, 3, 0, 128}, 128)},
        {"length 0 without earlier tables", with(MainHeader(0, 1, 255, 8, 8), {0, 0, 0, 0}, 50)},
        {"huge stated length", with(MainHeader(0, 1, 255, 8, 8), {0, 0, 0xFF, 0xFF}, 300)},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        JpegHeaderBuilder b;
        // The tables must be fresh for each case: the length 0 case is refused just because no
        // earlier picture has left tables to reuse.
        JpegHeaderBuilder::Tables tables;
        EXPECT_FALSE(b.Build(t.payload.data(), t.payload.size(), &tables));
    }
}

// One JPEG of FFmpeg's encoder taken apart: its tables (zig-zag order), size and scan data
// (everything behind the start-of-scan header, end-of-image marker included).
struct JpegParts {
    Bytes luminance;
    Bytes chrominance;
    int width = 0;
    int height = 0;
    Bytes scan;
};

JpegParts Split(const Bytes& jpeg) {
    JpegParts parts;
    // Starts behind the two-byte start-of-image marker, which has no length field.
    size_t p = 2;
    while (p + 4 <= jpeg.size()) {
        const uint8_t marker = jpeg[p + 1];
        // The length counts its own two bytes but not the marker, so the body has len - 2 bytes
        // and the next segment starts at p + 2 + len.
        const size_t len = (size_t{jpeg[p + 2]} << 8) | jpeg[p + 3];
        const uint8_t* body = jpeg.data() + p + 4;
        if (marker == 0xDB) {
            // One segment may hold several tables, each an id byte followed by 64 8-bit entries.
            // Id 0 goes to luminance and any other id to chrominance.
            for (size_t q = 0; q + 65 <= len - 2; q += 65) {
                Bytes table(body + q + 1, body + q + 65);
                ((body[q] & 0x0F) == 0 ? parts.luminance : parts.chrominance) = table;
            }
        } else if (marker == 0xC0) {
            // Byte 0 of the frame header body is the sample precision, so height starts at byte 1
            // and width at byte 3.
            parts.height = (body[1] << 8) | body[2];
            parts.width = (body[3] << 8) | body[4];
        } else if (marker == 0xDA) {
            // The walk has to stop here, because entropy-coded data is not made of segments with
            // lengths.
            parts.scan.assign(jpeg.begin() + static_cast<long>(p + 2 + len), jpeg.end());
            break;
        }
        p += 2 + len;
    }
    // FFmpeg's encoder quantises every component with table 0.
    if (parts.chrominance.empty()) {
        // Both tables are needed because Packetise states a table length of 128 bytes whenever it
        // sends them.
        parts.chrominance = parts.luminance;
    }
    return parts;
}

// The test cases fill this with positional braces, such as {true, false, 5}, so the order of the
// fields matters.
struct RtpOptions {
    bool restartHeaders = false;  // type 64 + t with a restart interval past the picture
    bool tablesOnlyOnce = false;  // later pictures send table length 0
    size_t fragments = 3;
};

// The RTP/JPEG payloads of one picture.
std::vector<Bytes> Packetise(const JpegParts& parts, const RtpOptions& o, bool first) {
    std::vector<Bytes> out;
    // FFmpeg's encoder writes 4:2:0 as type 1 expects (luminance 2x2, chrominance 1x1).
    const uint8_t type = static_cast<uint8_t>(1 | (o.restartHeaders ? 64 : 0));
    // Rounds up so that no more than the requested number of fragments results: 1000 bytes in 3
    // give pieces of 334, 334 and 332.
    const size_t piece = (parts.scan.size() + o.fragments - 1) / o.fragments;
    for (size_t off = 0; off < parts.scan.size(); off += piece) {
        // The offset counts scan bytes only, not the headers in front of them. The size must be a
        // multiple of 8 to survive the division; 96x64 becomes 12 and 8.
        Bytes p =
            MainHeader(static_cast<uint32_t>(off), type, 255, static_cast<uint8_t>(parts.width / 8),
                       static_cast<uint8_t>(parts.height / 8));
        if (o.restartHeaders) {
            // The restart header comes before any table header. Interval 65535 is far above the 24
            // macroblocks of a 96x64 4:2:0 picture, so no restart marker falls due within it.
            p.insert(p.end(), {0xFF, 0xFF, 0xC0, 0x00});
        }
        // With Q 255 the table header belongs to the fragment at offset 0 alone; in later
        // fragments scan data follows directly.
        if (off == 0) {
            const bool send = first || !o.tablesOnlyOnce;
            // Length 0 still sends the 4-byte table header, and the receiver must then use the
            // tables of an earlier picture. The first picture therefore sends them in any case.
            p.insert(p.end(), {0, 0, 0, static_cast<uint8_t>(send ? 128 : 0)});
            if (send) {
                p.insert(p.end(), parts.luminance.begin(), parts.luminance.end());
                p.insert(p.end(), parts.chrominance.begin(), parts.chrominance.end());
            }
        }
        const size_t n = std::min(piece, parts.scan.size() - off);
        p.insert(p.end(), parts.scan.begin() + static_cast<long>(off),
                 parts.scan.begin() + static_cast<long>(off + n));
        out.push_back(std::move(p));
    }
    return out;
}

// Feeds payloads like a receiver and collects the frames stored.
std::vector<Bytes> Feed(CMJPEGAssembler& a, const std::vector<Bytes>& payloads) {
    std::vector<Bytes> frames;
    int64_t seq = 0;
    for (const auto& p : payloads) {
        a.AddData(seq, seq, p.data(), static_cast<uint32_t>(p.size()), -1, 0, 0);
        ++seq;
        AssembledFrame* f = a.Frame();
        // A length above 0 marks a stored frame. It is copied out and the length set back to 0, so
        // that the next payload does not collect the same frame again.
        if (f != nullptr && f->length > 0) {
            frames.emplace_back(f->payload, f->payload + f->length);
            EXPECT_EQ(f->gopIndex, 0);
            f->length = 0;
        }
    }
    return frames;
}

tarv::test::EncodedVideo Jpegs(tarv::test::TestVideoCodec codec, int frames) {
    tarv::test::VideoSpec spec;
    spec.codec = codec;
    spec.width = 96;
    spec.height = 64;
    spec.frames = frames;
    // RTP/JPEG carries no Huffman tables, so the receiver puts the standard ones in the rebuilt
    // header. A scan coded with other tables would not decode to the same picture.
    spec.mjpeg_standard_huffman = true;
    return tarv::test::EncodeVideo(spec);
}

std::vector<std::string> Md5s(const tarv::test::EncodedVideo& like, const std::vector<Bytes>& js) {
    // Copying the source video keeps its stream properties for the decoder; only the packets are
    // replaced by the given JPEGs.
    tarv::test::EncodedVideo v = like;
    v.packets.clear();
    for (const auto& j : js) {
        tarv::test::EncodedPacket p;
        p.data = j;
        p.key = true;
        v.packets.push_back(p);
    }
    std::vector<std::string> out;
    for (const auto& pic : tarv::test::OracleDecode(v)) {
        out.push_back(pic.md5);
    }
    return out;
}

// Compares decoded pictures rather than bytes, since a rebuilt header need not match the encoder's
// own.
TEST(CMJPEGAssembler, RtpJpegPicturesDecodeLikeTheirSources) {
    struct Case {
        const char* name;
        tarv::test::TestVideoCodec codec;
        RtpOptions options;
    };
    const Case cases[] = {
        {"4:2:0 in three fragments", tarv::test::TestVideoCodec::Mjpeg420, {}},
        {"one fragment per picture", tarv::test::TestVideoCodec::Mjpeg420, {false, false, 1}},
        // Every fragment of a restart-marker picture carries the restart header.
        {"restart headers in five fragments",
         tarv::test::TestVideoCodec::Mjpeg420,
         {true, false, 5}},
        {"tables sent once", tarv::test::TestVideoCodec::Mjpeg420, {false, true, 3}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        const auto video = Jpegs(t.codec, 4);
        ASSERT_EQ(video.packets.size(), 4u);
        std::vector<Bytes> payloads;
        std::vector<Bytes> sources;
        for (size_t i = 0; i < video.packets.size(); ++i) {
            sources.push_back(video.packets[i].data);
            const JpegParts parts = Split(video.packets[i].data);
            ASSERT_FALSE(parts.scan.empty());
            for (auto& p : Packetise(parts, t.options, i == 0)) {
                payloads.push_back(std::move(p));
            }
        }
        // One assembler takes all four pictures, which the "tables sent once" case relies on.
        CMJPEGAssembler a;
        const std::vector<Bytes> frames = Feed(a, payloads);
        EXPECT_EQ(a.Mode(), 1);
        // The last picture waits for the next first fragment.
        ASSERT_EQ(frames.size(), 3u);
        // Drops the fourth source, whose picture is still being gathered, so both lists cover the
        // same three pictures.
        sources.pop_back();
        const auto want = Md5s(video, sources);
        const auto got = Md5s(video, frames);
        // Without this check, two decodes that both failed and returned nothing would compare as
        // equal.
        ASSERT_EQ(want.size(), 3u);
        EXPECT_EQ(got, want);
    }
}

TEST(CMJPEGAssembler, WholePicturesAreStoredWhenTheNextStarts) {
    const auto video = Jpegs(tarv::test::TestVideoCodec::Mjpeg420, 3);
    std::vector<Bytes> payloads;
    // The second picture arrives in two payloads.
    const Bytes& second = video.packets[1].data;
    payloads.push_back(video.packets[0].data);
    // Only the first part begins with a start-of-image marker; the remainder has to be appended to
    // the picture already open.
    payloads.emplace_back(second.begin(), second.begin() + 100);
    payloads.emplace_back(second.begin() + 100, second.end());
    payloads.push_back(video.packets[2].data);
    CMJPEGAssembler a;
    const auto frames = Feed(a, payloads);
    EXPECT_EQ(a.Mode(), 0);
    ASSERT_EQ(frames.size(), 2u);
    // Whole JPEGs need no rebuilt header, so the stored bytes must equal the source exactly,
    // including the picture that came in two parts.
    EXPECT_EQ(frames[0], video.packets[0].data);
    EXPECT_EQ(frames[1], second);
}

TEST(CMJPEGAssembler, HostilePayloadsStayBounded) {
    struct Case {
        const char* name;
        std::vector<Bytes> payloads;
        size_t frames;
    };
    Bytes endless = {0xFF, 0xD8, 1, 2, 3};
    // The 1 MiB filler has no start-of-image marker, so each chunk continues the open picture, up
    // to 12 MiB in total.
    const Bytes chunk(1 << 20, 0x55);
    std::vector<Bytes> neverEnds = {endless};
    for (int i = 0; i < 12; ++i) {
        neverEnds.push_back(chunk);
    }
    // The first of these opens a new picture after the overflow and the second causes it to be
    // stored, which gives the one expected frame.
    neverEnds.push_back({0xFF, 0xD8, 9});
    neverEnds.push_back({0xFF, 0xD8, 8});
    Bytes shortFirst = MainHeader(0, 1, 255, 8, 8);
    // States 128 bytes of tables but brings 2, so no header can be built from it.
    shortFirst.insert(shortFirst.end(), {0, 0, 0, 128, 1, 2});
    // Q 50 is below 128, so the tables follow from Q and the single scan byte comes straight after
    // the main header.
    Bytes good = MainHeader(0, 1, 50, 8, 8);
    good.push_back(0x42);
    Bytes later = MainHeader(100, 1, 50, 8, 8);
    later.push_back(0x43);
    const Case cases[] = {
        // The partial picture passes the cap and is dropped; the next two are whole.
        {"a picture that never ends", neverEnds, 1},
        {"fragments before any first fragment", {MainHeader(5, 1, 50, 8, 8), later, later}, 0},
        {"a first fragment too short for its tables drops its picture",
         {shortFirst, later, good, later, good},
         1},
        {"payloads shorter than the main header", {Bytes{1, 2, 3}, Bytes{0, 0, 0}}, 0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        CMJPEGAssembler a;
        size_t stored = 0;
        int64_t seq = 0;
        for (const auto& p : t.payloads) {
            a.AddData(0, seq++, p.data(), static_cast<uint32_t>(p.size()), -1, 0, 0);
            // Checked after every payload, so the limit has to hold while data is being gathered
            // and not just at the end.
            EXPECT_LE(a.GatheredBytes(), CAssembler::kMaxGather);
            if (a.Frame() != nullptr && a.Frame()->length > 0) {
                // Counts a stored frame and empties the record, as Feed does, so that it is
                // counted once.
                ++stored;
                a.Frame()->length = 0;
            }
        }
        EXPECT_EQ(stored, t.frames);
    }
}

TEST(CMJPEGAssembler, ABusyRecordKeepsItsFrame) {
    CMJPEGAssembler a;
    const Bytes one = {0xFF, 0xD8, 1};
    const Bytes two = {0xFF, 0xD8, 2};
    const Bytes three = {0xFF, 0xD8, 3};
    a.AddData(0, 0, one.data(), 3, -1, 0, 0);
    // The second start marker stores the first picture, so the record now holds the one ending in
    // 1.
    a.AddData(0, 1, two.data(), 3, -1, 0, 0);
    ASSERT_NE(a.Frame(), nullptr);
    ASSERT_TRUE(a.Frame()->TryAcquire());
    // This start would store the picture ending in 2, but the record is held, so its payload and
    // sequence must stay as they were.
    a.AddData(0, 2, three.data(), 3, -1, 0, 0);
    EXPECT_EQ(a.Frame()->payload[2], 1);
    EXPECT_EQ(a.Frame()->sequence, 1);
    a.Frame()->Release();
}

}  // namespace
