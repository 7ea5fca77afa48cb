/*
 * Carries a picture to the screen through two Cairo images: ConvertIntoResult fills the result
 * image, StretchResult scales part of it into the back buffer, and Present hands the back buffer
 * to a paint target. ResizeResult and ResizeBackBuffer have to succeed first, because these steps
 * return false while an image they need is null. StretchResult draws inside dest and nowhere else,
 * so the bars around a letterboxed picture keep their old pixels unless ClearBackBuffer runs
 * before it. Code that writes pixels directly flushes the Cairo surface first and marks it dirty
 * afterwards.
 */
#include "hwdecode/SoftPresenter.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

#include "platform/PaintTarget.h"

namespace hwdecode {

namespace {

// With sides held to 8192, the int row sizes in ConvertIntoResult stay small: the largest is 4 *
// 8192 = 32768 bytes.
bool SideFits(int side) {
    return side >= 1 && side <= SoftPresenter::kMaxSide;
}

// Cairo reports failure through an error surface rather than null, so the status decides. RGB24
// takes 4 bytes a pixel with the top byte unused, which on a little-endian machine is the BGR0
// order that ConvertIntoResult writes.
cairo_surface_t* MakeImage(int width, int height) {
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image);
        return nullptr;
    }
    return image;
}

void FillBlack(cairo_surface_t* image) {
    cairo_surface_flush(image);
    unsigned char* data = cairo_image_surface_get_data(image);
    if (data != nullptr) {
        std::memset(data, 0,
                    static_cast<size_t>(cairo_image_surface_get_stride(image)) *
                        static_cast<size_t>(cairo_image_surface_get_height(image)));
    }
    cairo_surface_mark_dirty(image);
}

}  // namespace

// A 1920x1080 picture in an 800x600 target takes the first branch (1.78 >= 1.33): height 1080 *
// 800 / 1920 = 450, top 75, bottom 525. A 640x480 picture in 1920x1080 takes the second: width
// 1440, left 240, right 1680. An extreme ratio can truncate to an empty rectangle (8192x1 in
// 100x100 gives top and bottom 49), which StretchResult refuses.
EdgeRect LetterboxRect(int w, int h, int W, int H) {
    EdgeRect whole{0, 0, W, H};
    if (w <= 0 || h <= 0 || W <= 0 || H <= 0) {
        return whole;
    }
    const double fw = w;
    const double fh = h;
    const double fW = W;
    const double fH = H;
    EdgeRect r;
    if (fw / fh >= fW / fH) {
        const double height = fh * fW / fw;
        r.top = static_cast<int32_t>((fH - height) * 0.5);
        r.left = 0;
        r.right = static_cast<int32_t>(r.left + fW);
        r.bottom = static_cast<int32_t>(r.top + height);
    } else {
        const double width = fw * fH / fh;
        r.left = static_cast<int32_t>((fW - width) * 0.5);
        r.top = 0;
        r.right = static_cast<int32_t>(r.left + width);
        r.bottom = static_cast<int32_t>(r.top + fH);
    }
    return r;
}

EdgeRect SourceRect(const int32_t crop[4], int w, int h) {
    // Negative sizes become 0 here because std::clamp below needs its upper bound to be no less
    // than its lower one.
    const EdgeRect whole{0, 0, std::max(w, 0), std::max(h, 0)};
    if (crop == nullptr || (crop[0] <= 0 && crop[1] <= 0 && crop[2] <= 0 && crop[3] <= 0)) {
        return whole;
    }
    // A crop of (-10, -10, 200, 100) becomes (0, 0, 200, 100). One of (100, 50, 0, 0) passes the
    // test above but is empty, so the whole picture is shown.
    EdgeRect r{std::clamp(crop[0], 0, whole.right), std::clamp(crop[1], 0, whole.bottom),
               std::clamp(crop[2], 0, whole.right), std::clamp(crop[3], 0, whole.bottom)};
    return r.Empty() ? whole : r;
}

SoftPresenter::~SoftPresenter() {
    if (back_ != nullptr) {
        cairo_surface_destroy(back_);
    }
    ReleaseResult();
    sws_freeContext(scaler_);
}

// An unchanged size keeps the buffer with its pixels, not blackened again. A new size destroys the
// old surface, so a pointer taken from BackBuffer() before the call must not be used after it. A
// size out of range leaves the current buffer alone.
bool SoftPresenter::ResizeBackBuffer(int width, int height) {
    if (!SideFits(width) || !SideFits(height)) {
        return false;
    }
    if (back_ != nullptr && width == backWidth_ && height == backHeight_) {
        return true;
    }
    if (back_ != nullptr) {
        cairo_surface_destroy(back_);
        back_ = nullptr;
    }
    // Zeroed before the attempt, so a failed allocation leaves no buffer and a size of 0 x 0.
    backWidth_ = 0;
    backHeight_ = 0;
    back_ = MakeImage(width, height);
    if (back_ == nullptr) {
        return false;
    }
    backWidth_ = width;
    backHeight_ = height;
    FillBlack(back_);
    return true;
}

bool SoftPresenter::ResizeResult(int width, int height) {
    if (!SideFits(width) || !SideFits(height)) {
        return false;
    }
    if (result_ != nullptr && width == resultWidth_ && height == resultHeight_) {
        return true;
    }
    ReleaseResult();
    result_ = MakeImage(width, height);
    if (result_ == nullptr) {
        return false;
    }
    resultWidth_ = width;
    resultHeight_ = height;
    FillBlack(result_);
    return true;
}

void SoftPresenter::ReleaseResult() {
    if (result_ != nullptr) {
        cairo_surface_destroy(result_);
        result_ = nullptr;
    }
    resultWidth_ = 0;
    resultHeight_ = 0;
}

bool SoftPresenter::ConvertIntoResult(Planes layout, const uint8_t* const planes[],
                                      const int pitches[], int width, int height) {
    if (result_ == nullptr || width != resultWidth_ || height != resultHeight_ ||
        planes == nullptr || pitches == nullptr) {
        return false;
    }
    // Rounded up so that an odd width keeps its last chroma sample: width 5 needs 3 samples, thus
    // 3 bytes per U or V row, 6 per NV12 chroma row and 12 per P010 chroma row.
    const int chromaWidth = (width + 1) / 2;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    int count = 0;
    int rows[3] = {width, chromaWidth, chromaWidth};
    switch (layout) {
        case Planes::kYuv420:
            format = AV_PIX_FMT_YUV420P;
            count = 3;
            break;
        case Planes::kNv12:
            format = AV_PIX_FMT_NV12;
            count = 2;
            rows[1] = 2 * chromaWidth;
            break;
        case Planes::kP010:
            format = AV_PIX_FMT_P010LE;
            count = 2;
            rows[0] = 2 * width;
            rows[1] = 4 * chromaWidth;
            break;
        case Planes::kBgra:
            format = AV_PIX_FMT_BGR0;
            count = 1;
            rows[0] = 4 * width;
            break;
    }
    // Every plane is checked before the first write, so a bad one leaves the result untouched. A
    // negative pitch fails here as well.
    for (int p = 0; p < count; ++p) {
        if (planes[p] == nullptr || pitches[p] < rows[p]) {
            return false;
        }
    }
    cairo_surface_flush(result_);
    uint8_t* dst = cairo_image_surface_get_data(result_);
    const int dstStride = cairo_image_surface_get_stride(result_);
    // The bytes already have the result's order, so no scaler is needed. Rows are copied singly
    // because the two strides may differ.
    if (layout == Planes::kBgra) {
        for (int y = 0; y < height; ++y) {
            std::memcpy(dst + static_cast<size_t>(y) * dstStride,
                        planes[0] + static_cast<size_t>(y) * pitches[0],
                        static_cast<size_t>(width) * 4);
        }
        cairo_surface_mark_dirty(result_);
        return true;
    }
    // The context is reused while size and format stay the same; otherwise libswscale frees it and
    // returns another, so the member must take the return value. Source and target sizes are
    // equal: only the pixel format changes.
    scaler_ = sws_getCachedContext(scaler_, width, height, format, width, height, AV_PIX_FMT_BGR0,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (scaler_ == nullptr) {
        return false;
    }
    const uint8_t* src[4] = {planes[0], count > 1 ? planes[1] : nullptr,
                             count > 2 ? planes[2] : nullptr, nullptr};
    const int srcStride[4] = {pitches[0], count > 1 ? pitches[1] : 0, count > 2 ? pitches[2] : 0,
                              0};
    uint8_t* dstPlanes[4] = {dst, nullptr, nullptr, nullptr};
    const int dstStrides[4] = {dstStride, 0, 0, 0};
    const int made = sws_scale(scaler_, src, srcStride, 0, height, dstPlanes, dstStrides);
    cairo_surface_mark_dirty(result_);
    return made == height;
}

void SoftPresenter::ClearBackBuffer() {
    if (back_ != nullptr) {
        FillBlack(back_);
    }
}

bool SoftPresenter::StretchResult(const EdgeRect& source, const EdgeRect& dest) {
    if (back_ == nullptr || result_ == nullptr) {
        return false;
    }
    const EdgeRect src{
        std::clamp(source.left, 0, resultWidth_), std::clamp(source.top, 0, resultHeight_),
        std::clamp(source.right, 0, resultWidth_), std::clamp(source.bottom, 0, resultHeight_)};
    if (src.Empty() || dest.Empty()) {
        return false;
    }
    cairo_t* cr = cairo_create(back_);
    // The clip is set before the translation and scaling, so it is in back buffer pixels. It is
    // what confines cairo_paint to dest.
    cairo_rectangle(cr, dest.left, dest.top, dest.Width(), dest.Height());
    cairo_clip(cr);
    cairo_translate(cr, dest.left, dest.top);
    cairo_scale(cr, static_cast<double>(dest.Width()) / src.Width(),
                static_cast<double>(dest.Height()) / src.Height());
    // Shifts the source part's corner to the origin. With source 960..1920 and dest 100..1380 the
    // scale is 1280 / 960, so result column 960 lands at 100 and column 1920 at 1380.
    cairo_set_source_surface(cr, result_, -src.left, -src.top);
    cairo_pattern_t* pattern = cairo_get_source(cr);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_BILINEAR);
    // Bilinear sampling at the image's border reads beyond it; padding repeats the edge pixels
    // there instead of blending in transparency. Filter and extend belong to the source pattern,
    // so they are set after the source.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    // Cairo contexts keep their first error, so this one check covers all the calls above.
    const bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    return ok;
}

bool SoftPresenter::Present(tarv::PaintTarget& target, uintptr_t window) {
    if (back_ == nullptr || window == 0) {
        return false;
    }
    // A target presents into a window it was asked about just before (its visual and size).
    int width = 0;
    int height = 0;
    if (!target.WindowSize(window, &width, &height)) {
        return false;
    }
    // Completes pending drawing before the target reads the surface.
    cairo_surface_flush(back_);
    return target.Present(window, back_);
}

}  // namespace hwdecode
