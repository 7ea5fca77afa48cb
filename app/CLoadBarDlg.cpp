/*
 * Shows a loading animation in a box over the middle of the parent, with an optional progress
 * strip below it. Init loads and starts the picture, and centring has no effect until that has
 * succeeded. SetProgress and ClearProgress then switch the strip, which changes the box height and
 * recentres it, while paintEvent draws the strip from the stored byte counts.
 */
#include "app/CLoadBarDlg.h"

#include <QPainter>
#include <algorithm>

#include "app/CPictureEx.h"

CLoadBarDlg::CLoadBarDlg(QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus) {
    setModal(false);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    picture_ = new CPictureEx(this);
}

CLoadBarDlg::~CLoadBarDlg() {
    // The animation thread draws into the picture: it ends before the children go.
    picture_->Stop();
}

bool CLoadBarDlg::Init(const QString& path) {
    loaded_ = path.isEmpty() ? picture_->LoadFile() : picture_->LoadFile(path);
    if (!loaded_) {
        return false;
    }
    picture_->Draw();
    picture_->move(0, 0);
    // CenterOverParent returns early when there is no parent, so the box gets its size here in
    // that case.
    resize(picture_->size());
    CenterOverParent();
    // The box takes no input: clicks and keys go to the window under it.
    setEnabled(false);
    return true;
}

// For a parent at left 100 with width 801 and a picture 200 wide, the left edge is 100 + 400 - 100
// = 500.
QRect CLoadBarDlg::CenteredRect(const QRect& parent, const QSize& picture) {
    const int w = picture.width();
    const int h = picture.height();
    return QRect(parent.left() + parent.width() / 2 - w / 2,
                 parent.top() + parent.height() / 2 - h / 2, w, h);
}

void CLoadBarDlg::CenterOverParent() {
    QWidget* parent = parentWidget();
    if (!loaded_ || parent == nullptr) {
        return;
    }
    // The box is a window of its own, so its geometry needs screen coordinates.
    const QRect area(parent->mapToGlobal(QPoint(0, 0)), parent->size());
    setGeometry(CenteredRect(area, BoxSize()));
    update();
}

QSize CLoadBarDlg::BoxSize() const {
    const QSize picture = picture_->size();
    return progressShown_ ? QSize(picture.width(), picture.height() + kProgressStrip) : picture;
}

QString CLoadBarDlg::ProgressText(qint64 received, qint64 total) {
    if (total > 0) {
        // The clamp keeps the figure within 0 to 100 and the cast drops the fraction: 375 of 1000
        // gives "37 %".
        const double part = static_cast<double>(std::clamp<qint64>(received, 0, total)) / total;
        return QStringLiteral("%1 %").arg(static_cast<int>(part * 100.0));
    }
    return QStringLiteral("%1 MB").arg(static_cast<double>(received) / (1024.0 * 1024.0), 0, 'f',
                                       1);
}

void CLoadBarDlg::SetProgress(qint64 received, qint64 total) {
    received_ = std::max<qint64>(received, 0);
    total_ = std::max<qint64>(total, 0);
    // Only the call that brings up the strip changes the geometry; later ones just repaint.
    if (!progressShown_) {
        progressShown_ = true;
        CenterOverParent();
    }
    update();
}

void CLoadBarDlg::ClearProgress() {
    if (!progressShown_)
        return;
    progressShown_ = false;
    received_ = total_ = 0;
    CenterOverParent();
}

void CLoadBarDlg::paintEvent(QPaintEvent*) {
    // The picture paints itself over the top of the box; the progress strip lies under it.
    if (!progressShown_)
        return;
    QPainter p(this);
    const QRect strip(0, picture_->height(), width(), kProgressStrip);
    p.fillRect(strip, QColor(0x36, 0x3F, 0x48));
    if (total_ > 0) {
        // SetProgress does not limit received_ to total_, so the minimum keeps the bar inside the
        // strip.
        const double part = static_cast<double>(std::min(received_, total_)) / total_;
        const int filled = static_cast<int>(part * strip.width());
        p.fillRect(QRect(strip.left(), strip.top(), filled, strip.height()), QColor(231, 177, 78));
    }
    p.setPen(Qt::white);
    p.drawText(strip, Qt::AlignCenter, ProgressText(received_, total_));
}
