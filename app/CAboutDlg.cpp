/*
 * Renders the program's icon from one SVG file and builds the About dialog around it.
 * BrevantoIconPixmap does the drawing; BrevantoIcon calls it once per icon size, and the dialog
 * calls it for its own label at the screen's pixel ratio. A missing or unparsable SVG gives null
 * pictures, so the dialog still opens with its texts and button.
 */
#include "app/CAboutDlg.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include "app/AppPaths.h"
#include "app/CxSkinButton.h"

namespace {

constexpr int kAboutIconSize = 64;

QString IconFile() {
    return AppPaths::Join(CxSkinButton::ArtDir(), "brevanto.svg");
}

}  // namespace

QPixmap BrevantoIconPixmap(int size, qreal pixelRatio) {
    if (size <= 0 || !QFileInfo::exists(IconFile())) {
        return QPixmap();
    }
    QSvgRenderer svg(IconFile());
    if (!svg.isValid()) {
        return QPixmap();
    }
    // Adding 0.5 rounds to the nearest pixel: 64 at ratio 1.2 is 76.8 and becomes 77, where the
    // bare cast would give 76.
    const int pixels = static_cast<int>(size * pixelRatio + 0.5);
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    svg.render(&p, QRectF(0, 0, pixels, pixels));
    p.end();
    // Set only after painting, because a painter on a pixmap with a ratio scales its coordinates
    // and would draw the icon too large.
    pixmap.setDevicePixelRatio(pixelRatio);
    return pixmap;
}

QIcon BrevantoIcon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        const QPixmap pixmap = BrevantoIconPixmap(size);
        // One size that fails drops the whole icon.
        if (pixmap.isNull()) {
            return QIcon();
        }
        icon.addPixmap(pixmap);
    }
    return icon;
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About Brevanto"));
    setAcceptDrops(false);
    icon_ = new QLabel(this);
    icon_->setFixedSize(kAboutIconSize, kAboutIconSize);
    icon_->setPixmap(BrevantoIconPixmap(kAboutIconSize, devicePixelRatioF()));
    version_ = new QLabel(QString::fromLatin1(kVersionLine), this);
    notice_ = new QLabel(
        QStringLiteral("A player for the recordings of network video recorders and IP cameras."),
        this);
    ok_ = new QPushButton(QStringLiteral("OK"), this);
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);

    // The inner layouts start without a parent; addLayout hands them on to the outer one, which
    // the dialog owns.
    auto* texts = new QVBoxLayout;
    texts->addWidget(version_);
    texts->addWidget(notice_);
    texts->addStretch();
    auto* top = new QHBoxLayout;
    top->addWidget(icon_, 0, Qt::AlignTop);
    top->addSpacing(12);
    top->addLayout(texts, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    auto* all = new QVBoxLayout(this);
    all->addLayout(top);
    all->addLayout(buttons);
    setWindowIcon(BrevantoIcon());
}
