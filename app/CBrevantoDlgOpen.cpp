// The main window's file intake and the playback of media items: gathering, filtering,
// probing and appending files, the password gate, opening a recording in a free pane, and
// moving from item to item.
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <thread>

#include "app/AppPaths.h"
#include "app/CBrevantoDlg.h"
#include "app/CMPlayerCommandThread.h"
#include "app/CNVRListDlg.h"
#include "app/CPasswordDlg.h"
#include "app/CQuestionBox.h"
#include "app/CxSkinButton.h"
#include "app/EngineApi.h"
#include "app/LanguageCaptions.h"
#include "app/ParserMediaFileThread.h"
#include "app/RecordingNameTimes.h"
#include "app/WaitForObjectsPumpingMessages.h"

void CBrevantoDlg::OpenFiles(const QStringList& names) {
    if (IntakeBusy() || names.isEmpty()) {
        return;
    }
    const QStringList gathered = GatherFiles(names);
    AddMediaFiles(gathered);
}

QStringList CBrevantoDlg::GatherFiles(const QStringList& names) {
    // The auto-link question belongs to the user-interface thread: ask it before the worker
    // starts, once per gathering, when a recording is among the names.
    if (!settings_.autoLinkFile && settings_.showAutoLinkFileMsg) {
        const bool anyRecording = std::any_of(names.begin(), names.end(), [](const QString& n) {
            const int kind = KindFromExtension(n);
            return (kind == 0 || kind == 1) && !QFileInfo(n).isDir();
        });
        if (anyRecording) {
            bool ok = false;
            if (autoLinkQuestion_) {
                ok = autoLinkQuestion_();
            } else {
                CQuestionBox box(CQuestionBox::AutoLinkQuestion, &settings_.showAutoLinkFileMsg,
                                 this);
                ok = box.exec() == QDialog::Accepted;
            }
            settings_.autoLinkFile = ok;
            // The answer and the "ask again" switch last beyond this run.
            WriteSettings(AppPaths::SettingsFile(), settings_, false);
        }
    }
    ShowLoadingBox();
    gatherBusy_ = true;
    QStringList out;
    CompletionEvent done;
    const bool autoLink = settings_.autoLinkFile;
    // The worker reads only its own copy of the names and writes only out, which this thread
    // reads after the event was signalled and the worker joined.
    std::thread worker([&out, &done, names, autoLink] {
        out = GatherMediaNames(names, autoLink);
        done.Signal();
    });
    WaitForObjectsPumpingMessages({&done});
    worker.join();
    gatherBusy_ = false;
    HideLoadingBox();
    return out;
}

void CBrevantoDlg::AddMediaFiles(const QStringList& files) {
    bool playlist = false;
    QStringList names = FilterMediaNames(files, &playlist);
    if (names.isEmpty()) {
        return;
    }
    if (settings_.autoLinkFile) {
        // Paths are case-sensitive: only the very same path counts as already listed.
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [this](const QString& n) { return media_.ContainsPath(n); }),
                    names.end());
        if (names.isEmpty()) {
            return;
        }
    }
    const MediaItem* current = media_.GetCurrent();
    if (playlist || (current && current->kind == 2)) {
        if (players_.GetGroupState() != ChannelIdle) {
            controller_->SetStopRequested(true);
            if (multiChannelMode_ == 0) {
                media_.SetCurrentIndex(-1);
            }
            controller_->StopAll();  // resets the panel and calls back StopAll
        }
        media_.Clear();
    }
    std::sort(names.begin(), names.end(), CompareFileNames);
    ProbeFiles(names);
    if (playlist) {
        multiChannelMode_ = 1;
        players_.Context().multiChannelMode = 1;
        rememberedPassword_.clear();
        if (!media_.IsEmpty()) {
            media_.SetCurrentIndex(0);
        }
        OpenItem(media_.GetCurrent());
        return;
    }
    multiChannelMode_ = 0;
    players_.Context().multiChannelMode = 0;
    listPanel_->SetViewMode(0);
    listPanel_->LayoutControls();
    RefreshFileList(true);
    LayoutChildren();
    if (media_.GetCurrent() == nullptr) {
        PlayItemAt(-1);
    }
}

void CBrevantoDlg::ProbeFiles(const QStringList& names) {
    if (probeBusy_ || names.isEmpty()) {
        return;
    }
    ShowLoadingBox();
    probeBusy_ = true;
    std::vector<std::unique_ptr<ParserMediaFileThread>> jobs;
    jobs.reserve(static_cast<size_t>(names.size()));
    int number = 1;
    for (const QString& name : names) {
        jobs.push_back(
            std::make_unique<ParserMediaFileThread>(std::make_unique<MediaItem>(name), number++));
    }
    ProbeBatch::Options options;
    options.maxThreads = probeThreads_;
    options.minimumMs = probeMinimumMs_;
    options.mayStartThread = mayStartThread_;
    ProbeBatch batch(std::move(jobs), options);
    CompletionEvent done;
    batch.Start(&done);
    WaitForObjectsPumpingMessages({&done});
    batch.Join();
    lastProbePeak_ = batch.PeakConcurrency();
    lastProbeThreads_ = batch.ThreadsStarted();
    // Results in job order, appended and reported here, on the user-interface thread.
    QString failures;
    for (auto& job : batch.Jobs()) {
        if (job->Result() == kProbeAccepted) {
            media_.Append(job->TakeItem());
        } else {
            failures +=
                QStringLiteral("%1 [%2]\r\n").arg(job->Item()->GetFileName()).arg(job->Result());
        }
    }
    probeBusy_ = false;
    HideLoadingBox();
    if (!failures.isEmpty()) {
        ShowLanguageMessage(this, QStringLiteral("WrongFormat"), failures);
    }
}

bool CBrevantoDlg::CheckItemPassword(MediaItem* item) {
    if (item == nullptr) {
        return false;
    }
    if (item->CheckPassword(rememberedPassword_)) {
        return true;
    }
    QString accepted;
    bool ok = false;
    if (passwordPrompt_) {
        ok = passwordPrompt_(*item, &accepted);
    } else {
        CPasswordDlg dlg(item->path, item->password, this);
        ok = dlg.exec() == QDialog::Accepted;
        accepted = dlg.AcceptedText();
    }
    // Only the right password opens the item, whatever the prompt says.
    if (!ok || !item->CheckPassword(accepted)) {
        return false;
    }
    rememberedPassword_ = accepted;
    return true;
}

void CBrevantoDlg::OpenItemInFreePane(MediaItem* item) {
    if (item == nullptr) {
        return;
    }
    if (players_.CurrentChannel() >= 0) {
        players_.Channel(players_.CurrentChannel()).Close();
    }
    std::array<int, kPaneCount> status{};
    for (int i = 0; i < kPaneCount; ++i) {
        CMplayer& ch = players_.Channel(i);
        status[static_cast<size_t>(i)] = ch.HasHandle() ? ch.GetStatus() : -1;
    }
    const int i = ChooseFreePane(status);
    players_.SetCurrentChannel(i);
    CVideoDlg* pane = panes_[static_cast<size_t>(i)];
    pane->SetBoundChannel(i);
    grid_.Select(i);
    grid_.Layout(0, i);

    CMplayer& channel = players_.Channel(i);
    channel.SetFiles(item->path, QString(), item->cameraName);
    channel.SetSideFilePaths(
        FindSideFile(item->subPath, item->path, item->cameraName, ".sub"),
        FindSideFile(item->gpsPath, item->path, item->cameraName, ".gps"),
        FindSideFile(item->metadataPath, item->path, item->cameraName, ".metadata"));
    channel.SetPane(pane);
    pane->RebuildMenu();
    if (item->startOffset != 0) {
        channel.SetStartOffset(static_cast<int64_t>(item->startOffset));
    }
    {
        CompletionEvent done;
        CMPlayerCommandThread command;
        command.command = CMPlayerCommandThread::kOpen;
        command.player = &channel;
        command.doneEvent = &done;
        command.showName = settings_.showName;
        command.showTime = settings_.showTime;
        command.posSeconds = settings_.PosDisplayTime();
        command.Start();
        WaitForObjectsPumpingMessages({&done});
    }
    if (speedFactor_ != 1.0) {
        channel.SetSpeed(static_cast<float>(speedFactor_));
    }
}

bool CBrevantoDlg::OpenItem(MediaItem* item) {
    if (item == nullptr) {
        return false;
    }
    if (item->kind == 2) {
        return OpenPlaylistItem(item);
    }
    if (item->kind != 0 && item->kind != 1) {
        return false;
    }
    if (item->path.isEmpty()) {
        return false;
    }
    if (!item->remote && !fileCheck_.CheckFileExistsAsync(item->path)) {
        if (missingFileNotice_) {
            if (missingNotice_) {
                missingNotice_();
            } else {
                CQuestionBox box(CQuestionBox::FileMissingNotice, &missingFileNotice_, this);
                box.exec();
            }
        }
        item->missing = 1;
        listPanel_->UpdateFileEntry(media_.IndexOf(item), false);
        controller_->ClearPickers();
        return false;
    }
    if (!CheckItemPassword(item)) {
        return false;
    }
    item->missing = 0;
    media_.SetCurrent(item);
    RefreshFileList(false);
    LayoutChildren();
    ShowSingleItemSpan(*item);
    // Nothing else can be started while the recording opens, and pane 0 shows no stale picture
    // meanwhile; the open lays out the pane it chooses.
    panes_[0]->hide();
    setEnabled(false);
    Play();
    setEnabled(true);
    if (multiChannelMode_ != 0 || players_.CurrentChannel() <= 0) {
        panes_[0]->show();
    }
    RefreshFileList(false);
    // Focus given to the pane while the window was disabled did not take.
    if (players_.CurrentChannel() >= 0 && !controller_->StopRequested()) {
        panes_[static_cast<size_t>(players_.CurrentChannel())]->setFocus();
    }
    return true;
}

void CBrevantoDlg::ShowSingleItemSpan(const MediaItem& item) {
    // One recording fills the video area: no pane split; the pickers show its own span when
    // the recording knows it, and take no input (they bound a playlist's span only).
    SetSplitButtonsEnabled(false);
    for (QDateTimeEdit* picker :
         {controller_->Picker(kCtlStartPicker), controller_->Picker(kCtlEndPicker)}) {
        picker->setEnabled(false);
    }
    if (item.startTime > 0 && item.endTime > 0) {
        controller_->SetStartTime(item.startTime);
        controller_->SetEndTime(item.endTime);
    } else {
        controller_->ClearPickers();
    }
}

void CBrevantoDlg::Play() {
    controller_->Play();  // calls back PlayCurrent between its own steps
}

bool CBrevantoDlg::PlayCurrent() {
    if (!media_.IsEmpty() && media_.CurrentIndex() < 0) {
        media_.SetCurrentIndex(0);
    }
    MediaItem* item = media_.GetCurrent();
    if (item != nullptr && item->kind == 2) {
        return PlayPlaylist(item);
    }
    if (item == nullptr || (item->kind != 0 && item->kind != 1)) {
        return false;
    }
    ShowLoadingBox();
    OpenItemInFreePane(item);
    HideLoadingBox();
    // A stop that arrived while the open waited for its worker has run as the wait ended: it
    // closed the channel, so the controller must not go on to show it as playing.
    if (controller_->StopRequested()) {
        return false;
    }
    if (players_.CurrentChannel() >= 0) {
        panes_[static_cast<size_t>(players_.CurrentChannel())]->setFocus();
        grid_.Select(players_.CurrentChannel());
    }
    return true;
}

void CBrevantoDlg::PlayItemAt(int index) {
    for (;;) {
        controller_->StopProgressTimer();
        // Whether the selected pane's channel plays (or is ready): an explicit item that fails
        // to open leaves it playing, with its progress.
        const int selectedChannel = PaneChannel(grid_.Selected());
        bool wasRunning = false;
        if (selectedChannel >= 0) {
            const CMplayer& ch = players_.Channel(selectedChannel);
            const int status = ch.HasHandle() ? ch.GetStatus() : -1;
            wasRunning = status == 1 || status == 2 || status == 3 || status == 5;
        }
        const bool next = index < 0;
        if (next) {
            index = media_.CurrentIndex() + 1;
        }
        if (index >= media_.Count()) {
            HideLoadingBox();
            controller_->SetStopRequested(true);
            if (multiChannelMode_ == 0) {
                media_.SetCurrentIndex(-1);
            }
            controller_->StopAll();  // resets the panel and calls back StopAll
            RefreshFileList(true);
            return;
        }
        if (next) {
            ShowLoadingBox();
            if (media_.CurrentIndex() >= 0) {
                listPanel_->UpdateFileEntry(media_.CurrentIndex(), false);
            }
            listPanel_->UpdateFileEntry(index, true);
        }
        if (OpenItem(media_.At(index))) {
            HideLoadingBox();
            return;
        }
        if (next) {
            media_.SetCurrentIndex(index);  // skip the failed item
            index = -1;
            continue;
        }
        HideLoadingBox();
        if (!wasRunning) {
            return;
        }
        const int nowSelected = PaneChannel(grid_.Selected());
        if (nowSelected < 0 || players_.Channel(nowSelected).GetState() == ChannelIdle) {
            // The recording that played ended meanwhile (say, during the missing-file notice):
            // move on from it.
            index = -1;
            continue;
        }
        // The recording that plays goes on: its seek bar and its end are followed again.
        controller_->StartProgressTimer();
        return;
    }
}

void CBrevantoDlg::StopAll() {
    if (muted_) {
        const int ch = PaneChannel(grid_.Selected());
        if (ch >= 0) {
            SetChannelSound(ch, true);
        }
    }
    players_.CloseAll();
    speedFactor_ = 1.0;
    HideLoadingBox();
    grid_.DrawFrames();
}

bool CBrevantoDlg::OpenPlaylistItem(MediaItem* item) {
    if (!listPanel_->LoadPlaylist(item)) {
        return false;
    }
    listPanel_->BuildGroupList();
    listPanel_->FillCameraTree();
    media_.SetCurrent(item);
    for (QDateTimeEdit* picker :
         {controller_->Picker(kCtlStartPicker), controller_->Picker(kCtlEndPicker)}) {
        picker->setEnabled(true);
    }
    controller_->SetStartTime(listPanel_->PlaylistStart());
    controller_->SetEndTime(listPanel_->PlaylistEnd());
    if (CxSkinButton* play = controller_->Button(kCtlPlay)) {
        play->setEnabled(false);  // CheckFirstCameras enables it when it ticks a camera
    }
    if (listPanel_->ViewMode() != 1) {
        listPanel_->SetViewMode(1);
        listPanel_->LayoutControls();
    }
    LayoutChildren();
    SetSplitButtonsEnabled(true);
    panes_[0]->setFocus();
    grid_.Select(0);
    controller_->Wait(250);  // the tree settles before its first cameras are ticked
    const int n = listPanel_->CheckFirstCameras();
    controller_->SetSplit(n < 2 ? 1 : n < 5 ? 4 : n < 10 ? 9 : 16);
    return true;
}

namespace {

// Start of the first recording a list file names; 0 when it names none that carries times.
int64_t FirstListedStart(const QString& listPath) {
    QFile list(listPath);
    if (!list.open(QIODevice::ReadOnly)) {
        return 0;
    }
    // Lines are whole paths; a bounded read still finds the first one.
    for (int i = 0; i < 64 && !list.atEnd(); ++i) {
        const QString line = QString::fromUtf8(list.readLine(64 * 1024)).trimmed();
        if (!line.isEmpty()) {
            int64_t start = 0;
            ReadRecordingNameStart(line, start);
            return start;
        }
    }
    return 0;
}

}  // namespace

bool CBrevantoDlg::PlayPlaylist(MediaItem* item) {
    ShowLoadingBox();
    QFile::remove(AppPaths::Join(AppPaths::PlaylistTempDir(), "CtrlTime"));
    grid_.Layout(1, 0);
    // Nothing else starts while the probes of the recordings run.
    setEnabled(false);
    const bool built =
        listPanel_->BuildCameraFileLists(item, controller_->StartTime(), controller_->EndTime());
    setEnabled(true);
    ChannelGroupContext& ctx = players_.Context();
    ctx.playlist.clear();
    paneRecord_.fill(-1);
    paneListStart_.fill(0);
    blink_.fill(0);
    const std::vector<ChannelRecord>& records = listPanel_->Records();
    for (size_t i = 0; built && i < records.size(); ++i) {
        const ChannelRecord& r = records[i];
        if (!r.checked || ctx.playlist.size() >= static_cast<size_t>(kPaneCount)) {
            continue;
        }
        PlaylistChannel c;
        c.cameraEntryName = r.cameraEntryName;
        c.listFilePath = r.listFilePath;
        c.posPath = r.posPath;
        c.gpsPath = r.gpsPath;
        c.metadataPath = r.metadataPath;
        c.startOffset = r.startOffset;
        paneRecord_[ctx.playlist.size()] = static_cast<int>(i);
        paneListStart_[ctx.playlist.size()] = FirstListedStart(r.listFilePath);
        ctx.playlist.push_back(c);
    }
    ctx.channelsInUse = static_cast<int>(ctx.playlist.size());
    if (!built || ctx.channelsInUse == 0) {
        HideLoadingBox();
        return false;
    }
    players_.OpenAll();
    HideLoadingBox();
    if (controller_->StopRequested()) {
        return false;
    }
    grid_.Select(0);
    const int n = ctx.channelsInUse;
    controller_->SetSplit(n == 1 ? 1 : n <= 4 ? 4 : n <= 9 ? 9 : 16);
    panes_[0]->setFocus();
    return true;
}
