// A static text that draws only its text, in a colour of its owner's choosing, over whatever its
// parent painted behind it: it never fills its background, and it takes no mouse input, so clicks
// reach the controls beneath it. The text layout follows the static control's style bits
// (alignment, single line centred vertically, ampersand prefixes, ellipses, word wrap). The text
// keeps inside the contents rectangle (the widget less its contents margins).
#pragma once

#include <QColor>
#include <QWidget>
#include <cstdint>

// Style bits of a static control that decide how its text is laid out.
enum StaticStyle : uint32_t {
    kSsCenter = 0x1,
    kSsRight = 0x2,
    kSsNoPrefix = 0x80,
    kSsCenterImage = 0x200,
    kSsEndEllipsis = 0x4000,
    kSsPathEllipsis = 0x8000,
    kSsWordEllipsis = 0xC000,
};

// How a text of a given style is drawn.
struct StaticTextLayout {
    Qt::Alignment alignment;
    bool wordWrap = false;
    bool showMnemonic = false;  // "&x" draws an underlined x, "&&" an ampersand
    Qt::TextElideMode elide = Qt::ElideNone;
};
StaticTextLayout LayoutForStaticStyle(uint32_t style);

class CTransparentStatic : public QWidget {
    Q_OBJECT
  public:
    explicit CTransparentStatic(QWidget* parent = nullptr, uint32_t style = 0);

    void SetText(const QString& text);
    QString Text() const { return text_; }
    void SetTextColor(const QColor& color);
    QColor TextColor() const { return color_; }
    void SetStyle(uint32_t style);
    uint32_t Style() const { return style_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
    QColor color_ = Qt::white;
    uint32_t style_ = 0;
};
