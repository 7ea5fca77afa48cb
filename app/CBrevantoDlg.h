// The main window: the sixteen video panes in a grid over the video area, the controller strip
// along the bottom, the recording list panel along the right edge, the media list, the settings
// and the file intake (open dialog, drag and drop, the command line).
//
// Opening files: the names are gathered on a worker (folders expanded one level, unknown kinds
// dropped, optionally the camera's other recordings linked), filtered (recordings win over a
// playlist), sorted, probed on a bounded pool of workers, and the accepted items are appended by
// this window after the wait; the failures are listed in one message; then the next recording
// is opened in a free pane. The user-interface thread keeps handling events while workers run;
// a close asked for during such a wait runs once the wait has ended.
//
// Closing: every channel player is closed and unbound from its pane before any pane is
// destroyed, and the temporary playlist folder is emptied and removed.
#pragma once

#include <QFrame>
#include <QImage>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>

#include "app/BrevantoSettings.h"
#include "app/CControllerDlg.h"
#include "app/CMPlayerManager.h"
#include "app/CVideoDlg.h"
#include "app/CVideoManager.h"
#include "app/CommandLine.h"
#include "app/FileExistsCheck.h"
#include "app/IListPanelHost.h"
#include "app/MediaItem.h"

class CAboutDlg;
class CNVRListDlg;
class CTimeDivideSearch;
class CLoadBarDlg;
class QMenu;
class CTarvPlayerImageRGBData;
class ControllerRemoteTarget;
class NVRSettingDlg;
class RemoteControl;
class RemoteDownload;

// The pane a new recording opens in: the first channel whose engine status (-1 = no engine
// player) is none of playing, paused, backward or ready; 0 when all sixteen are busy.
int ChooseFreePane(const std::array<int, kPaneCount>& status);

// Keeps the names worth probing, in order: unknown kinds go; recordings win over a playlist, and
// at most the first playlist stays (only when no recording came before it).
QStringList FilterMediaNames(const QStringList& names, bool* playlistRetained);

// The names of one gathering: each folder's files (one level, no kind test), each known
// recording or playlist name; with autoLink, a recording named "...-CHnn.ext" brings every file
// of its folder ending with the same "-CHnn.ext" (once per gathering).
QStringList GatherMediaNames(const QStringList& names, bool autoLink);

// The side file of kind ext (".sub", ".gps", ".metadata") for a recording: the given path when
// that file exists, else the file named after the camera in the recording's folder when it
// exists, else empty.
QString FindSideFile(const QString& given, const QString& recordingPath, const QString& cameraName,
                     const QString& ext);

class CBrevantoDlg : public QWidget,
                     public IPaneGridHost,
                     public IPaneOwner,
                     public IControllerHost,
                     public IListPanelHost {
    Q_OBJECT
  public:
    // args: the command line after the program name.
    explicit CBrevantoDlg(const QStringList& args = {}, QWidget* parent = nullptr);
    ~CBrevantoDlg() override;

    // Reads the settings (writing the file with the defaults on the first start), starts taking
    // remote-control messages and opens the command-line item (probe, then play). Call once,
    // after the window was shown.
    void Initialise();

    // ---- file intake ----
    // Gathers, filters, sorts, probes and appends; then opens the next recording.
    void OpenFiles(const QStringList& names);
    void AddMediaFiles(const QStringList& files);
    // Probes names on the pool and appends the accepted items; lists the failures once.
    void ProbeFiles(const QStringList& names);
    bool CheckItemPassword(MediaItem* item) override;
    void OpenItemInFreePane(MediaItem* item);
    bool IntakeBusy() const override { return gatherBusy_ || probeBusy_; }

    // ---- playback of media items ----
    bool OpenItem(MediaItem* item);
    // The window's part of playing the current item (opens it in a free pane); the controller's
    // Play runs it between its own steps.
    bool PlayCurrent() override;
    // Plays the current item through the controller (or directly without one).
    void Play();
    // index < 0: the item after the current one; failing items are skipped.
    void PlayItemAt(int index) override;
    void StopAll() override;

    void ShowLoadingBox();
    // Keeps the box while a download shows its progress in it.
    void HideLoadingBox();
    bool LoadingBoxShown() const { return loadingShown_; }
    // Empties the temporary playlist folder and, when asked, removes it.
    static void ClearTempFolder(bool removeFolder);

    // ---- state ----
    MediaList& Media() override { return media_; }
    CMPlayerManager& Players() override { return players_; }
    CVideoManager& PaneGrid() override { return grid_; }
    CVideoDlg* Pane(int i) const { return panes_.at(static_cast<size_t>(i)); }
    const BrevantoSettings& Settings() const { return settings_; }
    BrevantoSettings& MutableSettings() { return settings_; }
    // The notice shown when a recording's file is gone (its "do not show again" switch).
    bool MissingFileNotice() const { return missingFileNotice_; }
    // The display switches for every channel and pane: names, time, POS seconds (0 = none).
    void ApplyOsdAll(bool showName, bool showTime, int32_t posSeconds);
    RemoteControl* Remote() const { return remote_; }
    bool MultiChannel() const { return multiChannelMode_ != 0; }
    bool RemoteSource() const { return remoteSource_; }
    bool ShowSeekBar() const { return showSeekBar_; }
    QWidget* ControllerArea() const;
    QWidget* ListPanelArea() const;
    CNVRListDlg* ListPanel() const { return listPanel_; }
    int ListPanelWidth() const { return listPanelWidth_; }
    // The list panel's left edge was dragged: the panel takes width (within its limits) and the
    // panes are laid out again.
    void SetListPanelWidth(int width) override;
    // A playlist's list file named a remote recording: the pane menu leaves out the search.
    void NoteRemoteSource() override { remoteSourceSeen_ = true; }
    const QString& RememberedPassword() const { return rememberedPassword_; }
    CControllerDlg* Controller() const override { return controller_; }
    CLoadBarDlg* LoadingBox() const { return loadingBox_; }

    // ---- the window's menu ----
    // The window's own menu (a right click on the window outside the panes): "About
    // Brevanto...".
    QMenu* WindowMenu() const { return windowMenu_; }
    // Shows the About box modally.
    void ShowAbout();
    // Runs the About box (default: exec); tests answer it without a modal loop.
    using AboutRunner = std::function<int(CAboutDlg& dlg)>;
    void SetAboutRunnerForTest(AboutRunner run) { aboutRunner_ = std::move(run); }

    // ---- copies of remote recordings ----
    // Copies url to target on the download helper, with its progress in the loading box and
    // the window disabled until it ends; false when it could not start (one runs already, or
    // the target's folder cannot take the temporary file). Closing the window cancels it.
    bool StartDownload(const QString& url, const QString& target);
    RemoteDownload& Download() const { return *download_; }

    // IControllerHost
    int MultiChannelModeValue() const override { return multiChannelMode_; }
    bool RemoteMode() const override { return remoteSource_; }
    bool ShowSeekBarSwitch() const override { return showSeekBar_; }
    double SpeedFactor() const override { return speedFactor_; }
    void SetSpeedFactor(double factor) override { speedFactor_ = factor; }
    void SetMutedFlag(bool muted) override { muted_ = muted; }
    void OpenChosenFiles(const QStringList& names) override { OpenFiles(names); }
    void RefreshFileList(bool all) override;
    void DeleteSelectedListFiles() override;
    int64_t PlaylistStartTime() const override;
    int64_t PlaylistEndTime() const override;
    // Playlist panes whose channel's play time lies in one of its camera's events blink red.
    void FlashEvents() override;
    QString SnapshotFolder() const override { return settings_.snapShotPath; }
    QString AviFolder() const override { return settings_.aviPath; }
    void OpenSettings() override;
    void SetPaneShown(int pane, bool shown) override;
    void ShowNoRecording(int pane) override;
    void SetMuted(bool muted) { muted_ = muted; }

    // ---- tests ----
    // The password prompt: true with the accepted text, false on cancel.
    using PasswordPrompt = std::function<bool(const MediaItem& item, QString* accepted)>;
    void SetPasswordPromptForTest(PasswordPrompt prompt) { passwordPrompt_ = std::move(prompt); }
    // The auto-link question: true for OK.
    using Question = std::function<bool()>;
    void SetAutoLinkQuestionForTest(Question question) { autoLinkQuestion_ = std::move(question); }
    // The missing-file notice (shown while the notice switch is on).
    void SetMissingNoticeForTest(std::function<void()> notice) {
        missingNotice_ = std::move(notice);
    }
    // Runs the settings dialog (default: exec); tests answer it without a modal loop.
    using SettingsRunner = std::function<int(NVRSettingDlg& dlg)>;
    void SetSettingsRunnerForTest(SettingsRunner run) { settingsRunner_ = std::move(run); }
    void SetProbeMinimumMsForTest(uint32_t ms) { probeMinimumMs_ = ms; }
    void SetProbeThreadLimitForTest(int n) { probeThreads_ = n; }
    void SetMayStartProbeThreadForTest(std::function<bool()> f) { mayStartThread_ = std::move(f); }
    FileExistsCheck& FileCheck() { return fileCheck_; }
    // The most probes that ran at once in the last batch, and the threads it started.
    int LastProbePeak() const { return lastProbePeak_; }
    int LastProbeThreads() const { return lastProbeThreads_; }

    // IPaneGridHost
    bool MultiChannelMode() const override { return multiChannelMode_ != 0; }
    bool Muted() const override { return muted_; }
    QRect GridArea() const override;
    void PlacePane(int pane, const QRect& rect, bool shown) override;
    int PaneChannel(int pane) const override;
    bool SetChannelSound(int channel, bool on) override;
    void FramesChanged() override { update(); }
    void PaneSelected(int pane) override { players_.Context().selectedPane = pane; }

    // IPaneOwner
    void PaneClicked(int pane) override;
    void PaneDoubleClicked(int pane) override;
    CMplayer* ChannelPlayer(int channel) override;
    CMPlayerManager* ChannelGroup() override { return &players_; }
    bool RemoteSourceSeen() const override { return remoteSource_ || remoteSourceSeen_; }
    void OpenTimeSearch(CMplayer& channel, int cells) override;  // CBrevantoDlgSearch.cpp
    // The search window last opened, or null.
    CTimeDivideSearch* TimeSearch() const;

  signals:
    // The window was closed (the program ends).
    void Closed();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    QStringList GatherFiles(const QStringList& names);
    void LayoutChildren();
    void CloseAllChannels();
    void ShowSingleItemSpan(const MediaItem& item);
    void SetSplitButtonsEnabled(bool enabled);
    void DownloadEnded();
    bool OpenPlaylistItem(MediaItem* item);
    bool PlayPlaylist(MediaItem* item);

    // Members in construction order; the destructor closes every channel player before the
    // panes (children of this window) are destroyed.
    CControllerDlg* controller_ = nullptr;
    CVideoManager grid_;
    CMPlayerManager players_;
    std::array<CVideoDlg*, kPaneCount> panes_{};
    CNVRListDlg* listPanel_ = nullptr;
    CLoadBarDlg* loadingBox_ = nullptr;   // made on first use, lives as long as the window
    RemoteDownload* download_ = nullptr;  // a child of this window
    QMenu* windowMenu_ = nullptr;         // a child of this window
    QPointer<CTimeDivideSearch> search_;  // a window of its own, a child of this one

    CommandLine commandLine_;
    MediaList media_;
    BrevantoSettings settings_;
    bool missingFileNotice_ = true;
    FileExistsCheck fileCheck_;
    QString rememberedPassword_;
    int multiChannelMode_ = 1;
    bool remoteSource_ = false;
    bool remoteSourceSeen_ = false;
    // Per pane of a playing playlist: its camera record and the start of the first recording
    // its list file names (the base of its event times); blink counters of the event marks.
    std::array<int, kPaneCount> paneRecord_{};
    std::array<int64_t, kPaneCount> paneListStart_{};
    std::array<int, kPaneCount> blink_{};
    bool initialised_ = false;
    bool showSeekBar_ = false;
    bool loadingShown_ = false;
    bool muted_ = false;
    bool gatherBusy_ = false;
    bool probeBusy_ = false;
    bool closing_ = false;
    double speedFactor_ = 1.0;
    int listPanelWidth_ = 315;
    int lastProbePeak_ = 0;
    int lastProbeThreads_ = 0;
    uint32_t probeMinimumMs_ = 1000;
    int probeThreads_ = 0;
    std::function<bool()> mayStartThread_;
    PasswordPrompt passwordPrompt_;
    Question autoLinkQuestion_;
    std::function<void()> missingNotice_;
    SettingsRunner settingsRunner_;
    AboutRunner aboutRunner_;
    // Remote control, made in Initialise. The object is a child of this window; the destructor
    // deletes it before the target it calls.
    std::unique_ptr<ControllerRemoteTarget> remoteTarget_;
    RemoteControl* remote_ = nullptr;
};
