#include "app/CLoadBarDlg.h"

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
    resize(picture_->size());
    CenterOverParent();
    // The box takes no input: clicks and keys go to the window under it.
    setEnabled(false);
    return true;
}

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
    const QRect area(parent->mapToGlobal(QPoint(0, 0)), parent->size());
    setGeometry(CenteredRect(area, picture_->size()));
    update();
}

void CLoadBarDlg::paintEvent(QPaintEvent*) {
    // The picture paints itself and covers the whole box.
}
