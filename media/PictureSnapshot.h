// A decoded picture that nobody changes once it is made, shared by reference between the decode
// thread that made it and the readers that copy or convert it: the renderer's picture calls, the
// picture a paused player holds.
//
// Contract:
// - Making one moves the decoder's frame references into it: no pixel is copied. The buffers go
//   back to the decoder's pool when the last holder lets go of the snapshot.
// - Immutable after Take: any thread may read it at once, without a lock. Copies and conversions
//   write only into the caller's objects, with the caller's scaler context.
// - Serial numbers are unique in the process, so a reader can tell "the picture I converted
//   last" from a new one without keeping the old one alive.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct AVFrame;
struct SwsContext;
class CTarvPlayerImageData;
class CTarvPlayerImageRGBData;

class PictureSnapshot {
  public:
    // Moves frame's references into a new snapshot and leaves frame empty. Null (frame left
    // as it was) when the frame holds no picture of a positive size or memory runs out.
    static std::shared_ptr<const PictureSnapshot> Take(AVFrame* frame);

    ~PictureSnapshot();
    PictureSnapshot(const PictureSnapshot&) = delete;
    PictureSnapshot& operator=(const PictureSnapshot&) = delete;

    int Width() const;
    int Height() const;
    uint64_t Serial() const { return serial_; }
    // The number the decoder was given with the coded frame this picture came from (its
    // presentation stamp); -1 when the decoder was given none.
    int64_t FrameNumber() const;
    // True when the planes are 8-bit 4:2:0 as they are, so copies need no conversion.
    bool IsPlanar420() const;
    // Bytes of pixel data this snapshot keeps alive.
    uint64_t Bytes() const;

    // Fills out with the picture as planar 4:2:0 (format 3): one copy per plane at the
    // decoder's pitches, or a libswscale conversion for every other layout (4:2:2, 4:4:4, grey,
    // high bit depth), through *scaler, which the caller keeps between calls. Buffers of out
    // only grow. False (out's planes then undefined, its size 0) when memory or the conversion
    // fails.
    bool CopyTo(CTarvPlayerImageData& out, SwsContext** scaler) const;

    // Fills rgb with the picture as bottom-up rows of 3 or 4 bytes a pixel. A 4:2:0 picture is
    // converted straight from the decoder's planes; any other layout goes through scratch
    // (CopyTo) first. False when the conversion fails; the header is filled either way.
    bool ToRGB(CTarvPlayerImageRGBData& rgb, int bytesPerPixel, CTarvPlayerImageData& scratch,
               SwsContext** scaler) const;

    // What ScaleToBGRX keeps between the calls of one caller: the libswscale context and the
    // buffers of a reduced copy.
    struct ScaleScratch {
        ScaleScratch() = default;
        ~ScaleScratch();
        ScaleScratch(const ScaleScratch&) = delete;
        ScaleScratch& operator=(const ScaleScratch&) = delete;
        SwsContext* scaler = nullptr;
        std::vector<uint8_t> planes;
        std::vector<uint16_t> sums;
    };

    // Scales the part (sx, sy, sw, sh) of the picture into dw x dh pixels of 4 bytes each
    // (blue, green, red, unused: a Cairo RGB24 or ARGB32 surface on a little-endian machine) at
    // dst, whose rows are dstStride bytes apart; rows are counted from the picture's top. The
    // part's origin is rounded down to the chroma grid so that luma and chroma stay aligned.
    // A part at least twice the destination's size in a direction is first averaged down, in
    // boxes of whole samples of each 8-bit plane, to less than twice; libswscale does the rest
    // (bilinear) and the conversion to RGB. False, dst untouched, for an empty or out-of-range
    // part or destination, or when the conversion cannot be set up.
    bool ScaleToBGRX(int sx, int sy, int sw, int sh, uint8_t* dst, int dstStride, int dw, int dh,
                     ScaleScratch& scratch) const;

  private:
    PictureSnapshot(AVFrame* frame, uint64_t serial) : frame_(frame), serial_(serial) {}

    AVFrame* const frame_;  // owned; holds the references
    const uint64_t serial_;
};
