// The program's picture button: a push button (or check box or radio button) drawn from four
// pictures, one for each look (normal, pressed, hover, disabled), with a tooltip. It looks
// pressed only while the pointer is really on it: dragging off shows the normal look, dragging
// back the pressed look, and releasing outside sends no click. A double click counts as two
// clicks. Pictures are SVG, rendered at the button's size and the screen's pixel ratio, so they
// stay sharp from 1024 x 768 to 4K.
#pragma once

#include <QAbstractButton>
#include <QString>
#include <memory>

class QSvgRenderer;

class CxSkinButton : public QAbstractButton {
    Q_OBJECT
  public:
    enum class Look { Normal, Pressed, Hover, Disabled };
    enum class Kind { PushButton, CheckBox, RadioButton };

    explicit CxSkinButton(QWidget* parent = nullptr);
    ~CxSkinButton() override;

    // Check boxes keep their check state; radio buttons uncheck the others of their parent.
    void SetKind(Kind kind);
    Kind GetKind() const { return kind_; }

    // Four SVG files; an empty or unreadable one leaves that look without a picture (a plain
    // button-face fill with the text). May be called again at any time to change the look.
    void SetSkin(const QString& normal, const QString& pressed, const QString& hover,
                 const QString& disabled);
    // The program's own artwork: one glyph of the art folder (for example "play") on the
    // button plates of the four looks.
    void SetSkinGlyph(const QString& glyph);

    void SetToolTipText(const QString& text) { setToolTip(text); }

    // The look the button shows now.
    Look CurrentLook() const;

    // The folder of the program's artwork: <data folder>/art, or the source tree's app/art when
    // the data folder has none (test runs from the build tree).
    static QString ArtDir();

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void PaintGlyphLook(QPainter& p, Look look);

    Kind kind_ = Kind::PushButton;
    bool hovering_ = false;
    std::unique_ptr<QSvgRenderer> pictures_[4];  // indexed by Look
    std::unique_ptr<QSvgRenderer> glyph_;
};
