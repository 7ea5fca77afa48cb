/*
 * Fills the box for one of its two modes and passes the check box's state back through the owner's
 * pointer when the box closes. Both buttons are created and connected in either mode; the mode
 * decides only the texts, which buttons show and which one is the default. Each way of closing
 * ends in accept() or reject(), and both update the flag before QDialog finishes.
 */
#include "app/CQuestionBox.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/LanguageCaptions.h"

CQuestionBox::CQuestionBox(Mode mode, bool* askFlag, QWidget* parent)
    : QDialog(parent), askFlag_(askFlag) {
    using LanguageCaptions::Caption;
    text_ = new QLabel(this);
    text_->setWordWrap(true);
    dontAsk_ =
        new QCheckBox(Caption("DontAskAgain", QString::fromUtf8("Don\u2019t ask again")), this);
    button1_ = new QPushButton(this);
    button2_ = new QPushButton(this);
    button1_->setDefault(true);
    if (mode == FileMissingNotice) {
        // The caption keeps room for the "!" within the caption limit.
        QString missing = Caption("FileMissing", "File is not existed");
        // Cutting to kCaptionBuffer - 2 characters and adding one gives at most kCaptionBuffer -
        // 1; a shorter caption is left as it is.
        missing.truncate(LanguageCaptions::kCaptionBuffer - 2);
        text_->setText(missing + QLatin1Char('!'));
        button1_->hide();
        button2_->setText(Caption("ButoonOK", "Ok"));
        // This button is connected to reject(), so the notice ends as rejected even on "Ok".
        button2_->setDefault(true);
    } else {
        text_->setText(Caption(
            "QuestionAutoLiekFile",
            "Would you like to enable \"Play all videos from the same camera in the folder\"?"));
        button1_->setText(Caption("ButoonYes", "Yes"));
        button2_->setText(Caption("ButtonNo", "No"));
    }
    connect(button1_, &QPushButton::clicked, this, &CQuestionBox::accept);
    connect(button2_, &QPushButton::clicked, this, &CQuestionBox::reject);

    auto* row = new QHBoxLayout;
    row->addWidget(dontAsk_);
    row->addStretch();
    row->addWidget(button1_);
    row->addWidget(button2_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(text_);
    layout->addLayout(row);
}

// Only ever clears the flag: an unticked box leaves the owner's value alone.
void CQuestionBox::ClearFlagWhenTicked() {
    if (askFlag_ != nullptr && dontAsk_->isChecked())
        *askFlag_ = false;
}

void CQuestionBox::accept() {
    ClearFlagWhenTicked();
    QDialog::accept();
}

void CQuestionBox::reject() {
    ClearFlagWhenTicked();
    QDialog::reject();
}
