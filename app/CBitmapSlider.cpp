/*
 * Maps a value range onto the travel of a thumb's centre, paints the bar from that pixel and turns
 * mouse and key input into position changes. SliderGeometry serves both painting and dragging, so
 * the thumb is grabbed where it is drawn. A press or move goes through MoveTo, which emits
 * Dragging, while a release or handled key emits Released. SetPos changes the shared position
 * silently, so a caller that follows playback does not trigger its own handlers.
 */
#include "app/CBitmapSlider.h"

#include <QFileInfo>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <cstdlib>

#include "app/Colors.h"

namespace {

constexpr COLORREF kBarFill = 0x483F36;         // behind the bar
constexpr COLORREF kPlainChannel = 0x7A706A;    // bar without pictures
constexpr COLORREF kPlainActive = 0x2A8CE8;     // played part without pictures
constexpr COLORREF kPlainThumb = 0xF0F0F0;      // thumb without pictures
constexpr COLORREF kPlainThumbDrag = 0x3C3CFF;  // thumb held, without pictures

// Null means "draw the plain shape" to the paint code, whether the path is empty, the file is
// missing or the SVG does not parse.
std::unique_ptr<QSvgRenderer> LoadSvg(const QString& path) {
    if (path.isEmpty() || !QFileInfo::exists(path))
        return nullptr;
    auto r = std::make_unique<QSvgRenderer>(path);
    if (!r->isValid())
        return nullptr;
    return r;
}

}  // namespace

// A control 200 wide with side margins of 10 and a thumb 20 wide has a travel of 160, and the
// thumb's centre runs from pixel 20 to 180.
int SliderGeometry::Travel() const {
    return vertical ? height - marginBottom - thumbHeight - marginTop
                    : width - marginRight - thumbWidth - marginLeft;
}

int SliderGeometry::LowestPixel() const {
    return vertical ? marginTop + thumbHeight / 2 : marginLeft + thumbWidth / 2;
}

int SliderGeometry::HighestPixel() const {
    // The thumb centre at the maximum. Counting from the far end instead (size - margin -
    // thumb / 2) lands one pixel further for an odd thumb size, where every move would report
    // the unchanged maximum again.
    return LowestPixel() + std::max(Travel(), 0);
}

// With that geometry and the range 0..100, value 25 gives 20 + 0.25 * 160 = 60. The fraction is
// cut off, and a value outside the range lands outside the travel.
int SliderGeometry::ValueToPixel(int v) const {
    const int travel = Travel();
    if (maximum <= minimum || travel <= 0)
        return LowestPixel();
    const double ratio = static_cast<double>(v - minimum) / (maximum - minimum);
    return LowestPixel() + static_cast<int>(ratio * travel);
}

// Pixel 60 gives (60 - 20) / 160 * 100 = 25. Both directions cut the fraction, so a round trip may
// lose one: value 1 is drawn at pixel 21, and pixel 21 reads back as 0.
int SliderGeometry::PixelToValue(int p) const {
    const int travel = Travel();
    if (maximum <= minimum || travel <= 0)
        return minimum;
    const double ratio = static_cast<double>(p - LowestPixel()) / travel;
    return static_cast<int>(ratio * (maximum - minimum) + minimum);
}

CBitmapSlider::CBitmapSlider(QWidget* parent, int id) : QWidget(parent), id_(id) {
    setFocusPolicy(Qt::StrongFocus);
    // Qt does not erase the background of an opaque widget, so paintEvent has to fill the whole
    // rectangle itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

CBitmapSlider::~CBitmapSlider() = default;

void CBitmapSlider::SetRange(int minimum, int maximum) {
    geometry_.minimum = minimum;
    geometry_.maximum = maximum;
    SetPos(pos_);
}

void CBitmapSlider::SetPos(int value) {
    // In this order a reversed range gives the minimum; std::clamp would be undefined there.
    pos_ = std::max(std::min(value, geometry_.maximum), geometry_.minimum);
    update();
}

void CBitmapSlider::SetMargin(int left, int top, int right, int bottom) {
    geometry_.marginLeft = left;
    geometry_.marginTop = top;
    geometry_.marginRight = right;
    geometry_.marginBottom = bottom;
    update();
}

bool CBitmapSlider::SetBitmapChannel(const QString& normalSvg, const QString& activeSvg,
                                     QSize size) {
    channel_ = LoadSvg(normalSvg);
    activeChannel_ = LoadSvg(activeSvg);
    // The two pictures are used as a pair: if one fails the other is dropped too, so a drawn look
    // never mixes with a plain one.
    const bool ok = channel_ && activeChannel_;
    if (!ok) {
        channel_.reset();
        activeChannel_.reset();
    }
    channelSized_ = true;
    geometry_.width = size.width();
    geometry_.height = size.height();
    resize(size);
    update();
    return ok;
}

bool CBitmapSlider::SetBitmapThumb(const QString& normalSvg, const QString& activeSvg, QSize size) {
    thumb_ = LoadSvg(normalSvg);
    activeThumb_ = LoadSvg(activeSvg);
    const bool ok = thumb_ && activeThumb_;
    if (!ok) {
        thumb_.reset();
        activeThumb_.reset();
    }
    geometry_.thumbWidth = size.width();
    geometry_.thumbHeight = size.height();
    if (!channelSized_) {
        geometry_.width = width();
        geometry_.height = height();
    }
    update();
    return ok;
}

void CBitmapSlider::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Once SetBitmapChannel has given a size, later widget resizes no longer change the geometry.
    if (!channelSized_) {
        geometry_.width = width();
        geometry_.height = height();
    }
}

void CBitmapSlider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRect all(0, 0, geometry_.width, geometry_.height);
    const bool enabled = isEnabled();
    // Draws the full-size bar each time and lets the clip cut it, so the picture is not squeezed
    // into the played or unplayed part. Without a picture the fill leaves a quarter of the height
    // free above and below.
    auto drawChannel = [&](QSvgRenderer* svg, COLORREF plain, const QRect& clip) {
        if (clip.isEmpty())
            return;
        p.save();
        p.setClipRect(clip);
        if (svg)
            svg->render(&p, QRectF(all));
        else
            p.fillRect(all.adjusted(0, all.height() / 4, 0, -all.height() / 4),
                       ColorFromRef(plain));
        p.restore();
    };

    p.fillRect(rect(), ColorFromRef(kBarFill));
    const int at = geometry_.ValueToPixel(pos_);
    if (enabled) {
        if (geometry_.vertical) {
            drawChannel(channel_.get(), kPlainChannel,
                        QRect(0, at, all.width(), all.height() - at));
            drawChannel(activeChannel_.get(), kPlainActive, QRect(0, 0, all.width(), at));
        } else {
            drawChannel(channel_.get(), kPlainChannel,
                        QRect(at, 0, all.width() - at, all.height()));
            // The played part reaches under the thumb once the thumb has left the start.
            const int half = geometry_.thumbWidth / 2;
            // With a thumb 20 wide and no left margin, the start has the centre at 10 and paints
            // 10 active pixels; one pixel further it paints 21.
            const int end = at > half ? at + half : at;
            drawChannel(activeChannel_.get(), kPlainActive, QRect(0, 0, end, all.height()));
        }
    } else {
        drawChannel(channel_.get(), kPlainChannel, all);
    }

    thumbDrawn_ = false;
    if (enabled && geometry_.thumbWidth > 0 && geometry_.thumbHeight > 0) {
        const QRect thumb = geometry_.vertical
                                ? QRect(geometry_.marginLeft, at - geometry_.thumbHeight / 2,
                                        geometry_.thumbWidth, geometry_.thumbHeight)
                                : QRect(at - geometry_.thumbWidth / 2, geometry_.marginTop,
                                        geometry_.thumbWidth, geometry_.thumbHeight);
        // The active thumb shows only while held.
        QSvgRenderer* svg = dragging_ && activeThumb_ ? activeThumb_.get() : thumb_.get();
        if (svg) {
            svg->render(&p, QRectF(thumb));
        } else {
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(ColorFromRef(dragging_ ? kPlainThumbDrag : kPlainThumb));
            p.drawRoundedRect(thumb, 3, 3);
        }
        thumbDrawn_ = true;
    }

    if (drawFocusRect_ && hasFocus() && enabled) {
        p.setPen(QPen(Qt::white, 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        // A one-pixel outline reaches one pixel past its rectangle on the right and bottom, hence
        // the -1.
        p.drawRect(all.adjusted(0, 0, -1, -1));
    }
}

void CBitmapSlider::mousePressEvent(QMouseEvent* event) {
    if (!isEnabled() || event->button() != Qt::LeftButton)
        return;
    setFocus(Qt::MouseFocusReason);
    dragging_ = true;
    const QPoint at = event->position().toPoint();
    const int along = geometry_.vertical ? at.y() : at.x();
    const int offset = along - geometry_.ValueToPixel(pos_);
    const int half = (geometry_.vertical ? geometry_.thumbHeight : geometry_.thumbWidth) / 2;
    // A press on the thumb keeps the grab point; elsewhere the thumb centre goes to the press.
    grabOffset_ = std::abs(offset) <= half ? offset : 0;
    MoveTo(along);
    update();
}

void CBitmapSlider::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_ || !isEnabled())
        return;
    const QPoint at = event->position().toPoint();
    MoveTo(geometry_.vertical ? at.y() : at.x());
}

void CBitmapSlider::MoveTo(int along) {
    const int p =
        std::clamp(along - grabOffset_, geometry_.LowestPixel(), geometry_.HighestPixel());
    // Pixels are compared, not values: because of the rounding loss, converting an unmoved thumb
    // back could shift the position by one and report a change on a mere click.
    if (p == geometry_.ValueToPixel(pos_)) {
        update();
        return;
    }
    pos_ = std::clamp(geometry_.PixelToValue(p), geometry_.minimum, geometry_.maximum);
    update();
    emit Dragging(id_, pos_);
}

void CBitmapSlider::mouseReleaseEvent(QMouseEvent* event) {
    if (!isEnabled() || event->button() != Qt::LeftButton || !dragging_)
        return;
    // Cleared before the signal, so a handler of Released that asks IsDragging gets false.
    dragging_ = false;
    update();
    emit Released(id_, pos_);
}

void CBitmapSlider::keyPressEvent(QKeyEvent* event) {
    if (!isEnabled()) {
        QWidget::keyPressEvent(event);
        return;
    }
    int next = pos_;
    switch (event->key()) {
        case Qt::Key_PageUp:
            next = pos_ - pageSize_;
            break;
        case Qt::Key_PageDown:
            next = pos_ + pageSize_;
            break;
        case Qt::Key_End:
            next = geometry_.maximum;
            break;
        case Qt::Key_Home:
            next = geometry_.minimum;
            break;
        case Qt::Key_Left:
        case Qt::Key_Up:
            next = pos_ - 1;
            break;
        case Qt::Key_Right:
        case Qt::Key_Down:
            next = pos_ + 1;
            break;
        default:
            // The base class ignores the key, which passes it on to the parent window.
            QWidget::keyPressEvent(event);
            return;
    }
    // A step past either end is cut back by SetPos. Released follows even when the position stays
    // the same, such as Home at the minimum.
    SetPos(next);
    emit Released(id_, pos_);
}

void CBitmapSlider::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void CBitmapSlider::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}
