// The loading box: a small borderless tool window without input that shows the loading
// animation over the middle of its parent while long jobs run. It never blocks its parent: it
// is not modal, and the animation runs on the picture's own thread.
//
// The main window keeps one box: it creates it (and calls Init) on the first show only when
// "mplayer/bar.gif" exists in the data folder, centres and shows it for every show, and hides
// it after the job; the box lives until the main window goes.
//
// A job that knows how far it has come (a download) shows its progress in a strip under the
// animation: a bar and "37 %", or the bytes so far while the whole length is unknown.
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

    // Shows the progress strip with received of total bytes (total 0: unknown).
    void SetProgress(qint64 received, qint64 total);
    // Takes the strip away.
    void ClearProgress();
    bool ProgressShown() const { return progressShown_; }
    // The strip's text: "37 %", or "12.3 MB" while the length is unknown.
    static QString ProgressText(qint64 received, qint64 total);
    static constexpr int kProgressStrip = 18;

    CPictureEx* Picture() const { return picture_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QSize BoxSize() const;

    CPictureEx* picture_ = nullptr;
    bool loaded_ = false;
    bool progressShown_ = false;
    qint64 received_ = 0;
    qint64 total_ = 0;
};
