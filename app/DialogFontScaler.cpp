/*
 * Puts a dialog and its controls into one computed font and lays them out in that font's dialog
 * units. Apply sizes the font with FontHeight, measures it with BaseUnits and passes the result to
 * ToPixels for every rectangle it places. It saves the earlier fonts first, and Restore puts them
 * back.
 */
#include "app/DialogFontScaler.h"

#include <QFontMetrics>
#include <QWidget>
#include <cmath>

#include "app/Colors.h"

int DialogFontScaler::FontHeight(int pointSize, double pointsPerInch) {
    const int points = std::abs(pointSize);
    return -static_cast<int>(points * pointsPerInch / 72.0 + 0.5);
}

QSize DialogFontScaler::BaseUnits(const QFont& font) {
    const QFontMetrics m(font);
    const int width =
        m.horizontalAdvance(QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    // Dividing the 52-letter width by 26 gives twice the average, so adding 1 and halving rounds
    // to the nearest pixel: 338 gives 13, then 14 / 2 = 7.
    return QSize((width / 26 + 1) / 2, m.height());
}

QRect DialogFontScaler::ToPixels(const QRect& du, QSize base) {
    // With a base width of 7, 50 units across give 50 x 7 / 4 + 0.5 = 88 pixels.
    auto x = [&](int v) { return static_cast<int>(v * base.width() * 0.25 + 0.5); };
    auto y = [&](int v) { return static_cast<int>(v * base.height() * 0.125 + 0.5); };
    return QRect(x(du.x()), y(du.y()), x(du.width()), y(du.height()));
}

void DialogFontScaler::Apply(QWidget* dialog, const DialogTemplate& tpl, double pointsPerInch) {
    // Comes before the null check, so a null dialog still undoes the earlier scaling.
    if (dialog_)
        Restore();
    if (dialog == nullptr)
        return;
    const QString face = tpl.face.isEmpty() ? QStringLiteral("Tahoma") : tpl.face;
    const int points = tpl.face.isEmpty() ? 8 : tpl.pointSize;
    const int weight = tpl.face.isEmpty() ? 400 : tpl.weight;
    scaled_ = WindowsFont(face, FontHeight(points, pointsPerInch), weight,
                          tpl.face.isEmpty() ? false : tpl.italic);

    // Remember every font before any changes: the controls inherit the dialog's.
    std::vector<std::pair<QWidget*, QRect>> placed;
    controlFonts_.clear();
    for (const DialogTemplate::Item& item : tpl.items) {
        // The walk ends at the first control the dialog no longer has: it and every later one
        // keep their place and font.
        QWidget* control = dialog->findChild<QWidget*>(item.name, Qt::FindDirectChildrenOnly);
        if (control == nullptr)
            break;
        controlFonts_.emplace_back(control, control->font());
        placed.emplace_back(control, item.rect);
    }
    dialog_ = dialog;
    dialogFont_ = dialog->font();
    dialog->setFont(scaled_);
    const QSize base = BaseUnits(scaled_);
    dialog->resize(ToPixels(QRect(0, 0, tpl.width, tpl.height), base).size());
    for (auto& [control, rect] : placed) {
        control->setGeometry(ToPixels(rect, base));
        control->setFont(scaled_);
    }
}

void DialogFontScaler::Restore() {
    if (!dialog_) {
        controlFonts_.clear();
        return;
    }
    // The dialog goes first because its font can propagate to the children, whose own fonts are
    // then set last.
    dialog_->setFont(dialogFont_);
    for (auto& [control, font] : controlFonts_) {
        if (control)
            control->setFont(font);
    }
    controlFonts_.clear();
    dialog_ = nullptr;
}
