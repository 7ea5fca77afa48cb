// Composes one paint of a renderer off screen: a Cairo image surface of the window's size with
// the picture scaled into its rectangle (libswscale, straight from the decoder's planes), the
// on-screen text (PangoCairo, with a font map of its own), the recording dot and the active
// border. The renderer's paint target then copies the surface to the window in one piece, so a
// window never shows a half-drawn paint.
//
// Contract: one composer per painting renderer, used by its paint thread only; no lock inside.
// The scaled picture is kept in a layer of its own and scaled again only when the picture, its
// source window or its rectangle changes, so paints of an unchanged picture cost a copy.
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

struct SwsContext;
typedef struct _PangoContext PangoContext;
typedef struct _PangoFontMap PangoFontMap;
typedef struct _PangoFontDescription PangoFontDescription;

class OsdComposer {
  public:
    // Largest side of a composition; larger windows are painted in their top-left part.
    static constexpr int kMaxSide = 8192;
    static constexpr uint32_t kBorderColour = 0xB14E00;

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

    // How often the picture layer was scaled (for tests of the reuse).
    uint64_t Scales() const { return scales_; }

  private:
    void DrawText(PangoFontDescription* font, const tarv::osd::LineBox& box,
                  const std::string& text, uint32_t colour);
    void FreeSurfaces();

    int width_ = 0;
    int height_ = 0;
    cairo_surface_t* frame_ = nullptr;
    cairo_surface_t* layer_ = nullptr;  // black plus the scaled picture
    SwsContext* scaler_ = nullptr;
    // What the layer holds: 0 serial means black only.
    uint64_t layerSerial_ = 0;
    tarv::render::Rect layerSource_;
    tarv::render::Rect layerDest_;
    uint64_t scales_ = 0;

    PangoFontMap* fontMap_ = nullptr;
    PangoContext* context_ = nullptr;
    PangoFontDescription* lineFont_ = nullptr;
    PangoFontDescription* subtitleFont_ = nullptr;
    int lineHeight_ = 0;
    int subtitleHeight_ = 0;
};
