/*
 * Turns one transport control into commands for a group of channel players. OpenAll binds pane k
 * to channel k and opens the playlist's enabled records on workers; later group commands follow
 * the panes back to their channels, mostly through AddressedChannels. The mode, panes, playlist
 * and display settings come from context_, which the owner fills before calling, while current_
 * matters in single mode. Group commands return 0 whatever the channels did, so the outcome has to
 * be read from the channel states, for instance with GetGroupState.
 */
#include "app/CMPlayerManager.h"

#include <QFile>
#include <algorithm>
#include <memory>

#include "app/AppPaths.h"
#include "app/CMPlayerCommandThread.h"
#include "app/EngineApi.h"

namespace {

// Ready counts as active beside playing, paused and backward, so GetGroupState reports such a
// channel and CloseAll closes it.
bool IsActiveStatus(int status) {
    return status == TarvPlayerStatusPlaying || status == TarvPlayerStatusPaused ||
           status == TarvPlayerStatusBackward || status == TarvPlayerStatusReady;
}

bool ValidChannel(int i) {
    return i >= 0 && i < CMPlayerManager::kChannels;
}

}  // namespace

// Traced for "A_1\A_Cam@x": the head "A_1" cut at its last underscore gives server "A", removing
// "A_" from "A_Cam@x" leaves "Cam@x", and the cut at the last "@" gives camera "Cam".
CameraEntryNames SplitCameraEntryName(const QString& entry) {
    CameraEntryNames names;
    const qsizetype slash = entry.indexOf(u'\\');
    if (slash >= 0) {
        const QString head = entry.left(slash);
        const qsizetype underscore = head.lastIndexOf(u'_');
        if (underscore >= 0)
            names.serverName = head.left(underscore);
    }
    QString camera = slash >= 0 ? entry.mid(slash + 1) : entry;
    if (!names.serverName.isEmpty()) {
        camera.remove(names.serverName + u'_');
    } else {
        // Without a server name the text through the first underscore goes, so "S_Cam" becomes
        // "Cam"; a name without an underscore stays whole.
        const qsizetype underscore = camera.indexOf(u'_');
        if (underscore >= 0)
            camera = camera.mid(underscore + 1);
    }
    // The last "@" ends the name, so "a@b@c" becomes "a@b". A name that begins with "@" is kept
    // whole, as the cut could leave it empty.
    const qsizetype at = camera.lastIndexOf(u'@');
    if (camera.indexOf(u'@') >= 1)
        camera = camera.left(at);
    names.cameraName = camera;
    return names;
}

CMPlayerManager::CMPlayerManager() = default;

CMPlayerManager::~CMPlayerManager() {
    for (CMplayer& c : channels_)
        c.Close();
}

// Single mode yields the current channel or nothing. Multi-channel mode yields the bound channels
// in pane order, and callers can index channels_ with the result without a further check.
std::vector<int> CMPlayerManager::AddressedChannels() const {
    std::vector<int> out;
    if (context_.multiChannelMode == 0) {
        if (ValidChannel(current_))
            out.push_back(current_);
        return out;
    }
    // The clamp keeps k inside the panes array whatever count the context holds.
    const int inUse = std::clamp(context_.channelsInUse, 0, ChannelGroupContext::kPanes);
    for (int k = 0; k < inUse; ++k) {
        const IChannelPane* pane = context_.panes[static_cast<size_t>(k)];
        if (!pane)
            continue;
        const int channel = pane->BoundChannel();
        // A pane names each channel once; a repeated binding would toggle the channel twice.
        if (ValidChannel(channel) && std::find(out.begin(), out.end(), channel) == out.end())
            out.push_back(channel);
    }
    return out;
}

int CMPlayerManager::OpenAll() {
    if (context_.playlist.empty())
        return 0;
    std::vector<std::unique_ptr<CMPlayerCommandThread>> commands;
    int k = 0;
    for (size_t record = 0; record < context_.playlist.size(); ++record) {
        const PlaylistChannel& c = context_.playlist[record];
        if (!c.enabled)
            continue;
        // Pane k shows the k-th enabled record; its channel player is the one of pane k, so
        // a playlist with more than sixteen records never reaches past the sixteen players.
        if (k >= kChannels)
            break;
        IChannelPane* pane = context_.panes[static_cast<size_t>(k)];
        CMplayer& player = channels_[static_cast<size_t>(k)];
        // A channel left holding a player (refused record, failed channel kept by CloseAll)
        // would refuse the new open: let it go first.
        if (player.HasHandle())
            player.Close();
        const CameraEntryNames names = SplitCameraEntryName(c.cameraEntryName);
        player.SetFiles(c.listFilePath, names.serverName, names.cameraName);
        player.SetPane(pane);
        // A missing pane does not stop the open; the player just runs with a null pane.
        if (pane) {
            pane->SetBoundChannel(k);
            pane->RebuildMenu();
        }
        player.SetSideFilePaths(c.posPath, c.gpsPath, c.metadataPath);
        player.SetStartOffset(c.startOffset);

        auto command = std::make_unique<CMPlayerCommandThread>();
        command->command = CMPlayerCommandThread::kOpen;
        command->player = &player;
        command->showName = context_.showName;
        command->showTime = context_.showTime;
        command->posSeconds = context_.posSeconds;
        commands.push_back(std::move(command));
        // k advances for enabled records only: when record 1 of three is disabled, record 2 goes
        // to pane 1 and channel 1.
        ++k;
    }
    // The batch call takes plain pointers; commands keeps the ownership until every open has been
    // completed.
    std::vector<CMPlayerCommandThread*> raw;
    for (auto& c : commands)
        raw.push_back(c.get());
    RunChannelCommands(raw);
    return 0;
}

ChannelPlayState CMPlayerManager::GetGroupState() const {
    if (context_.multiChannelMode == 0)
        return ValidChannel(current_) ? channels_[static_cast<size_t>(current_)].GetState()
                                      : ChannelIdle;
    if (context_.playlist.empty())
        return ChannelIdle;
    // The first active channel in pane order decides for the whole group: with pane 0 paused and
    // pane 1 playing, the paused status is the one converted.
    for (int channel : AddressedChannels()) {
        const int status = channels_[static_cast<size_t>(channel)].GetStatus();
        if (IsActiveStatus(status))
            return ChannelPlayStateFromStatus(status);
    }
    return ChannelIdle;
}

int CMPlayerManager::CloseAll() {
    if (context_.multiChannelMode == 0) {
        if (current_ != -1) {
            if (ValidChannel(current_))
                channels_[static_cast<size_t>(current_)].Close();
            current_ = -1;
        }
        return 0;
    }
    const int inUse = std::clamp(context_.channelsInUse, 0, ChannelGroupContext::kPanes);
    for (int k = 0; k < inUse; ++k) {
        IChannelPane* pane = context_.panes[static_cast<size_t>(k)];
        if (!pane)
            continue;
        if (pane->NoRecordingShown())
            pane->HideNoRecording();
        const int channel = pane->BoundChannel();
        if (!ValidChannel(channel))
            continue;
        CMplayer& player = channels_[static_cast<size_t>(channel)];
        // A channel that is not active keeps both its handle and its pane binding here; OpenAll
        // closes such a leftover handle before it uses the channel again.
        if (player.HasHandle() && IsActiveStatus(player.GetStatus())) {
            player.Close();
            pane->SetBoundChannel(-1);
        }
    }
    return 0;
}

int CMPlayerManager::TogglePauseAll() {
    if (context_.multiChannelMode == 0) {
        if (ValidChannel(current_))
            channels_[static_cast<size_t>(current_)].TogglePause();
        return 0;
    }
    IEngineApi& engine = Engine();
    for (int channel : AddressedChannels()) {
        const std::string handle = channels_[static_cast<size_t>(channel)].Handle();
        if (handle.empty())
            continue;
        // Each channel is toggled by its own status, so in a mixed group the paused ones resume
        // while the playing ones pause. Other statuses, Ready included, get no command.
        const int status = engine.GetTarvPlayerStatus(handle);
        if (status == TarvPlayerStatusPaused)
            engine.SendTarvPlayerCommand(handle, TarvPlayerCmdResume, nullptr);
        else if (status == TarvPlayerStatusPlaying || status == TarvPlayerStatusBackward)
            engine.SendTarvPlayerCommand(handle, TarvPlayerCmdPause, nullptr);
    }
    return 0;
}

int CMPlayerManager::SetSpeedAll(float factor) {
    for (int channel : AddressedChannels())
        channels_[static_cast<size_t>(channel)].SetSpeed(factor);
    return 0;
}

int CMPlayerManager::ReverseAll() {
    for (int channel : AddressedChannels()) {
        const std::string handle = channels_[static_cast<size_t>(channel)].Handle();
        if (!handle.empty())
            Engine().SendTarvPlayerCommand(handle, TarvPlayerCmdReverse, nullptr);
    }
    return 0;
}

int CMPlayerManager::StepAll(int32_t step) {
    for (int channel : AddressedChannels()) {
        const std::string handle = channels_[static_cast<size_t>(channel)].Handle();
        // The engine takes the argument by pointer, so every channel gets a fresh local copy of
        // the step.
        int32_t argument = step;
        if (!handle.empty())
            Engine().SendTarvPlayerCommand(handle, TarvPlayerCmdFrameStep, &argument);
    }
    return 0;
}

int CMPlayerManager::StepForwardAll() {
    return StepAll(1);
}

int CMPlayerManager::StepBackwardAll() {
    return StepAll(-1);
}

// The values go straight to the channels and are not stored in context_, so a later OpenAll still
// applies the settings held there.
int CMPlayerManager::ApplyOsdAll(bool showName, bool showTime, int32_t posSeconds) {
    for (int channel : AddressedChannels())
        channels_[static_cast<size_t>(channel)].ApplyOsd(showName, showTime, posSeconds);
    return 0;
}

// Takes a single picture, not one per channel: of the current channel in single mode, otherwise of
// the selected pane's channel, unless that one plays no data.
int CMPlayerManager::SnapshotAll() {
    const QString folder = context_.snapshotFolder + u'/';
    if (context_.multiChannelMode == 0) {
        if (ValidChannel(current_))
            channels_[static_cast<size_t>(current_)].TakeSnapshot(folder);
        return 0;
    }
    const int selected = context_.selectedPane;
    if (selected < 0 || selected >= ChannelGroupContext::kPanes)
        return 0;
    const IChannelPane* pane = context_.panes[static_cast<size_t>(selected)];
    if (!pane || !ValidChannel(pane->BoundChannel()))
        return 0;
    CMplayer& player = channels_[static_cast<size_t>(pane->BoundChannel())];
    if (player.PlaysNoData())
        return 0;
    player.TakeSnapshot(folder);
    return 0;
}

int CMPlayerManager::SeekAll(int64_t clock, int64_t offset) {
    // The stored clock is one more than the value passed in: SeekAll(100, 20) leaves 101 in
    // sharedClock, and the same number goes into the file.
    context_.sharedClock = clock + 1;
    const int inUse = std::clamp(context_.channelsInUse, 0, ChannelGroupContext::kPanes);
    if (inUse > 1) {
        const QString path = context_.ctrlTimeFile.isEmpty()
                                 ? AppPaths::Join(AppPaths::PlaylistTempDir(), "CtrlTime")
                                 : context_.ctrlTimeFile;
        // The file is written before any channel is told to seek. Truncating matters when the new
        // number has fewer digits than the old one, and a failed open skips the write without
        // holding up the seeks.
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(QByteArray::number(static_cast<qlonglong>(context_.sharedClock)));
    }
    for (int k = 0; k < inUse; ++k) {
        const IChannelPane* pane = context_.panes[static_cast<size_t>(k)];
        if (!pane || !ValidChannel(pane->BoundChannel()))
            continue;
        CMplayer& player = channels_[static_cast<size_t>(pane->BoundChannel())];
        const std::string handle = player.Handle();
        if (handle.empty())
            continue;
        // The target is counted from each channel's own start offset: with offset 120, a channel
        // starting at 30 seeks to 150 and one starting at 0 to 120.
        int64_t target = player.StartOffset() + offset;
        Engine().SendTarvPlayerCommand(handle, TarvPlayerCmdSeek, &target);
    }
    return 0;
}
