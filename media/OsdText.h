// Pure text and layout rules of the on-screen display that the renderer paints over a picture:
// the name, time and record-text lines, the subtitle block, where each line goes in the picture
// rectangle, and the font heights for a window. No window, font or lock is involved, so tests
// call these directly; the renderer keeps the state (what a text was last built for) itself.
#pragma once

#include <clocale>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/OsdSettings.h"
#include "media/PosTextEntry.h"
#include "media/RendererLayout.h"
#include "media/TimedTextList.h"

namespace tarv::osd {

// "GMT+05:45" for 5.75, "GMT-3:30" for -3.5: hours truncated toward zero, minutes the
// magnitude of the rest, the sign written by the number itself below zero.
std::string ZoneText(float hours);

// server name, then "/" camera name, then "/" zone text, each by its switch, a "/" only after a
// non-empty start. Empty when no name switch is on, or without a zone (a player with no session
// knows none).
std::string BuildNameLine(const OsdSettings& osd, const std::string& server,
                          const std::string& camera, std::optional<float> zoneHours);

// The user's short-date pattern for strftime (LC_TIME of the environment, read through a locale
// object of its own so the process's global locale is never touched); "%m/%d/%y" when the
// environment names no usable locale.
std::string UserShortDateFormat();

// Empty unless the date-and-time switch is on and playTime is above 0. Calendar seconds give
// "<date> hh:mm:ss" with the date in dateFormat (strftime); other seconds count play time,
// "hh:mm:ss" with the hours unbounded.
std::string BuildTimeLine(const OsdSettings& osd, int64_t playTime, bool calendarTime,
                          const std::string& dateFormat);

// True when any of the four switches that make the lines is on.
bool AnyLineSwitchOn(const OsdSettings& osd);

// The record text at playTime: the exact-time entry whose start equals it (scanning stops at the
// first later start), then a time-range entry with start <= playTime < end (later matches
// replace earlier ones). Both lists are sorted by start.
std::string RecordTextAt(int64_t playTime, const TimedTextList& exact, const TimedTextList& ranges);

// The time window each point-of-sale caption stays on screen.
constexpr int64_t kSubtitleWindowSeconds = 3;

// The subtitle block at playTime: forward, every caption with t <= playTime < t + window from
// the front (stopping at the first later caption); backward, every caption with
// playTime - window <= t < playTime from the back (stopping at the first earlier one). The
// texts are joined in the order collected, without a separator. The list is sorted by time.
std::string SubtitleTextAt(int64_t playTime, bool backward, const std::vector<PosTextEntry>& list,
                           int64_t windowSeconds = kSubtitleWindowSeconds);

// Font cell heights for a client area of the given height: font 1 is its size, or a twentieth
// of the height when the size is below 1, and never below 20; font 2 the same without the
// minimum (at least 1 pixel, so a tiny window still gets a font).
struct FontHeights {
    int32_t line = 20;
    int32_t subtitle = 20;
    bool operator==(const FontHeights&) const = default;
};
FontHeights ComputeFontHeights(int32_t font1Size, int32_t font2Size, int32_t clientHeight);

// A text rectangle by its edges, as the line table gives it; text is drawn from its top, left-
// or right-aligned, and clipped to it.
struct LineBox {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    bool alignRight = false;
    bool operator==(const LineBox&) const = default;
};

// Right alignment for positions 1 and 3, placement at the bottom for 2 and 3; any other value
// counts as the bottom right.
bool PositionAlignsRight(int32_t position);
bool PositionAtBottom(int32_t position);

// The rectangles of n lines (1 to 3; other counts give none) of height lineHeight in the picture
// rectangle, for a position.
std::vector<LineBox> LineBoxes(int32_t n, int32_t position, const render::Rect& picture,
                               int32_t lineHeight);

// The subtitle block's rectangle: below the last line for position 0 (top left), else from the
// picture's top + 3; the height holds every line of the text at subtitleHeight each.
LineBox SubtitleBox(const std::vector<LineBox>& lines, int32_t position,
                    const render::Rect& picture, int32_t lineHeight, int32_t subtitleHeight,
                    const std::string& text);

// The lines drawn, in order: name, time, record text, each when not empty; the time line gets
// "(SW_RGB/" + tag + ") " in front when the audio tag is not empty.
std::vector<std::string> CollectLines(const std::string& name, const std::string& time,
                                      const std::string& recordText, const std::string& audioTag);

}  // namespace tarv::osd
