// The X11 paint target: one XCB connection of its own, opened on first use. The window's
// existence, size and visual are asked every call (one round trip); errors of requests made for
// a window that has gone are read off the connection and dropped every call.
//
// How pixels reach the window: a window whose visual takes Cairo's RGB24 words as they are
// (depth 24, 8-bit red, green and blue in the usual places, a little-endian server) gets them
// with PutImage requests of its own: through a MIT-SHM segment when the server can attach one
// (a server on this machine), else in requests of rows that each fit the server's request
// length. Any other visual goes through a cairo-xcb surface made for it, which converts.
//
// Expose events of the window painted are selected on the target's own connection (a host's own
// selection is not affected), so TakeExposed knows when the window lost its paint.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <vector>

#include "platform/PaintTarget.h"

struct xcb_connection_t;
struct xcb_visualtype_t;

namespace tarv {

class XcbPaintTarget : public PaintTarget {
  public:
    enum class Upload {
        kSharedMemoryWhenOffered,  // MIT-SHM when the server attaches a segment, else PutImage
        kRequestsOnly,             // always PutImage requests (what a remote server gets)
    };

    explicit XcbPaintTarget(Upload upload = Upload::kSharedMemoryWhenOffered) : upload_(upload) {}
    ~XcbPaintTarget() override;
    XcbPaintTarget(const XcbPaintTarget&) = delete;
    XcbPaintTarget& operator=(const XcbPaintTarget&) = delete;

    bool WindowSize(uintptr_t window, int* width, int* height) override;
    bool Present(uintptr_t window, cairo_surface_t* image) override;
    bool TakeExposed(uintptr_t window) override;

    // True once a connection was opened and is still good.
    bool Connected() const;
    // How the last Present reached its window.
    enum class Path { kNone, kSharedMemory, kRequests, kCairo };
    Path LastPath() const { return lastPath_; }

  private:
    bool Connect();
    // Reads every queued event and error off the connection; keeps only the fact that the
    // window painted was exposed.
    void Drain();
    xcb_visualtype_t* FindVisual(uint32_t visualId);
    void DropSurface();
    // The window painted changed: its graphics context and expose selection follow it.
    void FollowWindow(uintptr_t window);
    // Whether the queried window takes RGB24 words as they are.
    bool TakesRgb24Words(uint32_t visualId, int depth);
    bool PresentThroughCairo(uintptr_t window, cairo_surface_t* image);
    bool PutWithSharedMemory(const unsigned char* data, int stride, int width, int height);
    bool PutWithRequests(const unsigned char* data, int stride, int width, int height);
    // A segment of at least bytes, attached by the server; false when the server cannot attach
    // one (then never tried again on this connection).
    bool EnsureSegment(size_t bytes);
    void DropSegment();
    // Waits until the server has read every request sent so far (one round trip).
    void Sync();

    const Upload upload_;
    xcb_connection_t* connection_ = nullptr;
    bool connectFailed_ = false;
    Path lastPath_ = Path::kNone;

    // The window painted last: its graphics context and whether it was exposed since.
    uintptr_t followedWindow_ = 0;
    uint32_t gc_ = 0;
    bool exposed_ = false;

    // Through cairo-xcb.
    cairo_surface_t* surface_ = nullptr;  // of surfaceWindow_
    cairo_device_t* device_ = nullptr;    // cairo's hold of the connection, finished first
    uintptr_t surfaceWindow_ = 0;
    uint32_t surfaceVisual_ = 0;

    // Through MIT-SHM: the segment, and whether the server may still be reading it.
    bool sharedMemoryRefused_ = false;
    uint32_t segment_ = 0;  // the server's id; 0 none
    int segmentId_ = -1;
    unsigned char* segmentData_ = nullptr;
    size_t segmentBytes_ = 0;
    bool segmentInUse_ = false;
    // Rows handed to PutImage when the image's rows are not contiguous for the width put.
    std::vector<unsigned char> rows_;

    // What the last WindowSize learnt.
    uintptr_t queriedWindow_ = 0;
    uint32_t queriedVisual_ = 0;
    int queriedDepth_ = 0;
    int queriedWidth_ = 0;
    int queriedHeight_ = 0;
};

}  // namespace tarv
