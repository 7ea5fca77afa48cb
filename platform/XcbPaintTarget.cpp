#include "platform/XcbPaintTarget.h"

#include <cairo-xcb.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace tarv {

std::unique_ptr<PaintTarget> MakeXcbPaintTarget() {
    return std::make_unique<XcbPaintTarget>();
}

XcbPaintTarget::~XcbPaintTarget() {
    DropSurface();
    if (device_ != nullptr) {
        // cairo keeps the connection in its device: it lets go before the connection closes.
        cairo_device_finish(device_);
        cairo_device_destroy(device_);
        device_ = nullptr;
    }
    if (connection_ != nullptr) {
        xcb_disconnect(connection_);
    }
}

bool XcbPaintTarget::Connected() const {
    return connection_ != nullptr && xcb_connection_has_error(connection_) == 0;
}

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
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        std::free(event);
    }
}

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

void XcbPaintTarget::DropSurface() {
    if (surface_ != nullptr) {
        cairo_surface_destroy(surface_);
        surface_ = nullptr;
    }
    surfaceWindow_ = 0;
    surfaceVisual_ = 0;
}

bool XcbPaintTarget::WindowSize(uintptr_t window, int* width, int* height) {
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
    bool ok = false;
    if (geometry != nullptr && attributes != nullptr &&
        attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
        queriedWindow_ = window;
        queriedVisual_ = attributes->visual;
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
    if (image == nullptr || !Connected()) {
        return false;
    }
    // The window must have been asked about just before: its visual and size come from there.
    if (window == 0 || window != queriedWindow_) {
        return false;
    }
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
    xcb_flush(connection_);
    Drain();
    return ok;
}

}  // namespace tarv
