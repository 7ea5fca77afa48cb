/*
 * Draws the button in one of two ways: a whole picture for each look, or one tinted glyph on a
 * painted plate. SetSkin and SetSkinGlyph each clear what the other loaded, and paintEvent chooses
 * by whether a glyph is present. The look is not stored but worked out at each paint from the
 * enabled, down, checked and hover states, so a change to any of these needs only a repaint.
 */
#include "app/CxSkinButton.h"

#include <QDir>
#include <QEnterEvent>
#include <QFileInfo>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include "app/AppPaths.h"

namespace {

// Returns null for an empty path or an SVG that does not load, and the painting code takes null as
// "no picture".
std::unique_ptr<QSvgRenderer> LoadSvg(const QString& path) {
    if (path.isEmpty())
        return nullptr;
    auto renderer = std::make_unique<QSvgRenderer>(path);
    if (!renderer->isValid())
        return nullptr;
    return renderer;
}

struct Plate {
    QColor top, bottom, border, glyph;
    double glyphOpacity;
    int shift;  // pixels the glyph moves right and down
};

Plate PlateFor(CxSkinButton::Look look) {
    switch (look) {
        case CxSkinButton::Look::Pressed:
            return {QColor(0x1C, 0x21, 0x28),
                    QColor(0x28, 0x2F, 0x38),
                    QColor(0xE7, 0xB1, 0x4E),
                    QColor(0xE7, 0xB1, 0x4E),
                    1.0,
                    1};
        case CxSkinButton::Look::Hover:
            return {QColor(0x5A, 0x67, 0x78),
                    QColor(0x3C, 0x46, 0x54),
                    QColor(0x8A, 0x98, 0xAA),
                    QColor(0xFF, 0xFF, 0xFF),
                    1.0,
                    0};
        case CxSkinButton::Look::Disabled:
            return {QColor(0x2E, 0x32, 0x38),
                    QColor(0x2E, 0x32, 0x38),
                    QColor(0x3A, 0x3F, 0x46),
                    QColor(0x9A, 0xA0, 0xA8),
                    0.35,
                    0};
        // Normal leaves the switch for the shared return below, so the function returns a plate
        // for any value.
        case CxSkinButton::Look::Normal:
            break;
    }
    return {QColor(0x44, 0x4E, 0x5B),
            QColor(0x2B, 0x32, 0x3C),
            QColor(0x55, 0x60, 0x6E),
            QColor(0xE6, 0xEB, 0xF0),
            1.0,
            0};
}

}  // namespace

CxSkinButton::CxSkinButton(QWidget* parent) : QAbstractButton(parent) {
    setAttribute(Qt::WA_Hover);
    // A click leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
}

// Defined here because the header only forward-declares QSvgRenderer, and unique_ptr needs the
// complete type to delete it.
CxSkinButton::~CxSkinButton() = default;

void CxSkinButton::SetKind(Kind kind) {
    kind_ = kind;
    setCheckable(kind != Kind::PushButton);
    // Auto-exclusive makes Qt uncheck the sibling radio buttons under the same parent.
    setAutoExclusive(kind == Kind::RadioButton);
    update();
}

void CxSkinButton::SetSkin(const QString& normal, const QString& pressed, const QString& hover,
                           const QString& disabled) {
    glyph_.reset();
    pictures_[int(Look::Normal)] = LoadSvg(normal);
    pictures_[int(Look::Pressed)] = LoadSvg(pressed);
    pictures_[int(Look::Hover)] = LoadSvg(hover);
    pictures_[int(Look::Disabled)] = LoadSvg(disabled);
    update();
}

void CxSkinButton::SetSkinGlyph(const QString& glyph) {
    for (auto& p : pictures_)
        p.reset();
    // If the glyph cannot be loaded, neither a glyph nor pictures remain, and the button shows the
    // plain fill.
    glyph_ = LoadSvg(AppPaths::Join(ArtDir(), glyph + ".svg"));
    update();
}

QString CxSkinButton::ArtDir() {
    // An existing data folder wins over the source tree. With neither, its path is still returned,
    // and loading from it then yields no artwork.
    const QString data = AppPaths::Join(AppPaths::DataDir(), "art");
    if (QFileInfo(data).isDir())
        return data;
    const QString source = qEnvironmentVariable("TARV_SOURCE_DIR");
    if (!source.isEmpty())
        return AppPaths::Join(source, "app/art");
    return data;
}

// The order sets the priority: disabled beats everything, and a checked button looks pressed even
// while the pointer is over it or away.
CxSkinButton::Look CxSkinButton::CurrentLook() const {
    if (!isEnabled())
        return Look::Disabled;
    if (isDown() || isChecked())
        return Look::Pressed;
    if (hovering_)
        return Look::Hover;
    return Look::Normal;
}

QSize CxSkinButton::sizeHint() const {
    return QSize(40, 32);
}

void CxSkinButton::enterEvent(QEnterEvent* event) {
    hovering_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void CxSkinButton::leaveEvent(QEvent* event) {
    hovering_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void CxSkinButton::changeEvent(QEvent* event) {
    // Forgets the hover when the button is disabled, so on being enabled again it looks normal
    // until the pointer next enters.
    if (event->type() == QEvent::EnabledChange && !isEnabled())
        hovering_ = false;
    QAbstractButton::changeEvent(event);
}

void CxSkinButton::PaintGlyphLook(QPainter& p, Look look) {
    const Plate plate = PlateFor(look);
    // The half-pixel inset puts the one-pixel border on pixel centres, which keeps it crisp under
    // antialiasing and inside the widget. A 40 x 32 button gives a 39 x 31 plate.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = std::min(r.width(), r.height()) * 0.18;
    QLinearGradient fill(r.topLeft(), r.bottomLeft());
    fill.setColorAt(0, plate.top);
    fill.setColorAt(1, plate.bottom);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(plate.border, 1));
    p.setBrush(fill);
    p.drawRoundedRect(r, radius, radius);
    if (!glyph_)
        return;

    // The glyph is white artwork, tinted for the look in an offscreen image at the screen's
    // pixel ratio so it stays sharp on high-density screens.
    const int side = std::max(1, int(std::min(width(), height()) * 0.72));
    const qreal dpr = devicePixelRatioF();
    QImage img(QSize(side, side) * dpr, QImage::Format_ARGB32_Premultiplied);
    img.setDevicePixelRatio(dpr);
    img.fill(Qt::transparent);
    {
        // The inner scope ends this painter before the image is drawn onto the button.
        QPainter g(&img);
        g.setRenderHint(QPainter::Antialiasing);
        glyph_->render(&g, QRectF(0, 0, side, side));
        // SourceIn keeps the alpha of the rendered glyph and replaces its colour, so the fill
        // colours the shape and leaves the rest transparent.
        g.setCompositionMode(QPainter::CompositionMode_SourceIn);
        g.fillRect(QRectF(0, 0, side, side), plate.glyph);
    }
    p.setOpacity(plate.glyphOpacity);
    p.drawImage(
        QPointF((width() - side) / 2.0 + plate.shift, (height() - side) / 2.0 + plate.shift), img);
    // Restored because the caller draws the text with the same painter, which would otherwise be
    // faint on a disabled button.
    p.setOpacity(1.0);
}

void CxSkinButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const Look look = CurrentLook();
    QRect textRect = rect().adjusted(2, 0, -2, 0);
    if (glyph_) {
        PaintGlyphLook(p, look);
    } else {
        // Only hover borrows the normal picture; pressed and disabled without one of their own get
        // the plain fill.
        QSvgRenderer* picture = pictures_[int(look)].get();
        // Hover without its own picture shows the normal one.
        if (look == Look::Hover && picture == nullptr)
            picture = pictures_[int(Look::Normal)].get();
        if (picture != nullptr)
            picture->render(&p, QRectF(rect()));
        else
            p.fillRect(rect(), palette().button());
    }
    if (look == Look::Pressed)
        textRect.translate(1, 1);
    if (text().isEmpty())
        return;
    // Disabled text is drawn twice, first a highlight copy one pixel right and down, then the grey
    // text over it, for an engraved effect. The order matters, as the copy would otherwise cover
    // the text.
    if (look == Look::Disabled) {
        p.setPen(palette().color(QPalette::Highlight));
        p.drawText(textRect.translated(1, 1), Qt::AlignCenter | Qt::TextSingleLine, text());
        p.setPen(palette().color(QPalette::Disabled, QPalette::ButtonText));
    } else {
        p.setPen(palette().color(QPalette::ButtonText));
    }
    p.drawText(textRect, Qt::AlignCenter | Qt::TextSingleLine, text());
}
