/*
 * Drives one engine player through its life: open, play, pause, speed, display switches and
 * teardown. Open runs on a worker, creates and registers the player and polls until it is ready;
 * FinishOpen then connects it to the pane and starts play. Close can interrupt a running Open
 * through cancel_ and waits on openEnded_ before it tears down. The operations copy the handle
 * under stateLock_ and call the engine with the lock released, so a slow engine call does not
 * block a thread that just asks for the state.
 */
#include "app/CMplayer.h"

#include <QFile>
#include <QFileInfo>
#include <utility>

#include "app/EngineApi.h"
#include "app/TextTime.h"
#include "platform/Clock.h"

namespace {

// User-interface thread sets these once at start-up (or a test does); workers only read them.
CMplayer::SideFileLoader g_sideFileLoader;
CMplayer::SnapshotWriter g_snapshotWriter;

// The speed factors the engine knows, with their codes; anything else plays at normal speed.
int32_t SpeedCodeForFactor(float factor) {
    struct Entry {
        float factor;
        int32_t code;
    };
    static constexpr Entry kTable[] = {
        {0.5f, -1}, {0.25f, -2}, {0.125f, -3}, {0.0625f, -4}, {1.0f, 1},  {2.0f, 2},
        {4.0f, 3},  {8.0f, 4},   {16.0f, 5},   {32.0f, 6},    {64.0f, 7}, {128.0f, 8},
    };
    // Exact comparison works because the factors are powers of two, which a float holds without
    // rounding. A factor such as 3.0 matches no entry and gives code 1.
    for (const Entry& e : kTable)
        if (e.factor == factor)
            return e.code;
    return 1;
}

}  // namespace

ChannelPlayState ChannelPlayStateFromStatus(int engineStatus) {
    switch (engineStatus) {
        case TarvPlayerStatusPlaying:
            return ChannelPlaying;
        case TarvPlayerStatusPaused:
            return ChannelPaused;
        case TarvPlayerStatusBackward:
            return ChannelPlayingBackward;
        case TarvPlayerStatusReady:
            return ChannelReady;
        // Failed and unknown statuses, and the 0 that GetStatus returns without a handle, all read
        // as idle.
        default:
            return ChannelIdle;
    }
}

CMplayer::CMplayer() {
    Reset();
}

CMplayer::~CMplayer() {
    Close();
}

// Open calls this as well, so no field of an earlier registration is carried into the next one.
void CMplayer::ResetRecord() {
    info_ = TarvPlayerInfo{};
    info_.httpPort = 80;
    info_.sipPort = 5060;
    info_.recordType = -1;
}

// Takes stateLock_ itself, so it must not be called with that lock held: the mutex is not
// recursive. The media path and the two names survive, while the pane, start offset and side-file
// paths have to be set again.
void CMplayer::Reset() {
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        handle_.clear();
        fileLength_ = 0;
    }
    ResetRecord();
    pane_ = nullptr;
    startOffset_ = 0;
    posPath_.clear();
    gpsPath_.clear();
    metadataPath_.clear();
    records_ = SideFileRecords{};
    pointerHeld_ = false;
    listScanned_ = false;
}

void CMplayer::SetFiles(const QString& mediaPath, const QString& serverName,
                        const QString& cameraName) {
    mediaPath_ = CStringToUtf8(mediaPath);
    listScanned_ = false;
    serverName_ = CStringToUtf8(serverName);
    cameraName_ = CStringToUtf8(cameraName);
}

void CMplayer::SetSideFilePaths(const QString& pos, const QString& gps, const QString& metadata) {
    posPath_ = pos;
    gpsPath_ = gps;
    metadataPath_ = metadata;
}

// Expects the lock held and returns with it held, but releases it around the engine calls. The
// handle is taken out first, so a second caller finds it empty and does not destroy the same
// player twice.
void CMplayer::DestroyEngineLocked(std::unique_lock<std::mutex>& lock) {
    const std::string handle = std::exchange(handle_, std::string());
    lock.unlock();
    if (!handle.empty()) {
        IEngineApi& engine = Engine();
        engine.SendTarvPlayerCommand(handle, TarvPlayerCmdStop, nullptr);
        engine.DestoryTarvPlayer(handle);
    }
    lock.lock();
}

CMplayer::OpenResult CMplayer::Open() {
    IEngineApi& engine = Engine();
    std::unique_lock<std::mutex> lock(stateLock_);
    // This early return bypasses finish on purpose: opening_ may belong to another open, and
    // clearing it would release a waiting Close too soon.
    if (opening_ || !handle_.empty())
        return OpenResult::Cancelled;  // one open at a time
    opening_ = true;
    cancel_ = false;
    lock.unlock();

    // Each return after opening_ was set goes through here, with the lock released. Without it
    // Close would wait forever and later opens would be turned away.
    auto finish = [&](OpenResult r) {
        lock.lock();
        opening_ = false;
        cancel_ = false;
        lock.unlock();
        openEnded_.notify_all();
        return r;
    };

    ResetRecord();
    info_.playerKind = 2;
    info_.serverName = serverName_.c_str();
    info_.cameraName = cameraName_.c_str();
    info_.mediaPath = mediaPath_.c_str();
    info_.startPosition = static_cast<int32_t>(startOffset_);

    const std::string handle = engine.CreateTarvPlayer();
    if (handle.empty())
        return finish(OpenResult::NoHandle);
    lock.lock();
    // Published before registration, so that Close can find and destroy the player however the
    // open ends.
    handle_ = handle;
    lock.unlock();

    engine.SetTarvPlayerOSDSetting(handle, EngineOsdSetting{});
    if (engine.RegisterTarvPlayerInfo(handle, info_, 0) != 0)
        return finish(OpenResult::RegisterFailed);

    // Runs on the worker without the lock. The records wait in records_ until FinishOpen hands
    // them over on the user-interface thread.
    if (g_sideFileLoader)
        records_ = g_sideFileLoader(*this);

    // Poll until ready or failed, within the time limit, and end early when Close asks.
    const uint64_t started = tarv::Clock().NowMs();
    for (;;) {
        lock.lock();
        const bool cancelled = cancel_;
        lock.unlock();
        if (cancelled)
            return finish(OpenResult::Cancelled);

        const int status = engine.GetTarvPlayerStatus(handle);
        if (status == TarvPlayerStatusReady)
            break;
        const bool failed = status == TarvPlayerStatusFailed;
        // Measured from the start of polling, so creation, registration and side-file loading do
        // not count. With a read every 250 ms and a limit of 60000 ms, about 240 reads fit.
        const bool timedOut = tarv::Clock().NowMs() - started >= kOpenTimeLimitMs;
        tarv::Clock().SleepMs(kStatusPollMs);
        if (failed || timedOut) {
            lock.lock();
            // Tested again under the lock because Close may have set the flag since the check at
            // the top of the loop.
            if (!cancel_)
                DestroyEngineLocked(lock);  // a cancelling Close destroys it itself
            lock.unlock();
            return finish(failed ? OpenResult::Failed : OpenResult::TimedOut);
        }
    }

    const int64_t length = engine.GetTarvPlayerFileTimeLength(handle);
    lock.lock();
    fileLength_ = length;
    lock.unlock();
    return finish(OpenResult::Ready);
}

// Completes an open on the user-interface thread, where the pane may be touched.
void CMplayer::FinishOpen(OpenResult result) {
    switch (result) {
        case OpenResult::Ready: {
            const std::string handle = Handle();
            if (handle.empty())
                return;  // closed in the meantime
            // The pane gets the records before it draws: its timer reads them.
            if (pane_) {
                pane_->TakeSideFileRecords(std::exchange(records_, SideFileRecords{}));
                pane_->StartDrawing(handle);
            }
            // Sent last, so the pane is already drawing when the first pictures arrive.
            Engine().SendTarvPlayerCommand(handle, TarvPlayerCmdStart, nullptr);
            break;
        }
        case OpenResult::Failed:
        case OpenResult::TimedOut:
            // Open has already destroyed the engine player and emptied the handle; what is left
            // for Close is to stop the pane and reset the channel.
            Close();
            break;
        // NoHandle, RegisterFailed and Cancelled change nothing here. After RegisterFailed the
        // player remains until someone calls Close.
        default:
            break;
    }
}

void CMplayer::Close() {
    std::unique_lock<std::mutex> lock(stateLock_);
    if (opening_) {
        cancel_ = true;
        // The wait releases the lock, which Open needs to see cancel_ and to clear opening_. Going
        // on earlier would let the worker use a player that is being destroyed.
        openEnded_.wait(lock, [this] { return !opening_; });
    }
    lock.unlock();

    if (pane_)
        pane_->StopDrawing();
    lock.lock();
    DestroyEngineLocked(lock);
    lock.unlock();
    Reset();
}

std::string CMplayer::Handle() const {
    // Returns a copy, so callers can use the engine after the lock is released. An empty copy
    // means that no player exists.
    std::lock_guard<std::mutex> lock(stateLock_);
    return handle_;
}

bool CMplayer::HasHandle() const {
    std::lock_guard<std::mutex> lock(stateLock_);
    return !handle_.empty();
}

int64_t CMplayer::FileLength() const {
    std::lock_guard<std::mutex> lock(stateLock_);
    return fileLength_;
}

int CMplayer::GetStatus() const {
    const std::string handle = Handle();
    return handle.empty() ? 0 : Engine().GetTarvPlayerStatus(handle);
}

ChannelPlayState CMplayer::GetState() const {
    return ChannelPlayStateFromStatus(GetStatus());
}

void CMplayer::TogglePause() {
    const std::string handle = Handle();
    if (handle.empty())
        return;
    IEngineApi& engine = Engine();
    const int status = engine.GetTarvPlayerStatus(handle);
    // Resume is sent for the paused status alone. Below, playing in either direction is paused; a
    // ready, failed or idle player gets no command.
    if (status == TarvPlayerStatusPaused) {
        engine.SendTarvPlayerCommand(handle, TarvPlayerCmdResume, nullptr);
        return;
    }
    const ChannelPlayState state = ChannelPlayStateFromStatus(status);
    if (state == ChannelPlaying || state == ChannelPlayingBackward)
        engine.SendTarvPlayerCommand(handle, TarvPlayerCmdPause, nullptr);
}

void CMplayer::SetSpeed(float factor) {
    const std::string handle = Handle();
    if (handle.empty())
        return;
    IEngineApi& engine = Engine();
    const int status = engine.GetTarvPlayerStatus(handle);
    // A paused player ignores speed changes; playing forward, playing backward and ready accept
    // them.
    if (status != TarvPlayerStatusPlaying && status != TarvPlayerStatusBackward &&
        status != TarvPlayerStatusReady)
        return;
    int32_t code = SpeedCodeForFactor(factor);
    engine.SendTarvPlayerCommand(handle, TarvPlayerCmdSpeed, &code);
}

int64_t CMplayer::GetFilePlayTime() const {
    const std::string handle = Handle();
    return handle.empty() ? 0 : Engine().GetTarvPlayerFilePlayTime(handle);
}

void CMplayer::ApplyOsd(bool showName, bool showTime, int32_t posSeconds) {
    const std::string handle = Handle();
    if (!handle.empty()) {
        EngineOsdSetting s;
        s.serverName = showName ? 1 : 0;
        s.cameraName = showName ? 1 : 0;
        s.dateTime = showTime ? 1 : 0;
        s.subtitles = posSeconds;
        Engine().SetTarvPlayerOSDSetting(handle, s);
    }
    // The pane gets the switches even without an engine player, so they are in place before the
    // channel opens.
    if (pane_)
        pane_->SetOsdSwitches(showName, showTime, posSeconds);
}

QString CMplayer::GetMediaPath() const {
    return Utf8ToCString(mediaPath_);
}

namespace {

// What a list of recordings (a ".da" file, one path a line) names: a ".nodata" placeholder, a
// remote recording. Reads at most as much as the engine reads of a list.
struct ListNames {
    bool placeholder = false;
    bool remote = false;
};

ListNames ScanList(const QString& path) {
    ListNames names;
    // Only a regular file: opening a FIFO would wait for a writer.
    if (!path.endsWith(QStringLiteral(".da"), Qt::CaseInsensitive) || !QFileInfo(path).isFile())
        return names;
    QFile list(path);
    if (!list.open(QIODevice::ReadOnly))
        return names;
    constexpr qint64 kMaxListBytes = 16 * 1024 * 1024;
    qint64 read = 0;
    // The limit is checked before each read, so the last read may run slightly past it. A line
    // longer than 64 KiB arrives in parts, each tested as a name of its own.
    while (read < kMaxListBytes && !list.atEnd()) {
        const QByteArray line = list.readLine(64 * 1024);
        if (line.isEmpty())
            break;
        read += line.size();
        const QByteArray name = line.trimmed();
        if (name.toLower().endsWith(".nodata"))
            names.placeholder = true;
        // Matches https as well. Unlike the placeholder test, this one is case-sensitive.
        if (name.startsWith("http"))
            names.remote = true;
    }
    return names;
}

}  // namespace

// Goes from cheap to costly: the path text, then the cached list scan, then the engine. The cache
// fields have no lock, so this belongs on the user-interface thread like the other operations.
bool CMplayer::PlaysNoData() const {
    if (GetMediaPath().contains(QStringLiteral("nodata")))
        return true;
    // A list's own path says nothing about the recording that plays: the engine knows which
    // recording holds the play position. It is asked only for a list with a placeholder, and
    // not for one with remote recordings, where its answer can take a request over the network.
    if (!listScanned_) {
        const ListNames names = ScanList(GetMediaPath());
        listMayHaveGap_ = names.placeholder && !names.remote;
        // The file is read once per media path. SetFiles and Reset clear the flag; a list that
        // changes on disk in between is not noticed.
        listScanned_ = true;
    }
    if (!listMayHaveGap_)
        return false;
    const std::string handle = Handle();
    if (handle.empty())
        return false;
    IEngineApi& engine = Engine();
    std::string recording;
    // Maps the current play position to the recording that covers it, so the answer changes as
    // play enters or leaves a gap. If the engine cannot tell, the channel counts as having a
    // recording.
    if (engine.GetTarvPlayerFileTimeMediaPath(handle, engine.GetTarvPlayerFilePlayTime(handle),
                                              &recording) != 0)
        return false;
    return Utf8ToCString(recording).endsWith(QStringLiteral(".nodata"), Qt::CaseInsensitive);
}

bool CMplayer::TakeSnapshot(const QString& folder) {
    // Needs both an engine player and an installed writer; otherwise nothing is written and the
    // result is false.
    if (!HasHandle() || !g_snapshotWriter)
        return false;
    return g_snapshotWriter(*this, folder);
}

void CMplayer::SetSideFileLoader(SideFileLoader loader) {
    g_sideFileLoader = std::move(loader);
}

void CMplayer::SetSnapshotWriter(SnapshotWriter writer) {
    g_snapshotWriter = std::move(writer);
}
