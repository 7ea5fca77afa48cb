// The recording list panel along the right edge of the main window. It has two faces in one
// place: the file list (the main window's media list of plain recordings, with the play mark
// and the missing-file text; a double click opens an entry, Delete removes the selected ones,
// Ctrl+A selects all) and the camera tree of a loaded playlist (groups and their cameras with
// check boxes; up to sixteen ticked cameras play side by side when Play is pressed). The panel
// owns the loaded playlist's camera records and writes their list files.
//
// The panel is resized by dragging its left edge, between kMinWidth and kMaxWidth pixels.
//
// A tick changes the record the item stands for (each camera item carries its record's index),
// so two groups whose group texts match still tick the camera that was clicked. A double click
// and Delete act through short timers, and when those fire inside the wait of an open or a
// probe they run once the wait has ended, never while the open still uses the items.
//
// The panel reaches the main window only through IListPanelHost.
//
// Everything runs on the user-interface thread.
#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "app/CameraFileLists.h"
#include "app/IListPanelHost.h"
#include "app/PlaylistFile.h"

class MediaItem;
class QListWidget;
class QSvgRenderer;
class QTreeWidget;
class QTreeWidgetItem;

// The text of one file-list entry: " ▶ " or " || " for the current entry (pause mark when
// paused), "(<missing text>) " when the file was missing, then the file name.
QString FormatFileEntryText(const QString& fileName, bool current, bool paused, bool missing,
                            const QString& missingText);

// The width the panel takes for a proposed width.
int ClampListPanelWidth(int width);

class CNVRListDlg : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kMinWidth = 200;
    static constexpr int kMaxWidth = 640;
    static constexpr int kMaxChecked = 16;
    static constexpr int kOpenDelayMs = 500;    // double click to open
    static constexpr int kDeleteDelayMs = 100;  // Delete to removal
    static constexpr int kSizingBorder = 3;     // the left edge's drag strip

    explicit CNVRListDlg(IListPanelHost& host, QWidget* parent = nullptr);
    ~CNVRListDlg() override;

    // ---- faces ----
    // 0 file list, 1 camera tree.
    int ViewMode() const { return viewMode_; }
    void SetViewMode(int mode) { viewMode_ = mode; }
    void LayoutControls();
    QTreeWidget* Tree() const { return tree_; }
    QListWidget* FileList() const { return fileList_; }

    // ---- playlist ----
    // Loads the playlist of item into the records (a failure shows its message and leaves no
    // records); sets the item's remote flag from the playlist.
    bool LoadPlaylist(MediaItem* item);
    void FreeChannelRecords();
    void BuildGroupList();
    bool FillCameraTree();
    int CheckFirstCameras();
    // Writes the ticked cameras' list files for [r0, r1] with their probes, reports failed
    // probes in one message and asks for the passwords of the good recordings. False without
    // records or when a password was refused.
    bool BuildCameraFileLists(MediaItem* item, int64_t r0, int64_t r1);

    std::vector<ChannelRecord>& Records() { return records_; }
    const std::vector<ChannelRecord>& Records() const { return records_; }
    int CheckedCount() const { return checkedCount_; }
    int64_t PlaylistStart() const { return playlistStart_; }
    int64_t PlaylistEnd() const { return playlistEnd_; }
    const QStringList& Groups() const { return groups_; }

    // ---- camera tree ----
    // A user's tick of item (the check box already shows the new state); reverts it when
    // refused.
    void OnCameraItemToggled(QTreeWidgetItem* item);
    bool CheckGroupCameras(QTreeWidgetItem* group, bool checked);
    void SetCameraChecked(int record, bool checked);
    void CountCheckedCameras();

    // ---- file list ----
    void RefreshFileList(bool full);
    void UpdateFileEntry(int index, bool current);
    QString FormatFileEntry(const QString& fileName, bool current, bool missing) const;
    void DeleteSelectedFiles();
    void OnDoubleClickFileList();

    // ---- tests ----
    // Message boxes: the text and whether it asks OK/Cancel; the answer is true for OK.
    using MessageBox = std::function<bool(const QString& text, bool okCancel)>;
    void SetMessageBoxForTest(MessageBox box) { messageBox_ = std::move(box); }
    // The probes of BuildCameraFileLists (default: on the probe pool, waiting with the event
    // loop going on).
    void SetProbeRunnerForTest(ProbeRunner runner) { probeRunner_ = std::move(runner); }
    bool OpenTimerActive() const { return openTimer_.isActive(); }
    bool DeleteTimerActive() const { return deleteTimer_.isActive(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool Ask(const QString& text, bool okCancel);
    void SetPlayEnabled(bool enabled);
    void SetItemChecked(QTreeWidgetItem* item, bool checked);
    int RecordOf(const QTreeWidgetItem* item) const;
    void OpenPendingEntry();
    void UpdateFileListExtent();
    int MarkedRow() const { return markedRow_; }

    IListPanelHost& host_;
    QTreeWidget* tree_ = nullptr;
    QListWidget* fileList_ = nullptr;
    std::unique_ptr<QSvgRenderer> background_;
    QIcon groupIcon_;
    QIcon cameraIcon_;
    QTimer openTimer_;
    QTimer deleteTimer_;

    int64_t playlistStart_ = 0;
    int64_t playlistEnd_ = 0;
    std::vector<ChannelRecord> records_;
    int checkedCount_ = 0;
    QStringList groups_;
    QStringList labels_;
    int viewMode_ = 1;
    int pendingEntry_ = -1;
    int markedRow_ = -1;  // the entry that carries the play mark
    bool updatingTree_ = false;
    int dragStartX_ = -1;  // global x where a left-edge drag began; -1 none
    int dragStartWidth_ = 0;

    MessageBox messageBox_;
    ProbeRunner probeRunner_;
};
