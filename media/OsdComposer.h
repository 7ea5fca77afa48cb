// Composes one paint of a renderer off screen: a Cairo image surface of the window's size with
// the picture scaled into its rectangle (libswscale, straight from the decoder's planes), the
// on-screen text (PangoCairo, with a font map of its own), the recording dot and the active
// border. The renderer's paint target then copies the surface to the window in one piece, so a
// window never shows a half-drawn paint.
//
// Contract: one composer per painting renderer, used by its paint thread only; no lock inside.
// The picture is scaled straight into the composition, and only when the picture, its source
// window or its rectangle changes or something was drawn over it since. Compose paints a whole
// scene and does nothing when the composition shows that scene already, so a renderer that
// ticks faster than its pictures change (or that is paused) composes only what changed.
// Text layouts are kept between paints while their texts and fonts stay the same.
// Colours are COLORREF values (0x00BBGGRR).
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/OsdText.h"
#include "media/PictureSnapshot.h"
#include "media/RendererLayout.h"

typedef struct _PangoContext PangoContext;
typedef struct _PangoLayout PangoLayout;
typedef struct _PangoFontMap PangoFontMap;
typedef struct _PangoFontDescription PangoFontDescription;

class OsdComposer {
  public:
    // Largest side of a composition; larger windows are painted in their top-left part.
    static constexpr int kMaxSide = 8192;
    static constexpr uint32_t kBorderColour = 0xB14E00;

    // Everything one paint shows.
    struct Scene {
        std::shared_ptr<const PictureSnapshot> picture;  // null: black
        tarv::render::Rect source;                       // of the picture
        tarv::render::Rect dest;                         // in the composition
        std::vector<tarv::osd::LineBox> lineBoxes;
        std::vector<std::string> lines;
        uint32_t lineColour = 0;
        tarv::osd::LineBox subtitleBox;
        std::string subtitle;  // none when empty
        uint32_t subtitleColour = 0;
        bool recordingDot = false;
        bool border = false;
    };

    OsdComposer();
    ~OsdComposer();
    OsdComposer(const OsdComposer&) = delete;
    OsdComposer& operator=(const OsdComposer&) = delete;

    // Remakes the surfaces for a window of this size (clamped to 1..kMaxSide); false when Cairo
    // cannot make them (the composer then has no surface).
    bool Resize(int width, int height);
    int Width() const { return width_; }
    int Height() const { return height_; }
    // The composition; null before a successful Resize.
    cairo_surface_t* Surface() const { return frame_; }

    // Starts a paint from black.
    void BeginBlack();
    // Starts a paint from the picture: black around it, the source window of the picture scaled
    // into dest. False (the paint then starts black) when the picture cannot be scaled.
    bool BeginPicture(const std::shared_ptr<const PictureSnapshot>& picture,
                      const tarv::render::Rect& source, const tarv::render::Rect& dest);

    // Makes the two fonts for cell heights (the line height a line of text takes). Returns
    // false when the face has no usable font.
    bool SetFonts(const std::string& face1, int lineHeight, const std::string& face2,
                  int subtitleHeight);
    int LineHeight() const { return lineHeight_; }
    int SubtitleHeight() const { return subtitleHeight_; }

    // Draws each text at the top of its box, clipped to the box, in the line font.
    void DrawLines(const std::vector<tarv::osd::LineBox>& boxes,
                   const std::vector<std::string>& texts, uint32_t colour);
    // Draws a block of lines into the box in the subtitle font.
    void DrawBlock(const tarv::osd::LineBox& box, const std::string& text, uint32_t colour);
    // The red dot 20 x 20 at (width - 24, 5).
    void DrawRecordingDot();
    // A 3-pixel ring along the edges, centred one pixel in.
    void DrawBorder(uint32_t colour = kBorderColour);

    // Paints the scene (picture or black, lines, subtitle block, dot, border) unless the
    // composition shows it already: the same picture, rectangles, texts, colours and fonts, at
    // the same size, with nothing else drawn since. True when the composition was painted. The
    // scene's picture is let go as soon as it is scaled.
    bool Compose(Scene scene);

    // How often a picture was scaled into the composition (for tests of the reuse).
    uint64_t Scales() const { return scales_; }

  private:
    // What a composition shows, without the picture's pixels.
    struct Shown {
        uint64_t serial = 0;  // 0: no picture
        tarv::render::Rect source;
        tarv::render::Rect dest;
        std::vector<tarv::osd::LineBox> lineBoxes;
        std::vector<std::string> lines;
        uint32_t lineColour = 0;
        tarv::osd::LineBox subtitleBox;
        std::string subtitle;
        uint32_t subtitleColour = 0;
        bool recordingDot = false;
        bool border = false;
        bool operator==(const Shown&) const = default;
    };
    struct CachedLayout {
        PangoFontDescription* font = nullptr;
        std::string text;
        PangoLayout* layout = nullptr;
        int width = 0;
        uint64_t used = 0;
    };

    void DrawText(PangoFontDescription* font, const tarv::osd::LineBox& box,
                  const std::string& text, uint32_t colour);
    PangoLayout* LayoutFor(PangoFontDescription* font, const std::string& text, int* width);
    void DropLayouts();
    void FreeSurfaces();
    // Black everywhere except in dest, which the picture then fills.
    void FillAround(const tarv::render::Rect& dest);
    // Something other than Compose drew: the composition no longer shows a known scene.
    void Drew() {
        clean_ = false;
        composed_ = false;
    }

    int width_ = 0;
    int height_ = 0;
    cairo_surface_t* frame_ = nullptr;
    PictureSnapshot::ScaleScratch scaleScratch_;
    // What the composition's picture part holds (serial 0: black only), and whether nothing was
    // drawn over it since.
    uint64_t frameSerial_ = 0;
    tarv::render::Rect frameSource_;
    tarv::render::Rect frameDest_;
    bool clean_ = false;
    uint64_t scales_ = 0;
    // The scene the composition shows, when composed_.
    Shown shown_;
    bool composed_ = false;

    std::vector<CachedLayout> layouts_;
    uint64_t layoutUse_ = 0;

    PangoFontMap* fontMap_ = nullptr;
    PangoContext* context_ = nullptr;
    PangoFontDescription* lineFont_ = nullptr;
    PangoFontDescription* subtitleFont_ = nullptr;
    int lineHeight_ = 0;
    int subtitleHeight_ = 0;
};
