// The playback session of a recordings player. File mode plays a local recording, a ".da" list
// of recordings or an "http:" recording through a playback stream in file-list mode. NVR mode is
// not available yet: its login and open fail, so such a registration ends in status 4.
//
// Threads: the owner's connect thread (construction, open), its play thread (Play), the host's
// threads (commands, queries, destruction), the stream's receive thread (the stream callbacks)
// and the end-of-file stop thread.
//
// Locks (each guards only what its comment names):
// - statusLock_ and speedLock_ guard one value each and are held for one read or write.
// - streamLock_ guards the stream pointer. Users copy the shared pointer under it and call the
//   stream outside it, so a stream that a concurrent stop releases stays alive until they are
//   done; nothing that the stream's receive thread may wait for is held while copying.
// - stopLock_ serialises Stop (owner, end-of-file thread and destructor).
// - eofLock_ guards the end-of-file thread object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/QOVA_CRITICAL_ZONE.h"
#include "engine/CPBCameraInfo.h"
#include "engine/TarvPlayerRecords.h"
#include "media/CServerVideoCallback.h"
#include "media/ServerVideo.h"
#include "platform/Event.h"

class CPlaybackVideo;
class IReceiveFrame;
class RecordingSet;
struct RecordingFileInfo;
class TarvPlayer;

// Play rate of the file-list mode for a speed code (-4..-1, 1..8); 0 for other codes.
double PlayRateForSpeedCode(int32_t code);

class PlaybackPlayer : public CServerVideoCallback {
  public:
    enum Mode { kModeNone = 0, kModeNvr = 1, kModeFile = 2 };
    // Delay between the end of the recordings and the stop it leads to.
    static constexpr int64_t kEndOfFileStopDelayMs = 100;

    // record is the owner's description; it must outlive the session.
    PlaybackPlayer(TarvPlayer* owner, TarvPlayerPlaybackRecord* record);
    ~PlaybackPlayer() override;
    PlaybackPlayer(const PlaybackPlayer&) = delete;
    PlaybackPlayer& operator=(const PlaybackPlayer&) = delete;

    // File-mode open of a path (UTF-8); false when the status is not 0 or nothing is playable.
    bool OpenPathSession(const std::string& path, int32_t startPosition);
    // NVR login and open; not available yet (-1 and false).
    int Login();
    bool OpenServerSession();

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
    // recording); answers false as no NVR confirmed it.
    bool Seek(int64_t time);
    bool SupportsPausedSeek();
    bool SetAudioEnabled(bool on);

    // Preview pictures (file mode): the key frame at or after a position of the time line,
    // decoded to bottom-up 24-bit BGR pixels. selectedTime is the position (seconds from the
    // start of the recordings) plus the offset seconds. False in NVR mode, for a position
    // outside the recordings, a codec without a decoder or a frame that does not decode.
    // GetPreviewFrame decodes on the session's preview decoder one call at a time and copies
    // the pixels out. GetPreviewFrameOnOwnConnection decodes on the caller's stream object,
    // whose buffer holds the pixels until its next decode, so callers on several threads run
    // at once.
    bool GetPreviewFrame(int64_t selectedTime, std::vector<uint8_t>* pixels,
                         BitmapInfoHeader* header);
    bool GetPreviewFrameOnOwnConnection(CPlaybackVideo& decoder, int64_t selectedTime,
                                        uint8_t** pixels, BitmapInfoHeader* header);

    // Time of the last frame played (local seconds of recorder-time recordings), 0 without a
    // stream.
    int64_t GetPlayTime();
    // Seconds from the start of the recordings, 0 without a stream.
    int64_t GetFilePlayTime();
    int64_t GetFileTimeLength();
    bool GetFileNameAtTime(int64_t time, std::string* path);
    bool ExportPlayingVideo();
    // Image number of the picture on screen: false without a stream.
    bool GetImageID(int32_t* id);
    bool IsTarvgFormatFrameTime();

    int GetMode() const { return mode_.load(); }
    bool IsFileMode() const { return mode_.load() == kModeFile; }
    int32_t OffsetSeconds() const { return offsetSeconds_; }
    float ZoneHours() const { return zoneHours_.load(); }
    int64_t StreamStart() const { return streamStart_; }
    int64_t StreamEnd() const { return streamEnd_; }
    CPBCameraInfo* CurrentCamera() { return camera_.get(); }
    std::shared_ptr<CPlaybackVideo> Stream();
    // Adds or removes a sink of the playing stream (nothing without one).
    void AddStreamSink(IReceiveFrame* sink);
    void RemoveStreamSink(IReceiveFrame* sink);
    const std::string& ThreadId() const { return threadId_; }

    // CServerVideoCallback, on the stream's receive thread.
    void OnStreamOpened() override {}
    void OnStreamClosed() override;
    void OnStreamRestarted() override {}

  private:
    void EndOfFileStopThread();
    // Reads the key frame for a preview from the playing stream's list (or from a temporary
    // list when nothing plays) and decodes it on the given stream object.
    bool DecodeFilePreview(ServerVideo& decoder, int64_t selectedTime, uint8_t** pixels,
                           BitmapInfoHeader* header);
    std::vector<RecordingFileInfo*> SetItems() const;
    static std::string NewThreadId();

    [[maybe_unused]] TarvPlayer* owner_;  // the player that made the session
    TarvPlayerPlaybackRecord* record_;
    std::string threadId_;
    std::string profileHost_;  // the path in file mode
    uint16_t profilePort_ = 80;
    std::atomic<int> mode_{kModeNone};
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

    std::unique_ptr<CPBCameraInfo> camera_;
    std::unique_ptr<RecordingSet> set_;

    std::mutex streamLock_;  // guards stream_
    std::shared_ptr<CPlaybackVideo> stream_;
    std::mutex stopLock_;  // serialises Stop

    std::mutex previewLock_;  // guards previewDecoder_ and the picture buffer it decodes into
    std::unique_ptr<CPlaybackVideo> previewDecoder_;  // never started; only decodes pictures

    std::mutex eofLock_;  // guards eofThread_
    std::thread eofThread_;
    tarv::Event eofCancel_{tarv::Event::Mode::Manual};
};
