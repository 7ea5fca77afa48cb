/*
 * Turns BMP bytes into top-down ARGB words, refusing input that fails a check before memory for
 * the picture is taken. ReadBmpFile loads the whole file and hands it to DecodeBmp, which checks
 * the headers, then the extent of the pixel data, and only then reads pixels.
 */
#include "hwdecode/BmpReader.h"

#include <fstream>

namespace hwdecode {

namespace {

// Reads little-endian fields at offsets checked against the size.
class Cursor {
  public:
    Cursor(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
    // Written as a subtraction because offset + count could wrap around and pass.
    bool Has(size_t offset, size_t count) const {
        return offset <= size_ && count <= size_ - offset;
    }
    // The readers do no checking of their own; Has must have covered the bytes first.
    uint16_t U16(size_t at) const {
        return static_cast<uint16_t>(bytes_[at] | bytes_[at + 1] << 8);
    }
    uint32_t U32(size_t at) const {
        return static_cast<uint32_t>(bytes_[at]) | static_cast<uint32_t>(bytes_[at + 1]) << 8 |
               static_cast<uint32_t>(bytes_[at + 2]) << 16 |
               static_cast<uint32_t>(bytes_[at + 3]) << 24;
    }
    int32_t I32(size_t at) const { return static_cast<int32_t>(U32(at)); }

  private:
    const uint8_t* bytes_;
    size_t size_;
};

constexpr size_t kFileHeaderBytes = 14;
constexpr size_t kInfoHeaderBytes = 40;

}  // namespace

std::optional<BmpImage> DecodeBmp(const uint8_t* bytes, size_t size) {
    if (bytes == nullptr || size > kMaxBmpFileBytes) {
        return std::nullopt;
    }
    const Cursor in(bytes, size);
    // Both headers, 54 bytes, must be there before any field is read; this also keeps size -
    // kFileHeaderBytes below from wrapping.
    if (!in.Has(0, kFileHeaderBytes + kInfoHeaderBytes) || bytes[0] != 'B' || bytes[1] != 'M') {
        return std::nullopt;
    }
    const uint32_t pixelOffset = in.U32(10);
    const uint32_t infoSize = in.U32(14);
    const int32_t width = in.I32(18);
    const int32_t rawHeight = in.I32(22);
    const uint16_t planes = in.U16(26);
    const uint16_t bits = in.U16(28);
    const uint32_t compression = in.U32(30);
    if (infoSize < kInfoHeaderBytes || infoSize > size - kFileHeaderBytes || planes != 1 ||
        (bits != 24 && bits != 32) || compression != 0) {
        return std::nullopt;
    }
    // The lower bound also rules out the smallest 32-bit value, whose negation would overflow when
    // the height is made positive.
    if (width <= 0 || width > kMaxBmpSide || rawHeight == 0 || rawHeight < -kMaxBmpSide ||
        rawHeight > kMaxBmpSide) {
        return std::nullopt;
    }
    const bool topDown = rawHeight < 0;
    const int height = topDown ? -rawHeight : rawHeight;
    const size_t pixelBytes = bits / 8;
    // Rows are padded to four bytes: 5 pixels of 24 bits are 120 bits, giving (120 + 31) / 32 * 4
    // = 16 bytes, one of them padding.
    const size_t stride = (static_cast<size_t>(width) * bits + 31) / 32 * 4;
    // Pixels may not overlap the headers, and every padded row must lie inside the input, so the
    // loops below need no checks.
    if (pixelOffset < kFileHeaderBytes + infoSize ||
        !in.Has(pixelOffset, stride * static_cast<size_t>(height))) {
        return std::nullopt;
    }
    BmpImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        // A positive height means the bottom row is stored first: with 3 rows, output row 0 comes
        // from file row 2.
        const int fileRow = topDown ? y : height - 1 - y;
        const uint8_t* row = bytes + pixelOffset + stride * static_cast<size_t>(fileRow);
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = row + pixelBytes * static_cast<size_t>(x);
            const uint32_t rgb =
                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
            // Bytes 10 20 30 (hex) are blue, green, red and give 0xFF302010. A fourth byte is
            // ignored. With alpha only 0 or 255, premultiplying changes no colour.
            image.pixels[static_cast<size_t>(y) * width + x] = rgb == 0 ? 0 : 0xFF000000u | rgb;
        }
    }
    return image;
}

std::optional<BmpImage> ReadBmpFile(const std::string& path) {
    // Opened at the end so that tellg gives the length.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return std::nullopt;
    }
    const std::streamoff length = in.tellg();
    if (length <= 0 || static_cast<uint64_t>(length) > kMaxBmpFileBytes) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), length);
    // A short read is refused rather than decoded with zero bytes at its end.
    if (in.gcount() != length) {
        return std::nullopt;
    }
    return DecodeBmp(bytes.data(), bytes.size());
}

}  // namespace hwdecode
