/*
 * Loads a BMP once into a Cairo image surface that the overlay owns, then paints it at a fixed
 * position on each Draw. The constructor sets image_ only after the pixels are complete, so a null
 * image_ is the one sign of failure that Draw and the destructor need.
 */
#include "hwdecode/BitmapOverlay.h"

#include <algorithm>
#include <cstring>

#include "hwdecode/BmpReader.h"

namespace hwdecode {

// For example ".\Styles\a.bmp" becomes "./Styles/a.bmp".
std::string BitmapOverlay::LocalPath(const std::string& recordPath) {
    std::string path = recordPath;
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

BitmapOverlay::BitmapOverlay(int x, int y, const std::string& path)
    : Overlay(0xFFFFFF, 255), x_(x), y_(y) {
    const std::optional<BmpImage> bmp = ReadBmpFile(LocalPath(path));
    if (!bmp) {
        return;
    }
    cairo_surface_t* image =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bmp->width, bmp->height);
    // Cairo reports failure through an error surface, not null, so even that one is destroyed.
    if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image);
        return;
    }
    unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    for (int row = 0; row < bmp->height; ++row) {
        // Copied row by row because Cairo chooses the stride, while the source rows are packed.
        std::memcpy(data + static_cast<size_t>(row) * stride,
                    bmp->pixels.data() + static_cast<size_t>(row) * bmp->width,
                    static_cast<size_t>(bmp->width) * 4);
    }
    // Cairo must be told that its pixels were written directly.
    cairo_surface_mark_dirty(image);
    image_ = image;
}

BitmapOverlay::~BitmapOverlay() {
    if (image_ != nullptr) {
        cairo_surface_destroy(image_);
    }
}

int32_t BitmapOverlay::Draw(cairo_t* cr) {
    if (cr == nullptr || image_ == nullptr) {
        return 0;
    }
    // Save and restore keep the caller's source pattern unchanged.
    cairo_save(cr);
    cairo_set_source_surface(cr, image_, x_, y_);
    cairo_paint(cr);
    cairo_restore(cr);
    return 0;
}

}  // namespace hwdecode
