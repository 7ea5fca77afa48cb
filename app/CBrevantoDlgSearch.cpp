// The main window's part of the time-divided search: it keeps the one search window, replaces
// it when a pane opens another, and chooses what the new one shows.
#include "app/CBrevantoDlg.h"
#include "app/CTimeDivideSearch.h"
#include "app/EngineApi.h"
#include "app/TextTime.h"

void CBrevantoDlg::OpenTimeSearch(CMplayer& channel, int cells) {
    const std::string handle = channel.Handle();
    if (handle.empty() || (cells != 4 && cells != 9 && cells != 12))
        return;
    if (search_) {
        // A search still dividing a level goes once its workers have ended.
        search_->DeleteWhenIdle();
        search_ = nullptr;
    }
    auto* search = new CTimeDivideSearch(this);
    search_ = search;
    search->SetDisplaySwitches(settings_.showName, settings_.showName, settings_.showTime);
    search->SetFolders(settings_.snapShotPath, settings_.aviPath);
    search->setGeometry(0, 0, CTimeDivideSearch::kDefaultWidth, CTimeDivideSearch::kDefaultHeight);
    const QRect frame = geometry();
    search->move(frame.center() - QPoint(search->width() / 2, search->height() / 2));
    // Shown first: the pictures arrive while the window is up.
    search->show();

    int absolute = 0;
    Engine().GetTarvPlayerIsTarvgFormatFrameTime(handle, &absolute);
    const QString path = channel.GetMediaPath();
    const uint32_t count = static_cast<uint32_t>(cells);
    if (absolute != 1) {
        search->OpenFile(count, path);
        return;
    }
    if (multiChannelMode_ != 0) {
        search->OpenSpan(count, PlaylistStartTime(), PlaylistEndTime(), path,
                         static_cast<uint32_t>(channel.StartOffset()),
                         Utf8ToCString(channel.ServerNameUtf8()),
                         Utf8ToCString(channel.CameraNameUtf8()));
        return;
    }
    // One recording: the playlist's times do not apply; the recording's own times do.
    const MediaItem* item = media_.GetCurrent();
    if (item == nullptr || item->startTime == 0 || item->endTime == 0) {
        search->OpenFile(count, path);
        return;
    }
    search->OpenSpan(count, item->startTime, item->endTime, path, 0,
                     Utf8ToCString(channel.ServerNameUtf8()),
                     Utf8ToCString(channel.CameraNameUtf8()));
}

CTimeDivideSearch* CBrevantoDlg::TimeSearch() const {
    return search_.data();
}
