/*
 * Converts colours by moving single bytes, and builds fonts by first mapping the face and then
 * measuring that mapped face. The measured size therefore belongs to the family that is really
 * drawn.
 */
#include "app/Colors.h"

#include <QFontMetrics>

QColor ColorFromRef(COLORREF ref) {
    // Red is the low byte, so 0xFF0000 becomes pure blue (0, 0, 255).
    return QColor(int(ref & 0xFF), int(ref >> 8 & 0xFF), int(ref >> 16 & 0xFF));
}

COLORREF ColorRefFrom(const QColor& color) {
    return MakeColorRef(color.red(), color.green(), color.blue());
}

QString FontFamilyFor(const QString& windowsFace) {
    if (windowsFace.compare(QLatin1String("Arial"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("Liberation Sans");
    if (windowsFace.compare(QLatin1String("Times New Roman"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("Liberation Serif");
    if (windowsFace.compare(QLatin1String("Courier New"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("Liberation Mono");
    return windowsFace;
}

int PixelSizeForWindowsHeight(const QString& windowsFace, int height) {
    if (height < 0)
        return -height;
    if (height == 0)
        return 13;
    QFont font(FontFamilyFor(windowsFace));
    // Tries sizes downwards from the height itself, so the first one that fits is the largest up
    // to that height. If none above 1 fits, the result is 1.
    for (int px = height; px > 1; --px) {
        font.setPixelSize(px);
        if (QFontMetrics(font).height() <= height)
            return px;
    }
    return 1;
}

QFont WindowsFont(const QString& face, int height, int weight, bool italic) {
    QFont font(FontFamilyFor(face));
    font.setPixelSize(PixelSizeForWindowsHeight(face, height));
    font.setWeight(weight >= 700 ? QFont::Bold : weight >= 600 ? QFont::DemiBold : QFont::Normal);
    font.setItalic(italic);
    return font;
}
