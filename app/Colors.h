// Colours stay Windows COLORREF values (0x00BBGGRR) in data; these helpers turn them into Qt
// colours and back. Fonts named with Windows faces and heights are mapped to Qt fonts here too.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <cstdint>

using COLORREF = uint32_t;

constexpr COLORREF MakeColorRef(int r, int g, int b) {
    return COLORREF(r & 0xFF) | COLORREF(g & 0xFF) << 8 | COLORREF(b & 0xFF) << 16;
}

// 0x00BBGGRR to an opaque QColor; the high byte is ignored.
QColor ColorFromRef(COLORREF ref);
COLORREF ColorRefFrom(const QColor& color);

// The family installed here for a Windows face name: "Arial" is Liberation Sans, "Times New
// Roman" Liberation Serif, "Courier New" Liberation Mono; other names are kept.
QString FontFamilyFor(const QString& windowsFace);

// Pixel size for a Windows font height: a negative height is the character height, which is the
// pixel size; a positive height is the cell height (line height), mapped to the largest pixel
// size whose line height does not exceed it; 0 gives the default of 13 pixels.
int PixelSizeForWindowsHeight(const QString& windowsFace, int height);

// A font from a Windows face, height and weight (400 normal, 700 bold).
QFont WindowsFont(const QString& face, int height, int weight = 400, bool italic = false);
