// A small reader of uncompressed BMP files (24 or 32 bits a pixel, bottom-up or top-down), for
// the recording icon. Every size is checked against the bytes there are before it is used; files
// and pictures beyond the caps are refused. Opaque black becomes transparent (the icon's colour
// key); every other pixel is opaque.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hwdecode {

struct BmpImage {
    int width = 0;
    int height = 0;
    // Premultiplied ARGB words (Cairo's ARGB32), rows from the top.
    std::vector<uint32_t> pixels;
};

constexpr size_t kMaxBmpFileBytes = 16u << 20;
constexpr int kMaxBmpSide = 4096;

// The picture the bytes hold; nothing for anything else.
std::optional<BmpImage> DecodeBmp(const uint8_t* bytes, size_t size);
// The same for a file (at most kMaxBmpFileBytes are read).
std::optional<BmpImage> ReadBmpFile(const std::string& path);

}  // namespace hwdecode
