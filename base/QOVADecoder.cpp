/*
 * Manages the buffers for one picture size. Init goes through SetSize, which checks the size,
 * replaces the work buffers and makes the bitmap slot large enough. FreeBuffers releases the work
 * buffers only; the bitmap's pixels stay with their slot.
 */
#include "base/QOVADecoder.h"

#include <climits>
#include <cstring>
#include <mutex>

namespace QOVA {

namespace {
std::mutex g_bufferLock;  // brackets every buffer change of every decoder shell
}  // namespace

QOVADecoderMpeg4::QOVADecoderMpeg4() {
    (void)valueA_, (void)valueB_, (void)flag_;
}

QOVADecoderMpeg4::~QOVADecoderMpeg4() {
    extra_.clear();
    FreeBuffers();
}

bool QOVADecoderMpeg4::HasWorkBuffers() const {
    for (const auto& b : work_) {
        if (b) {
            return true;
        }
    }
    return false;
}

void QOVADecoderMpeg4::FreeBuffers() {
    std::lock_guard<std::mutex> g(g_bufferLock);
    for (auto& b : work_) {
        b.reset();
    }
}

bool QOVADecoderMpeg4::SetSize(int width, int height, int bitmapIndex) {
    if (sizeSet_ && width == width_ && height == height_) {
        return true;
    }
    if (bitmapIndex != 0 || width <= 0 || height <= 0 || width > (INT_MAX - 3) / 3) {
        return false;
    }
    // Rounds the row up to a multiple of 4 bytes: width 5 needs 15 and gets 16, so with height 2
    // the three pictures take 96.
    const long long stride = (static_cast<long long>(width) * 3 + 3) & ~3LL;
    const long long needed = stride * height * 3;
    if (needed > INT_MAX) {
        return false;
    }
    // Must come before the lock is taken: FreeBuffers locks the same non-recursive mutex and would
    // deadlock.
    FreeBuffers();
    std::lock_guard<std::mutex> g(g_bufferLock);
    width_ = width;
    height_ = height;
    for (int i = 0; i < kWorkBuffers; ++i) {
        // Zero-initialised; at least one byte so every buffer exists.
        work_[i] = std::make_unique<uint8_t[]>(static_cast<size_t>(workSizes_[i]) + 1);
    }
    QOVABmp& slot = bitmaps_[bitmapIndex];
    // A slot that is already large enough keeps its memory, so going back to a smaller picture
    // allocates no pixels; usedSize tells how much is in use.
    if (slot.capacity < needed) {
        slot.pixels.reset();
        slot.pixels = std::make_unique<uint8_t[]>(static_cast<size_t>(needed));
        slot.capacity = static_cast<int32_t>(needed);
    }
    slot.header.biWidth = width;
    slot.header.biHeight = height;
    slot.usedSize = static_cast<int32_t>(needed);
    currentPixels_ = slot.pixels.get();
    currentWidth_ = width;
    sizeSet_ = true;
    return true;
}

bool QOVADecoderMpeg4::Init(int first, int second, int width, int height) {
    if (!SetSize(width, height, 0)) {
        return false;
    }
    initFirst_ = first;
    initSecond_ = second;
    return true;
}

}  // namespace QOVA
