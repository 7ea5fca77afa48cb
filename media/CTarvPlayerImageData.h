// Decoded pictures as they travel through the engine and out of its interface:
// CTarvPlayerImageData holds one picture in planar YUV 4:2:0 (three planes with their own
// pitches), CTarvPlayerImageRGBData the same picture as a bottom-up 24- or 32-bit bitmap, made on
// request. Both are deleted through their virtual destructors, so a host deletes what it got.
//
// Contract:
// - No locks: the owner (decoder, renderer) guards a picture.
// - Plane 0 is Y (pitch[0] x height bytes), planes 1 and 2 are U and V with their own pitches
//   and (height + 1) / 2 rows. A chroma plane that holds only height / 2 rows (odd heights) is
//   converted with its last row repeated.
// - ToRGB24 / ToRGB32 return the picture's own companion, refilled by every call. Its pixels are
//   bottom-up rows of width x 3 (blue, green, red) or width x 4 (blue, green, red, alpha) bytes,
//   not padded. The header is filled even when the conversion fails (no planes, planes too
//   small for the size, zero size); the pixels are then left as they were.
#pragma once

#include <cstdint>

#include "media/BitmapInfoHeader.h"
#include "platform/Export.h"

class TARV_API CTarvPlayerImageRGBData {
  public:
    CTarvPlayerImageRGBData() = default;
    virtual ~CTarvPlayerImageRGBData();
    CTarvPlayerImageRGBData(const CTarvPlayerImageRGBData&) = delete;
    CTarvPlayerImageRGBData& operator=(const CTarvPlayerImageRGBData&) = delete;

    int32_t length = 0;         // 0 after construction and after every reallocation
    int32_t capacity = 0;       // bytes allocated
    uint8_t* pixels = nullptr;  // owned
    BITMAPINFOHEADER header{};  // all 0 until a conversion fills it

    // Makes the buffer hold at least n bytes. A larger buffer drops the old one (contents lost,
    // length 0). On allocation failure, or n above 2^31 - 1, the buffer is freed and capacity
    // and length are 0; the result says whether n bytes are there.
    bool Reserve(uint32_t n);
};

class TARV_API CTarvPlayerImageData {
  public:
    CTarvPlayerImageData() = default;
    virtual ~CTarvPlayerImageData();
    CTarvPlayerImageData(const CTarvPlayerImageData&) = delete;
    CTarvPlayerImageData& operator=(const CTarvPlayerImageData&) = delete;

    int32_t format = 0;                      // 3: planar YUV 4:2:0 (set by the decoder)
    CTarvPlayerImageRGBData* rgb = nullptr;  // owned companion, null until first converted
    int32_t width = 0;
    int32_t height = 0;
    int32_t crop[4] = {0, 0, 0, 0};    // the renderer's block (crop rectangle); copies carry it
    int32_t pitch[3] = {0, 0, 0};      // bytes per row of Y, U, V
    uint32_t length[3] = {0, 0, 0};    // bytes held
    uint32_t capacity[3] = {0, 0, 0};  // bytes allocated
    uint8_t* plane[3] = {nullptr, nullptr, nullptr};  // owned
    uint8_t fill = 0;          // set by the renderer (0 keeps the aspect ratio)
    int32_t frameNumber = -1;  // -1 after construction

    // Makes plane p (0-2) hold at least n bytes: a larger buffer replaces the old one (contents
    // dropped, length 0); a large enough buffer changes nothing. Throws std::bad_alloc when the
    // allocation fails and std::out_of_range for a plane outside 0-2.
    void ReservePlane(int p, uint32_t n);
    // ReservePlane(p, n), then copies n bytes to the start of the plane; length n.
    void SetPlane(int p, const uint8_t* bytes, uint32_t n);
    // Copies format, crop block, width, height and every plane's bytes, length and pitch
    // (buffers only grow). The companion, fill flag and frame number are not copied.
    void CopyFrom(const CTarvPlayerImageData& other);

    CTarvPlayerImageRGBData* ToRGB24();
    CTarvPlayerImageRGBData* ToRGB32();

  private:
    CTarvPlayerImageRGBData* ToRGB(int bytes_per_pixel);
};

// Converts a YUV 4:2:0 picture into bottom-up rows of width x 3 bytes (blue, green, red) at dst,
// which must hold width x height x 3 bytes. Each plane is read with its own pitch; U and V hold
// (height + 1) / 2 rows of (width + 1) / 2 samples. False, with dst untouched, for a width or
// height of 0 or less, a null pointer, or a pitch smaller than its row.
bool ConvertYUV420ToBGR24(const uint8_t* y, int y_pitch, const uint8_t* u, int u_pitch,
                          const uint8_t* v, int v_pitch, uint8_t* dst, int width, int height);
// The same with 4 bytes a pixel (blue, green, red, alpha 255).
bool ConvertYUV420ToBGRA(const uint8_t* y, int y_pitch, const uint8_t* u, int u_pitch,
                         const uint8_t* v, int v_pitch, uint8_t* dst, int width, int height);

// Forms for pictures whose U and V planes are laid out at half the Y pitch (rounded up): the
// chroma pitches are (y_pitch + 1) / 2.
bool ConvertYUV420ToBGR24(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst,
                          int y_pitch, int width, int height);
bool ConvertYUV420ToBGRA(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst,
                         int y_pitch, int width, int height);

// What ToRGB24 / ToRGB32 do for a picture's planes: fills rgb's header for a width x height
// picture of 3 or 4 bytes a pixel and converts the three 4:2:0 planes (each read with its pitch,
// each holding length bytes; a chroma plane of an odd height may lack its last row) into rgb's
// pixels. True when the pixels were written; otherwise they are left as they were.
bool FillRGBFromYUV420(CTarvPlayerImageRGBData& rgb, const uint8_t* const plane[3],
                       const int32_t pitch[3], const uint32_t length[3], int width, int height,
                       int bytes_per_pixel);
