// Gives a dialog and its controls a font whose pixel height is computed for a fixed number of
// points per inch instead of the screen's, and lays them out again in the dialog units of that
// font, so the layout does not depend on the desktop's font scaling. The layout comes from a
// template: the dialog's size and each control's rectangle in dialog units.
#pragma once

#include <QFont>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <vector>

class QWidget;

struct DialogTemplate {
    int width = 0;  // dialog units
    int height = 0;
    // The template's font; an empty face means none was given (8-point "Tahoma", weight 400).
    QString face;
    int pointSize = 8;
    int weight = 400;
    bool italic = false;
    struct Item {
        QString name;  // the control's object name among the dialog's children
        QRect rect;    // dialog units
    };
    std::vector<Item> items;
};

class DialogFontScaler {
  public:
    DialogFontScaler() = default;
    DialogFontScaler(const DialogFontScaler&) = delete;
    DialogFontScaler& operator=(const DialogFontScaler&) = delete;
    ~DialogFontScaler() { Restore(); }

    // Scales dialog and its controls, the template's items in order up to the first one the
    // dialog has no control for; applying again first restores the earlier fonts.
    void Apply(QWidget* dialog, const DialogTemplate& tpl, double pointsPerInch);
    bool Applied() const { return !dialog_.isNull(); }
    // Gives the dialog and the controls their earlier fonts back (sizes stay).
    void Restore();

    // Windows font height for a point size: -(points x ppi / 72 + 0.5), truncated. Negative
    // point sizes count by their magnitude.
    static int FontHeight(int pointSize, double pointsPerInch);
    // Dialog base units of a font: x from the average width of the 52 letters, y the height.
    static QSize BaseUnits(const QFont& font);
    // A rectangle in dialog units to pixels for the base units.
    static QRect ToPixels(const QRect& dialogUnits, QSize baseUnits);

    // The font the last Apply gave.
    QFont ScaledFont() const { return scaled_; }

  private:
    QPointer<QWidget> dialog_;
    QFont dialogFont_;
    std::vector<std::pair<QPointer<QWidget>, QFont>> controlFonts_;
    QFont scaled_;
};
