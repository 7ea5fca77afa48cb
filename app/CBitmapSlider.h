// A slider drawn from pictures: a channel (the bar) and a thumb, each with a second, active
// look. The part of a horizontal bar left of the thumb shows the active channel, so the bar
// reads as a progress bar. The controller uses one as its seek bar over 0..100 percent.
//
// The value <-> pixel arithmetic is pure (SliderGeometry) so tables test it without a window.
// The widget keeps the state, paints it in paintEvent and forwards input:
// - a press on the thumb keeps the grab point (the thumb does not jump); a press elsewhere
//   moves the thumb centre to the press point;
// - while dragging, each change of position emits Dragging; releasing the button emits
//   Released, and so does every handled key;
// - disabled, it draws the plain channel without a thumb and ignores mouse and keys.
// Everything runs on the user-interface thread.
#pragma once

#include <QSize>
#include <QWidget>
#include <memory>

class QSvgRenderer;

// The numbers the value <-> pixel mapping needs.
struct SliderGeometry {
    int width = 0, height = 0;            // the control
    int thumbWidth = 0, thumbHeight = 0;  // the thumb picture
    int marginLeft = 0, marginRight = 0, marginTop = 0, marginBottom = 0;
    int minimum = 0, maximum = 100;
    bool vertical = false;

    // Pixels the thumb centre can travel. The mapping needs travel > 0 and maximum > minimum;
    // the functions below answer the lowest end when either is not so.
    int Travel() const;
    // The thumb centre along the travel for value v.
    int ValueToPixel(int v) const;
    // The value whose thumb centre is at pixel p (not clamped into the range).
    int PixelToValue(int p) const;
    // The thumb centre's lowest and highest pixel (at the minimum and at the maximum).
    int LowestPixel() const;
    int HighestPixel() const;
};

class CBitmapSlider : public QWidget {
    Q_OBJECT
  public:
    explicit CBitmapSlider(QWidget* parent = nullptr, int id = 0);
    ~CBitmapSlider() override;

    int Id() const { return id_; }

    // Range; the position is clamped into the new range.
    void SetRange(int minimum, int maximum);
    int Minimum() const { return geometry_.minimum; }
    int Maximum() const { return geometry_.maximum; }
    // Position := value clamped into the range; repaints; does not notify.
    void SetPos(int value);
    int GetPos() const { return pos_; }
    void SetPageSize(int size) { pageSize_ = size; }
    int PageSize() const { return pageSize_; }
    void SetMargin(int left, int top, int right, int bottom);
    void SetVertical(bool vertical) { geometry_.vertical = vertical; }
    void SetDrawFocusRect(bool draw) { drawFocusRect_ = draw; }

    // The channel pictures (SVG) at the given size; the control takes that size. False when
    // either picture cannot be read: the size still applies and a plain bar is drawn instead.
    bool SetBitmapChannel(const QString& normalSvg, const QString& activeSvg, QSize size);
    // The thumb pictures (SVG) at the given size; false as above, with a plain thumb drawn.
    bool SetBitmapThumb(const QString& normalSvg, const QString& activeSvg, QSize size);

    int ValueToPixel(int v) const { return geometry_.ValueToPixel(v); }
    int PixelToValue(int p) const { return geometry_.PixelToValue(p); }
    const SliderGeometry& Geometry() const { return geometry_; }
    bool IsDragging() const { return dragging_; }
    // Whether the last paint drew the thumb (tests).
    bool ThumbDrawn() const { return thumbDrawn_; }

  signals:
    // The position changed while the user drags the thumb.
    void Dragging(int id, int pos);
    // The user released the thumb, or a key moved it.
    void Released(int id, int pos);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void MoveTo(int along);

    int id_;
    SliderGeometry geometry_;
    int pos_ = 0;
    int pageSize_ = 20;
    int grabOffset_ = 0;
    bool dragging_ = false;
    bool drawFocusRect_ = true;
    bool thumbDrawn_ = false;
    bool channelSized_ = false;  // the channel size was given, else the widget size is used
    std::unique_ptr<QSvgRenderer> channel_, activeChannel_, thumb_, activeThumb_;
};
