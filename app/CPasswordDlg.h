// The password prompt shown before a protected recording is opened. It compares what the user
// types with the password read from the recording and closes with Accepted only on an exact
// match; a wrong password is answered with the "Password_Incorrect" message and the prompt
// stays open with the text as typed.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

class CPasswordDlg : public QDialog {
    Q_OBJECT
  public:
    static constexpr int kMaxLength = 20;

    // recordingPath names the recording (its file name becomes the title); expected is the
    // password read from it.
    CPasswordDlg(const QString& recordingPath, const QString& expected, QWidget* parent = nullptr);

    // The text accepted by OK (empty until then).
    QString AcceptedText() const { return accepted_; }

    QLineEdit* Edit() const { return edit_; }
    QPushButton* OkButton() const { return ok_; }
    QPushButton* CancelButton() const { return cancel_; }
    QLabel* Label() const { return label_; }

  public slots:
    void accept() override;

  private:
    const QString expected_;
    QString accepted_;
    QLabel* label_ = nullptr;
    QLineEdit* edit_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
};
