/*
 * Runs the main window: it holds the video panes, the list panel, the controller strip and the
 * channel players, and passes input and files between them. The constructor pairs panes with
 * players and reads the command line; Initialise then loads the settings and opens the given item,
 * and closing unbinds the players again. Waiting for a worker keeps the message loop running, so a
 * close or a drop can arrive in the middle of an operation. Such events are put off with
 * RunAfterPumpingWait or refused while an intake is busy. The players' context carries the
 * settings to the channels.
 */
#include "app/CBrevantoDlg.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScreen>
#include <QUrl>
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "app/AppPaths.h"
#include "app/CAboutDlg.h"
#include "app/CLoadBarDlg.h"
#include "app/CMPlayerCommandThread.h"
#include "app/CMediaSubtitle.h"
#include "app/CNVRListDlg.h"
#include "app/CPasswordDlg.h"
#include "app/CQuestionBox.h"
#include "app/CTimeDivideSearch.h"
#include "app/Colors.h"
#include "app/CxSkinButton.h"
#include "app/EngineApi.h"
#include "app/LanguageCaptions.h"
#include "app/NVRSettingDlg.h"
#include "app/ParserMediaFileThread.h"
#include "app/RemoteControl.h"
#include "app/RemoteDownload.h"
#include "app/SnapshotFile.h"
#include "app/TextTime.h"
#include "app/WaitForObjectsPumpingMessages.h"
#include "media/CTarvPlayerImageData.h"

namespace {

// Paused and ready count as busy too, so a pane that holds an opened recording is not taken for
// the next one.
bool StatusIsBusy(int status) {
    return status == TarvPlayerStatusPlaying || status == TarvPlayerStatusPaused ||
           status == TarvPlayerStatusBackward || status == TarvPlayerStatusReady;
}

// Either kind of slash ends the folder, so "D:\rec\a.avi" gives "D:\rec". A bare file name gives
// an empty string.
QString FolderOf(const QString& path) {
    const qsizetype slash = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return slash < 0 ? QString() : path.left(slash);
}

bool IsDirectory(const QString& path) {
    return !path.isEmpty() && QFileInfo(path).isDir();
}

// The files of a folder, one level, sorted by name; folders are left out.
QStringList FilesIn(const QString& folder) {
    QStringList out;
    // QDir takes an empty path as the working directory, and Join then returns the bare name, so a
    // file given without a folder still finds its neighbours.
    const QDir dir(folder);
    for (const QString& name :
         dir.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name)) {
        out << AppPaths::Join(folder, name);
    }
    return out;
}

}  // namespace

int ChooseFreePane(const std::array<int, kPaneCount>& status) {
    for (int i = 0; i < kPaneCount; ++i) {
        if (!StatusIsBusy(status[static_cast<size_t>(i)])) {
            return i;
        }
    }
    // With every pane busy the first one is reused.
    return 0;
}

// Keeps either recordings (kinds 0 and 1) or a single playlist (kind 2), never both. A playlist
// followed by two recordings gives the two recordings, and two playlists alone give the first.
// Names of another kind are dropped. The flag is true only when the result is that one playlist.
QStringList FilterMediaNames(const QStringList& names, bool* playlistRetained) {
    QStringList out;
    bool recordingSeen = false;
    bool playlist = false;
    for (const QString& name : names) {
        const int kind = KindFromExtension(name);
        if (kind == 0 || kind == 1) {
            if (!recordingSeen && playlist) {
                out.clear();  // the first recording drops the playlist before it
                playlist = false;
            }
            recordingSeen = true;
            out << name;
        } else if (kind == 2 && !recordingSeen && !playlist) {
            playlist = true;
            out << name;
        }
    }
    if (playlistRetained) {
        *playlistRetained = playlist;
    }
    return out;
}

// Expands folders one level and, with autoLink, replaces a recording by the files of its folder
// that share its channel tail. A folder adds all its files whatever their extension, while a name
// given directly is dropped when its kind is unknown. FilterMediaNames is the function that sorts
// out the kinds.
QStringList GatherMediaNames(const QStringList& names, bool autoLink) {
    QStringList out;
    QStringList linkedTails;
    for (const QString& name : names) {
        if (IsDirectory(name)) {
            out << FilesIn(name);
            continue;
        }
        const int kind = KindFromExtension(name);
        if (kind < 0) {
            continue;
        }
        if (kind == 2 || !autoLink) {
            out << name;
            continue;
        }
        // The camera's other recordings: the same "-CHnn.ext" tail in the same folder.
        const qsizetype ch = name.size() >= 10 ? name.indexOf(u"-CH", name.size() - 10) : -1;
        // "-CH02.avi" is 9 characters long, so its start lies within the last ten. A shorter name,
        // or one without the tail there, is passed on unlinked.
        if (ch < 0) {
            out << name;
            continue;
        }
        const QString tail = name.mid(ch);
        // Two given files of one camera have the same tail; the first has already brought in the
        // matches, so the second would only add them again.
        if (linkedTails.contains(tail)) {
            continue;
        }
        linkedTails << tail;
        bool matched = false;
        for (const QString& file : FilesIn(FolderOf(name))) {
            if (file.endsWith(tail)) {
                out << file;
                matched = true;
            }
        }
        // The name may be absent from the listing, for example when the file does not exist. It is
        // still handed on, so that it does not vanish here.
        if (!matched) {
            out << name;
        }
    }
    return out;
}

QString FindSideFile(const QString& given, const QString& recordingPath, const QString& cameraName,
                     const QString& ext) {
    // A given path that does not exist falls through to the search by camera name.
    if (!given.isEmpty() && QFileInfo::exists(given)) {
        return given;
    }
    if (cameraName.isEmpty()) {
        return QString();
    }
    // The recording "/r/a.avi" with camera "Door" and ext ".srt" leads to "/r/Door.srt".
    const QString folder = FolderOf(recordingPath);
    const QString candidate =
        folder.isEmpty() ? cameraName + ext : AppPaths::Join(folder, cameraName + ext);
    return QFileInfo::exists(candidate) ? candidate : QString();
}

CBrevantoDlg::CBrevantoDlg(const QStringList& args, QWidget* parent) : QWidget(parent) {
    setWindowTitle(QStringLiteral("Brevanto"));
    setWindowIcon(BrevantoIcon());
    setAcceptDrops(true);
    setMinimumSize(1024, 768);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);

    // Channel workers load the side files; snapshots go through the process's engine.
    CMplayer::SetSideFileLoader(&LoadChannelSideFiles);
    CMplayer::SetSnapshotWriter(&TakeChannelSnapshot);
    SetDefaultSettings(settings_);

    grid_.SetHost(this);
    // Pane i sits under the same index in panes_ and in the players' context. The window is its
    // parent, so the context's pointer is good only as long as the window lives.
    for (int i = 0; i < kPaneCount; ++i) {
        auto* pane = new CVideoDlg(this);
        pane->SetPaneNumber(i);
        pane->SetOwner(this);
        pane->hide();
        panes_[static_cast<size_t>(i)] = pane;
        players_.Context().panes[static_cast<size_t>(i)] = pane;
    }
    // -1 marks a pane without a record of the playlist; FlashEvents finds no event for it.
    paneRecord_.fill(-1);
    listPanel_ = new CNVRListDlg(*this, this);

    commandLine_ = ParseCommandLine(args);
    showSeekBar_ = commandLine_.showSeekBar;
    controller_ = new CControllerDlg(*this, this);
    controller_->setObjectName(QStringLiteral("controllerArea"));
    players_.Context().multiChannelMode = multiChannelMode_;
    players_.Context().snapshotFolder = settings_.snapShotPath;
    // A file check that answers slowly shows the loading box until the answer comes.
    fileCheck_.SetLoadingBox([this] { ShowLoadingBox(); }, [this] { HideLoadingBox(); });

    windowMenu_ = new QMenu(this);
    connect(windowMenu_->addAction(QStringLiteral("&About Brevanto...")), &QAction::triggered, this,
            [this] { ShowAbout(); });

    // The controller's save of a remote recording copies it on the download helper.
    download_ = new RemoteDownload(this);
    connect(download_, &RemoteDownload::Progress, this, [this](qint64 received, qint64 total) {
        // The box is missing when its animation file is, and the download then runs without a
        // progress display.
        if (loadingBox_ != nullptr) {
            loadingBox_->SetProgress(received, total);
        }
    });
    connect(download_, &RemoteDownload::Finished, this, [this] { DownloadEnded(); });
    controller_->SetDownloader(
        [this](const QString& url, const QString& target) { return StartDownload(url, target); });

    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QSize s = screen->size();
        // Leaves some of the screen free but never goes below the minimum size: 1920 x 1080 gives
        // 1770 x 1030, and 1280 x 800 gives 1130 x 768.
        resize(std::max(1024, s.width() - 150), std::max(768, s.height() - 50));
    } else {
        resize(1024, 768);
    }
}

CBrevantoDlg::~CBrevantoDlg() {
    download_->Cancel();
    // No remote message reaches the controller once the window goes.
    delete remote_;
    remote_ = nullptr;
    // Goes after remote_, which was built on a reference to it.
    remoteTarget_.reset();
    // The panes are children of this window and go with the QWidget base, after every member:
    // close and unbind the players first, so no Close ever reaches a destroyed pane.
    CloseAllChannels();
}

// Closes each player while its pane is still bound and only then takes the pane away. A normal
// exit comes through here twice, from closeEvent and from the destructor, so it has to work on
// channels that are already closed.
void CBrevantoDlg::CloseAllChannels() {
    for (int i = 0; i < CMPlayerManager::kChannels; ++i) {
        CMplayer& channel = players_.Channel(i);
        channel.Close();
        channel.SetPane(nullptr);
    }
    players_.SetCurrentChannel(-1);
    for (int i = 0; i < kPaneCount; ++i) {
        panes_[static_cast<size_t>(i)]->SetBoundChannel(-1);
    }
}

void CBrevantoDlg::Initialise() {
    // The first start writes the file with the defaults; when it cannot be written the
    // defaults stay in use.
    LoadOrCreateSettings(AppPaths::SettingsFile(), settings_);
    // The context is filled before the command-line item is opened below, so that item already
    // plays with the user's settings and not with the defaults.
    players_.Context().showName = settings_.showName;
    players_.Context().showTime = settings_.showTime;
    players_.Context().posSeconds = settings_.PosDisplayTime();
    players_.Context().snapshotFolder = settings_.snapShotPath;

    // A second call keeps the existing remote.
    if (remote_ == nullptr) {
        // 1123 ends the program at once, without the window's own closing steps; the
        // destructor still closes the players.
        remoteTarget_ = std::make_unique<ControllerRemoteTarget>(*controller_,
                                                                 [] { QCoreApplication::exit(0); });
        remote_ = new RemoteControl(*remoteTarget_, this);
        remote_->Register();  // another running program may hold the name: no remote then
    }

    if (commandLine_.hasItem) {
        auto item = std::make_unique<MediaItem>(commandLine_.path);
        item->cameraName = commandLine_.cameraName;
        item->subPath = commandLine_.subPath;
        item->gpsPath = commandLine_.gpsPath;
        item->metadataPath = commandLine_.metadataPath;
        item->startOffset = commandLine_.startOffset;
        std::vector<std::unique_ptr<ParserMediaFileThread>> jobs;
        jobs.push_back(std::make_unique<ParserMediaFileThread>(std::move(item), 1));
        // The wait below still delivers messages; disabling the window keeps the user from
        // clicking into a half-finished start.
        setEnabled(false);
        ProbeBatch::Options options;
        options.maxThreads = 1;
        options.minimumMs = probeMinimumMs_;
        options.mayStartThread = mayStartThread_;
        {
            ProbeBatch batch(std::move(jobs), options);
            CompletionEvent done;
            // Set for exactly the time of the wait, so code that runs from a message during it can
            // tell that a probe is under way.
            probeBusy_ = true;
            batch.Start(&done);
            WaitForObjectsPumpingMessages({&done});
            // The batch is joined before its result is read and the item is moved out of the job.
            batch.Join();
            probeBusy_ = false;
            auto& job = batch.Jobs().front();
            if (job->Result() == kProbeAccepted) {
                media_.Append(job->TakeItem());  // a failed item goes silently
            }
        }
        setEnabled(true);
        RefreshFileList(true);
        if (MediaItem* first = media_.At(media_.CurrentIndex() + 1)) {
            if (first->remote) {
                // Set ahead of the layout, because both the grid area and the list panel's
                // visibility depend on it.
                remoteSource_ = true;
            }
            if (first->kind == 0 || first->kind == 1) {
                multiChannelMode_ = 0;
                players_.Context().multiChannelMode = 0;
                LayoutChildren();
                PlayItemAt(-1);
            } else if (first->kind == 2) {
                // A playlist is played only after it opened; on failure the window stays up
                // without playing.
                if (OpenItem(first))
                    Play();
            }
        }
    }
    initialised_ = true;
    // Laid out once more because the list panel's visibility depends on whether an item was added.
    LayoutChildren();
}

// ---- geometry and painting ----

QRect CBrevantoDlg::GridArea() const {
    return VideoArea(width(), height(), listPanelWidth_, remoteSource_);
}

// A pane gets its place before it appears and disappears before it shrinks, so no step between is
// seen.
void CBrevantoDlg::PlacePane(int pane, const QRect& rect, bool shown) {
    CVideoDlg* p = panes_.at(static_cast<size_t>(pane));
    if (shown) {
        p->setGeometry(rect);
        p->show();
    } else {
        p->hide();
        p->setGeometry(QRect(0, 0, 0, 0));
    }
}

// Gives -1 both for an unbound pane and for a number outside the channels, so callers need a
// single test before they index a player.
int CBrevantoDlg::PaneChannel(int pane) const {
    const int ch = panes_.at(static_cast<size_t>(pane))->BoundChannel();
    return (ch >= 0 && ch < CMPlayerManager::kChannels) ? ch : -1;
}

// True means that the command was sent, not that the engine carried it out. A channel without a
// handle has nothing open and gives false.
bool CBrevantoDlg::SetChannelSound(int channel, bool on) {
    if (channel < 0 || channel >= CMPlayerManager::kChannels) {
        return false;
    }
    const std::string handle = players_.Channel(channel).Handle();
    if (handle.empty()) {
        return false;
    }
    uint8_t value = on ? 1 : 0;
    Engine().SendTarvPlayerCommand(handle, TarvPlayerCmdAudio, &value);
    return true;
}

// Puts the controller along the bottom and the list panel at the right above it, then lets the
// grid place the panes. It must run again after a change of mode, source or panel width, since all
// three decide the split. The panel is hidden for a remote source; otherwise playlist mode shows
// it even when empty, and single mode only when the list holds something.
void CBrevantoDlg::LayoutChildren() {
    const int w = width();
    const int h = height();
    controller_->setGeometry(0, h - kControllerHeight, w, kControllerHeight);
    controller_->show();
    controller_->LayoutControls();
    listPanel_->setGeometry(w - listPanelWidth_, 0, listPanelWidth_,
                            std::max(0, h - kControllerHeight));
    if (multiChannelMode_ != 0) {
        listPanel_->setVisible(!remoteSource_);
        grid_.Layout(grid_.GridSize(), grid_.Selected());
    } else {
        listPanel_->setVisible(!media_.IsEmpty() && !remoteSource_);
        // One recording at a time: the pane split is for playlists.
        SetSplitButtonsEnabled(false);
        // The current channel is -1 when none is chosen, and pane 0 then stands in.
        grid_.Layout(0, std::max(0, players_.CurrentChannel()));
    }
    if (loadingShown_ && loadingBox_ != nullptr) {
        loadingBox_->CenterOverParent();
    }
}

void CBrevantoDlg::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    LayoutChildren();
}

void CBrevantoDlg::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    // The box does not follow the window by itself. A resize gets the same centring through
    // LayoutChildren.
    if (loadingShown_ && loadingBox_ != nullptr) {
        loadingBox_->CenterOverParent();
    }
}

void CBrevantoDlg::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    // The frames lie on this window and not on the panes, so a changed frame colour shows only
    // after an update() of the window.
    for (int i = 0; i < kPaneCount; ++i) {
        if (!grid_.FrameShown(i) || !panes_[static_cast<size_t>(i)]->isVisible()) {
            continue;
        }
        const QColor colour = ColorFromRef(grid_.FrameColour(i));
        for (const QRect& ring : FrameRings(panes_[static_cast<size_t>(i)]->geometry())) {
            // A one-pixel outline exactly on the ring's edge pixels.
            painter.fillRect(QRect(ring.left(), ring.top(), ring.width(), 1), colour);
            // bottom() is the last row inside a QRect: top 10 with height 5 gives 14, so the strip
            // stays on the ring. right() works the same way.
            painter.fillRect(QRect(ring.left(), ring.bottom(), ring.width(), 1), colour);
            painter.fillRect(QRect(ring.left(), ring.top(), 1, ring.height()), colour);
            painter.fillRect(QRect(ring.right(), ring.top(), 1, ring.height()), colour);
        }
    }
}

void CBrevantoDlg::SetSplitButtonsEnabled(bool enabled) {
    for (int id : {kCtlSplit1, kCtlSplit4, kCtlSplit9, kCtlSplit16}) {
        if (CxSkinButton* b = controller_->Button(id)) {
            b->setEnabled(enabled);
        }
    }
}

QWidget* CBrevantoDlg::ListPanelArea() const {
    return listPanel_;
}

void CBrevantoDlg::SetListPanelWidth(int width) {
    const int w = ClampListPanelWidth(width);
    // Compared after clamping, so dragging on past a limit causes no further layouts.
    if (w == listPanelWidth_)
        return;
    listPanelWidth_ = w;
    LayoutChildren();
}

void CBrevantoDlg::RefreshFileList(bool all) {
    listPanel_->RefreshFileList(all);
}

void CBrevantoDlg::DeleteSelectedListFiles() {
    listPanel_->DeleteSelectedFiles();
}

int64_t CBrevantoDlg::PlaylistStartTime() const {
    return listPanel_->PlaylistStart();
}

int64_t CBrevantoDlg::PlaylistEndTime() const {
    return listPanel_->PlaylistEnd();
}

// Does one blink step for the panes on show: a pane whose play time lies within an event
// alternates between the event colour and its normal one. Each call is one step, so the blink rate
// follows the rate of the calls.
void CBrevantoDlg::FlashEvents() {
    if (multiChannelMode_ == 0)
        return;
    const std::vector<ChannelRecord>& records = listPanel_->Records();
    const int inUse = std::clamp(players_.Context().channelsInUse, 0, kPaneCount);
    const int64_t base = listPanel_->PlaylistStart();
    bool changed = false;
    for (int i = grid_.FirstShown(); i < grid_.EndShown() && i < inUse; ++i) {
        const auto pane = static_cast<size_t>(i);
        const int record = paneRecord_[pane];
        const uint32_t normal = grid_.IsSelected(i) ? kFrameSelected : kFrameNormal;
        uint32_t colour = normal;
        bool inEvent = false;
        if (record >= 0 && static_cast<size_t>(record) < records.size()) {
            const int channel = PaneChannel(i);
            // Stays 0 while the channel has no handle, which puts the pane at the start of its own
            // list.
            int64_t t = 0;
            if (channel >= 0 && players_.Channel(channel).HasHandle())
                t = players_.Channel(channel).GetFilePlayTime();
            // The play time counts from the first recording of the channel's list.
            if (t >= 0 && paneListStart_[pane] > 0)
                t += paneListStart_[pane] - base;
            for (const EventRange& e : records[static_cast<size_t>(record)].events) {
                // Both sides count from the playlist's start. With the start at 1000, a channel
                // list starting at 1060 and a play time of 5, t is 65, which lies in an event from
                // 1063 to 1070 (63 to 70). Both ends belong to the event.
                if (e.kind > 0 && e.start - base <= t && t <= e.end - base) {
                    inEvent = true;
                    break;
                }
            }
        }
        int& counter = blink_[pane];
        // The counter goes 1, 2, 3 in the event colour and 4, 5 in the normal one; the next call
        // resets it to 0, also in the normal colour. That makes three steps on and three off.
        // Leaving the event resets it at once, so the next event starts lit.
        if (inEvent && counter <= 4) {
            ++counter;
            if (counter <= 3)
                colour = kFrameEvent;
        } else {
            counter = 0;
        }
        // Only a real change of colour asks for a repaint, so steps that keep the colour cost no
        // painting.
        if (grid_.FrameShown(i) && grid_.FrameColour(i) != colour) {
            grid_.SetFrameColour(i, colour);
            changed = true;
        }
    }
    if (changed)
        update();
}

QWidget* CBrevantoDlg::ControllerArea() const {
    return controller_;
}

void CBrevantoDlg::SetPaneShown(int pane, bool shown) {
    if (pane >= 0 && pane < kPaneCount) {
        panes_[static_cast<size_t>(pane)]->setVisible(shown);
    }
}

void CBrevantoDlg::ShowNoRecording(int pane) {
    if (pane >= 0 && pane < kPaneCount) {
        panes_[static_cast<size_t>(pane)]->ShowNoRecording();
    }
}

// ---- settings ----

void CBrevantoDlg::ApplyOsdAll(bool showName, bool showTime, int32_t posSeconds) {
    // The context is updated along with the players, so the two do not disagree about what is
    // shown.
    ChannelGroupContext& ctx = players_.Context();
    ctx.showName = showName;
    ctx.showTime = showTime;
    ctx.posSeconds = posSeconds;
    players_.ApplyOsdAll(showName, showTime, posSeconds);
}

void CBrevantoDlg::OpenSettings() {
    NVRSettingDlg::Context ctx;
    ctx.remoteSource = remoteSource_;
    const MediaItem* current = media_.GetCurrent();
    ctx.hasCurrentItem = current != nullptr;
    ctx.currentIsPlaylist = current != nullptr && current->kind == 2;
    ctx.currentHasCameraName = current != nullptr && !current->cameraName.isEmpty();
    NVRSettingDlg dlg(settings_, ctx, this);
    // Applied settings go to each place that keeps its own copy: the snapshot folder in the
    // context, the on-screen lines of the channels, and the search window when there is one. A new
    // consumer of a setting has to be added here as well as at start.
    dlg.SetAppliedHandler([this](const BrevantoSettings& s) {
        players_.Context().snapshotFolder = s.snapShotPath;
        ApplyOsdAll(s.showName, s.showTime, s.PosDisplayTime());
        if (search_) {
            search_->SetDisplaySwitches(s.showName, s.showName, s.showTime);
            search_->SetFolders(s.snapShotPath, s.aviPath);
        }
    });
    // A runner, when set, takes the place of the dialog's modal loop.
    if (settingsRunner_) {
        settingsRunner_(dlg);
    } else {
        dlg.exec();
    }
}

// ---- panes ----

void CBrevantoDlg::PaneClicked(int pane) {
    if (pane != grid_.Selected()) {
        grid_.Select(pane);
    }
}

// Switches between the grid and a single pane. Going in, the present grid size is remembered and
// the pane selected; coming back, that size is restored with the same selection. In single mode
// there is no grid to return to.
void CBrevantoDlg::PaneDoubleClicked(int pane) {
    if (multiChannelMode_ == 0) {
        return;
    }
    if (grid_.GridSize() == 1) {
        grid_.Layout(grid_.RememberedGridSize(), grid_.Selected());
    } else {
        grid_.SetRememberedGridSize(grid_.GridSize());
        grid_.Select(pane);
        grid_.Layout(1, pane);
    }
}

CMplayer* CBrevantoDlg::ChannelPlayer(int channel) {
    if (channel < 0 || channel >= CMPlayerManager::kChannels) {
        return nullptr;
    }
    return &players_.Channel(channel);
}

// ---- loading box ----

void CBrevantoDlg::ShowLoadingBox() {
    if (loadingBox_ == nullptr) {
        // Made once, and only when the animation is there; without it nothing is shown.
        const QString gif = AppPaths::Join(AppPaths::DataDir(), "mplayer/bar.gif");
        if (!QFileInfo::exists(gif)) {
            return;
        }
        loadingBox_ = new CLoadBarDlg(this);
        // After a failed Init the pointer goes back to null, which the other methods read as "no
        // box", and the next call tries again.
        if (!loadingBox_->Init()) {
            delete loadingBox_;
            loadingBox_ = nullptr;
            return;
        }
    }
    loadingBox_->CenterOverParent();
    loadingBox_->show();
    loadingShown_ = true;
}

bool CBrevantoDlg::StartDownload(const QString& url, const QString& target) {
    // Started first: a refused download returns with the window still enabled, as no Finished
    // would come to enable it again.
    if (!download_->Start(url, target)) {
        return false;
    }
    setEnabled(false);
    ShowLoadingBox();
    if (loadingBox_ != nullptr) {
        loadingBox_->SetProgress(0, 0);
    }
    return true;
}

// Undoes StartDownload. The download must no longer be busy at this point, or HideLoadingBox
// returns early and the box stays; closeEvent therefore cancels before it calls this.
void CBrevantoDlg::DownloadEnded() {
    if (loadingBox_ != nullptr) {
        loadingBox_->ClearProgress();
    }
    HideLoadingBox();
    setEnabled(true);
}

void CBrevantoDlg::HideLoadingBox() {
    // File checks and downloads share one box, so a check that ends during a download must not
    // take the box away.
    if (download_ != nullptr && download_->Busy()) {
        return;
    }
    loadingShown_ = false;
    if (loadingBox_ != nullptr) {
        loadingBox_->hide();
    }
}

// ---- closing ----

void CBrevantoDlg::ClearTempFolder(bool removeFolder) {
    const QString folder = AppPaths::PlaylistTempDir();
    QDir dir(folder);
    if (!dir.exists()) {
        return;
    }
    // Only the folder's own files are removed; subfolders are not entered.
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        dir.remove(name);
    }
    if (removeFolder) {
        QDir().rmdir(folder);  // only an empty folder goes; a subfolder keeps it
    }
}

void CBrevantoDlg::closeEvent(QCloseEvent* event) {
    if (PumpingWaitActive()) {
        // A worker is still opening or probing: close once its wait has ended.
        event->ignore();
        // closing_ makes repeated close requests during one wait queue a single retry. The retry
        // clears it before calling close(), so it can be put off again if another wait has begun
        // by then.
        if (!closing_) {
            closing_ = true;
            RunAfterPumpingWait([this] {
                closing_ = false;
                close();
            });
        }
        return;
    }
    if (download_->Busy()) {
        download_->Cancel();  // its temporary file goes with it
        DownloadEnded();
    }
    controller_->SoundOn();
    ClearTempFolder(true);
    CloseAllChannels();
    event->accept();
    // Sent last: it ends the event loop in CBrevantoApp::Run, and the players are closed by then.
    emit Closed();
}

void CBrevantoDlg::keyPressEvent(QKeyEvent* event) {
    // Escape takes the same way as the window's close button, so a running wait puts it off too.
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void CBrevantoDlg::contextMenuEvent(QContextMenuEvent* event) {
    // Right clicks that no child takes (the controller strip, the frames between the panes).
    windowMenu_->popup(event->globalPos());
    event->accept();
}

void CBrevantoDlg::ShowAbout() {
    CAboutDlg about(this);
    if (aboutRunner_) {
        aboutRunner_(about);
    } else {
        about.exec();
    }
}

// ---- drag and drop ----

void CBrevantoDlg::dragEnterEvent(QDragEnterEvent* event) {
    // Without this acceptance Qt delivers no drop, so a remote source refuses files from the
    // start.
    if (event->mimeData()->hasUrls() && !remoteSource_) {
        event->acceptProposedAction();
    }
}

void CBrevantoDlg::dropEvent(QDropEvent* event) {
    // Asked again because the state may have changed since the drag entered the window.
    if (remoteSource_ || IntakeBusy()) {
        return;
    }
    QStringList names;
    for (const QUrl& url : event->mimeData()->urls()) {
        // Only local files can be opened by path; other links of the drop are left out.
        if (url.isLocalFile()) {
            names << url.toLocalFile();
        }
    }
    event->acceptProposedAction();
    if (names.isEmpty()) {
        return;
    }
    // A drop that arrives while an open waits for its worker runs once that wait has ended.
    RunAfterPumpingWait([this, names] {
        // The names are captured by value because the drop event is gone when this runs late. The
        // busy test is repeated since another intake may have started in the meantime, and the
        // drop is then discarded.
        if (!IntakeBusy()) {
            OpenFiles(names);
        }
    });
}
