/*
 * Turns playback state and display settings into the text lines of a picture, and works out the
 * font heights and rectangles they are drawn in. Results depend on the arguments, apart from the
 * environment's date locale. CollectLines yields at most three lines, the largest count LineBoxes
 * places, and its order is the order of the boxes from top to bottom. SubtitleBox then takes those
 * boxes, so the line boxes have to be computed first.
 */
#include "media/OsdText.h"

#include <langinfo.h>
#include <locale.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "base/TimeConversions.h"

namespace tarv::osd {

namespace {

// A sum of two values overflows only when both have the same sign, so the sign of b alone tells
// which limit to return.
int64_t SaturatingAdd(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return out;
}

}  // namespace

std::string ZoneText(float hours) {
    // This has to come before the clamp, which lets NaN through; converting NaN or an out-of-range
    // float to int is undefined.
    if (!std::isfinite(hours)) {
        hours = 0.0f;
    }
    // A zone is a few hours; anything else is brought into the range a clock can show.
    hours = std::clamp(hours, -99.0f, 99.0f);
    const int whole = static_cast<int>(hours);
    // For -3.5 the cast gives whole -3 and leaves a rest of -0.5; fabs keeps a second minus sign
    // out of the minutes, which become 30.
    const int minutes = static_cast<int>(std::fabs((hours - static_cast<float>(whole)) * 60.0f));
    char text[32];
    std::snprintf(text, sizeof text, hours >= 0.0f ? "GMT+%02d:%02d" : "GMT%02d:%02d", whole,
                  minutes);
    return text;
}

std::string BuildNameLine(const OsdSettings& osd, const std::string& server,
                          const std::string& camera, std::optional<float> zoneHours) {
    if (!osd.showServerName && !osd.showCameraName && !osd.showTimeZone) {
        return {};
    }
    // Without a zone the whole line is dropped, even when only the server or camera switch is on.
    if (!zoneHours) {
        return {};
    }
    std::string line;
    if (osd.showServerName) {
        line = server;
    }
    if (osd.showCameraName) {
        if (!line.empty()) {
            line += "/";
        }
        line += camera;
    }
    if (osd.showTimeZone) {
        if (!line.empty()) {
            line += "/";
        }
        line += ZoneText(*zoneHours);
    }
    return line;
}

std::string UserShortDateFormat() {
    locale_t user = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (user == static_cast<locale_t>(0)) {
        return "%m/%d/%y";
    }
    const char* pattern = nl_langinfo_l(D_FMT, user);
    // The pattern belongs to the locale object, so it is copied into out before freelocale.
    std::string out = (pattern != nullptr && *pattern != '\0') ? pattern : "%m/%d/%y";
    freelocale(user);
    return out;
}

std::string BuildTimeLine(const OsdSettings& osd, int64_t playTime, bool calendarTime,
                          const std::string& dateFormat) {
    if (!osd.showDateTime || playTime <= 0) {
        return {};
    }
    char text[320];
    if (calendarTime) {
        tarv::SystemTime st;
        UnixTimeToSystemTime(st, playTime);
        if (st.wYear == 0) {
            return {};
        }
        std::tm tm{};
        // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and
        // 2.
        tm.tm_year = st.wYear - 1900;
        tm.tm_mon = st.wMonth - 1;
        tm.tm_mday = st.wDay;
        tm.tm_wday = st.wDayOfWeek;
        tm.tm_hour = st.wHour;
        tm.tm_min = st.wMinute;
        tm.tm_sec = st.wSecond;
        char date[256] = {};
        // The user's locale for names of months and days, as the pattern came from it. Made
        // once: painters build this line 50 times a second, and reading a locale opens files.
        // Only read after it is made, so every thread may use it.
        static const locale_t user = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
        // A failed newlocale is kept in the static as well and not retried; dates then follow the
        // process's global locale.
        if (user != static_cast<locale_t>(0)) {
            strftime_l(date, sizeof date, dateFormat.c_str(), &tm, user);
        } else {
            std::strftime(date, sizeof date, dateFormat.c_str(), &tm);
        }
        std::snprintf(text, sizeof text, "%s %.2d:%.2d:%.2d", date, st.wHour, st.wMinute,
                      st.wSecond);
        return text;
    }
    // 3725 seconds give 01:02:05. The precision of 2 is a minimum, so 360000 seconds give
    // 100:00:00.
    std::snprintf(text, sizeof text, "%.2" PRId64 ":%.2" PRId64 ":%.2" PRId64, playTime / 3600,
                  (playTime % 3600) / 60, playTime % 60);
    return text;
}

bool AnyLineSwitchOn(const OsdSettings& osd) {
    return osd.showServerName || osd.showCameraName || osd.showTimeZone || osd.showDateTime;
}

std::string RecordTextAt(int64_t playTime, const TimedTextList& exact,
                         const TimedTextList& ranges) {
    std::string_view line;
    for (const TimedTextList::Line entry : exact) {
        if (entry.start > playTime) {
            break;
        }
        if (entry.start == playTime) {
            line = entry.text;
        }
    }
    // A matching range replaces the exact-time text found above. With ranges 10 to 20 and 15 to
    // 30, time 17 takes the second, while time 20 no longer matches the first because the end is
    // exclusive.
    for (const TimedTextList::Line entry : ranges) {
        if (entry.start > playTime) {
            break;
        }
        if (playTime < entry.end) {
            line = entry.text;
        }
    }
    return std::string(line);
}

std::string SubtitleTextAt(int64_t playTime, bool backward, const std::vector<PosTextEntry>& list,
                           int64_t windowSeconds) {
    std::string text;
    if (!backward) {
        for (const PosTextEntry& entry : list) {
            if (entry.time > playTime) {
                break;
            }
            // An expired caption is skipped rather than ending the scan, since later ones may
            // still be showing. With a window of 3, a caption at 10 shows at 10, 11 and 12. The
            // saturating sum keeps a time near the int64 maximum from wrapping to a negative end.
            if (playTime < SaturatingAdd(entry.time, windowSeconds)) {
                text += entry.caption;
            }
        }
        return text;
    }
    // Playing backward, the window lies on the other side of the caption: one at 10 shows at 13,
    // 12 and 11, and is gone at 10. Walking from the back puts the latest caption first in the
    // text.
    const int64_t from = SaturatingAdd(playTime, -windowSeconds);
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (it->time < from) {
            break;
        }
        if (it->time < playTime) {
            text += it->caption;
        }
    }
    return text;
}

FontHeights ComputeFontHeights(int32_t font1Size, int32_t font2Size, int32_t clientHeight) {
    // A client height of 300 gives 15, which the line font raises to 20 and the subtitle font
    // keeps. A negative height counts as 0, leaving the minimums of 20 and 1.
    const int32_t automatic = std::max(clientHeight, 0) / 20;
    FontHeights out;
    out.line = std::max(font1Size >= 1 ? font1Size : automatic, 20);
    out.subtitle = std::max(font2Size >= 1 ? font2Size : automatic, 1);
    return out;
}

bool PositionAlignsRight(int32_t position) {
    return position != OSD_POSITION_TOP_LEFT && position != OSD_POSITION_BOTTOM_LEFT;
}

bool PositionAtBottom(int32_t position) {
    return position != OSD_POSITION_TOP_LEFT && position != OSD_POSITION_TOP_RIGHT;
}

std::vector<LineBox> LineBoxes(int32_t n, int32_t position, const render::Rect& picture,
                               int32_t lineHeight) {
    std::vector<LineBox> boxes;
    if (n < 1 || n > 3) {
        return boxes;
    }
    // 64-bit sums, then clamped: a huge font size must not wrap the rectangles around.
    const int64_t x = picture.x;
    const int64_t y = picture.y;
    const int64_t w = picture.width;
    const int64_t h = picture.height;
    const int64_t l = lineHeight;
    const bool right = PositionAlignsRight(position);
    const bool bottom = PositionAtBottom(position);
    auto box = [right](int64_t left, int64_t top, int64_t r, int64_t b) {
        auto clamp = [](int64_t v) {
            return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
        };
        return LineBox{clamp(left), clamp(top), clamp(r), clamp(b), right};
    };
    if (n == 1) {
        if (bottom) {
            boxes.push_back(box(x + 3, y + h - 3 - l, x + w - 3, y + h - 3));
        } else {
            boxes.push_back(box(x + 3, y + 3, x + w - 3, y + h - 3));
        }
        return boxes;
    }
    for (int64_t k = 1; k <= n; ++k) {
        if (bottom) {
            // Stacked upward from the bottom margin, with line n lowest. For y 0, h 480, three
            // lines of 20 start at 417, 437 and 457, and the last ends at 477, 3 above the
            // picture's edge.
            const int64_t top = y + h - 3 - (n + 1 - k) * l;
            boxes.push_back(box(x + 3, top, x + w - 6, top + l));
        } else {
            boxes.push_back(box(x + 3, y + 3 + (k - 1) * l, x + w - 6, y + h - 3 - (k - 1) * l));
        }
    }
    return boxes;
}

LineBox SubtitleBox(const std::vector<LineBox>& lines, int32_t position,
                    const render::Rect& picture, int32_t lineHeight, int32_t subtitleHeight,
                    const std::string& text) {
    int64_t top = int64_t{picture.y} + 3;
    // Only the top-left position shares its corner with the subtitle. With y 0 and two lines of
    // 20, the last line's top is 23, so the block starts at 43.
    if (position == OSD_POSITION_TOP_LEFT && !lines.empty()) {
        top = int64_t{lines.back().top} + lineHeight;
    }
    // Line breaks separate lines, so the count is one more than their number, and an empty text
    // still gets the height of one line.
    const int64_t count = 1 + std::count(text.begin(), text.end(), '\n');
    auto clamp = [](int64_t v) {
        return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    };
    return LineBox{clamp(int64_t{picture.x} + 3), clamp(top),
                   clamp(int64_t{picture.x} + picture.width - 6),
                   clamp(top + count * subtitleHeight), false};
}

std::vector<std::string> CollectLines(const std::string& name, const std::string& time,
                                      const std::string& recordText, const std::string& audioTag) {
    std::vector<std::string> lines;
    if (!name.empty()) {
        lines.push_back(name);
    }
    if (!time.empty()) {
        lines.push_back(audioTag.empty() ? time : "(SW_RGB/" + audioTag + ") " + time);
    }
    if (!recordText.empty()) {
        lines.push_back(recordText);
    }
    return lines;
}

}  // namespace tarv::osd
