/*
 * Turns the short header of an RTP/JPEG fragment into a complete JPEG header, from the
 * start-of-image marker to the start-of-scan segment, to be put in front of the scan data. Build
 * parses the fragment, gets the two quantization tables by computing, reading or reusing them, and
 * passes them to MakeJpegHeaders, which appends the segments through the small writers above it.
 * The Huffman tables are constants, as the stream carries none. What passes from one picture to
 * the next is the caller's Tables object; the builder's own fields are reset at the start of each
 * Build.
 */
#include "media/JpegHeaderBuilder.h"

#include <algorithm>

namespace {

// The luminance and chrominance quantization tables of ITU-T T.81 Annex K, in zig-zag order.
constexpr uint8_t kLumaQuantizer[64] = {
    16, 11, 12,  14,  12,  10, 16, 14,  13,  14,  18,  17,  16, 19,  24,  40,
    26, 24, 22,  22,  24,  49, 35, 37,  29,  40,  58,  51,  61, 60,  57,  51,
    56, 55, 64,  72,  92,  78, 64, 68,  87,  69,  55,  56,  80, 109, 81,  87,
    95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99};
constexpr uint8_t kChromaQuantizer[64] = {
    17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The standard Huffman tables of ITU-T T.81 Annex K.3: code counts per length, then symbols.
constexpr uint8_t kLumDcCodeLens[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kLumDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The counts add up to the 162 symbols below: 37 codes of up to 15 bits and 0x7d (125) of 16 bits.
// A decoder learns from these counts how many symbols to read, so counts and symbols must change
// together.
constexpr uint8_t kLumAcCodeLens[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr uint8_t kLumAcSymbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr uint8_t kChmDcCodeLens[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kChmDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kChmAcCodeLens[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kChmAcSymbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Appends the low 16 bits, high byte first, the byte order of JPEG marker segments.
void Put16(std::vector<uint8_t>* out, uint32_t v) {
    out->push_back(static_cast<uint8_t>(v >> 8));
    out->push_back(static_cast<uint8_t>(v));
}

// Writes one DQT segment. The values go out in the zig-zag order in which they are held, which is
// the order the segment wants.
void MakeQuantHeader(std::vector<uint8_t>* out, const JpegQuantTable& table, int tableNo) {
    const uint32_t bytes = table.sixteenBit ? 128 : 64;
    out->push_back(0xFF);
    out->push_back(0xDB);
    // The length counts itself (2) and the precision/number byte (1) but not the marker: 67 for an
    // 8-bit table, 131 for a 16-bit one.
    Put16(out, bytes + 3);
    out->push_back(static_cast<uint8_t>((table.sixteenBit ? 0x10 : 0x00) | tableNo));
    for (uint16_t v : table.values) {
        if (table.sixteenBit) {
            Put16(out, v);
        } else {
            // Nothing is lost here: values of an 8-bit table come from single bytes or were
            // clamped to 255.
            out->push_back(static_cast<uint8_t>(v));
        }
    }
}

// Writes one DHT segment holding a single table. tableClass is 0 for DC and 1 for AC and goes in
// the high half of the byte before the counts, so the chrominance AC table is marked 0x11.
void MakeHuffmanHeader(std::vector<uint8_t>* out, const uint8_t* codeLens, size_t nCodes,
                       const uint8_t* symbols, size_t nSymbols, int tableNo, int tableClass) {
    out->push_back(0xFF);
    out->push_back(0xC4);
    // Two length bytes, one class/number byte, 16 counts and the symbols: 31 for a DC table, 181
    // for an AC table.
    Put16(out, static_cast<uint32_t>(3 + nCodes + nSymbols));
    out->push_back(static_cast<uint8_t>((tableClass << 4) | tableNo));
    out->insert(out->end(), codeLens, codeLens + nCodes);
    out->insert(out->end(), symbols, symbols + nSymbols);
}

// Reads one in-band table of the given precision; false when the bytes are too few.
bool ReadTable(const uint8_t* p, size_t left, bool sixteenBit, JpegQuantTable* table) {
    const size_t bytes = sixteenBit ? 128 : 64;
    if (left < bytes) {
        return false;
    }
    table->sixteenBit = sixteenBit;
    for (size_t i = 0; i < 64; ++i) {
        // 16-bit entries arrive high byte first.
        table->values[i] =
            sixteenBit ? static_cast<uint16_t>((p[2 * i] << 8) | p[2 * i + 1]) : p[i];
    }
    return true;
}

}  // namespace

void MakeJpegTables(int q, uint8_t* luminance, uint8_t* chrominance) {
    // The lower bound also keeps the division below from dividing by zero when Q is 0.
    const int clamped = std::clamp(q, 1, 99);
    // The factor is a percentage: Q 50 gives 100 and leaves the standard tables as they are, Q 25
    // gives 200 and doubles them, Q 75 gives 50 and halves them.
    const int factor = clamped < 50 ? 5000 / clamped : 200 - clamped * 2;
    for (int i = 0; i < 64; ++i) {
        // Adding 50 rounds to the nearest. The clamp keeps entries in one byte and above zero: at
        // Q 10 (factor 500) 99 becomes 495 and is cut to 255; at Q 99 (factor 2) 16 would become 0
        // and is raised to 1.
        luminance[i] =
            static_cast<uint8_t>(std::clamp((kLumaQuantizer[i] * factor + 50) / 100, 1, 255));
        chrominance[i] =
            static_cast<uint8_t>(std::clamp((kChromaQuantizer[i] * factor + 50) / 100, 1, 255));
    }
}

// The tables and the restart interval are written before the scan header, because a decoder needs
// them by the time the scan starts. Table number 0 serves luminance and 1 both chrominance
// components throughout.
size_t MakeJpegHeaders(std::vector<uint8_t>* out, int type, int width, int height,
                       const JpegQuantTable& luminance, const JpegQuantTable& chrominance,
                       uint16_t restartInterval) {
    const size_t start = out->size();
    // A width of 80 means 640 pixels; one byte of input reaches 255 * 8 = 2040 at most.
    const uint32_t w = static_cast<uint32_t>(width) << 3;
    const uint32_t h = static_cast<uint32_t>(height) << 3;
    out->push_back(0xFF);
    out->push_back(0xD8);
    MakeQuantHeader(out, luminance, 0);
    MakeQuantHeader(out, chrominance, 1);
    // An interval of 0 means the scan has no restart markers, so the DRI segment is left out.
    if (restartInterval != 0) {
        out->insert(out->end(), {0xFF, 0xDD, 0x00, 0x04});
        Put16(out, restartInterval);
    }
    // Baseline frame header: length 17 (8 plus 3 for each of three components) and 8 bits per
    // sample. Height comes before width.
    out->insert(out->end(), {0xFF, 0xC0, 0x00, 0x11, 0x08});
    Put16(out, h);
    Put16(out, w);
    out->push_back(0x03);
    // Luminance sampling, horizontal then vertical: 0x21 is 4:2:2 for type 0, 0x22 is 4:2:0 for
    // every other type. Build must therefore have removed the restart bit from the type.
    out->insert(out->end(), {0x00, static_cast<uint8_t>(type == 0 ? 0x21 : 0x22), 0x00});
    out->insert(out->end(), {0x01, 0x11, 0x01});
    out->insert(out->end(), {0x02, 0x11, 0x01});
    MakeHuffmanHeader(out, kLumDcCodeLens, sizeof kLumDcCodeLens, kLumDcSymbols,
                      sizeof kLumDcSymbols, 0, 0);
    MakeHuffmanHeader(out, kLumAcCodeLens, sizeof kLumAcCodeLens, kLumAcSymbols,
                      sizeof kLumAcSymbols, 0, 1);
    MakeHuffmanHeader(out, kChmDcCodeLens, sizeof kChmDcCodeLens, kChmDcSymbols,
                      sizeof kChmDcSymbols, 1, 0);
    MakeHuffmanHeader(out, kChmAcCodeLens, sizeof kChmAcCodeLens, kChmAcSymbols,
                      sizeof kChmAcSymbols, 1, 1);
    // The scan header names all three components, with Huffman tables 0 for the first and 1 for
    // the others, and the full coefficient range 0 to 63. It must stay last, since the scan data
    // follows its final byte.
    out->insert(out->end(), {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x00, 0x00, 0x01, 0x11, 0x02, 0x11, 0x00,
                             0x3F, 0x00});
    return out->size() - start;
}

bool JpegHeaderBuilder::Build(const uint8_t* payload, size_t length, Tables* tables) {
    constexpr size_t kMainHeader = 8;
    // Cleared before any check, so a refused fragment leaves an empty header and not that of the
    // picture before.
    header_.clear();
    afterMain_ = 0;
    restartInterval_ = 0;
    if (payload == nullptr || length < kMainHeader) {
        return false;
    }
    int type = payload[4];
    const int q = payload[5];
    const int width = payload[6];
    const int height = payload[7];
    size_t at = kMainHeader;
    // These types carry a 4-byte restart header after the main one. Its first two bytes are the
    // interval; the other two are skipped. Taking off the bit turns type 65 into 1, which picks
    // the sampling.
    if (type >= 64 && type <= 127) {
        if (length - at < 4) {
            return false;
        }
        restartInterval_ = static_cast<uint16_t>((payload[at] << 8) | payload[at + 1]);
        at += 4;
        type &= 0x3F;
    }
    JpegQuantTable luminance;
    JpegQuantTable chrominance;
    // Computed tables are not stored in *tables, so an in-band set kept from an earlier picture
    // survives.
    if (q < 128) {
        uint8_t l[64];
        uint8_t c[64];
        MakeJpegTables(q, l, c);
        std::copy(l, l + 64, luminance.values.begin());
        std::copy(c, c + 64, chrominance.values.begin());
    } else {
        // MBZ, precision, 16-bit length, then the tables.
        if (length - at < 4) {
            return false;
        }
        const uint8_t precision = payload[at + 1];
        const size_t stated = (size_t{payload[at + 2]} << 8) | payload[at + 3];
        at += 4;
        if (stated == 0) {
            if (tables == nullptr || !tables->valid) {
                return false;
            }
            luminance = tables->luminance;
            chrominance = tables->chrominance;
        } else {
            // Bit 0 is the precision of the luminance table and bit 1 that of the chrominance
            // table; with only one of them set the two tables need 128 + 64 = 192 bytes.
            const bool lum16 = (precision & 1) != 0;
            const bool chm16 = (precision & 2) != 0;
            const size_t need = (lum16 ? 128 : 64) + (chm16 ? 128 : 64);
            if (stated < need || length - at < stated) {
                return false;
            }
            if (!ReadTable(payload + at, stated, lum16, &luminance) ||
                !ReadTable(payload + at + (lum16 ? 128 : 64), stated - (lum16 ? 128 : 64), chm16,
                           &chrominance)) {
                return false;
            }
            // Moves on by the stated length and not by what was needed, so extra table bytes do
            // not end up in the scan data.
            at += stated;
            if (tables != nullptr) {
                tables->luminance = luminance;
                tables->chrominance = chrominance;
                tables->valid = true;
            }
        }
    }
    MakeJpegHeaders(&header_, type & 0x7F, width, height, luminance, chrominance, restartInterval_);
    // With type 65, Q 255 and two 8-bit tables this is 4 + 4 + 128 = 136.
    afterMain_ = at - kMainHeader;
    return true;
}
