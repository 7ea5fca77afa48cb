// The main window's group of sixteen channel players and the group commands that carry a
// transport control to the right channels.
//
// Addressing: in single mode (multiChannelMode 0) an operation acts on the current channel; in
// multi-channel mode (a loaded playlist) on the channel bound to pane k, for k = 0 .. channels
// in use - 1. A channel without a handle is skipped.
//
// Everything runs on the user-interface thread; OpenAll runs its opens on workers and waits
// for them while the event loop goes on.
#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <vector>

#include "app/CMplayer.h"

// One camera of a loaded playlist, as OpenAll reads it.
struct PlaylistChannel {
    QString cameraEntryName;  // "Server_x\Server_Camera@host"
    QString listFilePath;     // per-camera list file ".da"
    QString posPath, gpsPath, metadataPath;
    bool enabled = true;
    int32_t startOffset = 0;  // seconds
};

// The main-window state the group operations read and write.
struct ChannelGroupContext {
    static constexpr int kPanes = 16;
    int multiChannelMode = 1;                   // 0 single, 1 playlist
    int channelsInUse = 0;                      // 0..16 panes in use in multi-channel mode
    std::array<IChannelPane*, kPanes> panes{};  // pane k, not owned
    std::vector<PlaylistChannel> playlist;      // the loaded playlist's channels
    bool showName = false;
    bool showTime = false;
    int32_t posSeconds = 0;  // ShowPOS ? POSTime : 0
    QString snapshotFolder;
    int selectedPane = 0;
    int64_t sharedClock = 0;  // the controller's clock, set by SeekAll
    QString ctrlTimeFile;     // where SeekAll writes the clock; empty: the temporary folder's
};

// Name parts of a playlist camera entry ("A_1\A_Cam@x" gives server "A" and camera "Cam").
struct CameraEntryNames {
    QString serverName;
    QString cameraName;
};
CameraEntryNames SplitCameraEntryName(const QString& entry);

class CMPlayerManager : public CMplayer {
  public:
    static constexpr int kChannels = 16;

    CMPlayerManager();
    ~CMPlayerManager() override;

    ChannelGroupContext& Context() { return context_; }
    const ChannelGroupContext& Context() const { return context_; }
    CMplayer& Channel(int i) { return channels_.at(static_cast<size_t>(i)); }
    int CurrentChannel() const { return current_; }
    void SetCurrentChannel(int channel) { current_ = channel; }

    int OpenAll();
    ChannelPlayState GetGroupState() const;
    int CloseAll();
    int TogglePauseAll();
    int SetSpeedAll(float factor);
    int ReverseAll();
    int StepForwardAll();
    int StepBackwardAll();
    int ApplyOsdAll(bool showName, bool showTime, int32_t posSeconds);
    int SnapshotAll();
    int SeekAll(int64_t clock, int64_t offset);
    QString GetSnapshotSubfolder() const { return QString(); }

    // The channels a group command addresses now (valid indexes only, each once).
    std::vector<int> AddressedChannels() const;

    // The pane menu's fisheye setters (CMPlayerManagerFisheye.cpp), on the selected pane. Each
    // is refused, leaving the pane as it was, in multi-channel mode while the pane's channel
    // plays no recording (CMplayer::PlaysNoData). Each returns 0.
    int SetDewarp(bool on, int method, int mode);
    int SetCameraPosition(int position);
    int SetDisplayMode(int mode);

  private:
    int StepAll(int32_t step);
    IChannelPane* SelectedPane() const;
    bool FisheyeRefused(const IChannelPane& pane);

    std::array<CMplayer, kChannels> channels_;
    int current_ = -1;
    ChannelGroupContext context_;
};
