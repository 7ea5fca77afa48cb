// The recording icon's BMP reader: well-formed pictures in both row orders and depths, and a
// table of hostile files that must be refused without reading past their bytes.
#include "hwdecode/BmpReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hwdecode/BitmapOverlay.h"
#include "tests/hwdecode/LinkLeakSuppressions.h"
#include "tests/support/TempDir.h"

using namespace hwdecode;

namespace {

// Writes low byte first, the order BMP headers use, whatever the byte order of the machine. The
// caller must have sized b to hold both bytes.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = v & 0xFF;
    b[at + 1] = v >> 8;
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = (v >> (8 * i)) & 0xFF;
    }
}

// A BMP of w x h at bits (24 or 32), rows bottom-up unless topDown; pixel (x, y) from the top
// gets blue x*40, green y*40, red 200, except (0, 0), which is black.
std::vector<uint8_t> Bmp(int w, int h, int bits, bool topDown = false) {
    // Rows are padded to a multiple of four bytes. For w = 3 at 24 bits: (72 + 31) / 32 = 3, times
    // 4 is 12 bytes, of which 9 are pixels.
    const size_t stride = (static_cast<size_t>(w) * bits + 31) / 32 * 4;
    // 54 is the 14-byte file header plus the 40-byte info header. Zero filling also sets the
    // compression field to none and clears the row padding.
    std::vector<uint8_t> b(54 + stride * h, 0);
    b[0] = 'B';
    b[1] = 'M';
    Put32(b, 2, static_cast<uint32_t>(b.size()));
    Put32(b, 10, 54);
    Put32(b, 14, 40);
    Put32(b, 18, static_cast<uint32_t>(w));
    // A negative height marks rows stored from the top: -2 is written as 0xFFFFFFFE.
    Put32(b, 22, static_cast<uint32_t>(topDown ? -h : h));
    Put16(b, 26, 1);
    Put16(b, 28, static_cast<uint16_t>(bits));
    for (int y = 0; y < h; ++y) {
        // With h = 2 and rows bottom-up, the picture's top row y = 0 lands in file row 1.
        const int fileRow = topDown ? y : h - 1 - y;
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &b[54 + stride * fileRow + x * (bits / 8)];
            if (x == 0 && y == 0) {
                continue;
            }
            // Bytes are in blue, green, red order. At 32 bits the fourth byte stays 0, so the
            // opaque alpha that the test expects has to come from the reader.
            p[0] = static_cast<uint8_t>(x * 40);
            p[1] = static_cast<uint8_t>(y * 40);
            p[2] = 200;
        }
    }
    return b;
}

}  // namespace

TEST(BmpReader, ReadsBothRowOrdersAndDepthsWithBlackTransparent) {
    for (int bits : {24, 32}) {
        for (bool topDown : {false, true}) {
            const std::vector<uint8_t> file = Bmp(3, 2, bits, topDown);  // 24-bit rows padded
            const auto image = DecodeBmp(file.data(), file.size());
            ASSERT_TRUE(image.has_value()) << bits << " " << topDown;
            EXPECT_EQ(image->width, 3);
            EXPECT_EQ(image->height, 2);
            EXPECT_EQ(image->pixels[0], 0u);  // black: transparent
            // Pixel (1, 0): alpha 0xFF, red 200 = 0xC8, green 0, blue 40 = 0x28. Index 3 is the
            // start of the second row, where green becomes 0x28, and index 5 is its last pixel,
            // with blue 80 = 0x50.
            EXPECT_EQ(image->pixels[1], 0xFFC80028u);
            EXPECT_EQ(image->pixels[2], 0xFFC80050u);
            EXPECT_EQ(image->pixels[3], 0xFFC82800u);
            EXPECT_EQ(image->pixels[5], 0xFFC82850u);
        }
    }
}

TEST(BmpReader, HostileFilesAreRefused) {
    // Each spoil damages one thing in a valid file, mostly by its header offset: 10 pixel offset,
    // 14 info header size, 18 width, 22 height, 26 planes, 28 bits, 30 compression. Several aim at
    // arithmetic: 0xFFFFFFF0 plus 24 pixel bytes wraps to 8 in 32 bits, 0x80000000 has no positive
    // counterpart as a signed height, and 4000 rows of 12 bytes need 48000 where 24 exist.
    const struct {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> spoil;
    } cases[] = {
        {"empty", [](std::vector<uint8_t>& b) { b.clear(); }},
        {"header cut short", [](std::vector<uint8_t>& b) { b.resize(40); }},
        {"wrong magic", [](std::vector<uint8_t>& b) { b[1] = 'A'; }},
        {"pixels cut short by one byte", [](std::vector<uint8_t>& b) { b.pop_back(); }},
        {"pixel offset past the end", [](std::vector<uint8_t>& b) { Put32(b, 10, 0xFFFFFFF0); }},
        {"pixel offset inside the headers", [](std::vector<uint8_t>& b) { Put32(b, 10, 20); }},
        {"info header too small", [](std::vector<uint8_t>& b) { Put32(b, 14, 12); }},
        {"info header larger than the file", [](std::vector<uint8_t>& b) { Put32(b, 14, 4096); }},
        {"width 0", [](std::vector<uint8_t>& b) { Put32(b, 18, 0); }},
        {"negative width", [](std::vector<uint8_t>& b) { Put32(b, 18, 0xFFFFFFFD); }},
        {"width beyond the cap", [](std::vector<uint8_t>& b) { Put32(b, 18, 100000); }},
        {"height 0", [](std::vector<uint8_t>& b) { Put32(b, 22, 0); }},
        {"lowest height", [](std::vector<uint8_t>& b) { Put32(b, 22, 0x80000000); }},
        {"height whose rows overflow the file",
         [](std::vector<uint8_t>& b) { Put32(b, 22, 4000); }},
        {"two planes", [](std::vector<uint8_t>& b) { Put16(b, 26, 2); }},
        {"8 bits with a palette", [](std::vector<uint8_t>& b) { Put16(b, 28, 8); }},
        {"16 bits", [](std::vector<uint8_t>& b) { Put16(b, 28, 16); }},
        {"run-length compressed", [](std::vector<uint8_t>& b) { Put32(b, 30, 1); }},
        {"bit fields", [](std::vector<uint8_t>& b) { Put32(b, 30, 3); }},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so damage does not add up.
        std::vector<uint8_t> file = Bmp(3, 2, 24);
        c.spoil(file);
        // An exact-size copy, so a read past the end is caught by the sanitizer.
        std::vector<uint8_t> exact(file.begin(), file.end());
        EXPECT_FALSE(DecodeBmp(exact.data(), exact.size()).has_value()) << c.name;
    }
    // The size claims 100 bytes, so the pointer itself has to be checked and not only the length.
    EXPECT_FALSE(DecodeBmp(nullptr, 100).has_value());
}

TEST(BmpReader, TheIconIsReadFromTheRecordsPathWithThisSystemsSeparators) {
    EXPECT_EQ(BitmapOverlay::LocalPath(".\\Styles\\recording_icon.bmp"),
              "./Styles/recording_icon.bmp");
    tarv::test::TempDir dir;
    const std::vector<uint8_t> file = Bmp(4, 4, 32);
    // The string is built from iterators because the file contains zero bytes, at which a C string
    // would end.
    tarv::test::WriteFile(dir.File("icon.bmp"), std::string(file.begin(), file.end()));
    // The backslash before the file name must be converted, or the file written above would not be
    // found. The missing file below must leave the overlay constructed but not loaded.
    BitmapOverlay icon(10, 20, dir.path() + "\\icon.bmp");
    EXPECT_TRUE(icon.Loaded());
    BitmapOverlay missing(10, 20, dir.path() + "/none.bmp");
    EXPECT_FALSE(missing.Loaded());
    // One byte more than the reader's cap on file size.
    tarv::test::WriteFile(dir.File("big.bmp"), std::string(kMaxBmpFileBytes + 1, 'B'));
    EXPECT_FALSE(ReadBmpFile(dir.File("big.bmp")).has_value());
    EXPECT_TRUE(ReadBmpFile(dir.File("icon.bmp")).has_value());
}
