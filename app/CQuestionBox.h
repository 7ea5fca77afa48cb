// A small modal box with one text, up to two buttons and a "don't ask again" check box.
// AutoLinkQuestion asks whether to play all videos of the same camera in the folder (Yes
// accepts, No rejects); FileMissingNotice tells that a recording file does not exist and has a
// single button. When the check box is ticked, whichever way the box closes (either button,
// Escape, the close box), the owner's ask flag is cleared.
#pragma once

#include <QDialog>

class QCheckBox;
class QLabel;
class QPushButton;

class CQuestionBox : public QDialog {
    Q_OBJECT
  public:
    enum Mode { AutoLinkQuestion = 0, FileMissingNotice = 1 };

    // askFlag (may be null) is the owner's flag for this mode, cleared as described above.
    CQuestionBox(Mode mode, bool* askFlag, QWidget* parent = nullptr);

    QLabel* Text() const { return text_; }
    QCheckBox* DontAsk() const { return dontAsk_; }
    QPushButton* Button1() const { return button1_; }
    QPushButton* Button2() const { return button2_; }

  public slots:
    void accept() override;
    void reject() override;

  private:
    void ClearFlagWhenTicked();

    bool* const askFlag_;
    QLabel* text_ = nullptr;
    QCheckBox* dontAsk_ = nullptr;
    QPushButton* button1_ = nullptr;
    QPushButton* button2_ = nullptr;
};
