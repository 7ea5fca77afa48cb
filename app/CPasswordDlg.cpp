/*
 * Lays out a label, a text field and two buttons, and decides when the prompt may close. An OK
 * click runs accept(), which keeps the dialog open until the comparison succeeds.
 */
#include "app/CPasswordDlg.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/LanguageCaptions.h"

namespace {

QString FileNameOf(const QString& path) {
    // Either separator may end the folder part: "C:\rec\a.avi" cuts at 6 and gives "a.avi". With
    // neither, both searches return -1 and mid(0) keeps the whole text.
    const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(cut + 1);
}

}  // namespace

CPasswordDlg::CPasswordDlg(const QString& recordingPath, const QString& expected, QWidget* parent)
    : QDialog(parent), expected_(expected) {
    using LanguageCaptions::Caption;
    setWindowTitle(FileNameOf(recordingPath));
    label_ = new QLabel(Caption("Password_Message", "Password :"), this);
    edit_ = new QLineEdit(this);
    // The text is shown as typed, as recorders show it on their own screens.
    edit_->setMaxLength(kMaxLength);
    ok_ = new QPushButton(Caption("ButoonOK", "OK"), this);
    cancel_ = new QPushButton(Caption("ButtonCancel", "Cancel"), this);
    ok_->setDefault(true);
    connect(ok_, &QPushButton::clicked, this, &CPasswordDlg::accept);
    connect(cancel_, &QPushButton::clicked, this, &CPasswordDlg::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label_);
    layout->addWidget(edit_);
    layout->addLayout(buttons);
}

void CPasswordDlg::accept() {
    const QString typed = edit_->text();
    // The comparison is exact, so case and surrounding spaces count.
    if (typed != expected_) {
        ShowLanguageMessage(this, "Password_Incorrect");
        return;
    }
    // Stored before the dialog closes, so AcceptedText is ready once the caller resumes.
    accepted_ = typed;
    QDialog::accept();
}
