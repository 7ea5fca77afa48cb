// One channel: the desktop program's handle on one engine player, shown in one video pane.
//
// Contract (threads):
// - Open runs on a channel worker (CMPlayerCommandThread). It talks to the engine only: it
//   never touches the pane. FinishOpen then runs on the user-interface thread, hands the
//   side-file records to the pane, starts its drawing and sends play.
// - Every other operation runs on the user-interface thread. The binding setters (pane, files,
//   offset, side-file paths) are not called while an open runs: commands that arrive during an
//   open wait for it (RunAfterPumpingWait).
// - Close may be called while a worker is still inside Open: it sets the open's cancel flag,
//   waits until Open has returned (at most one status poll), then tears the player down.
// - The handle and the open state are guarded by one lock, so the user-interface thread may
//   ask for the state while a worker opens the channel.
#pragma once

#include <QString>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/TarvPlayerLibrary.h"

class CMediaSubtitle;  // one line of a side file
class PaneFisheye;

// The channel state the user interface reads, derived from the engine status on every call.
enum ChannelPlayState {
    ChannelIdle = 0,
    ChannelReady = 2,
    ChannelPlaying = 3,
    ChannelPaused = 4,
    ChannelPlayingBackward = 5,
};

// Engine status to channel state: 1 -> 3, 2 -> 4, 3 -> 5, 5 -> 2, anything else -> 0.
ChannelPlayState ChannelPlayStateFromStatus(int engineStatus);

// Records loaded from the three side files (point of sale, GPS, metadata), in file order.
struct SideFileRecords {
    std::vector<std::shared_ptr<CMediaSubtitle>> pos;
    std::vector<std::shared_ptr<CMediaSubtitle>> gps;
    std::vector<std::shared_ptr<CMediaSubtitle>> metadata;
    bool empty() const { return pos.empty() && gps.empty() && metadata.empty(); }
};

// What a channel needs of the pane that shows it. Every call on the user-interface thread.
class IChannelPane {
  public:
    virtual ~IChannelPane() = default;
    // Starts pulling the pictures of the engine player with this handle (timer 1).
    virtual void StartDrawing(const std::string& handle) = 0;
    // Stops timer 1, forgets the handle, resets the display state and the fisheye view, and
    // paints the picture area black.
    virtual void StopDrawing() = 0;
    // Appends the records to the pane's own lists of the same kinds; the pane keeps them.
    virtual void TakeSideFileRecords(SideFileRecords records) = 0;
    // The pane's display switches: names shown, time shown, POS text time (0 = none).
    virtual void SetOsdSwitches(bool showName, bool showTime, int32_t posSeconds) = 0;
    // The channel index bound to this pane, -1 for none.
    virtual int BoundChannel() const = 0;
    virtual void SetBoundChannel(int channel) = 0;
    // Rebuilds the pane's context menu after a new binding.
    virtual void RebuildMenu() = 0;
    // The "no recording" display: shown while the bound channel plays no recording.
    virtual bool NoRecordingShown() const = 0;
    // Hides the display, stops its timer and clears its flag.
    virtual void HideNoRecording() = 0;
    // The pane's fisheye state, null for a pane without one.
    virtual PaneFisheye* Fisheye() { return nullptr; }
};

class CMplayer {
  public:
    // Outcome of the engine part of an open.
    enum class OpenResult {
        Ready,           // status 5: ready to play
        NoHandle,        // the engine made no player
        RegisterFailed,  // the engine refused the record; the player stays until Close
        Failed,          // status 4; the engine player has been destroyed
        TimedOut,        // no answer within the time limit; the engine player has been destroyed
        Cancelled,       // Close was called meanwhile
    };

    // Time between two status reads, and the limit for an open to reach ready or failed.
    static constexpr uint32_t kStatusPollMs = 250;
    static constexpr uint64_t kOpenTimeLimitMs = 60000;

    CMplayer();
    virtual ~CMplayer();
    CMplayer(const CMplayer&) = delete;
    CMplayer& operator=(const CMplayer&) = delete;

    // Forgets the handle, the pane, offsets, side-file paths and records; fresh registration
    // record. Does not touch the engine: callers close first.
    void Reset();
    // Stored as UTF-8 for the next Open.
    void SetFiles(const QString& mediaPath, const QString& serverName, const QString& cameraName);

    // Worker thread: creates, registers and waits for the engine player.
    OpenResult Open();
    // User-interface thread, after Open: on Ready hands the side-file records to the pane,
    // starts its drawing and sends play; on Failed or TimedOut closes the channel.
    void FinishOpen(OpenResult result);

    // Stops drawing, stops and destroys the engine player, resets.
    void Close();
    void TogglePause();
    void SetSpeed(float factor);
    ChannelPlayState GetState() const;
    // The engine status of the player, 0 without handle.
    int GetStatus() const;
    int64_t GetFilePlayTime() const;
    void ApplyOsd(bool showName, bool showTime, int32_t posSeconds);
    QString GetMediaPath() const;
    // True while the channel has no recording to show: its media path names a ".nodata"
    // placeholder, or the recording at its play position in a list of local recordings is one
    // (a gap, which the engine plays as time without pictures).
    bool PlaysNoData() const;
    // Saves the current picture into folder through the snapshot writer (SetSnapshotWriter).
    bool TakeSnapshot(const QString& folder);

    // The handle text, empty when no engine player exists.
    std::string Handle() const;
    bool HasHandle() const;

    IChannelPane* Pane() const { return pane_; }
    void SetPane(IChannelPane* pane) { pane_ = pane; }
    int64_t StartOffset() const { return startOffset_; }
    void SetStartOffset(int64_t seconds) { startOffset_ = seconds; }
    int64_t FileLength() const;
    void SetSideFilePaths(const QString& pos, const QString& gps, const QString& metadata);
    QString PosFilePath() const { return posPath_; }
    QString GpsFilePath() const { return gpsPath_; }
    QString MetadataFilePath() const { return metadataPath_; }
    std::string ServerNameUtf8() const { return serverName_; }
    std::string CameraNameUtf8() const { return cameraName_; }
    // Records still held (loaded without a pane to hand them to).
    const SideFileRecords& HeldSideFileRecords() const { return records_; }
    // The registration record as the last Open filled it.
    const TarvPlayerInfo& RegistrationRecord() const { return info_; }

    // Set by the pane while the left mouse button is held on it.
    bool PointerHeld() const { return pointerHeld_; }
    void SetPointerHeld(bool held) { pointerHeld_ = held; }

    // Loads the three side files of a channel (paths from the channel) into records. Called by
    // Open on the worker; it must not touch widgets. Without a loader nothing is loaded.
    using SideFileLoader = std::function<SideFileRecords(const CMplayer&)>;
    static void SetSideFileLoader(SideFileLoader loader);
    // Writes a snapshot of the channel into folder; true when a file was written.
    using SnapshotWriter = std::function<bool(CMplayer&, const QString& folder)>;
    static void SetSnapshotWriter(SnapshotWriter writer);

  private:
    void ResetRecord();
    void DestroyEngineLocked(std::unique_lock<std::mutex>& lock);

    IChannelPane* pane_ = nullptr;
    TarvPlayerInfo info_{};
    std::string mediaPath_;
    std::string serverName_;
    std::string cameraName_;
    int64_t startOffset_ = 0;
    QString posPath_, gpsPath_, metadataPath_;
    SideFileRecords records_;
    bool pointerHeld_ = false;
    // What PlaysNoData read of the media path's list; read again after SetFiles and Reset.
    mutable bool listScanned_ = false;
    mutable bool listMayHaveGap_ = false;

    mutable std::mutex stateLock_;  // guards handle_, fileLength_, opening_, cancel_
    std::condition_variable openEnded_;
    std::string handle_;
    int64_t fileLength_ = 0;
    bool opening_ = false;  // a worker is inside Open
    bool cancel_ = false;   // set by Close to end a running Open
};
