/*
 * Opens one connection to the X server and uses it to create, resize, destroy and read back plain
 * windows. The constructor stores the root window, visual and depth that window creation later
 * passes on. Requests without a reply go out in checked form and are waited on, which makes each
 * one a full round trip. Reading asks for the window's current size first, then fetches that whole
 * area as pixels.
 */
#include "tests/support/XcbWindows.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace tarv::test {

bool XcbWindows::Image::RowHasInk(int y) const {
    for (int x = 0; x < width; ++x) {
        if ((At(x, y) & 0xFFFFFF) != 0) {
            return true;
        }
    }
    return false;
}

XcbWindows::XcbWindows() {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_) != 0) {
        // xcb_connect hands back an object even when it fails, so it is released here; the null
        // pointer then keeps the destructor from releasing it twice.
        xcb_disconnect(connection_);
        connection_ = nullptr;
        return;
    }
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    root_ = screen->root;
    visual_ = screen->root_visual;
    depth_ = screen->root_depth;
}

XcbWindows::~XcbWindows() {
    if (connection_ != nullptr) {
        xcb_disconnect(connection_);
    }
}

bool XcbWindows::Ok() const {
    // A connection that opened well can still break later, so the error state is asked again on
    // each call.
    return connection_ != nullptr && xcb_connection_has_error(connection_) == 0;
}

uint32_t XcbWindows::Create(int width, int height, int x, int y) {
    if (!Ok()) {
        return 0;
    }
    const xcb_window_t window = xcb_generate_id(connection_);
    // The values must stand in the order of their mask bits, background pixel first. Override
    // redirect keeps a window manager from moving or resizing the window.
    const uint32_t values[] = {0x808080u, 1u};  // background pixel, override redirect
    xcb_void_cookie_t cookie =
        xcb_create_window_checked(connection_, depth_, window, root_, static_cast<int16_t>(x),
                                  static_cast<int16_t>(y), static_cast<uint16_t>(width),
                                  static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                                  visual_, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
        std::free(error);
        return 0;
    }
    std::free(xcb_request_check(connection_, xcb_map_window_checked(connection_, window)));
    return window;
}

void XcbWindows::Resize(uint32_t window, int width, int height) {
    const uint32_t values[] = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
    // The check returns null on success, which free accepts; an error is dropped, so the caller
    // isn't told.
    std::free(xcb_request_check(
        connection_,
        xcb_configure_window_checked(connection_, window,
                                     XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values)));
}

void XcbWindows::Destroy(uint32_t window) {
    std::free(xcb_request_check(connection_, xcb_destroy_window_checked(connection_, window)));
}

XcbWindows::Image XcbWindows::Read(uint32_t window) {
    Image image;
    xcb_get_geometry_reply_t* geometry =
        xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
    if (geometry == nullptr) {
        return image;
    }
    const int width = geometry->width;
    const int height = geometry->height;
    std::free(geometry);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        connection_,
        xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                      static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u),
        nullptr);
    // The server also refuses an unmapped window or one reaching past the screen's edge.
    if (reply == nullptr) {
        return image;
    }
    // Depth 24 on Xvfb: 32 bits a pixel, rows without padding beyond the 32-bit words.
    const int length = xcb_get_image_data_length(reply);
    const uint8_t* data = xcb_get_image_data(reply);
    // A 4x2 window needs 32 bytes; a shorter reply leaves the image empty.
    if (length >= width * height * 4) {
        image.width = width;
        image.height = height;
        image.pixels.resize(static_cast<size_t>(width) * height);
        std::memcpy(image.pixels.data(), data, image.pixels.size() * 4);
        // The top byte carries no colour at depth 24, so it is cleared to let tests compare whole
        // words.
        for (uint32_t& p : image.pixels) {
            p &= 0xFFFFFF;
        }
    }
    std::free(reply);
    return image;
}

}  // namespace tarv::test
