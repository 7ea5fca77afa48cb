// The About box: the program's icon, its name and version, a notice line and OK. It has no
// behaviour of its own.
//
// The program's icon is our own artwork ("art/brevanto.svg" in the data folder), rendered at the
// sizes a desktop asks for.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QLabel;
class QPushButton;

// The icon of the program's windows; a null icon when the artwork is missing.
QIcon BrevantoIcon();
// The icon at size x size pixels (device-independent), for the screen's pixel ratio.
QPixmap BrevantoIconPixmap(int size, qreal pixelRatio = 1.0);

class CAboutDlg : public QDialog {
    Q_OBJECT
  public:
    static constexpr const char* kVersionLine = "Brevanto Version 3.0.1.0";

    explicit CAboutDlg(QWidget* parent = nullptr);

    QLabel* IconLabel() const { return icon_; }
    QLabel* VersionLabel() const { return version_; }
    QLabel* NoticeLabel() const { return notice_; }
    QPushButton* OkButton() const { return ok_; }

  private:
    QLabel* icon_ = nullptr;
    QLabel* version_ = nullptr;
    QLabel* notice_ = nullptr;
    QPushButton* ok_ = nullptr;
};
