// Where a renderer's finished composition goes: the window a host gave a player.
//
// Contract:
// - A target belongs to one renderer and is called from one thread at a time (the renderer's
//   paint thread); it takes no lock of its own and calls nothing of the renderer.
// - WindowSize and Present may block for one round trip to the display server (Present also for
//   the time the server takes to read the pixels); nothing else blocks. A window that does not
//   exist (never did, or was destroyed by its host) makes them answer false and changes nothing
//   else: no error of the display server is ever fatal, and none accumulates in memory.
// - The window id is given with every call, so a window that changes between two calls is
//   simply painted from then on.
// - Without a display (no DISPLAY, or a server that cannot be reached) every call answers false.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>

namespace tarv {

class PaintTarget {
  public:
    virtual ~PaintTarget() = default;
    // The size of the window's area; false when the window cannot be painted.
    virtual bool WindowSize(uintptr_t window, int* width, int* height) = 0;
    // Copies the image surface (an image surface of Cairo, any size) to the window's top-left
    // corner; false when nothing could be copied.
    virtual bool Present(uintptr_t window, cairo_surface_t* image) = 0;
    // True, once, when the display server reported since the last call that part of the window
    // lost what was painted into it (it was covered, unmapped or grown), so that a painter
    // that presents only changes knows to present again. Never blocks.
    virtual bool TakeExposed(uintptr_t /*window*/) { return false; }
};

// The target that paints X11 windows through a connection of its own (opened on first use).
std::unique_ptr<PaintTarget> MakeXcbPaintTarget();

}  // namespace tarv
