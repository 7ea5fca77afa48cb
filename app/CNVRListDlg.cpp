/*
 * Shows either the media file list or the camera tree of a playlist in a side panel whose left
 * edge can be dragged. A playlist passes through LoadPlaylist, BuildGroupList and FillCameraTree
 * in that order, since the tree is built from records_ and groups_. Ticks are then mirrored into
 * the records' checked flags, and BuildCameraFileLists turns the records into lists on disk.
 * Opening and deleting files go through single-shot timers and RunAfterPumpingWait, so they do not
 * run inside another open's wait.
 */
#include "app/CNVRListDlg.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>
#include <QTreeWidget>
#include <algorithm>

#include "app/AppPaths.h"
#include "app/CControllerDlg.h"
#include "app/CMPlayerManager.h"
#include "app/CVideoManager.h"
#include "app/CxSkinButton.h"
#include "app/EngineApi.h"
#include "app/LanguageCaptions.h"
#include "app/MediaItem.h"
#include "app/ProbeOnPool.h"
#include "app/WaitForObjectsPumpingMessages.h"

namespace {

constexpr int kRecordRole = Qt::UserRole + 1;  // a camera item's record index
const QString kPlayMark = QString::fromUtf8(" \u25B6 ");
const QString kPauseMark = QStringLiteral(" || ");

}  // namespace

// Builds the row as mark, missing note and name. For a current, paused, missing file "a.da" with
// the note "gone" the result is " || (gone) a.da".
QString FormatFileEntryText(const QString& fileName, bool current, bool paused, bool missing,
                            const QString& missingText) {
    QString text;
    if (current)
        text += paused ? kPauseMark : kPlayMark;
    if (missing)
        text += u'(' + missingText + QStringLiteral(") ");
    return text + fileName;
}

int ClampListPanelWidth(int width) {
    return std::clamp(width, CNVRListDlg::kMinWidth, CNVRListDlg::kMaxWidth);
}

CNVRListDlg::CNVRListDlg(IListPanelHost& host, QWidget* parent) : QWidget(parent), host_(host) {
    setObjectName(QStringLiteral("listPanelArea"));
    // Tells Qt not to clear the background, so paintEvent has to fill the whole rectangle itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Delivers moves without a pressed button, which the resize cursor over the left border needs.
    setMouseTracking(true);
    const QString art = AppPaths::Join(AppPaths::DataDir(), "art");
    auto bg = std::make_unique<QSvgRenderer>(AppPaths::Join(art, "list_panel.svg"));
    // If the artwork cannot be loaded, background_ stays null and the panel is painted as a plain
    // fill.
    if (bg->isValid())
        background_ = std::move(bg);
    groupIcon_ = QIcon(AppPaths::Join(art, "list_group.svg"));
    cameraIcon_ = QIcon(AppPaths::Join(art, "list_camera.svg"));

    tree_ = new QTreeWidget(this);
    tree_->setObjectName(QStringLiteral("cameraTree"));
    tree_->setHeaderHidden(true);
    tree_->setIconSize(QSize(25, 25));
    tree_->setRootIsDecorated(true);
    tree_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    tree_->header()->setStretchLastSection(false);
    // Qt raises itemChanged for changes made by code too. updatingTree_ keeps those from being
    // handled as clicks by the user.
    connect(tree_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
        if (!updatingTree_ && column == 0)
            OnCameraItemToggled(item);
    });

    fileList_ = new QListWidget(this);
    fileList_->setObjectName(QStringLiteral("fileList"));
    fileList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    fileList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Lets eventFilter see Delete and Ctrl+A before the list widget does.
    fileList_->installEventFilter(this);
    fileList_->hide();
    connect(fileList_, &QListWidget::itemDoubleClicked, this, [this] { OnDoubleClickFileList(); });

    // Starting a running timer restarts it, so several quick requests end in one call.
    openTimer_.setSingleShot(true);
    connect(&openTimer_, &QTimer::timeout, this, [this] {
        // Inside an open's wait the item it opens is still in use: open after the wait.
        RunAfterPumpingWait([this] { OpenPendingEntry(); });
    });
    deleteTimer_.setSingleShot(true);
    connect(&deleteTimer_, &QTimer::timeout, this,
            [this] { RunAfterPumpingWait([this] { DeleteSelectedFiles(); }); });
    LayoutControls();
}

CNVRListDlg::~CNVRListDlg() {
    FreeChannelRecords();
}

bool CNVRListDlg::Ask(const QString& text, bool okCancel) {
    // An installed messageBox_ answers instead of the modal box. With the real box, anything but
    // OK counts as no.
    if (messageBox_)
        return messageBox_(text, okCancel);
    QMessageBox box(QMessageBox::NoIcon, QString(), text,
                    okCancel ? QMessageBox::Ok | QMessageBox::Cancel : QMessageBox::Ok, this);
    return box.exec() == QMessageBox::Ok;
}

void CNVRListDlg::SetPlayEnabled(bool enabled) {
    if (CControllerDlg* c = host_.Controller())
        if (CxSkinButton* play = c->Button(kCtlPlay))
            play->setEnabled(enabled);
}

// ---------------------------------------------------------------- faces and sizing

void CNVRListDlg::LayoutControls() {
    // Tree and list share one rectangle, and viewMode_ decides which is visible. A panel of 300 by
    // 400 gives 280 by 365 at (10, 30); the lower bound of 0 keeps a tiny panel from producing
    // negative sizes.
    const QRect r(10, 30, std::max(0, width() - 20), std::max(0, height() - 35));
    tree_->setGeometry(r);
    fileList_->setGeometry(r);
    if (viewMode_ == 0) {
        fileList_->show();
        tree_->hide();
    } else if (viewMode_ == 1) {
        tree_->show();
        fileList_->hide();
    }
}

void CNVRListDlg::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), QColor(30, 33, 38));
    if (background_) {
        // The artwork at its own size from the top-left corner; its lowest band stretched over
        // the rest of a taller panel.
        const QSize art = background_->defaultSize();
        background_->render(&p, QRectF(0, 0, art.width(), art.height()));
        if (height() > art.height())
            background_->render(&p, QRectF(0, art.height(), width(), height() - art.height()));
    }
}

void CNVRListDlg::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    LayoutControls();
}

void CNVRListDlg::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && event->position().x() <= kSizingBorder) {
        // Global coordinates are used because the panel's own left edge moves during the drag,
        // which would shift local positions.
        dragStartX_ = static_cast<int>(event->globalPosition().x());
        dragStartWidth_ = width();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void CNVRListDlg::mouseMoveEvent(QMouseEvent* event) {
    // A non-negative dragStartX_ marks a drag in progress. Started at x 1000 with width 300, a
    // pointer at 950 asks for 300 + 1000 - 950 = 350, which is then clamped.
    if (dragStartX_ >= 0) {
        // The right edge stays; the left edge follows the pointer within the limits.
        const int w = dragStartWidth_ + dragStartX_ - static_cast<int>(event->globalPosition().x());
        host_.SetListPanelWidth(ClampListPanelWidth(w));
        event->accept();
        return;
    }
    setCursor(event->position().x() <= kSizingBorder ? Qt::SizeHorCursor : Qt::ArrowCursor);
    QWidget::mouseMoveEvent(event);
}

void CNVRListDlg::mouseReleaseEvent(QMouseEvent* event) {
    if (dragStartX_ >= 0 && event->button() == Qt::LeftButton) {
        dragStartX_ = -1;
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

// ---------------------------------------------------------------- playlist

bool CNVRListDlg::LoadPlaylist(MediaItem* item) {
    if (item == nullptr)
        return false;
    // The old records go before the new file is read, so a failed load leaves no cameras. Tree
    // items from before may still carry old indices, which RecordOf checks against the current
    // record count.
    FreeChannelRecords();
    PlaylistContent content;
    const PlaylistLoadResult result =
        LoadPlaylistFile(item->path, AppPaths::PlaylistTempDir(), &content);
    if (result != PlaylistLoadResult::kLoaded) {
        Ask(PlaylistLoadMessage(result), false);
        return false;
    }
    item->remote = content.http ? 1 : 0;
    playlistStart_ = content.startTime;
    playlistEnd_ = content.endTime;
    records_ = std::move(content.records);
    return true;
}

void CNVRListDlg::FreeChannelRecords() {
    records_.clear();
    checkedCount_ = 0;
}

// Collects the distinct group names in order of first appearance. It has to run after each load
// and before FillCameraTree, which creates one top-level item per name.
void CNVRListDlg::BuildGroupList() {
    groups_.clear();
    for (const ChannelRecord& r : records_) {
        const QString group = DeriveCameraEntryTexts(r.cameraEntryName).groupPart;
        if (!groups_.contains(group))
            groups_ << group;
    }
}

bool CNVRListDlg::FillCameraTree() {
    // An empty record list is reported and the tree keeps its former content.
    if (records_.empty()) {
        Ask(QStringLiteral("Return -4"), false);
        return false;
    }
    // Held during the whole rebuild, because setting flags, texts and check states raises
    // itemChanged for each item.
    updatingTree_ = true;
    labels_.clear();
    tree_->clear();
    std::vector<QTreeWidgetItem*> groupItems;
    for (const QString& group : groups_) {
        auto* g = new QTreeWidgetItem(tree_);
        const qsizetype underscore = group.lastIndexOf(u'_');
        // The part after the last underscore is hidden: "North_2" is shown as "North". A group
        // name without an underscore gets an empty text.
        g->setText(0, underscore >= 0 ? group.left(underscore) : QString());
        g->setIcon(0, groupIcon_);
        g->setFlags(g->flags() | Qt::ItemIsUserCheckable);
        g->setCheckState(0, Qt::Unchecked);
        groupItems.push_back(g);
    }
    for (size_t i = 0; i < records_.size(); ++i) {
        const CameraEntryTexts t = DeriveCameraEntryTexts(records_[i].cameraEntryName);
        // Finds the parent by position, as groupItems has the same order as groups_. The bound of
        // 0 covers a name that is not found, but still needs at least one group, so groups_ must
        // come from these same records.
        const qsizetype g = groups_.lastIndexOf(t.groupPart);
        labels_ << t.label;
        auto* c = new QTreeWidgetItem(groupItems[static_cast<size_t>(std::max<qsizetype>(g, 0))]);
        c->setText(0, t.shownText);
        c->setIcon(0, cameraIcon_);
        // The item stores an index, not a pointer, so the order of records_ must not change while
        // the tree is in use.
        c->setData(0, kRecordRole, static_cast<int>(i));
        c->setFlags(c->flags() | Qt::ItemIsUserCheckable);
        c->setCheckState(0, Qt::Unchecked);
        c->parent()->setExpanded(true);
    }
    updatingTree_ = false;
    return true;
}

// Gives the record index of a camera item, or -1. Group items carry no data under kRecordRole, so
// the conversion fails for them; a null item and an index beyond the current records give -1 as
// well.
int CNVRListDlg::RecordOf(const QTreeWidgetItem* item) const {
    bool ok = false;
    const int r = item ? item->data(0, kRecordRole).toInt(&ok) : -1;
    return ok && r >= 0 && static_cast<size_t>(r) < records_.size() ? r : -1;
}

void CNVRListDlg::SetItemChecked(QTreeWidgetItem* item, bool checked) {
    // The former value is restored rather than cleared, so a call made during a larger update does
    // not end that update's protection early.
    const bool was = updatingTree_;
    updatingTree_ = true;
    item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
    updatingTree_ = was;
}

void CNVRListDlg::SetCameraChecked(int record, bool checked) {
    // The -1 that RecordOf gives for a group or an outdated item is ignored here.
    if (record >= 0 && static_cast<size_t>(record) < records_.size())
        records_[static_cast<size_t>(record)].checked = checked;
}

void CNVRListDlg::CountCheckedCameras() {
    // Counted afresh from the records, so ticking the same camera twice cannot push the count off.
    checkedCount_ = static_cast<int>(
        std::count_if(records_.begin(), records_.end(), [](const auto& r) { return r.checked; }));
}

int CNVRListDlg::CheckFirstCameras() {
    QTreeWidgetItem* first = tree_->topLevelItem(0);
    if (first != nullptr && first->childCount() > 0) {
        // Ticks cameras in tree order until kMaxChecked is reached. If the limit were 4, two
        // groups of 3 would end with the first group fully ticked, one camera ticked in the
        // second, and the second group's own box empty.
        for (int g = 0; g < tree_->topLevelItemCount() && checkedCount_ < kMaxChecked; ++g) {
            QTreeWidgetItem* group = tree_->topLevelItem(g);
            bool full = false;
            for (int c = 0; c < group->childCount(); ++c) {
                QTreeWidgetItem* child = group->child(c);
                SetItemChecked(child, true);
                SetCameraChecked(RecordOf(child), true);
                CountCheckedCameras();
                if (checkedCount_ >= kMaxChecked) {
                    full = true;  // stops at once, the group itself left unticked
                    break;
                }
            }
            if (!full)
                SetItemChecked(group, true);
        }
    }
    if (checkedCount_ <= 0)
        checkedCount_ = 0;
    SetPlayEnabled(checkedCount_ > 0);
    return checkedCount_;
}

// Applies a group's tick to its cameras and tells whether any camera changed. The limit holds for
// ticking only, so a group may end up partly ticked; unticking always goes through.
bool CNVRListDlg::CheckGroupCameras(QTreeWidgetItem* group, bool checked) {
    group->setExpanded(true);
    bool changed = false;
    for (int c = 0; c < group->childCount(); ++c) {
        QTreeWidgetItem* child = group->child(c);
        const bool isChecked = child->checkState(0) == Qt::Checked;
        if ((checked && checkedCount_ < kMaxChecked && !isChecked) || (!checked && isChecked)) {
            SetItemChecked(child, checked);
            SetCameraChecked(RecordOf(child), checked);
            // Recounted inside the loop because the limit test for the next camera reads
            // checkedCount_.
            CountCheckedCameras();
            changed = true;
        }
    }
    return changed;
}

// Qt has already changed the box when this runs, so refusing a click means setting the old state
// back. SetItemChecked does that without coming back here.
void CNVRListDlg::OnCameraItemToggled(QTreeWidgetItem* item) {
    if (item == nullptr)
        return;
    const bool checked = item->checkState(0) == Qt::Checked;
    // Cameras can be ticked in multi-channel mode 1 only; in other modes the click is undone.
    if (host_.MultiChannelModeValue() != 1) {
        SetItemChecked(item, !checked);
        return;
    }
    const ChannelPlayState state = host_.Players().GetGroupState();
    // The value 1, which has no name in ChannelPlayState, is treated like idle. Any other state
    // means the channels are in use, so the user has to agree to a stop before the selection
    // changes.
    if (state != ChannelIdle && static_cast<int>(state) != 1) {
        if (!Ask(
                QStringLiteral("This action will cause playback to stop. Do you want to continue?"),
                true)) {
            SetItemChecked(item, !checked);
            return;
        }
        if (CControllerDlg* c = host_.Controller())
            c->Stop();
    }
    tree_->setCurrentItem(item);
    if (item->childCount() > 0) {
        // A group tick that changed no camera, because the limit was reached or all were ticked
        // already, is taken back.
        if (!CheckGroupCameras(item, checked) && checked)
            SetItemChecked(item, false);
    } else if (checked && checkedCount_ >= kMaxChecked) {
        // At the limit just the box is reset; the camera's record was never marked, so no recount
        // is needed.
        SetItemChecked(item, false);
    } else {
        SetCameraChecked(RecordOf(item), checked);
        CountCheckedCameras();
    }
    if (checkedCount_ >= 1) {
        SetPlayEnabled(true);
    } else {
        checkedCount_ = 0;
        SetPlayEnabled(false);
    }
}

// Writes the per-camera lists and then checks the password of the items that were found good. The
// result is false without records or item, or at the first password refused; a format failure is
// shown to the user but does not by itself make it false.
bool CNVRListDlg::BuildCameraFileLists(MediaItem* item, int64_t r0, int64_t r1) {
    if (records_.empty() || item == nullptr)
        return false;
    // An installed runner replaces the default ProbeOnPool.
    const ProbeRunner runner = probeRunner_ ? probeRunner_ : ProbeRunner(ProbeOnPool);
    CameraListsOutcome out =
        WriteCameraFileLists(records_, item->path, AppPaths::PlaylistTempDir(), r0, r1, runner);
    if (out.remoteLine)
        host_.NoteRemoteSource();
    if (!out.failureText.isEmpty())
        ShowLanguageMessage(nullptr, QStringLiteral("WrongFormat"), out.failureText);
    bool ok = true;
    for (const auto& good : out.goodItems) {
        if (good->remote)
            item->remote = 1;
        if (!host_.CheckItemPassword(good.get())) {
            ok = false;
            break;
        }
    }
    return ok;
}

// ---------------------------------------------------------------- file list

QString CNVRListDlg::FormatFileEntry(const QString& fileName, bool current, bool missing) const {
    bool paused = false;
    if (current) {
        // The paused mark follows the channel bound to the selected pane. Without such a channel,
        // or without an engine player in it, the current entry gets the play mark.
        const int pane = host_.PaneGrid().Selected();
        const int channel = pane >= 0 && pane < kPaneCount ? host_.PaneChannel(pane) : -1;
        if (channel >= 0) {
            CMplayer& player = host_.Players().Channel(channel);
            paused = player.HasHandle() && player.GetStatus() == TarvPlayerStatusPaused;
        }
    }
    const QString missingText =
        missing ? LanguageCaptions::Caption(QStringLiteral("FileMissing"),
                                            QStringLiteral("File is not existed"))
                : QString();
    return FormatFileEntryText(fileName, current, paused, missing, missingText);
}

void CNVRListDlg::UpdateFileEntry(int index, bool current) {
    MediaItem* item = host_.Media().At(index);
    if (item == nullptr || index >= fileList_->count())
        return;
    fileList_->item(index)->setText(FormatFileEntry(item->GetFileName(), current, item->missing));
    if (current) {
        // NoUpdate moves the current row without clearing what the user has selected.
        fileList_->setCurrentRow(index, QItemSelectionModel::NoUpdate);
        fileList_->item(index)->setSelected(true);
        markedRow_ = index;
    } else if (markedRow_ == index) {
        markedRow_ = -1;
    }
}

void CNVRListDlg::RefreshFileList(bool full) {
    MediaList& media = host_.Media();
    // A differing row count forces a rebuild, since the rows would no longer line up with the
    // media items. Otherwise just the old and the new current row are rewritten, which keeps
    // selection and scroll position.
    if (full || fileList_->count() != media.Count()) {
        fileList_->clear();
        markedRow_ = -1;
        const int current = media.CurrentIndex();
        for (int i = 0; i < media.Count(); ++i) {
            const MediaItem* item = media.At(i);
            fileList_->addItem(FormatFileEntry(item ? item->GetFileName() : QString(), i == current,
                                               item && item->missing));
            if (i == current) {
                fileList_->setCurrentRow(i);
                markedRow_ = i;
            }
        }
        UpdateFileListExtent();
    } else {
        // The old mark has to go first. In the reverse order markedRow_ would already name the new
        // row, and this step would remove the mark just set.
        if (markedRow_ >= 0)
            UpdateFileEntry(markedRow_, false);
        if (media.CurrentIndex() != -1)
            UpdateFileEntry(media.CurrentIndex(), true);
    }
    fileList_->viewport()->update();
}

void CNVRListDlg::UpdateFileListExtent() {
    // The list's horizontal scroll bar follows the longest entry by itself.
    fileList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}

void CNVRListDlg::OnDoubleClickFileList() {
    // The row is noted now and opened when the timer fires; a later double click replaces it.
    pendingEntry_ = fileList_->currentRow();
    openTimer_.start(kOpenDelayMs);
}

void CNVRListDlg::OpenPendingEntry() {
    // Taken and cleared at once, so a repeated call finds -1 and does nothing.
    const int entry = pendingEntry_;
    pendingEntry_ = -1;
    MediaList& media = host_.Media();
    // The list may have shrunk during the delay, so the row is checked again. Double-clicking the
    // entry that is already current has no effect.
    if (entry < 0 || entry == media.CurrentIndex() || entry >= media.Count())
        return;
    CControllerDlg* c = host_.Controller();
    if (c == nullptr)
        return;
    c->StopProgressTimer();
    // Reverse play is given up by returning to normal speed before the new item starts.
    if (c->Reverse())
        host_.SetSpeedFactor(1.0);
    c->ResetRewindButton();
    c->PlayItemAt(entry);
}

void CNVRListDlg::DeleteSelectedFiles() {
    MediaList& media = host_.Media();
    // Items are collected as pointers because row numbers shift with each removal.
    std::vector<const MediaItem*> doomed;
    for (const QListWidgetItem* entry : fileList_->selectedItems()) {
        const int row = fileList_->row(entry);
        if (const MediaItem* item = media.At(row))
            doomed.push_back(item);
    }
    if (doomed.empty())
        return;
    const MediaItem* current = media.GetCurrent();
    const bool currentGoes = std::find(doomed.begin(), doomed.end(), current) != doomed.end();
    std::vector<const MediaItem*> followers;
    // The surviving items after the current one are noted before anything is removed. With A, B,
    // C, D, current B, and B and C deleted, this leaves D.
    if (currentGoes) {
        for (int i = media.CurrentIndex() + 1; i < media.Count(); ++i) {
            const MediaItem* item = media.At(i);
            if (std::find(doomed.begin(), doomed.end(), item) == doomed.end())
                followers.push_back(item);
        }
    }
    for (const MediaItem* item : doomed)
        media.RemoveAt(media.IndexOf(item));
    if (currentGoes) {
        CControllerDlg* c = host_.Controller();
        if (c != nullptr) {
            // Set before StopAll, so that the request is already visible while the channels stop.
            c->SetStopRequested(true);
            if (host_.MultiChannelModeValue() == 0)
                media.SetCurrentIndex(-1);
            c->StopAll();
        }
        RefreshFileList(true);
        // Play goes on with the first survivor, at its index after the removals: D from the
        // example has moved from 3 to 1. If nothing followed the current item, play stays stopped.
        if (!followers.empty() && c != nullptr)
            c->PlayItemAt(media.IndexOf(followers.front()));
    } else {
        // The media list keeps the current item's index in step with removals.
        RefreshFileList(true);
    }
}

bool CNVRListDlg::eventFilter(QObject* watched, QEvent* event) {
    if (watched == fileList_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Delete && !(key->modifiers() & Qt::ControlModifier)) {
            // The selection is read when the timer fires, not at the key press. A held key
            // restarts the timer, and returning true keeps the list widget from handling the key
            // too. Delete with Ctrl is passed on.
            deleteTimer_.start(kDeleteDelayMs);
            return true;
        }
        if (key->key() == Qt::Key_A && (key->modifiers() & Qt::ControlModifier)) {
            fileList_->selectAll();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
