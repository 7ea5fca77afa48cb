// The on-screen display of the hardware path's presenters, drawn with Cairo and Pango into a
// presenter's back buffer. Three layouts exist, one per presenter:
// - kPooledRenderer: the pooled renderer of software-decoded pictures. Frame (9 px), active
//   border (5 px), the recording dot at (W - 20, max(H / 15, 20)), a stack of lines whose first
//   top row is reserved for the name line, the time line tagged "(SW_DX9/" (or
//   "(SW_DX9_NV12/" once YV12 surfaces failed), then the subtitle block.
// - kDevice9: the display device with the Direct3D 9 layout. The same, but the top stack is
//   packed (absent lines leave no gap), the subtitle block leaves one free row below the stack,
//   the tag reads "(HW_DX9/" and a right-to-left layout language reads the lines right to left.
// - kDevice11: the display device with the Direct3D 11 layout. Lines first (the bottom row
//   belongs to the extra line), then subtitles, frame, border and the dot at (W - 18, 20);
//   fonts are sized h - 4 (at least 4); the tag reads "(HW_DX11/"; alignment is leading or
//   trailing in the reading direction.
//
// PlanOsd is pure arithmetic (tests read its rows); SoftOsd draws a plan. A SoftOsd belongs to
// one presenter and is used under that presenter's lock; it has a Pango font map of its own, so
// presenters on several threads draw at once.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hwdecode/SoftPresenter.h"
#include "media/OsdSettings.h"

typedef struct _PangoContext PangoContext;
typedef struct _PangoFontMap PangoFontMap;
typedef struct _PangoFontDescription PangoFontDescription;

namespace hwdecode {

// The record's fields by the names the presenters use for them.
namespace osdfield {
inline int32_t LayoutLanguage(const OsdSettings& s) {
    return s.reserved1;
}
inline bool ShowFrame(const OsdSettings& s) {
    return s.reservedFlag1;
}
inline bool ShowRecordText(const OsdSettings& s) {
    return s.textShown;
}
inline bool ShowExtraText(const OsdSettings& s) {
    return s.reservedFlag2;
}
inline uint32_t FrameColour(const OsdSettings& s) {
    return s.backgroundColour;
}
inline const std::string& ExtraLine(const OsdSettings& s) {
    return s.unusedText;
}
inline bool ShowsName(const OsdSettings& s) {
    return s.showServerName || s.showCameraName || s.showTimeZone;
}
// Hebrew and Arabic (Algeria) layouts read right to left.
inline bool RightToLeft(const OsdSettings& s) {
    return LayoutLanguage(s) == 1037 || LayoutLanguage(s) == 5121;
}
}  // namespace osdfield

enum class OsdLayout { kPooledRenderer, kDevice9, kDevice11 };

// One text of the display: drawn at the top of its rectangle, clipped to it.
struct OsdText {
    std::string text;
    EdgeRect rect;
    int font = 1;  // 1: the line font, 2: the subtitle font
    uint32_t colour = 0;
    bool operator==(const OsdText&) const = default;
};

struct OsdPlan {
    bool frame = false;
    uint32_t frameColour = 0;
    bool border = false;
    uint32_t borderColour = 0;
    bool dot = false;
    double dotX = 0;
    double dotY = 0;
    bool dotOutlined = false;  // a 2 px outline around the disc of radius 10
    bool alignRight = false;   // the stack's lines
    bool rightToLeft = false;  // the stack's reading direction
    bool linesFirst = false;   // lines and subtitles before the frame, border and dot
    std::vector<OsdText> texts;
};

constexpr int kDotRadius = 10;

// The time line as the layout shows it: tagged with the decoder information when there is any.
std::string TaggedTimeLine(OsdLayout layout, const OsdSettings& osd, bool yv12Supported);
// What the layout draws in a W x H target; nothing for an empty target.
OsdPlan PlanOsd(OsdLayout layout, const OsdSettings& osd, int W, int H, bool yv12Supported);
// The em size in pixels of a Direct3D 11 layout font for a line height.
int Device11FontSize(int lineHeight);

class SoftOsd {
  public:
    // How a font's size is given: as the height of its line (ascent plus descent), or as its
    // em size.
    enum class Sizing { kLineHeight, kEmSize };

    SoftOsd();
    ~SoftOsd();
    SoftOsd(const SoftOsd&) = delete;
    SoftOsd& operator=(const SoftOsd&) = delete;

    // Makes font 1 or 2 again; size is clamped to 1..1000 pixels.
    void MakeFont(int which, const std::string& face, int size, Sizing sizing, int weight);
    void ReleaseFont(int which);
    bool HasFont(int which) const;
    // How many fonts were made (for tests that a record without change makes none).
    uint64_t FontsMade() const { return fontsMade_; }

    // Draws the plan into the image surface. Texts whose font is missing are skipped.
    void Draw(cairo_surface_t* target, const OsdPlan& plan);

  private:
    void DrawTexts(cairo_t* cr, const OsdPlan& plan);

    PangoFontMap* fontMap_ = nullptr;
    PangoContext* context_ = nullptr;
    PangoFontDescription* fonts_[2] = {nullptr, nullptr};
    uint64_t fontsMade_ = 0;
};

}  // namespace hwdecode
