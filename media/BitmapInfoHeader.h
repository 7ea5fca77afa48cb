// The 40-byte bitmap information header that describes a device-independent bitmap: the picture
// companions hand it out with their pixels. Our own struct with fixed-width fields; when it is
// stored or sent it is written field by field, never by copying the struct.
#pragma once

#include <cstdint>

struct BITMAPINFOHEADER {
    uint32_t biSize = 0;         // 40
    int32_t biWidth = 0;         // pixels
    int32_t biHeight = 0;        // positive: bottom-up rows
    uint16_t biPlanes = 0;       // 1
    uint16_t biBitCount = 0;     // 24 or 32
    uint32_t biCompression = 0;  // 0: uncompressed RGB
    uint32_t biSizeImage = 0;    // bytes of pixels
    int32_t biXPelsPerMeter = 0;
    int32_t biYPelsPerMeter = 0;
    uint32_t biClrUsed = 0;
    uint32_t biClrImportant = 0;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40, "bitmap information header is 40 bytes");

// Compression code of uncompressed RGB pixels.
constexpr uint32_t kBitmapRgb = 0;
