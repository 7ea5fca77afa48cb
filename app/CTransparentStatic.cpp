#include "app/CTransparentStatic.h"

#include <QFontMetrics>
#include <QPainter>

StaticTextLayout LayoutForStaticStyle(uint32_t style) {
    StaticTextLayout layout;
    Qt::Alignment h = Qt::AlignLeft;
    if (style & kSsCenter)
        h = Qt::AlignHCenter;
    else if (style & kSsRight)
        h = Qt::AlignRight;
    const Qt::Alignment v = (style & kSsCenterImage) ? Qt::AlignVCenter : Qt::AlignTop;
    layout.alignment = h | v;
    layout.showMnemonic = !(style & kSsNoPrefix);
    switch (style & kSsWordEllipsis) {
        case kSsEndEllipsis:
        case kSsWordEllipsis:
            layout.elide = Qt::ElideRight;
            break;
        case kSsPathEllipsis:
            layout.elide = Qt::ElideMiddle;
            break;
        default:
            break;
    }
    // Text wraps at word boundaries unless it is a single centred line, elided, or one of the
    // no-wrap kinds (bits 0x0C).
    layout.wordWrap = (style & 0xC20C) == 0;
    return layout;
}

CTransparentStatic::CTransparentStatic(QWidget* parent, uint32_t style)
    : QWidget(parent), style_(style) {
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    // Like a static control without notifications, the text takes no clicks: they reach whatever
    // lies under it (the controller's time label overlaps the volume and settings buttons).
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CTransparentStatic::SetText(const QString& text) {
    text_ = text;
    update();
}

void CTransparentStatic::SetTextColor(const QColor& color) {
    color_ = color;
    update();
}

void CTransparentStatic::SetStyle(uint32_t style) {
    style_ = style;
    update();
}

void CTransparentStatic::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(color_);
    p.setFont(font());
    const StaticTextLayout layout = LayoutForStaticStyle(style_);
    int flags = int(layout.alignment);
    flags |= layout.showMnemonic ? Qt::TextShowMnemonic : 0;
    QString text = text_;
    if (layout.wordWrap) {
        flags |= Qt::TextWordWrap;
    } else {
        flags |= Qt::TextSingleLine;
        if (layout.elide != Qt::ElideNone)
            text = fontMetrics().elidedText(text, layout.elide, contentsRect().width(), flags);
    }
    p.drawText(contentsRect(), flags, text);
}
