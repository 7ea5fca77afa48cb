// The loading box: a small borderless tool window without input that shows the loading
// animation over the middle of its parent while long jobs run. It never blocks its parent: it
// is not modal, and the animation runs on the picture's own thread.
//
// The main window keeps one box: it creates it (and calls Init) on the first show only when
// "mplayer/bar.gif" exists in the data folder, centres and shows it for every show, and hides
// it after the job; the box lives until the main window goes.
#pragma once

#include <QDialog>
#include <QRect>
#include <QSize>

class CPictureEx;

class CLoadBarDlg : public QDialog {
    Q_OBJECT
  public:
    explicit CLoadBarDlg(QWidget* parent);
    ~CLoadBarDlg() override;

    // Loads the animation from the data folder (or path, when given), starts it, sizes the
    // box to the picture and centres it. False when the picture could not be loaded.
    bool Init(const QString& path = QString());
    // Moves the box over the middle of its parent at the picture's size; nothing without a
    // loaded picture or a parent.
    void CenterOverParent();

    // The box's rectangle for a parent rectangle and a picture size: halves truncate.
    static QRect CenteredRect(const QRect& parent, const QSize& picture);

    CPictureEx* Picture() const { return picture_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    CPictureEx* picture_ = nullptr;
    bool loaded_ = false;
};
