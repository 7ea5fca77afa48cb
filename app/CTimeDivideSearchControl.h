// The strip of controls along the bottom of the time-divided search window: Export Video,
// Snapshot, Back, Next, the three grid choices (4, 9, 12 cells for the next zoom) and the text
// of the selected cell's span. Everything is placed around the middle of the strip's width.
// The buttons call the search window that owns the strip; the strip keeps one piece of state,
// the grid choice. Enter and Escape in the strip close nothing.
#pragma once

#include <QFont>
#include <QMap>
#include <QRect>
#include <QString>
#include <memory>

#include <QWidget>

#include "app/DialogFontScaler.h"

class CTimeDivideSearch;
class CTransparentStatic;
class CxSkinButton;
class QSvgRenderer;

// Control ids of the strip.
enum SearchControlId {
    kSearchGrid4 = 1003,
    kSearchGrid9 = 1004,
    kSearchGrid12 = 1005,
    kSearchExport = 1012,
    kSearchSnapshot = 1018,
    kSearchSpanText = 1021,
    kSearchNext = 1024,
    kSearchBack = 1025,
};

// Where each control goes in a strip whose client rectangle is client.
QMap<int, QRect> SearchControlRects(const QRect& client);

class CTimeDivideSearchControl : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kHeight = 100;

    explicit CTimeDivideSearchControl(CTimeDivideSearch* search, QWidget* parent = nullptr);
    ~CTimeDivideSearchControl() override;

    // Places the controls and gives the grid buttons the look of the current choice.
    void Layout();
    // 4, 9 or 12 becomes the grid choice; anything else is ignored.
    void SetGridCount(int count);
    int GridCount() const { return gridChoice_; }
    void SetTimeText(const QString& text);
    QString TimeText() const;

    CxSkinButton* Button(int id) const { return buttons_.value(id, nullptr); }
    CTransparentStatic* SpanText() const { return spanText_; }
    // Runs a control's command as its click would.
    void Command(int id);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    CTimeDivideSearch* search_;
    QMap<int, CxSkinButton*> buttons_;
    CTransparentStatic* spanText_ = nullptr;
    std::unique_ptr<QSvgRenderer> background_;
    QFont boldFont_;
    DialogFontScaler fontScaler_;
    int gridChoice_ = 0;
};
