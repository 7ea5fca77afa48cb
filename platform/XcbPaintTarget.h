// The X11 paint target: one XCB connection of its own, opened on first use, and a cairo-xcb
// surface for the window's own visual, remade when the window or its visual changes. The
// window's existence and size are asked every call (one round trip); errors of requests made
// for a window that has gone are read off the connection and dropped every call.
#pragma once

#include <cairo.h>

#include <cstdint>

#include "platform/PaintTarget.h"

struct xcb_connection_t;
struct xcb_visualtype_t;

namespace tarv {

class XcbPaintTarget : public PaintTarget {
  public:
    XcbPaintTarget() = default;
    ~XcbPaintTarget() override;
    XcbPaintTarget(const XcbPaintTarget&) = delete;
    XcbPaintTarget& operator=(const XcbPaintTarget&) = delete;

    bool WindowSize(uintptr_t window, int* width, int* height) override;
    bool Present(uintptr_t window, cairo_surface_t* image) override;

    // True once a connection was opened and is still good.
    bool Connected() const;

  private:
    bool Connect();
    // Reads every queued event and error off the connection and drops it.
    void Drain();
    xcb_visualtype_t* FindVisual(uint32_t visualId);
    void DropSurface();

    xcb_connection_t* connection_ = nullptr;
    bool connectFailed_ = false;
    cairo_surface_t* surface_ = nullptr;  // of surfaceWindow_
    cairo_device_t* device_ = nullptr;    // cairo's hold of the connection, finished first
    uintptr_t surfaceWindow_ = 0;
    uint32_t surfaceVisual_ = 0;
    // What the last WindowSize learnt.
    uintptr_t queriedWindow_ = 0;
    uint32_t queriedVisual_ = 0;
    int queriedWidth_ = 0;
    int queriedHeight_ = 0;
};

}  // namespace tarv
