// The time-divided search: a window of its own that finds a moment in a recording by pictures.
// It divides a span of the recording's time line into a grid of 4, 9 or 12 cells and shows for
// each cell the preview picture at the cell's start; a cell can be divided again (Next, or a
// double click, for cells of 12 s or more), Back returns to the level before with its pictures,
// Snapshot saves the selected cell's picture, Export Video copies the recording file that holds
// the selected cell's start. The strip along the bottom (CTimeDivideSearchControl) holds the
// buttons.
//
// The search runs its own window-less engine player, which it never plays: it asks it for
// previews, names and file paths only.
//
// Threads: everything runs on the user-interface thread except the preview workers, one per
// cell of a level being divided. A worker gets a PreviewWorkerParam (a copy of the handle, the
// time), asks the engine for the preview, converts it and signals; the picture reaches its cell
// on the user-interface thread when the signal is delivered, and the cell is repainted. While
// the workers run (and while the engine player opens) the event loop keeps running: the window
// paints, resizes and takes clicks. Back, Next, a double click and another open are ignored
// until the level is complete; a search that is asked to go away meanwhile hides at once and is
// deleted once its workers have been joined.
#pragma once

#include <QImage>
#include <QRect>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/SnapshotFile.h"
#include "app/TimeSearchLevel.h"

class CTimeDivideSearchControl;
class RemoteDownload;
struct PreviewWorkerParam;
struct TarvPlayerInfo;

// Height of a cell's time label above its picture.
constexpr int kSearchLabelHeight = 20;

// Columns and rows of a level's grid: 2 x 2, 3 x 3, 4 x 3; 0 x 0 for other counts.
struct SearchGridShape {
    int columns = 0;
    int rows = 0;
};
SearchGridShape SearchGridFor(uint32_t cells);

// Where a search window of a client size draws a level of `cells` cells.
struct SearchGeometry {
    QRect area;  // the client area above the control strip
    int cellWidth = 0;
    int cellHeight = 0;
    int overlayFontHeight = 0;  // cell height / 15, at least 1
    // Per cell in row-major order: the label and the picture rectangle, each inside its grey
    // frame (one pixel in from the cell's rectangles).
    std::vector<QRect> labels;
    std::vector<QRect> pictures;
};
SearchGeometry ComputeSearchGeometry(const QSize& client, uint32_t cells);

// Where a w x h picture is drawn in r: aspect ratio kept, centred (the spare room above and
// below, or left and right).
QRect SearchPictureRect(int w, int h, const QRect& r);

// From an engine media path, the file name the save dialog proposes and the source the copy
// reads: with a "/" in the path, the text after the last "/" and the path less everything up to
// its first "ffmpeg://"; otherwise the text after the last "\" and the path itself.
void SearchExportNames(const QString& path, QString* name, QString* source);

// The texts written into a search snapshot: the name line when server or camera is shown (an
// empty camera name reads "Shot"), the time line when the time is shown (the wall-clock time
// with the short date in span mode, the position otherwise), in the overlay colour.
SnapshotTexts SearchSnapshotTexts(const QString& serverName, const QString& cameraName,
                                  bool showServer, bool showCamera, bool showTime, bool spanMode,
                                  int64_t baseTime, int64_t cellStart,
                                  const QLocale& locale = QLocale::system());

class CTimeDivideSearch : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kDefaultWidth = 1200;
    static constexpr int kDefaultHeight = 720;
    static constexpr int kStatusPollMs = 250;
    static constexpr int kOpenTimeLimitMs = 60000;

    // A window of its own over parent (the main window).
    explicit CTimeDivideSearch(QWidget* parent = nullptr);
    ~CTimeDivideSearch() override;

    // Overlay and snapshot switches.
    void SetDisplaySwitches(bool showServer, bool showCamera, bool showTime);
    // Folders of snapshots and of exported copies.
    void SetFolders(const QString& snapshotFolder, const QString& aviFolder);

    // Opens the span [start, end] (seconds since 1970) of mediaPath, registered at
    // startPosition; cells show wall-clock times. Names may be empty (then the engine's).
    void OpenSpan(uint32_t cells, int64_t start, int64_t end, const QString& mediaPath,
                  uint32_t startPosition, const QString& serverName, const QString& cameraName);
    // Opens the whole of mediaPath; cells show positions.
    void OpenFile(uint32_t cells, const QString& mediaPath);
    // Destroys the engine player and every level. Names and switches stay.
    void Close();

    void ZoomIn(int cells);
    void ZoomOut();
    void UpdateControls(bool syncGrid);
    // The path written, or empty.
    QString TakeSnapshot();
    void ExportVideo();

    // True while an open or a level's division runs.
    bool Busy() const { return busy_ > 0; }
    // Hides the window; deletes it now when idle, else once the running work has ended.
    void DeleteWhenIdle();

    // ---- state ----
    std::string Handle() const { return handle_; }
    bool SpanMode() const { return spanMode_; }
    int64_t BaseTime() const { return baseTime_; }
    size_t LevelCount() const { return levels_.size(); }
    TimeSearchLevel* CurrentLevel() const { return current_.get(); }
    QString ServerName() const { return serverName_; }
    QString CameraName() const { return cameraName_; }
    CTimeDivideSearchControl* Control() const { return control_; }
    RemoteDownload& Download() const { return *download_; }
    // The rectangles of the last paint, in cell order.
    const std::vector<QRect>& LabelRects() const { return labelRects_; }
    const std::vector<QRect>& PictureRects() const { return pictureRects_; }
    int OverlayFontHeight() const { return overlayFontHeight_; }

    // ---- injections ----
    // The save dialog of an export: the target path, empty for cancel.
    using SaveChooser = std::function<QString(const QString& folder, const QString& name)>;
    void SetSaveChooser(SaveChooser c) { saveChooser_ = std::move(c); }
    void SetOpenTimeLimitForTest(int ms) { openTimeLimitMs_ = ms; }

  signals:
    // An export has ended: ok when the target holds the whole copy.
    void ExportFinished(bool ok, const QString& target);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    // Creates and registers the engine player and waits until it is ready; false (player
    // destroyed) when it fails or does not answer within the time limit.
    bool OpenPlayer(const TarvPlayerInfo& info);
    void SliceLevel(const std::shared_ptr<TimeSearchLevel>& level);
    static void FetchPreview(PreviewWorkerParam* param);
    bool SelectAt(const QPoint& pos);
    QString ComposeNameLine();
    QString ComposeTimeLine(const TimeSearchCell& cell) const;
    void DrawCellOverlay(QPainter& painter, const QRect& r, const QString& line1,
                         const QString& line2);
    void WorkEnded();

    std::string handle_;
    bool spanMode_ = false;
    int64_t baseTime_ = 0;
    std::vector<std::shared_ptr<TimeSearchLevel>> levels_;
    std::shared_ptr<TimeSearchLevel> current_;
    QString serverName_;
    QString cameraName_;
    bool showServer_ = false;
    bool showCamera_ = false;
    bool showTime_ = false;
    int overlayFontHeight_ = 0;
    std::vector<QRect> labelRects_;
    std::vector<QRect> pictureRects_;
    QString snapshotFolder_;
    QString aviFolder_;
    CTimeDivideSearchControl* control_ = nullptr;
    RemoteDownload* download_ = nullptr;
    int busy_ = 0;  // opens and divisions running (they nest through the event loop)
    bool deleteWhenIdle_ = false;
    int openTimeLimitMs_ = kOpenTimeLimitMs;
    SaveChooser saveChooser_;
};
