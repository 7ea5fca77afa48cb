// Pure arithmetic of the renderer: zoom levels and the zoom source window, the view-centre drag,
// the letterbox layout of a picture in a window, and the paint timer's deadlines. No window and
// no lock is needed, so tests call these directly and the renderer keeps its state elsewhere.
#pragma once

#include <cstdint>

namespace tarv::render {

struct Point {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const Rect&) const = default;
};

constexpr int32_t kMinZoomLevel = 1;
constexpr int32_t kMaxZoomLevel = 7;

// A level held outside 1..7 (written by another thread or a caller) brought back into range.
int32_t ClampZoomLevel(int32_t level);
// Zoom in: a positive step raises the level by one, a negative step lowers it by one, 0 keeps
// it; the result stays within 1..7.
int32_t ZoomInLevel(int32_t level, int32_t step);
// The mirror image: a positive step lowers, a negative step raises.
int32_t ZoomOutLevel(int32_t level, int32_t step);

// The part of a picture of width w and height h that a zoom level shows, and the view centre
// that results from it.
struct ZoomWindow {
    Rect source;
    Point centre;
};
// Level 1 shows the whole picture centred. Level n shows w / 2^(n-1) by h / 2^(n-1) pixels
// (at least one pixel each) around the centre, shifted so that it never leaves the picture.
// A picture without area gives an empty window and a zero centre.
ZoomWindow ComputeZoomWindow(int32_t level, int32_t w, int32_t h, Point centre);

// Moving the view by dragging from anchor to (x, y): the new centre is the current source
// window's centre plus the distance dragged, in the opposite direction (the picture follows the
// pointer). The next ComputeZoomWindow clamps it.
Point DragViewCentre(const Rect& source, Point anchor, int32_t x, int32_t y);

// Where a picture of width w and height h goes in a client rectangle. With keepAspect the
// picture is scaled to touch two opposite sides and centred along the other axis (a picture
// without a known size is placed at (left + 5, top + 3) with the client's size); without it the
// picture fills the client rectangle. An empty client rectangle gives an empty rectangle at its
// origin.
Rect LetterboxLayout(bool keepAspect, int32_t w, int32_t h, const Rect& client);

// The deadline after a timer's tick: one period after the deadline it ticked for, on the same
// grid; deadlines that had passed by `now` (a slow tick, a late wake-up) are skipped rather than
// ticked in a burst. A period below 1 ms counts as 1 ms.
uint64_t NextTimerDeadline(uint64_t deadline, int32_t periodMs, uint64_t now);

}  // namespace tarv::render
