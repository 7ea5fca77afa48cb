// The playback session of a recordings player. File mode plays a local recording, a ".da" list
// of recordings or an "http:" recording through a playback stream in file-list mode. NVR mode
// logs in to the NVR's web interface, reads its device facts, the record information of the
// registered range and the side lists, and plays the NVR's framed channel stream
// (PlaybackPlayerNvr.cpp).
//
// NVR play: Play opens the control and thumbnail connections, starts the acknowledgement
// thread, asks the NVR to prepare the playback (rpb_play) and connects the stream; when the
// stream's first data arrives, the play-start command (rpb_play.cmd.server) makes the status 1.
// Commands send their requests on the control connection and change status and speed only on
// a 200 answer. A closed NVR stream is not reported: the status stays and the last picture
// stays on screen. Stop (and a Play that starts again) tears down what exists, whatever the
// status says: the stream, then the clean-up request when a play start made connections, the
// acknowledgement thread, the kicks and the connections.
//
// NVR requests check the cancel token the owner hands in: once it is cancelled they end at
// once, and later requests fail without being sent (the clean-up request of a stop, whose
// answer is ignored, has a short limit of its own instead).
// In file mode the same token ends the remote reads of the playing stream (its receive thread
// and the lookups on its list), so a server that trickles in the middle of play holds neither
// a stop nor a destruction.
//
// Threads: the owner's connect thread (construction, open), its play thread (Play), the host's
// threads (commands, queries, previews, exports, destruction), the stream's receive thread (the
// stream callbacks, hence the play-start command), the acknowledgement thread, the end-of-file
// stop thread, and the threads of the preview connections.
//
// Locks (each guards only what its comment names; none is held across a network wait except
// stopLock_ and previewLock_, whose holders' waits all end on the cancel token or on
// nvrAbort_):
// - statusLock_ and speedLock_ guard one value each and are held for one read or write.
// - streamLock_ guards the stream pointer. Users copy the shared pointer under it and call the
//   stream outside it, so a stream that a concurrent stop releases stays alive until they are
//   done; nothing that the stream's receive thread may wait for is held while copying.
// - connectionsLock_ guards the connection pointers and the acknowledgement thread object, held
//   the same way (a shared pointer copied under it, used outside it).
// - requestTextsLock_ guards the request values of the NVR stream (scale and direction texts
//   are rewritten by commands and read by the receive thread).
// - stopLock_ serialises Stop and Play (owner, end-of-file thread and destructor).
// - eofLock_ guards the end-of-file thread object.
// - previewLock_ serialises the previews on the session's preview decoder (and in NVR mode on
//   the thumbnail connection), request and copy together; a stop ends its wait at once.
// - exportLock_ guards the export results (two host threads may export at once).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/CServerPushClient.h"
#include "base/QOVA_CRITICAL_ZONE.h"
#include "engine/CPBCameraInfo.h"
#include "engine/NvrLoginInfo.h"
#include "engine/NvrPlaybackRequests.h"
#include "engine/NvrRecords.h"
#include "engine/TarvPlayerRecords.h"
#include "media/CServerVideoCallback.h"
#include "media/PosTextEntry.h"
#include "media/ServerVideo.h"
#include "media/TimedTextList.h"
#include "platform/Event.h"
#include "platform/TimeConv.h"

class CancelToken;
class CPlaybackVideo;
class IReceiveFrame;
class NvrAckThread;
class NvrControlConnection;
class RecordingSet;
struct RecordingFileInfo;
class TarvPlayer;

// Play rate of the file-list mode for a speed code (-4..-1, 1..8); 0 for other codes.
double PlayRateForSpeedCode(int32_t code);

class PlaybackPlayer : public CServerVideoCallback, public IServerPushListener {
  public:
    enum Mode { kModeNone = 0, kModeNvr = 1, kModeFile = 2 };
    // Delay between the end of the recordings and the stop it leads to.
    static constexpr int64_t kEndOfFileStopDelayMs = 100;
    // Limit of the clean-up request a stop sends to the NVR; its answer is ignored.
    static constexpr int kCleanUpLimitMs = 400;

    // record is the owner's description; it must outlive the session. cancel (optional) ends
    // the session's NVR requests.
    PlaybackPlayer(TarvPlayer* owner, TarvPlayerPlaybackRecord* record,
                   std::shared_ptr<CancelToken> cancel = nullptr);
    ~PlaybackPlayer() override;
    PlaybackPlayer(const PlaybackPlayer&) = delete;
    PlaybackPlayer& operator=(const PlaybackPlayer&) = delete;

    // File-mode open of a path (UTF-8); false when the status is not 0 or nothing is playable.
    bool OpenPathSession(const std::string& path, int32_t startPosition);
    // NVR web login and device facts: 0, or the login's failure (NvrCgiSession's numbers;
    // -1 for a missing field or a port outside 1..65535).
    int Login();
    // NVR-mode open: record information, bookmarks and the side lists of the option bits,
    // the camera record of the channel with the ranges of the registered type.
    bool OpenServerSession();
    // The NVR requests of the open (calendar values of local seconds; lists emptied first).
    bool QueryRecordInfo(const tarv::SystemTime& start, const tarv::SystemTime& end);
    void QueryBookmarks(int64_t start, int64_t end);
    void QueryPosInfo(int64_t start, int64_t end);
    void QueryGpsInfo(int64_t start, int64_t end);
    void QueryMetadata(int64_t start, int64_t end);

    void SetStatus(int status);
    int GetStatus();
    void StoreSpeed(int code);
    int GetSpeed();

    void Play();
    void Stop();
    void Pause();
    void Resume();
    void Rewind();
    void SetSpeed(int code);
    void StepSpeed(int step);
    void ApplySpeed(int code);
    void StepFrame(int step);
    // File mode: a position on the player's time line (seconds from the start of the first
    // recording); true when the stream moves there, false when the position lies outside the
    // recordings (the stream then stays where it is). NVR mode: local seconds, clamped to the
    // stream's range; true when the NVR answered 200.
    bool Seek(int64_t time);
    bool SupportsPausedSeek();
    bool SetAudioEnabled(bool on);

    // Preview pictures, decoded to bottom-up 24-bit BGR pixels. in.selectedTime is the wanted
    // local time plus the offset seconds (file mode: a position of the time line, seconds from
    // the start of the recordings, plus the offset seconds).
    // - File mode: the key frame at or after the position; false for a position outside the
    //   recordings, a codec without a decoder or a frame that does not decode.
    // - NVR mode: the rpb_frame request with the other inputs, answered by one framed key frame
    //   within 3 s (NvrControlConnection::kFrameWaitMs); false without an answer, without a 200
    //   status line, with an empty body or a frame that does not decode.
    // GetPreviewFrame decodes on the session's preview decoder and copies the pixels out; in
    // NVR mode it asks on the thumbnail connection, so only while an NVR playback runs. Calls
    // are serialised under previewLock_ from the request to the copy: they share that
    // connection and that decoder. GetPreviewFrameOnOwnConnection decodes on the caller's
    // stream object, whose buffer holds the pixels until its next decode; in NVR mode it asks
    // on a connection of its own (started without a connection request, kicked and closed
    // afterwards), from the open on, so callers on several threads run at once.
    bool GetPreviewFrame(const NvrFrameFields& in, std::vector<uint8_t>* pixels,
                         BitmapInfoHeader* header);
    bool GetPreviewFrameOnOwnConnection(CPlaybackVideo& decoder, const NvrFrameFields& in,
                                        uint8_t** pixels, BitmapInfoHeader* header);

    // Time of the last frame played (local seconds of recorder-time recordings; in NVR mode the
    // time of the last video header received), 0 without a stream.
    int64_t GetPlayTime();
    // Seconds from the start of the recordings, 0 without a stream.
    int64_t GetFilePlayTime();
    int64_t GetFileTimeLength();
    bool GetFileNameAtTime(int64_t time, std::string* path);
    // Empties the export results; NVR mode: asks the NVR to export the 600 s from the play time
    // (ExportCGI) and keeps the first item it names. False in file mode or when the NVR
    // prepared nothing.
    bool ExportPlayingVideo();
    // A copy of the export results (the item of the last export, or nothing).
    std::vector<RecPathEntry> ExportResults();
    static constexpr int64_t kExportWindowSeconds = 600;
    // Image number of the picture on screen: false without a stream.
    bool GetImageID(int32_t* id);
    bool IsTarvgFormatFrameTime();

    int GetMode() const { return mode_.load(); }
    bool IsFileMode() const { return mode_.load() == kModeFile; }
    // Whether the file list has ended (its stream closed). The session then stops
    // kEndOfFileStopDelayMs later and takes no play command meanwhile: nothing would serve it.
    bool PlayEnded() const { return playEnded_.load(); }
    int32_t OffsetSeconds() const { return offsetSeconds_; }
    float ZoneHours() const { return zoneHours_.load(); }
    int64_t StreamStart() const { return streamStart_; }
    int64_t StreamEnd() const { return streamEnd_; }
    CPBCameraInfo* CurrentCamera() { return camera_.get(); }
    std::shared_ptr<CPlaybackVideo> Stream();
    // Adds or removes a sink of the stream. A sink added before play starts (or again after
    // the end of the recordings) is attached to each new stream before it opens, so it gets
    // the stream from its first frame.
    void AddStreamSink(IReceiveFrame* sink);
    void RemoveStreamSink(IReceiveFrame* sink);
    const std::string& ThreadId() const { return threadId_; }
    int LoginResult() const { return loginResult_; }
    // The NVR lists, written by the open only (read them once the open has returned). The
    // side lists are shared as they are: the player hands these very lists to its renderer.
    const std::vector<BookmarkRecord>& Bookmarks() const { return bookmarks_; }
    const std::vector<PosTextEntry>& PosTexts() const { return *posTexts_; }
    const TimedTextList& GpsLines() const { return *gpsLines_; }
    const TimedTextList& MetadataLines() const { return *metadataLines_; }
    std::shared_ptr<const std::vector<PosTextEntry>> SharedPosTexts() const { return posTexts_; }
    std::shared_ptr<const TimedTextList> SharedGpsLines() const { return gpsLines_; }
    std::shared_ptr<const TimedTextList> SharedMetadataLines() const { return metadataLines_; }
    // The start position play applies: the registered one, moved by a whole-day open to the
    // registered start (the description keeps what was registered).
    int32_t StartPosition() const { return startPosition_; }

    // CServerVideoCallback, on the stream's receive thread.
    void OnStreamOpened() override;
    void OnStreamClosed() override;
    void OnStreamRestarted() override {}
    // IServerPushListener, on a connection's thread: traced and ignored.
    void OnServerPushEvent(const std::string& text) override;

    // The NVR play start's parts (Play runs them in order).
    void OpenControlConnections();
    void StartAckThread();
    bool SendPlayRequest();
    bool ClearTempFiles();
    std::shared_ptr<NvrControlConnection> ControlConnection();
    std::shared_ptr<NvrControlConnection> ThumbnailConnection();
    bool AckThreadRunning();
    // The acknowledgement interval of later play starts (tests).
    void SetAckIntervalForTest(int64_t ms) { ackIntervalMs_ = ms; }
    // How long the control requests and the play-start command wait for their answers
    // (NvrControlConnection::kReplyWaitMs; tests).
    void SetReplyWaitForTest(int ms) { replyWaitMs_.store(ms); }
    // Called on the changing thread with each status right after it is stored, as a host that
    // polls the status would see it (tests; set while no other thread uses the session).
    void SetStatusHookForTest(std::function<void(int)> hook) { statusHook_ = std::move(hook); }
    NvrStreamFields StreamFields();

  private:
    void PlayNvr();
    // Tears down what an NVR play start left, in the stop order; stopLock_ held.
    void TearDownNvrLocked(bool cleanUp);
    void StopAckThread();
    void CloseControlConnections();
    // One control-form request on the control connection, with the stream's values; false
    // without a stream or a control connection, or without a 200 answer.
    bool ControlRequest(const char* name, const std::string& lines);
    std::vector<tarv::Event*> AbortEvents();
    void EndOfFileStopThread();
    // Reads the key frame for a preview from the playing stream's list (or from a temporary
    // list when nothing plays) and decodes it on the given stream object.
    bool DecodeFilePreview(ServerVideo& decoder, int64_t selectedTime, uint8_t** pixels,
                           BitmapInfoHeader* header);
    // Sends rpb_frame on the connection and decodes the frame of its answer on the decoder.
    bool RequestNvrFrame(NvrControlConnection& connection, const NvrFrameFields& in,
                         const std::vector<tarv::Event*>& aborts, ServerVideo& decoder,
                         uint8_t** pixels, BitmapInfoHeader* header);
    std::vector<RecordingFileInfo*> SetItems() const;
    static std::string NewThreadId();
    // Device facts after a login, each over a fresh web session of the same URL.
    void LoadPreOutPage(const std::string& url);
    void ReadNetworkInfo(const std::string& url);
    void ReadFirmwareVersion(const std::string& url);

    [[maybe_unused]] TarvPlayer* owner_;  // the player that made the session
    TarvPlayerPlaybackRecord* record_;
    std::string threadId_;
    std::string profileHost_;  // the path in file mode
    uint16_t profilePort_ = 80;
    std::atomic<int> mode_{kModeNone};
    std::atomic<bool> nvrOpened_{false};  // the NVR open succeeded
    int64_t queryStart_ = 0;
    int64_t streamStart_ = 0;  // UTC seconds
    int64_t streamEnd_ = 0;
    int32_t offsetSeconds_ = 0;  // UTC = local + offset
    int32_t bias_ = 0;
    int32_t tzid_ = 0;
    int32_t daylightBias_ = 0;
    std::atomic<float> zoneHours_{0.0f};

    QOVA::QOVA_CRITICAL_ZONE statusLock_;  // guards status_
    int status_ = 0;
    QOVA::QOVA_CRITICAL_ZONE speedLock_;  // guards speed_
    int speed_ = 0;
    std::function<void(int)> statusHook_;  // tests only

    std::unique_ptr<CPBCameraInfo> camera_;
    std::unique_ptr<RecordingSet> set_;

    // NVR mode; written by the open on the connect thread before the owner publishes the
    // session, read afterwards.
    std::shared_ptr<CancelToken> cancel_;
    NvrLoginInfo loginInfo_;
    int loginResult_ = -1;
    std::string profileUser_;
    std::string profilePassword_;
    std::string profileMac_;
    int32_t startPosition_ = 0;
    std::vector<RecordTimeRange> ranges_;
    std::vector<BookmarkRecord> bookmarks_;
    std::vector<BookmarkRecord> secondBookmarks_;  // nothing fills it
    // Each side list is made by its query and filtered by the open; nothing changes it once
    // the open has returned and the owner has shared it.
    std::shared_ptr<std::vector<PosTextEntry>> posTexts_ =
        std::make_shared<std::vector<PosTextEntry>>();
    std::shared_ptr<TimedTextList> gpsLines_ = std::make_shared<TimedTextList>();
    std::shared_ptr<TimedTextList> metadataLines_ = std::make_shared<TimedTextList>();

    // Attaches the sinks added so far to a new stream and makes it the playing one.
    void PublishStream(const std::shared_ptr<CPlaybackVideo>& stream);

    std::mutex streamLock_;  // guards stream_, streamSinks_
    std::shared_ptr<CPlaybackVideo> stream_;
    std::vector<IReceiveFrame*> streamSinks_;  // not owned
    std::mutex stopLock_;                      // serialises Stop

    // Guards previewDecoder_ and the picture buffer it decodes into, and in NVR mode the
    // preview requests on the thumbnail connection.
    std::mutex previewLock_;
    std::unique_ptr<CPlaybackVideo> previewDecoder_;  // never started; only decodes pictures

    std::mutex connectionsLock_;  // guards control_, thumbnail_ and ack_
    std::shared_ptr<NvrControlConnection> control_;
    std::shared_ptr<NvrControlConnection> thumbnail_;
    std::unique_ptr<NvrAckThread> ack_;
    int64_t ackIntervalMs_;
    std::atomic<int> replyWaitMs_;
    std::mutex requestTextsLock_;  // guards nvrFields_
    NvrStreamFields nvrFields_;
    // Set by a stop: ends the waits of the play-start command and of commands at once.
    tarv::Event nvrAbort_{tarv::Event::Mode::Manual};

    std::mutex exportLock_;  // guards exportResults_
    std::vector<RecPathEntry> exportResults_;

    std::mutex eofLock_;  // guards eofThread_
    std::thread eofThread_;
    tarv::Event eofCancel_{tarv::Event::Mode::Manual};
    std::atomic<bool> playEnded_{false};
};
