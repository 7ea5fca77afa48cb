/*
 * Computes zoom windows, picture placement and timer deadlines from the arguments alone, with no
 * shared state. Zooming out is zooming in with the step's sign turned. A drag yields a centre that
 * may lie outside the picture; ComputeZoomWindow then pulls the source window back inside and
 * returns the centre that results, which the next drag starts from through that window.
 */
#include "media/RendererLayout.h"

#include <algorithm>

namespace tarv::render {

int32_t ClampZoomLevel(int32_t level) {
    return std::clamp(level, kMinZoomLevel, kMaxZoomLevel);
}

int32_t ZoomInLevel(int32_t level, int32_t step) {
    // Clamping first keeps level + 1 from overflowing, and a held level of 9 steps down to 6, not
    // 8.
    level = ClampZoomLevel(level);
    if (step > 0) {
        return std::min(level + 1, kMaxZoomLevel);
    }
    if (step < 0) {
        return std::max(level - 1, kMinZoomLevel);
    }
    return level;
}

int32_t ZoomOutLevel(int32_t level, int32_t step) {
    // Guard the negation of the most negative step.
    return ZoomInLevel(level, step > 0 ? -1 : (step < 0 ? 1 : 0));
}

ZoomWindow ComputeZoomWindow(int32_t level, int32_t w, int32_t h, Point centre) {
    ZoomWindow out;
    if (w <= 0 || h <= 0) {
        return out;
    }
    level = ClampZoomLevel(level);
    if (level == 1) {
        out.source = {0, 0, w, h};
        out.centre = {w / 2, h / 2};
        return out;
    }
    // Level 3 gives 1 << 2 = 4, so a 1920 by 1080 picture shows 480 by 270 pixels.
    const int32_t divisor = 1 << (level - 1);
    // A tiny picture at a deep zoom still shows one pixel, never an empty source window.
    const int32_t sw = std::max(w / divisor, 1);
    const int32_t sh = std::max(h / divisor, 1);
    // 64-bit, so a centre near the limits of int32 cannot overflow before the clamp.
    const int64_t x = std::clamp<int64_t>(int64_t{centre.x} - sw / 2, 0, w - sw);
    const int64_t y = std::clamp<int64_t>(int64_t{centre.y} - sh / 2, 0, h - sh);
    out.source = {static_cast<int32_t>(x), static_cast<int32_t>(y), sw, sh};
    // Taken from the shifted window: at 480 of 1920 pixels, a requested centre.x of 0 comes back
    // as 240.
    out.centre = {static_cast<int32_t>(x + sw / 2), static_cast<int32_t>(y + sh / 2)};
    return out;
}

namespace {
int32_t Saturate(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}
}  // namespace

Point DragViewCentre(const Rect& source, Point anchor, int32_t x, int32_t y) {
    return {Saturate(int64_t{source.x} + source.width / 2 + anchor.x - x),
            Saturate(int64_t{source.y} + source.height / 2 + anchor.y - y)};
}

Rect LetterboxLayout(bool keepAspect, int32_t w, int32_t h, const Rect& client) {
    const int32_t cw = client.width;
    const int32_t ch = client.height;
    if (cw <= 0 || ch <= 0) {
        return {client.x, client.y, 0, 0};
    }
    if (!keepAspect) {
        return client;
    }
    if (w <= 0 || h <= 0) {
        return {client.x + 5, client.y + 3, cw, ch};
    }
    // Exact integer arithmetic: w / h >= cw / ch, and the scaled side truncated.
    if (int64_t{w} * ch >= int64_t{cw} * h) {
        // 1920 by 1080 in 800 by 600 gives 800 * 1080 / 1920 = 450, with 75 rows left above.
        const auto height = static_cast<int32_t>(int64_t{cw} * h / w);
        return {client.x, client.y + (ch - height) / 2, cw, height};
    }
    const auto width = static_cast<int32_t>(int64_t{ch} * w / h);
    return {client.x + (cw - width) / 2, client.y, width, ch};
}

uint64_t NextTimerDeadline(uint64_t deadline, int32_t periodMs, uint64_t now) {
    const uint64_t period = static_cast<uint64_t>(std::max<int32_t>(periodMs, 1));
    uint64_t next = deadline + period;
    if (next < now) {
        // Rounds the lag up to whole periods: deadline 100, period 40 and now 230 make next 140,
        // then 140 + 3 * 40 = 260.
        next += (now - next + period - 1) / period * period;
    }
    return next;
}

}  // namespace tarv::render
