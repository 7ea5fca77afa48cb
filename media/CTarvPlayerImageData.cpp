#include "media/CTarvPlayerImageData.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr uint64_t kMaxBytes = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
// Row alignment and tail room of the scratch picture that libswscale writes.
constexpr uint64_t kScratchAlign = 64;
constexpr uint64_t kScratchSlack = 256;

// Converts with libswscale, a band of rows at a time, into an aligned scratch band, then copies
// its rows bottom-up into the destination. libswscale's vector code writes whole blocks of
// pixels and may run past the end of a row (and of the last row) when a row's size is not a
// multiple of its block, so it never writes into the caller's tightly packed rows directly. The
// band keeps the scratch small (a few megabytes even for 8K pictures) where a whole scratch
// picture would double the memory of every converted picture.
// The converters and scratch rows of one thread, freed when the thread ends.
struct ConverterCache {
    SwsContext* band = nullptr;  // for bands of kBandRows rows
    SwsContext* tail = nullptr;  // for the last, shorter band
    uint8_t* scratch = nullptr;
    size_t scratchSize = 0;
    ~ConverterCache() {
        sws_freeContext(band);
        sws_freeContext(tail);
        av_free(scratch);
    }
};
thread_local ConverterCache t_converter;

// Rows converted at a time. Even, so that every band starts on a chroma row: a same-size
// 4:2:0 conversion reads chroma row y / 2 for row y and nothing across rows, so the bands give
// exactly the picture a single pass gives.
constexpr int kBandRows = 64;

bool ConvertToPacked(const uint8_t* y, int y_pitch, const uint8_t* u, int u_pitch, const uint8_t* v,
                     int v_pitch, uint8_t* dst, int width, int height, AVPixelFormat out_format,
                     int bytes_per_pixel) {
    if (width <= 0 || height <= 0 || y == nullptr || u == nullptr || v == nullptr ||
        dst == nullptr) {
        return false;
    }
    const int chroma_width = (width + 1) / 2;
    if (y_pitch < width || u_pitch < chroma_width || v_pitch < chroma_width) {
        return false;
    }
    const uint64_t row = static_cast<uint64_t>(width) * bytes_per_pixel;
    const uint64_t stride = (row + kScratchAlign - 1) / kScratchAlign * kScratchAlign;
    if (stride * static_cast<uint64_t>(height) + kScratchSlack > kMaxBytes) {
        return false;
    }
    // An odd height is converted in one pass: libswscale takes another road for odd heights,
    // which filters chroma across rows.
    const int band_rows = height % 2 == 0 ? std::min(kBandRows, height) : height;
    // Hosts pull a picture per pane many times a second: the converters and the scratch band
    // are kept per thread and rebuilt only when the size or format changes.
    ConverterCache& cache = t_converter;
    const size_t needed = static_cast<size_t>(stride * band_rows + kScratchSlack);
    if (cache.scratchSize < needed || cache.scratchSize > 2 * needed) {
        av_free(cache.scratch);
        cache.scratch = static_cast<uint8_t*>(av_malloc(needed));
        cache.scratchSize = cache.scratch != nullptr ? needed : 0;
    }
    uint8_t* scratch = cache.scratch;
    if (scratch == nullptr) {
        return false;
    }
    uint8_t* const out[4] = {scratch, nullptr, nullptr, nullptr};
    const int out_stride[4] = {static_cast<int>(stride), 0, 0, 0};
    const int src_stride[4] = {y_pitch, u_pitch, v_pitch, 0};
    for (int top = 0; top < height; top += band_rows) {
        const int rows = std::min(band_rows, height - top);
        SwsContext*& sws = rows == band_rows ? cache.band : cache.tail;
        sws = sws_getCachedContext(sws, width, rows, AV_PIX_FMT_YUV420P, width, rows, out_format,
                                   SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        if (sws == nullptr) {
            return false;
        }
        const size_t chroma_top = static_cast<size_t>(top / 2);
        const uint8_t* const src[4] = {y + static_cast<size_t>(top) * y_pitch,
                                       u + chroma_top * u_pitch, v + chroma_top * v_pitch, nullptr};
        if (sws_scale(sws, src, src_stride, 0, rows, out, out_stride) != rows) {
            return false;
        }
        for (int r = 0; r < rows; ++r) {
            std::memcpy(dst + static_cast<size_t>(height - 1 - (top + r)) * row,
                        scratch + static_cast<size_t>(r) * stride, row);
        }
    }
    return true;
}

// Rows of a plane that are wholly held in `length` bytes at `pitch`, each row_bytes wide.
uint64_t RowsHeld(uint32_t length, int pitch, int row_bytes) {
    if (pitch <= 0 || length < static_cast<uint32_t>(row_bytes)) {
        return 0;
    }
    return (length - static_cast<uint32_t>(row_bytes)) / static_cast<uint32_t>(pitch) + 1;
}

}  // namespace

bool ConvertYUV420ToBGR24(const uint8_t* y, int y_pitch, const uint8_t* u, int u_pitch,
                          const uint8_t* v, int v_pitch, uint8_t* dst, int width, int height) {
    return ConvertToPacked(y, y_pitch, u, u_pitch, v, v_pitch, dst, width, height, AV_PIX_FMT_BGR24,
                           3);
}

bool ConvertYUV420ToBGRA(const uint8_t* y, int y_pitch, const uint8_t* u, int u_pitch,
                         const uint8_t* v, int v_pitch, uint8_t* dst, int width, int height) {
    return ConvertToPacked(y, y_pitch, u, u_pitch, v, v_pitch, dst, width, height, AV_PIX_FMT_BGRA,
                           4);
}

bool ConvertYUV420ToBGR24(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst,
                          int y_pitch, int width, int height) {
    const int c = (y_pitch + 1) / 2;
    return ConvertYUV420ToBGR24(y, y_pitch, u, c, v, c, dst, width, height);
}

bool ConvertYUV420ToBGRA(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst,
                         int y_pitch, int width, int height) {
    const int c = (y_pitch + 1) / 2;
    return ConvertYUV420ToBGRA(y, y_pitch, u, c, v, c, dst, width, height);
}

CTarvPlayerImageRGBData::~CTarvPlayerImageRGBData() {
    std::free(pixels);
}

bool CTarvPlayerImageRGBData::Reserve(uint32_t n) {
    if (pixels != nullptr && static_cast<uint32_t>(capacity) >= n) {
        return true;
    }
    uint8_t* fresh = n <= kMaxBytes ? static_cast<uint8_t*>(std::malloc(n == 0 ? 1 : n)) : nullptr;
    std::free(pixels);
    pixels = fresh;
    length = 0;
    capacity = fresh != nullptr ? static_cast<int32_t>(n) : 0;
    return fresh != nullptr;
}

CTarvPlayerImageData::~CTarvPlayerImageData() {
    for (uint8_t* p : plane) {
        delete[] p;
    }
    delete rgb;
}

void CTarvPlayerImageData::ReservePlane(int p, uint32_t n) {
    if (p < 0 || p > 2) {
        throw std::out_of_range("plane index");
    }
    if (plane[p] != nullptr && capacity[p] >= n) {
        return;
    }
    uint8_t* fresh = new uint8_t[n];  // throws std::bad_alloc; the old buffer stays then
    delete[] plane[p];
    plane[p] = fresh;
    capacity[p] = n;
    length[p] = 0;
}

void CTarvPlayerImageData::SetPlane(int p, const uint8_t* bytes, uint32_t n) {
    if (n > 0 && bytes == nullptr) {
        throw std::invalid_argument("plane bytes");
    }
    ReservePlane(p, n);
    if (n > 0) {
        std::memmove(plane[p], bytes, n);
    }
    length[p] = n;
}

void CTarvPlayerImageData::CopyFrom(const CTarvPlayerImageData& other) {
    if (&other == this) {
        return;
    }
    format = other.format;
    std::copy(std::begin(other.crop), std::end(other.crop), std::begin(crop));
    width = other.width;
    height = other.height;
    for (int p = 0; p < 3; ++p) {
        if (other.plane[p] != nullptr && other.length[p] > 0) {
            SetPlane(p, other.plane[p], other.length[p]);
        } else {
            length[p] = 0;
        }
        pitch[p] = other.pitch[p];
    }
}

CTarvPlayerImageRGBData* CTarvPlayerImageData::ToRGB24() {
    return ToRGB(3);
}

CTarvPlayerImageRGBData* CTarvPlayerImageData::ToRGB32() {
    return ToRGB(4);
}

CTarvPlayerImageRGBData* CTarvPlayerImageData::ToRGB(int bytes_per_pixel) {
    if (rgb == nullptr) {
        rgb = new CTarvPlayerImageRGBData;
    }
    const uint8_t* const planes[3] = {plane[0], plane[1], plane[2]};
    FillRGBFromYUV420(*rgb, planes, pitch, length, width, height, bytes_per_pixel);
    return rgb;
}

bool FillRGBFromYUV420(CTarvPlayerImageRGBData& rgb, const uint8_t* const plane[3],
                       const int32_t pitch[3], const uint32_t length[3], int width, int height,
                       int bytes_per_pixel) {
    if (bytes_per_pixel != 3 && bytes_per_pixel != 4) {
        return false;
    }
    const bool sized = width > 0 && height > 0;
    const uint64_t image = sized ? static_cast<uint64_t>(width) * height * bytes_per_pixel : 0;
    BITMAPINFOHEADER& h = rgb.header;
    h = BITMAPINFOHEADER{};
    h.biSize = 40;
    h.biWidth = width;
    h.biHeight = height;
    h.biPlanes = 1;
    h.biBitCount = static_cast<uint16_t>(bytes_per_pixel * 8);
    h.biCompression = kBitmapRgb;
    h.biSizeImage = image <= kMaxBytes ? static_cast<uint32_t>(image) : 0;

    if (!sized || image > kMaxBytes || plane[0] == nullptr || plane[1] == nullptr ||
        plane[2] == nullptr) {
        return false;
    }
    // Every plane must hold the rows the conversion reads; a chroma plane of an odd height
    // that lacks only its last row gets that row repeated from a copy.
    const int chroma_width = (width + 1) / 2;
    const int chroma_rows = (height + 1) / 2;
    if (pitch[0] < width || RowsHeld(length[0], pitch[0], width) < static_cast<uint64_t>(height)) {
        return false;
    }
    const uint8_t* chroma[2] = {plane[1], plane[2]};
    int chroma_pitch[2] = {pitch[1], pitch[2]};
    std::vector<uint8_t> padded[2];
    for (int c = 0; c < 2; ++c) {
        if (chroma_pitch[c] < chroma_width) {
            return false;
        }
        const uint64_t held = RowsHeld(length[c + 1], chroma_pitch[c], chroma_width);
        if (held >= static_cast<uint64_t>(chroma_rows)) {
            continue;
        }
        if (held == 0 || held + 1 < static_cast<uint64_t>(chroma_rows)) {
            return false;
        }
        padded[c].resize(static_cast<size_t>(chroma_width) * chroma_rows);
        for (int r = 0; r < chroma_rows; ++r) {
            const int from = std::min<int>(r, static_cast<int>(held) - 1);
            std::memcpy(&padded[c][static_cast<size_t>(r) * chroma_width],
                        chroma[c] + static_cast<size_t>(from) * chroma_pitch[c], chroma_width);
        }
        chroma[c] = padded[c].data();
        chroma_pitch[c] = chroma_width;
    }
    // The buffer is sized by the Y pitch, as the pictures have always been, so a companion
    // keeps its buffer when pictures of the same pitch follow.
    const uint64_t reserve =
        static_cast<uint64_t>(height) * std::max(pitch[0], width) * bytes_per_pixel;
    if (reserve > kMaxBytes || !rgb.Reserve(static_cast<uint32_t>(reserve))) {
        return false;
    }
    if (bytes_per_pixel == 3) {
        return ConvertYUV420ToBGR24(plane[0], pitch[0], chroma[0], chroma_pitch[0], chroma[1],
                                    chroma_pitch[1], rgb.pixels, width, height);
    }
    return ConvertYUV420ToBGRA(plane[0], pitch[0], chroma[0], chroma_pitch[0], chroma[1],
                               chroma_pitch[1], rgb.pixels, width, height);
}
