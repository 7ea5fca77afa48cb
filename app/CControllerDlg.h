// The transport panel along the bottom of the main window: open, play, pause and resume, stop,
// faster and slower, reverse play, frame steps, the 1/4/9/16 pane split, sound on and off,
// snapshot, saving a remote recording, the settings dialog, the seek bar and the two pickers
// that bound a playlist's time span.
//
// The panel reaches the rest of the program only through IControllerHost, which the main window
// implements: the media list, the channel players, the pane grid, and the main window's own
// parts of opening, playing and stopping. The layout and the speed table are pure functions so
// tables test them without a window.
//
// Progress: while media plays a 500 ms timer (ProgressTick) moves the seek bar to the play
// position, notices the end of a recording (and moves on to the next item, keeping the user's
// speed but not reverse play) and closes playlist channels past the chosen end time. Seeking
// and the progress tick count the play position from the same start offset, so the thumb stays
// where the user dropped it.
//
// Everything runs on the user-interface thread.
#pragma once

#include <QDateTimeEdit>
#include <QFont>
#include <QMap>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/CBitmapSlider.h"
#include "app/DialogFontScaler.h"

class CMPlayerManager;
class CTransparentStatic;
class CVideoManager;
class CxSkinButton;
class MediaList;
class QSvgRenderer;

// What the panel needs of the main window.
class IControllerHost {
  public:
    virtual ~IControllerHost() = default;

    virtual MediaList& Media() = 0;
    virtual CMPlayerManager& Players() = 0;
    virtual CVideoManager& PaneGrid() = 0;
    // 0 single recording, 1 playlist.
    virtual int MultiChannelModeValue() const = 0;
    // The command line named a remote source.
    virtual bool RemoteMode() const = 0;
    // The command line asked for the seek bar ("-showseekbar").
    virtual bool ShowSeekBarSwitch() const = 0;
    // The factor the channel players were last given: 8, 4, 2, 1, 0.5 or 0.25.
    virtual double SpeedFactor() const = 0;
    virtual void SetSpeedFactor(double factor) = 0;
    // The panel's sound switch, read by the pane grid and the opens.
    virtual void SetMutedFlag(bool muted) = 0;
    // A batch probe or a drop is still being processed.
    virtual bool IntakeBusy() const = 0;
    // Files chosen in the open dialog: gathered, probed, appended and opened.
    virtual void OpenChosenFiles(const QStringList& names) = 0;
    // The main window's part of playing the current item (the single open in a free pane, or
    // the playlist's list files and group open), with the loading box. False when nothing
    // could be started (a playlist whose list files failed or that has no channel in use).
    virtual bool PlayCurrent() = 0;
    // Opens the item at index (< 0: the next one), skipping failing items; calls back Play.
    virtual void PlayItemAt(int index) = 0;
    // The main window's part of stopping: sound back on for a muted selected channel, every
    // channel closed, loading box hidden, frames redrawn.
    virtual void StopAll() = 0;
    // The list panel's play mark and selected entries.
    virtual void RefreshFileList(bool all) = 0;
    virtual void DeleteSelectedListFiles() = 0;
    // The playlist's own time span (seconds since 1970), for clamping the pickers.
    virtual int64_t PlaylistStartTime() const = 0;
    virtual int64_t PlaylistEndTime() const = 0;
    virtual QString SnapshotFolder() const = 0;
    virtual QString AviFolder() const = 0;
    // Runs the settings dialog.
    virtual void OpenSettings() = 0;
    // Playlist panes: event marks, hiding a pane, and the no-recording display.
    virtual void FlashEvents() {}
    virtual void SetPaneShown(int pane, bool shown) = 0;
    virtual void ShowNoRecording(int pane) = 0;
};

// Control numbers of the panel.
enum ControllerControl {
    kCtlSplit1 = 1002,
    kCtlSplit4 = 1003,
    kCtlSplit9 = 1004,
    kCtlSplit16 = 1005,
    kCtlVolumeOn = 1006,
    kCtlVolumeOff = 1007,
    kCtlStop = 1008,
    kCtlExport = 1012,
    kCtlOpen = 1014,
    kCtlPause = 1015,
    kCtlRewind = 1016,
    kCtlTimeLabel = 1017,
    kCtlSnapshot = 1018,
    kCtlFast = 1019,
    kCtlSlow = 1020,
    kCtlSpeedLabel = 1021,
    kCtlPlay = 1022,
    kCtlResumePlay = 1023,
    kCtlStepForward = 1024,
    kCtlStepBackward = 1025,
    kCtlStartLabel = 1026,
    kCtlEndLabel = 1027,
    kCtlStartPicker = 1030,
    kCtlEndPicker = 1031,
    kCtlSeekBar = 1040,
    kCtlSetting = 1041,
};

// Where every control goes for a panel width. Open and Export share their place.
struct ControllerLayout {
    int gap = 0, splitStep = 0, border = 0, centre = 0;  // G, S, B, C
    QRect play, pause, fast, slow, stepForward, stepBackward, rewind, stop, snapshot, open;
    std::array<QRect, 4> split{};
    QRect volume, setting, timeLabel, speedLabel, seekBar, startLabel, endLabel, startPicker,
        endPicker;
};
ControllerLayout ComputeControllerLayout(int panelWidth);

// The strip's text font: the dialog font (8 points at 96 points per inch) in the installed
// metric-compatible sans face.
QFont ControllerTextFont();
// The largest pixel size, at most base's, at which text (one line, "&" prefixes drawn as
// underlines) fits box: line height within the height and advance within the width. 0 when not
// even the smallest readable size fits, so the caller elides.
int FitPixelSize(const QFont& base, const QString& text, QSize box);
// The largest rectangle (by area) inside box that none of obstacles covers; box itself when
// nothing overlaps it, an empty rectangle when it is covered whole.
QRect UncoveredPart(const QRect& box, const std::vector<QRect>& obstacles);
// Where the time label may draw: the part of its rectangle that the volume and settings
// buttons and, when shown, the time range's labels and pickers leave free.
QRect TimeLabelTextArea(const ControllerLayout& l, bool timeRange);

// The panel's dialog template: its size and every control (named by its number) in dialog
// units, in template order, with the dialog font (Arial, 8 points). The font scaler reads it;
// the places are those of a 1224-pixel panel, and LayoutControls moves the controls for the
// real width.
const DialogTemplate& ControllerTemplate();

// Which of the mode-dependent controls are shown.
struct ControllerVisibility {
    bool open = true;
    bool exportButton = false;
    bool timeRange = true;  // both pickers and their labels
    bool seekBar = true;
};
ControllerVisibility ComputeControllerVisibility(bool remote, bool showSeekBar);

// The speed table: "x8", "x4", "x2", "x1", "x1/2", "x1/4"; empty for other factors.
QString SpeedSuffix(double factor);
// The next factor up (at most 8) and down (at least 0.25).
double FasterFactor(double factor);
double SlowerFactor(double factor);
// The two speed buttons at a factor; slow is off at x1 while playing backward.
bool FastEnabledAt(double factor);
bool SlowEnabledAt(double factor, bool playingBackward);

// Percent of span for a play position, 0..100; 0 for a span of 0 or less.
int ProgressPercent(int64_t position, int64_t span);
// The file time a single-recording seek goes to: the start offset plus percent of the length.
int64_t SingleSeekTarget(int64_t fileLength, int64_t startOffset, int percent);

// The part of a remote path the download reads: everything after a contained "ffmpeg://".
QString RemoteRecordingSource(const QString& path);
// The proposed file name: the part after the last "/".
QString RemoteRecordingName(const QString& path);

class CControllerDlg : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kProgressMs = 500;

    explicit CControllerDlg(IControllerHost& host, QWidget* parent = nullptr);
    ~CControllerDlg() override;

    // ---- layout and button states ----
    void LayoutControls();
    void ShowIdleControls();
    void ShowOpeningControls();
    void ShowReadyControls();
    void ShowPlayingControls();
    void UpdateSpeedLabel();
    void ResetRewindButton();

    // ---- commands ----
    void OpenFiles();
    void Play();
    void TogglePause();
    void ResumePlay();
    void Stop();
    void StopAll();
    // The panel's part of StopAll; the main window calls it when it stops everything itself.
    void OnStoppedAll();
    void PlayItemAt(int index);
    void Faster();
    void Slower();
    void Rewind();
    void StepForward();
    void StepBackward();
    void SetSplit(int panes);
    void SoundOn();
    void SoundOff();
    void Snapshot();
    void SaveRemoteRecording();
    void OpenSettings();

    // ---- progress and seeking ----
    void ProgressTick();
    void Seek();
    void OnSeekDragging();
    void OnSeekReleased();
    void StartProgressTimer();
    void StopProgressTimer();
    bool ProgressTimerActive() const { return progress_.isActive(); }
    void SetStartTime(int64_t t);
    void SetEndTime(int64_t t);
    void OnStartTimeChanged();
    void OnEndTimeChanged();
    // Both pickers show "0000-00-00  00:00:00" and hold no time.
    void ClearPickers();
    int64_t StartTime() const { return startTime_; }
    int64_t EndTime() const { return endTime_; }

    // ---- state ----
    IControllerHost& Host() { return host_; }
    bool Muted() const { return muted_; }
    bool Reverse() const { return reverse_; }
    bool StopRequested() const { return stopRequested_; }
    void SetStopRequested(bool v) { stopRequested_ = v; }
    bool SkipNextTick() const { return skipNextTick_; }
    CBitmapSlider& SeekBar() { return *seekBar_; }
    CxSkinButton* Button(int id) const;
    QWidget* Control(int id) const;
    QString SpeedLabelText() const;
    const DialogFontScaler& FontScaler() const { return fontScaler_; }
    QDateTimeEdit* Picker(int id) const {
        return id == kCtlStartPicker ? startPicker_ : endPicker_;
    }

    // ---- injections (tests, or another look) ----
    using Sleeper = std::function<void(int ms)>;
    void SetSleeper(Sleeper s) { sleep_ = std::move(s); }
    // The panel's blocking pause (through the sleeper), for the main window's own waits.
    void Wait(int ms) { sleep_(ms); }
    using FileChooser = std::function<QStringList(QWidget* owner)>;
    void SetOpenChooser(FileChooser c) { openChooser_ = std::move(c); }
    using SaveChooser = std::function<QString(const QString& folder, const QString& name)>;
    void SetSaveChooser(SaveChooser c) { saveChooser_ = std::move(c); }
    using Downloader = std::function<bool(const QString& source, const QString& target)>;
    void SetDownloader(Downloader d) { downloader_ = std::move(d); }
    using FolderOpener = std::function<void(const QString& folder)>;
    void SetFolderOpener(FolderOpener o) { folderOpener_ = std::move(o); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    CxSkinButton* AddButton(int id, const QString& glyph, void (CControllerDlg::*handler)());
    void LoadCaptions();
    void SetState(int id, bool enabled);
    void SetShown(int id, bool shown);
    void SetSpeedLabel(const QString& suffix);
    void SetPickerTime(QDateTimeEdit* picker, int64_t t);
    // Gives each label and picker the largest strip font size at which its text fits.
    void FitTexts();
    void FitLabel(CTransparentStatic* label);
    void FitPicker(QDateTimeEdit* picker);
    static bool PickerTime(const QDateTimeEdit* picker, int64_t* t);
    void SendSound(int channel, bool on);
    void TickPlaylist();
    void TickSingle();

    IControllerHost& host_;
    QMap<int, CxSkinButton*> buttons_;
    CTransparentStatic* timeLabel_ = nullptr;
    CTransparentStatic* speedLabel_ = nullptr;
    CTransparentStatic* startLabel_ = nullptr;
    CTransparentStatic* endLabel_ = nullptr;
    QDateTimeEdit* startPicker_ = nullptr;
    QDateTimeEdit* endPicker_ = nullptr;
    CBitmapSlider* seekBar_ = nullptr;
    std::unique_ptr<QSvgRenderer> background_;
    QTimer progress_;
    // Gives the panel and its controls the dialog font at 96 points per inch; restores the
    // earlier fonts when the panel goes.
    DialogFontScaler fontScaler_;

    QString speedCaption_ = QStringLiteral("Speed");
    int64_t startTime_ = 0;
    int64_t endTime_ = 0;
    bool skipNextTick_ = false;
    bool muted_ = false;
    bool stopRequested_ = false;
    bool reverse_ = false;

    Sleeper sleep_;
    FileChooser openChooser_;
    SaveChooser saveChooser_;
    Downloader downloader_;
    FolderOpener folderOpener_;
};
