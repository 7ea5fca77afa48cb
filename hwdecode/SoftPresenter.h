// The software presenter behind every presenter of the hardware path (the pooled renderer of
// software-decoded pictures and both display devices): a "result" image of the picture's size
// in BGRA, converted from YUV or RGB planes by libswscale; a back buffer of the target's size,
// black around the picture, into which a part of the result is stretched (bilinear, Cairo);
// the on-screen display is then drawn into the back buffer by its owner, and the back buffer is
// presented into one or more windows through a paint target.
//
// Contract: one owner at a time (the pool's lock, or the device's lock); no lock inside. The
// rectangle arithmetic (letterbox, source part) is pure and shared by every presenter.
#pragma once

#include <cairo.h>

#include <cstdint>

struct SwsContext;

namespace tarv {
class PaintTarget;
}

namespace hwdecode {

// A rectangle as left, top, right and bottom edges (right and bottom exclusive).
struct EdgeRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    int32_t Width() const { return right - left; }
    int32_t Height() const { return bottom - top; }
    bool Empty() const { return right <= left || bottom <= top; }
    bool operator==(const EdgeRect&) const = default;
};

// Where a picture of w x h goes in a target of W x H when its aspect ratio is kept: it spans
// the target's width when it is at least as wide as the target (bars above and below), else its
// height (bars left and right), centred; computed in floating point, edges truncated. A size
// that is not positive gives the whole target.
EdgeRect LetterboxRect(int w, int h, int W, int H);

// The part of a w x h picture to show: the crop rectangle (left, top, right, bottom) when any
// of its four values is positive, else the whole picture. A crop rectangle is clamped to the
// picture; one that holds no pixel of it gives the whole picture.
EdgeRect SourceRect(const int32_t crop[4], int w, int h);

class SoftPresenter {
  public:
    // The largest side of a result image or back buffer.
    static constexpr int kMaxSide = 8192;

    // The layouts of pictures the result can be made from.
    enum class Planes {
        kYuv420,  // three planes: Y, U, V (4:2:0)
        kNv12,    // two planes: Y, interleaved UV (4:2:0)
        kP010,    // as kNv12 with 16-bit samples, the 10 bits in the high bits
        kBgra,    // one plane of 4 bytes a pixel, blue first
    };

    SoftPresenter() = default;
    ~SoftPresenter();
    SoftPresenter(const SoftPresenter&) = delete;
    SoftPresenter& operator=(const SoftPresenter&) = delete;

    // The back buffer: W x H, black. False for a size outside 1..kMaxSide or when Cairo cannot
    // make it.
    bool ResizeBackBuffer(int width, int height);
    cairo_surface_t* BackBuffer() const { return back_; }
    int Width() const { return backWidth_; }
    int Height() const { return backHeight_; }

    // The result image: kept while its size is the same; a new size makes a new image. False
    // for a size outside 1..kMaxSide or when it cannot be made.
    bool ResizeResult(int width, int height);
    // Lets the result image go; its size goes with it, so the next ResizeResult makes it again.
    void ReleaseResult();
    bool HasResult() const { return result_ != nullptr; }
    int ResultWidth() const { return resultWidth_; }
    int ResultHeight() const { return resultHeight_; }

    // Converts a picture of the result's size into the result image. planes and pitches hold
    // one entry per plane of the layout; every pitch must hold its row. False, the result left
    // as it was, for missing planes, short pitches or a size other than the result's.
    bool ConvertIntoResult(Planes layout, const uint8_t* const planes[], const int pitches[],
                           int width, int height);

    // Fills the back buffer with black.
    void ClearBackBuffer();
    // Stretches the source part of the result onto dest of the back buffer (bilinear). False
    // without a result or back buffer, or for an empty source or dest.
    bool StretchResult(const EdgeRect& source, const EdgeRect& dest);

    // Copies the back buffer to the window's top-left corner through the target (asking it
    // about the window first); false when nothing was copied.
    bool Present(tarv::PaintTarget& target, uintptr_t window);

  private:
    cairo_surface_t* back_ = nullptr;
    int backWidth_ = 0;
    int backHeight_ = 0;
    cairo_surface_t* result_ = nullptr;
    int resultWidth_ = 0;
    int resultHeight_ = 0;
    SwsContext* scaler_ = nullptr;
};

}  // namespace hwdecode
