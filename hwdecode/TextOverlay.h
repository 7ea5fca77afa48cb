// A text of the overlay set, drawn at the top left of its rectangle in a font of a line height.
#pragma once

#include <string>

#include "hwdecode/Overlay.h"
#include "hwdecode/SoftPresenter.h"

namespace hwdecode {

class TextOverlay : public Overlay {
  public:
    TextOverlay(std::string text, const EdgeRect& rect, int fontHeight, uint32_t colour,
                std::string face, uint8_t alpha);
    int32_t Draw(cairo_t* cr) override;

    void SetText(std::string text) { text_ = std::move(text); }
    void SetRect(const EdgeRect& rect) { rect_ = rect; }
    // A new height; the face becomes Arial.
    void SetFontHeight(int height);

    const std::string& Text() const { return text_; }
    const EdgeRect& Rect() const { return rect_; }
    int FontHeight() const { return fontHeight_; }
    const std::string& Face() const { return face_; }

  private:
    std::string text_;
    EdgeRect rect_;
    int fontHeight_;
    std::string face_;
};

}  // namespace hwdecode
