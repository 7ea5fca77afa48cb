#include "media/PictureSnapshot.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/frame.h>
#include <libavutil/macros.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "media/CTarvPlayerImageData.h"

namespace {

std::atomic<uint64_t> g_nextSerial{1};

// Pitch of converted luma rows: a multiple of 64 so that libswscale's vector paths apply and
// the chroma pitch stays exactly half of it, as picture readers assume.
int ConvertedLumaPitch(int width) {
    return FFALIGN(width, 64);
}

// Largest box side of the reduction: sums of a box column stay within 16 bits.
constexpr int kMaxBox = 16;

// One output row of a plane reduction: the column sums of rows boxes high, then the averages
// of kx of them; a box cut short by the right edge averages what is left.
void ReduceRowAny(const uint8_t* row, int srcStride, int w, int kx, int rows, uint16_t* sums,
                  uint8_t* out) {
    for (int x = 0; x < w; ++x) {
        sums[x] = row[x];
    }
    for (int r = 1; r < rows; ++r) {
        row += srcStride;
        for (int x = 0; x < w; ++x) {
            sums[x] = static_cast<uint16_t>(sums[x] + row[x]);
        }
    }
    const int whole = w / kx;
    const uint32_t samples = static_cast<uint32_t>(rows * kx);
    for (int i = 0; i < whole; ++i) {
        uint32_t sum = 0;
        for (int j = 0; j < kx; ++j) {
            sum += sums[i * kx + j];
        }
        out[i] = static_cast<uint8_t>((sum + samples / 2) / samples);
    }
    if (whole * kx < w) {
        uint32_t sum = 0;
        for (int x = whole * kx; x < w; ++x) {
            sum += sums[x];
        }
        const uint32_t rest = static_cast<uint32_t>(rows * (w - whole * kx));
        out[whole] = static_cast<uint8_t>((sum + rest / 2) / rest);
    }
}

// The same for boxes of a size known when compiling: the sums and the divisions become
// vector code, several times faster than ReduceRowAny.
template <int KX, int KY>
void ReduceRowFixed(const uint8_t* row, int srcStride, int w, uint16_t* sums, uint8_t* out) {
    for (int x = 0; x < w; ++x) {
        uint16_t sum = 0;
        for (int r = 0; r < KY; ++r) {
            sum = static_cast<uint16_t>(sum + row[static_cast<ptrdiff_t>(r) * srcStride + x]);
        }
        sums[x] = sum;
    }
    const int whole = w / KX;
    // A box of at most 16 samples sums to less than 2^12: 16-bit lanes hold it.
    constexpr uint16_t kSamples = KX * KY;
    static_assert(kSamples * 255 + kSamples / 2 < 65536);
    for (int i = 0; i < whole; ++i) {
        uint16_t sum = 0;
        for (int j = 0; j < KX; ++j) {
            sum = static_cast<uint16_t>(sum + sums[i * KX + j]);
        }
        out[i] = static_cast<uint8_t>(static_cast<uint16_t>(sum + kSamples / 2) / kSamples);
    }
    if (whole * KX < w) {
        uint32_t sum = 0;
        for (int x = whole * KX; x < w; ++x) {
            sum += sums[x];
        }
        const uint32_t rest = static_cast<uint32_t>(KY * (w - whole * KX));
        out[whole] = static_cast<uint8_t>((sum + rest / 2) / rest);
    }
}

using ReduceRowFn = void (*)(const uint8_t*, int, int, uint16_t*, uint8_t*);

template <int KY>
ReduceRowFn FixedFor(int kx) {
    switch (kx) {
        case 1:
            return ReduceRowFixed<1, KY>;
        case 2:
            return ReduceRowFixed<2, KY>;
        case 3:
            return ReduceRowFixed<3, KY>;
        case 4:
            return ReduceRowFixed<4, KY>;
        default:
            return nullptr;
    }
}

ReduceRowFn FixedFor(int kx, int ky) {
    switch (ky) {
        case 1:
            return FixedFor<1>(kx);
        case 2:
            return FixedFor<2>(kx);
        case 3:
            return FixedFor<3>(kx);
        case 4:
            return FixedFor<4>(kx);
        default:
            return nullptr;
    }
}

// Averages boxes of kx x ky samples (each at most kMaxBox) of an 8-bit plane of w x h samples
// into ceil(w / kx) x ceil(h / ky) samples; the boxes at the right and bottom edges average
// what is left there.
void ReducePlane(const uint8_t* src, int srcStride, int w, int h, int kx, int ky, uint8_t* dst,
                 int dstStride, std::vector<uint16_t>& sums) {
    const int outH = (h + ky - 1) / ky;
    sums.resize(static_cast<size_t>(w));
    const ReduceRowFn fixed = FixedFor(kx, ky);
    for (int oy = 0; oy < outH; ++oy) {
        const int y0 = oy * ky;
        const int rows = std::min(ky, h - y0);
        const uint8_t* row = src + static_cast<ptrdiff_t>(y0) * srcStride;
        uint8_t* out = dst + static_cast<ptrdiff_t>(oy) * dstStride;
        if (fixed != nullptr && rows == ky) {
            fixed(row, srcStride, w, sums.data(), out);
        } else {
            ReduceRowAny(row, srcStride, w, kx, rows, sums.data(), out);
        }
    }
}

// Whether every component of the layout is 8 bits on a plane of its own (planar YUV and grey
// without alpha): the layouts a reduction averages plane by plane.
bool ReduciblePlanes(const AVPixFmtDescriptor* desc) {
    if ((desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_ALPHA | AV_PIX_FMT_FLAG_PAL |
                        AV_PIX_FMT_FLAG_BE)) != 0 ||
        (desc->nb_components != 3 && desc->nb_components != 1)) {
        return false;
    }
    for (int c = 0; c < desc->nb_components; ++c) {
        const AVComponentDescriptor& comp = desc->comp[c];
        if (comp.plane != c || comp.step != 1 || comp.depth != 8 || comp.shift != 0 ||
            comp.offset != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::shared_ptr<const PictureSnapshot> PictureSnapshot::Take(AVFrame* frame) {
    if (frame == nullptr || frame->buf[0] == nullptr || frame->width <= 0 || frame->height <= 0) {
        return nullptr;
    }
    AVFrame* own = av_frame_alloc();
    if (own == nullptr) {
        return nullptr;
    }
    av_frame_move_ref(own, frame);
    try {
        return std::shared_ptr<const PictureSnapshot>(
            new PictureSnapshot(own, g_nextSerial.fetch_add(1)));
    } catch (const std::bad_alloc&) {
        av_frame_move_ref(frame, own);
        av_frame_free(&own);
        return nullptr;
    }
}

PictureSnapshot::~PictureSnapshot() {
    AVFrame* frame = frame_;
    av_frame_free(&frame);
}

int64_t PictureSnapshot::FrameNumber() const {
    return frame_->pts == AV_NOPTS_VALUE ? -1 : frame_->pts;
}

int PictureSnapshot::Width() const {
    return frame_->width;
}

int PictureSnapshot::Height() const {
    return frame_->height;
}

bool PictureSnapshot::IsPlanar420() const {
    const auto format = static_cast<AVPixelFormat>(frame_->format);
    return (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) &&
           frame_->linesize[0] > 0 && frame_->linesize[1] > 0 && frame_->linesize[2] > 0;
}

uint64_t PictureSnapshot::Bytes() const {
    uint64_t bytes = 0;
    for (const AVBufferRef* buf : frame_->buf) {
        if (buf != nullptr) {
            bytes += buf->size;
        }
    }
    return bytes;
}

bool PictureSnapshot::CopyTo(CTarvPlayerImageData& out, SwsContext** scaler) const {
    const int width = frame_->width;
    const int height = frame_->height;
    const int chromaHeight = (height + 1) / 2;
    const int rows[3] = {height, chromaHeight, chromaHeight};
    // Marked empty first: a failure below leaves no half-written picture that looks whole.
    out.width = 0;
    out.height = 0;
    try {
        if (IsPlanar420()) {
            // Already 8-bit 4:2:0: one copy per plane at the decoder's pitches.
            for (int plane = 0; plane < 3; ++plane) {
                const uint32_t bytes = static_cast<uint32_t>(frame_->linesize[plane]) * rows[plane];
                out.SetPlane(plane, frame_->data[plane], bytes);
                out.pitch[plane] = frame_->linesize[plane];
            }
        } else {
            // Every other layout is converted to 8-bit 4:2:0 straight into the planes.
            *scaler = sws_getCachedContext(
                *scaler, width, height, static_cast<AVPixelFormat>(frame_->format), width, height,
                AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
            if (*scaler == nullptr) {
                return false;
            }
            const int lumaPitch = ConvertedLumaPitch(width);
            const int pitches[3] = {lumaPitch, lumaPitch / 2, lumaPitch / 2};
            uint8_t* planes[4] = {};
            for (int plane = 0; plane < 3; ++plane) {
                out.ReservePlane(plane, static_cast<uint32_t>(pitches[plane]) * rows[plane]);
                planes[plane] = out.plane[plane];
            }
            const int dstPitches[4] = {pitches[0], pitches[1], pitches[2], 0};
            if (sws_scale(*scaler, frame_->data, frame_->linesize, 0, height, planes, dstPitches) !=
                height) {
                return false;
            }
            for (int plane = 0; plane < 3; ++plane) {
                out.length[plane] = static_cast<uint32_t>(pitches[plane]) * rows[plane];
                out.pitch[plane] = pitches[plane];
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    out.format = 3;
    out.width = width;
    out.height = height;
    return true;
}

bool PictureSnapshot::ToRGB(CTarvPlayerImageRGBData& rgb, int bytesPerPixel,
                            CTarvPlayerImageData& scratch, SwsContext** scaler) const {
    if (IsPlanar420()) {
        const int chromaRows = (frame_->height + 1) / 2;
        const uint8_t* const planes[3] = {frame_->data[0], frame_->data[1], frame_->data[2]};
        const int32_t pitches[3] = {frame_->linesize[0], frame_->linesize[1], frame_->linesize[2]};
        const uint32_t lengths[3] = {
            static_cast<uint32_t>(pitches[0]) * static_cast<uint32_t>(frame_->height),
            static_cast<uint32_t>(pitches[1]) * static_cast<uint32_t>(chromaRows),
            static_cast<uint32_t>(pitches[2]) * static_cast<uint32_t>(chromaRows)};
        return FillRGBFromYUV420(rgb, planes, pitches, lengths, frame_->width, frame_->height,
                                 bytesPerPixel);
    }
    if (!CopyTo(scratch, scaler)) {
        // The header still describes the picture; the pixels stay as they were.
        const uint8_t* const none[3] = {nullptr, nullptr, nullptr};
        const int32_t noPitch[3] = {0, 0, 0};
        const uint32_t noLength[3] = {0, 0, 0};
        FillRGBFromYUV420(rgb, none, noPitch, noLength, frame_->width, frame_->height,
                          bytesPerPixel);
        return false;
    }
    const uint8_t* const planes[3] = {scratch.plane[0], scratch.plane[1], scratch.plane[2]};
    return FillRGBFromYUV420(rgb, planes, scratch.pitch, scratch.length, frame_->width,
                             frame_->height, bytesPerPixel);
}

PictureSnapshot::ScaleScratch::~ScaleScratch() {
    sws_freeContext(scaler);
}

bool PictureSnapshot::ScaleToBGRX(int sx, int sy, int sw, int sh, uint8_t* dst, int dstStride,
                                  int dw, int dh, ScaleScratch& scratch) const {
    const int width = frame_->width;
    const int height = frame_->height;
    if (dst == nullptr || dw <= 0 || dh <= 0 || dstStride < dw * 4 || sw <= 0 || sh <= 0 ||
        sx < 0 || sy < 0 || sx > width - sw || sy > height - sh) {
        return false;
    }
    const auto format = static_cast<AVPixelFormat>(frame_->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (desc == nullptr || (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM))) {
        return false;
    }
    // The origin on the chroma grid: a crop at an odd luma position would shift the colours.
    const int alignX = 1 << desc->log2_chroma_w;
    const int alignY = 1 << desc->log2_chroma_h;
    const int x0 = sx / alignX * alignX;
    const int y0 = sy / alignY * alignY;
    int cropW = sw + (sx - x0);
    int cropH = sh + (sy - y0);
    // Bytes a pixel of each plane advances: the widest step of the components on it.
    int step[4] = {0, 0, 0, 0};
    for (int c = 0; c < desc->nb_components; ++c) {
        const AVComponentDescriptor& comp = desc->comp[c];
        if (comp.plane >= 0 && comp.plane < 4) {
            step[comp.plane] = std::max(step[comp.plane], comp.step);
        }
    }
    const uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
    int srcStride[4] = {0, 0, 0, 0};
    for (int p = 0; p < 4; ++p) {
        if (frame_->data[p] == nullptr) {
            continue;
        }
        if (frame_->linesize[p] <= 0) {
            return false;
        }
        const bool chroma = (desc->flags & AV_PIX_FMT_FLAG_PLANAR) && (p == 1 || p == 2);
        const int px = chroma ? (x0 >> desc->log2_chroma_w) : x0;
        const int py = chroma ? (y0 >> desc->log2_chroma_h) : y0;
        src[p] = frame_->data[p] + static_cast<ptrdiff_t>(py) * frame_->linesize[p] +
                 static_cast<ptrdiff_t>(px) * step[p];
        srcStride[p] = frame_->linesize[p];
    }
    // A large reduction costs libswscale a wide filter for every source row and column; boxes of
    // whole samples take it to less than twice the destination for a fraction of that.
    const int boxX = std::clamp(cropW / dw, 1, kMaxBox);
    const int boxY = std::clamp(cropH / dh, 1, kMaxBox);
    if ((boxX > 1 || boxY > 1) && ReduciblePlanes(desc)) {
        int planeW[3] = {0, 0, 0};
        int planeH[3] = {0, 0, 0};
        int outStride[3] = {0, 0, 0};
        size_t offset[3] = {0, 0, 0};
        size_t bytes = 64;  // room to align the first plane
        for (int p = 0; p < desc->nb_components; ++p) {
            const bool chroma = p > 0;
            planeW[p] = chroma ? AV_CEIL_RSHIFT(cropW, desc->log2_chroma_w) : cropW;
            planeH[p] = chroma ? AV_CEIL_RSHIFT(cropH, desc->log2_chroma_h) : cropH;
            outStride[p] = FFALIGN((planeW[p] + boxX - 1) / boxX, 64);
            offset[p] = bytes;
            bytes += static_cast<size_t>(outStride[p]) * ((planeH[p] + boxY - 1) / boxY);
        }
        try {
            scratch.planes.resize(bytes);
        } catch (const std::bad_alloc&) {
            return false;
        }
        uint8_t* base = scratch.planes.data();
        base += (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64;
        for (int p = 0; p < desc->nb_components; ++p) {
            uint8_t* out = base + (offset[p] - 64);
            ReducePlane(src[p], srcStride[p], planeW[p], planeH[p], boxX, boxY, out, outStride[p],
                        scratch.sums);
            src[p] = out;
            srcStride[p] = outStride[p];
        }
        cropW = (cropW + boxX - 1) / boxX;
        cropH = (cropH + boxY - 1) / boxY;
    }
    scratch.scaler = sws_getCachedContext(scratch.scaler, cropW, cropH, format, dw, dh,
                                          AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (scratch.scaler == nullptr) {
        return false;
    }
    uint8_t* const out[4] = {dst, nullptr, nullptr, nullptr};
    const int outStride[4] = {dstStride, 0, 0, 0};
    // Only the crop's rows are handed over: the source slice starts at the crop's first row.
    return sws_scale(scratch.scaler, src, srcStride, 0, cropH, out, outStride) == dh;
}
