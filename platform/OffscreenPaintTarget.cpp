/*
 * Stands in for a display by keeping window sizes, the last picture, a present count and an
 * exposed flag in maps keyed by window id. Present looks up the declared size, renders the image
 * into a picture of that size and replaces the previous one. A window must be declared through
 * SetWindow before it can be presented to.
 */
#include "platform/OffscreenPaintTarget.h"

#include <algorithm>
#include <cstring>

namespace tarv {

void OffscreenPaintTarget::SetWindow(uintptr_t window, int width, int height) {
    std::lock_guard<std::mutex> guard(lock_);
    if (width <= 0 || height <= 0) {
        // Only the size goes; the last picture, the count and the exposed flag remain readable.
        windows_.erase(window);
    } else {
        windows_[window] = {width, height};
    }
}

bool OffscreenPaintTarget::WindowSize(uintptr_t window, int* width, int* height) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = windows_.find(window);
    if (it == windows_.end()) {
        return false;
    }
    *width = it->second.first;
    *height = it->second.second;
    return true;
}

bool OffscreenPaintTarget::Present(uintptr_t window, cairo_surface_t* image) {
    if (image == nullptr || cairo_surface_get_type(image) != CAIRO_SURFACE_TYPE_IMAGE) {
        return false;
    }
    // Completes pending Cairo drawing, so that the pixel memory read below is up to date.
    cairo_surface_flush(image);
    std::lock_guard<std::mutex> guard(lock_);
    auto it = windows_.find(window);
    if (it == windows_.end()) {
        return false;
    }
    // What the window shows: the image clipped to the window, black where it does not reach.
    Picture picture;
    picture.window = window;
    picture.width = it->second.first;
    picture.height = it->second.second;
    picture.pixels.assign(static_cast<size_t>(picture.width) * picture.height, 0);
    // Only the overlap is copied: a 2 x 5 image in a 4 x 3 window fills 2 x 3 pixels, and columns
    // 2 and 3 stay 0.
    const int w = std::min(picture.width, cairo_image_surface_get_width(image));
    const int h = std::min(picture.height, cairo_image_surface_get_height(image));
    const int stride = cairo_image_surface_get_stride(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    // Without pixel data nothing is copied, yet the black picture is still stored and counted.
    for (int y = 0; y < h && data != nullptr; ++y) {
        // The stride is in bytes and may exceed the width times 4, so rows are located by it
        // rather than by the width.
        const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
        for (int x = 0; x < w; ++x) {
            // Drops the top byte, so 0xFF102030 is stored as 0x102030 and tests can compare plain
            // colours.
            picture.pixels[static_cast<size_t>(y) * picture.width + x] = row[x] & 0xFFFFFFu;
        }
    }
    last_[window] = std::move(picture);
    ++presents_[window];
    return true;
}

bool OffscreenPaintTarget::TakeExposed(uintptr_t window) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = exposed_.find(window);
    if (it == exposed_.end() || !it->second) {
        return false;
    }
    // Clearing the flag makes the report one-time; several Expose calls before it count as one.
    it->second = false;
    return true;
}

void OffscreenPaintTarget::Expose(uintptr_t window) {
    std::lock_guard<std::mutex> guard(lock_);
    exposed_[window] = true;
}

OffscreenPaintTarget::Picture OffscreenPaintTarget::Last(uintptr_t window) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = last_.find(window);
    // Returns a copy, which a later Present cannot change while the test reads it.
    return it == last_.end() ? Picture{} : it->second;
}

uint64_t OffscreenPaintTarget::Presents(uintptr_t window) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = presents_.find(window);
    return it == presents_.end() ? 0 : it->second;
}

}  // namespace tarv
