/*
 * Paints Cairo image surfaces into X11 windows over a private connection. WindowSize asks the
 * server about a window and records its visual, depth and size; Present relies on those answers
 * and refuses a window other than the one last asked about. Present then picks shared memory,
 * plain requests or a cairo-xcb surface, and flushes its requests at the end. Events and errors
 * are read in Drain, which leaves one flag for TakeExposed. The members carry no lock, so calls
 * must not overlap.
 */
#include "platform/XcbPaintTarget.h"

#include <cairo-xcb.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tarv {

namespace {

// The largest side the X protocol carries in a request.
constexpr int kMaxProtocolSide = 32767;
// Pixel bytes a PutImage request carries at most, below the server's own limit: a large window
// goes in several requests, so the server can serve its other clients in between.
constexpr size_t kMaxPutBytes = size_t{1} << 20;

}  // namespace

std::unique_ptr<PaintTarget> MakeXcbPaintTarget() {
    return std::make_unique<XcbPaintTarget>();
}

XcbPaintTarget::~XcbPaintTarget() {
    // The order matters: surface, device, graphics context and segment need a live connection to
    // be released on, so the disconnect comes last.
    DropSurface();
    if (device_ != nullptr) {
        // cairo keeps the connection in its device: it lets go before the connection closes.
        cairo_device_finish(device_);
        cairo_device_destroy(device_);
        device_ = nullptr;
    }
    if (connection_ != nullptr && gc_ != 0) {
        xcb_free_gc(connection_, gc_);
    }
    DropSegment();
    if (connection_ != nullptr) {
        xcb_disconnect(connection_);
    }
}

bool XcbPaintTarget::Connected() const {
    return connection_ != nullptr && xcb_connection_has_error(connection_) == 0;
}

// Opens the connection at most once. A missing DISPLAY or a failed attempt is remembered and not
// retried by this object, and a connection that breaks later is not replaced either: calls then
// just return false.
bool XcbPaintTarget::Connect() {
    if (connection_ != nullptr) {
        return xcb_connection_has_error(connection_) == 0;
    }
    if (connectFailed_) {
        return false;
    }
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        connectFailed_ = true;
        return false;
    }
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    // xcb_connect returns an object even on failure; it has to be disconnected to be freed.
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        connectFailed_ = true;
        return false;
    }
    connection_ = connection;
    return true;
}

void XcbPaintTarget::Drain() {
    if (connection_ == nullptr) {
        return;
    }
    // Polling does not block. Bit 0x80 only marks an event sent by another client, so it is masked
    // off before comparing. Errors arrive in the same queue with type 0 and are freed like the
    // rest.
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        if ((event->response_type & 0x7F) == XCB_EXPOSE &&
            reinterpret_cast<xcb_expose_event_t*>(event)->window == followedWindow_) {
            exposed_ = true;
        }
        std::free(event);
    }
}

bool XcbPaintTarget::TakeExposed(uintptr_t window) {
    Drain();
    if (window == 0 || window != followedWindow_) {
        return false;
    }
    // Reading the flag clears it, so an exposure is reported once, however many Expose events it
    // took.
    const bool exposed = exposed_;
    exposed_ = false;
    return exposed;
}

void XcbPaintTarget::Sync() {
    // The focus itself is of no interest. The server handles a connection's requests in order, so
    // this reply shows that an earlier shared-memory copy has been read.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    segmentInUse_ = false;
}

// Walks the depths of every screen in the setup data. The result points into memory owned by the
// connection: it is not freed and dies with it.
xcb_visualtype_t* XcbPaintTarget::FindVisual(uint32_t visualId) {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    for (xcb_screen_iterator_t screen = xcb_setup_roots_iterator(setup); screen.rem;
         xcb_screen_next(&screen)) {
        for (xcb_depth_iterator_t depth = xcb_screen_allowed_depths_iterator(screen.data);
             depth.rem; xcb_depth_next(&depth)) {
            for (xcb_visualtype_iterator_t visual = xcb_depth_visuals_iterator(depth.data);
                 visual.rem; xcb_visualtype_next(&visual)) {
                if (visual.data->visual_id == visualId) {
                    return visual.data;
                }
            }
        }
    }
    return nullptr;
}

bool XcbPaintTarget::TakesRgb24Words(uint32_t visualId, int depth) {
    if (depth != 24) {
        return false;
    }
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const uint16_t probe = 1;
    // Cairo stores a pixel as a native 32-bit word, so both this machine and the server must order
    // bytes low first for rows to be copied unchanged.
    const bool littleEndian = *reinterpret_cast<const uint8_t*>(&probe) == 1;
    if (!littleEndian || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
        return false;
    }
    bool wordPixels = false;
    for (xcb_format_iterator_t format = xcb_setup_pixmap_formats_iterator(setup); format.rem;
         xcb_format_next(&format)) {
        if (format.data->depth == 24) {
            // Four bytes per pixel with 32-bit row padding means a row is exactly width * 4 bytes,
            // which both Put methods assume.
            wordPixels = format.data->bits_per_pixel == 32 && format.data->scanline_pad == 32;
        }
    }
    const xcb_visualtype_t* visual = FindVisual(visualId);
    return wordPixels && visual != nullptr &&
           (visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR ||
            visual->_class == XCB_VISUAL_CLASS_DIRECT_COLOR) &&
           visual->red_mask == 0xFF0000u && visual->green_mask == 0x00FF00u &&
           visual->blue_mask == 0x0000FFu;
}

void XcbPaintTarget::DropSurface() {
    if (surface_ != nullptr) {
        cairo_surface_destroy(surface_);
        surface_ = nullptr;
    }
    surfaceWindow_ = 0;
    surfaceVisual_ = 0;
}

void XcbPaintTarget::FollowWindow(uintptr_t window) {
    if (window == followedWindow_) {
        return;
    }
    // The graphics context is made anew for each window because it fits only drawables of the same
    // root and depth as the one it was created for.
    if (gc_ != 0) {
        xcb_free_gc(connection_, gc_);
    }
    const auto id = static_cast<xcb_window_t>(window);
    gc_ = xcb_generate_id(connection_);
    const uint32_t noExposures = 0;
    // A window that is gone by now makes these fail; the errors are drained like all others.
    xcb_create_gc(connection_, gc_, id, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
    const uint32_t mask = XCB_EVENT_MASK_EXPOSURE;
    xcb_change_window_attributes(connection_, id, XCB_CW_EVENT_MASK, &mask);
    followedWindow_ = window;
    // An exposure noted for the previous window must not be reported for this one.
    exposed_ = false;
}

bool XcbPaintTarget::WindowSize(uintptr_t window, int* width, int* height) {
    // Cleared first, so that after a failed query Present refuses the window instead of using old
    // answers.
    queriedWindow_ = 0;
    // Window ids are 29 bits; anything wider names no window.
    if (window == 0 || window > 0x1FFFFFFFu || !Connect()) {
        return false;
    }
    const auto id = static_cast<xcb_window_t>(window);
    // Both questions go out together: one round trip.
    const xcb_get_geometry_cookie_t geometryCookie = xcb_get_geometry(connection_, id);
    const xcb_get_window_attributes_cookie_t attributesCookie =
        xcb_get_window_attributes(connection_, id);
    xcb_generic_error_t* error = nullptr;
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection_, geometryCookie, &error);
    std::free(error);
    error = nullptr;
    xcb_get_window_attributes_reply_t* attributes =
        xcb_get_window_attributes_reply(connection_, attributesCookie, &error);
    std::free(error);
    // A reply means the server has handled every request sent before, the last copy included.
    segmentInUse_ = false;
    bool ok = false;
    // An InputOnly window has geometry but no pixels, so it counts as unusable.
    if (geometry != nullptr && attributes != nullptr &&
        attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
        queriedWindow_ = window;
        queriedVisual_ = attributes->visual;
        queriedDepth_ = geometry->depth;
        queriedWidth_ = geometry->width;
        queriedHeight_ = geometry->height;
        if (width != nullptr) {
            *width = geometry->width;
        }
        if (height != nullptr) {
            *height = geometry->height;
        }
        ok = true;
    }
    std::free(geometry);
    std::free(attributes);
    Drain();
    return ok;
}

bool XcbPaintTarget::Present(uintptr_t window, cairo_surface_t* image) {
    lastPath_ = Path::kNone;
    if (image == nullptr || cairo_surface_get_type(image) != CAIRO_SURFACE_TYPE_IMAGE ||
        !Connected()) {
        return false;
    }
    // The window must have been asked about just before: its visual and size come from there.
    if (window == 0 || window != queriedWindow_) {
        return false;
    }
    FollowWindow(window);
    const cairo_format_t format = cairo_image_surface_get_format(image);
    bool ok = false;
    if ((format == CAIRO_FORMAT_RGB24 || format == CAIRO_FORMAT_ARGB32) &&
        TakesRgb24Words(queriedVisual_, queriedDepth_)) {
        // Drawing that Cairo still holds back must be in the image memory before it is read
        // directly.
        cairo_surface_flush(image);
        const unsigned char* data = cairo_image_surface_get_data(image);
        const int stride = cairo_image_surface_get_stride(image);
        // Only what the window shows is sent.
        const int width =
            std::min({cairo_image_surface_get_width(image), queriedWidth_, kMaxProtocolSide});
        const int height =
            std::min({cairo_image_surface_get_height(image), queriedHeight_, kMaxProtocolSide});
        if (data == nullptr || width <= 0 || height <= 0) {
            // An empty area has nothing to send and counts as success; missing pixel data for a
            // real area is a failure.
            ok = width <= 0 || height <= 0;
        } else if (upload_ == Upload::kSharedMemoryWhenOffered &&
                   PutWithSharedMemory(data, stride, width, height)) {
            lastPath_ = Path::kSharedMemory;
            ok = true;
        } else {
            ok = PutWithRequests(data, stride, width, height);
            lastPath_ = ok ? Path::kRequests : Path::kNone;
        }
    } else {
        ok = PresentThroughCairo(window, image);
        lastPath_ = ok ? Path::kCairo : Path::kNone;
    }
    xcb_flush(connection_);
    Drain();
    return ok;
}

bool XcbPaintTarget::PresentThroughCairo(uintptr_t window, cairo_surface_t* image) {
    // The wrapping surface is kept between calls and only resized; a different window or visual
    // needs a new one.
    if (surface_ == nullptr || surfaceWindow_ != window || surfaceVisual_ != queriedVisual_) {
        DropSurface();
        xcb_visualtype_t* visual = FindVisual(queriedVisual_);
        if (visual == nullptr) {
            return false;
        }
        cairo_surface_t* surface =
            cairo_xcb_surface_create(connection_, static_cast<xcb_drawable_t>(window), visual,
                                     queriedWidth_, queriedHeight_);
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface);
            return false;
        }
        // cairo_surface_get_device only lends its pointer, so a reference is taken; the destructor
        // needs the device after the surface has gone.
        if (device_ == nullptr && cairo_surface_get_device(surface) != nullptr) {
            device_ = cairo_device_reference(cairo_surface_get_device(surface));
        }
        surface_ = surface;
        surfaceWindow_ = window;
        surfaceVisual_ = queriedVisual_;
    } else {
        cairo_xcb_surface_set_size(surface_, queriedWidth_, queriedHeight_);
    }
    cairo_t* cr = cairo_create(surface_);
    // SOURCE replaces the window's pixels, alpha included, instead of blending the image over
    // them.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_rectangle(cr, 0, 0, cairo_image_surface_get_width(image),
                    cairo_image_surface_get_height(image));
    cairo_fill(cr);
    const bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
    if (!ok || cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
        // A surface in an error state stays in it: the next call makes a new one.
        DropSurface();
    }
    return ok;
}

// Reuses the segment while it is large enough and otherwise replaces it by a larger one. A failure
// sets sharedMemoryRefused_, after which Present goes straight to plain requests.
bool XcbPaintTarget::EnsureSegment(size_t bytes) {
    if (sharedMemoryRefused_) {
        return false;
    }
    if (segment_ != 0 && segmentBytes_ >= bytes) {
        return true;
    }
    if (segment_ == 0) {
        const xcb_query_extension_reply_t* extension =
            xcb_get_extension_data(connection_, &xcb_shm_id);
        if (extension == nullptr || !extension->present) {
            sharedMemoryRefused_ = true;
            return false;
        }
    }
    // The old segment may still feed a copy; wait for that before letting go of it.
    if (segmentInUse_) {
        Sync();
    }
    DropSegment();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
        sharedMemoryRefused_ = true;
        return false;
    }
    void* data = shmat(id, nullptr, 0);
    // shmat reports failure as -1, not null.
    if (data == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        sharedMemoryRefused_ = true;
        return false;
    }
    const uint32_t segment = xcb_generate_id(connection_);
    // The checked request waits for the server's verdict, so the id is marked for removal only
    // after the server had its chance to attach. The final 1 asks for read-only access.
    xcb_generic_error_t* error = xcb_request_check(
        connection_, xcb_shm_attach_checked(connection_, segment, static_cast<uint32_t>(id), 1));
    // Attached or not, the segment goes when the last of the two lets go of it.
    shmctl(id, IPC_RMID, nullptr);
    if (error != nullptr) {
        // A server on another machine cannot reach the segment.
        std::free(error);
        shmdt(data);
        sharedMemoryRefused_ = true;
        return false;
    }
    segment_ = segment;
    segmentId_ = id;
    segmentData_ = static_cast<unsigned char*>(data);
    segmentBytes_ = bytes;
    return true;
}

// Also serves as a reset when there is no segment. The detach is flushed at once so the server can
// let go of the memory without waiting for the next Present.
void XcbPaintTarget::DropSegment() {
    if (segment_ != 0 && connection_ != nullptr) {
        xcb_shm_detach(connection_, segment_);
        xcb_flush(connection_);
    }
    if (segmentData_ != nullptr) {
        shmdt(segmentData_);
    }
    segment_ = 0;
    segmentId_ = -1;
    segmentData_ = nullptr;
    segmentBytes_ = 0;
}

bool XcbPaintTarget::PutWithSharedMemory(const unsigned char* data, int stride, int width,
                                         int height) {
    // The segment holds tight rows without the image's padding: 600 pixels shown of an image with
    // a 3200-byte stride take 2400 bytes a row and are copied row by row.
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    const size_t bytes = rowBytes * static_cast<size_t>(height);
    if (!EnsureSegment(bytes)) {
        return false;
    }
    // The server may still be reading the last copy: it must have finished before it changes.
    if (segmentInUse_) {
        Sync();
    }
    if (static_cast<size_t>(stride) == rowBytes) {
        std::memcpy(segmentData_, data, bytes);
    } else {
        for (int y = 0; y < height; ++y) {
            std::memcpy(segmentData_ + rowBytes * y, data + static_cast<size_t>(stride) * y,
                        rowBytes);
        }
    }
    xcb_shm_put_image(connection_, static_cast<xcb_drawable_t>(followedWindow_), gc_,
                      static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, 0,
                      static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0, 0, 24,
                      XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment_, 0);
    segmentInUse_ = true;
    return true;
}

bool XcbPaintTarget::PutWithRequests(const unsigned char* data, int stride, int width, int height) {
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    // The request's own fields take 24 bytes; the rest of the longest request carries rows.
    const size_t maxRequest = static_cast<size_t>(xcb_get_maximum_request_length(connection_)) * 4;
    // Not even one row fits in a request, so nothing is sent and Present fails.
    if (maxRequest <= 24 + rowBytes) {
        return false;
    }
    // With the 1 MiB cap in force, a width of 1920 gives 7680 bytes a row and 136 rows a request;
    // 1080 rows then go as seven full requests and one of 128.
    const size_t maxRows = std::max<size_t>(std::min(maxRequest - 24, kMaxPutBytes) / rowBytes, 1);
    const int rowsPerRequest = static_cast<int>(std::min<size_t>(maxRows, height));
    const bool contiguous = static_cast<size_t>(stride) == rowBytes;
    for (int y = 0; y < height; y += rowsPerRequest) {
        const int rows = std::min(rowsPerRequest, height - y);
        const unsigned char* chunk = data + static_cast<size_t>(stride) * y;
        if (!contiguous) {
            // xcb has copied or written the data by the time xcb_put_image returns, so rows_ can
            // be refilled for the next request.
            rows_.resize(rowBytes * rows);
            for (int r = 0; r < rows; ++r) {
                std::memcpy(rows_.data() + rowBytes * r, chunk + static_cast<size_t>(stride) * r,
                            rowBytes);
            }
            chunk = rows_.data();
        }
        xcb_put_image(
            connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_drawable_t>(followedWindow_),
            gc_, static_cast<uint16_t>(width), static_cast<uint16_t>(rows), 0,
            static_cast<int16_t>(y), 0, 24, static_cast<uint32_t>(rowBytes * rows), chunk);
    }
    return true;
}

}  // namespace tarv
