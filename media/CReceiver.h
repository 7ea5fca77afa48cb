// Base of every frame source of the engine: one object, one receive thread.
//
// Contract:
// - The receive thread (Run) reads a socket, or plays a list of recordings (the file-list mode,
//   CReceiverFileList.cpp), turns what it reads into whole frames and hands them synchronously
//   to the attached sinks (DeliverFrame). Audio frames go to the receiver's own audio decoder.
// - Owners call AddSink, RemoveSink, Stop, SetCallback and the setters from their own threads.
//   OnFrame and DeliverFrame run on the receive thread and, for RTP over UDP, on the track
//   sockets' threads, so video and audio may arrive on two threads at once. Each road (video,
//   audio) has its assembler lock and its own last sequence. A delivery's repeat check, pause
//   check, loss mark and hand-over to the sinks or the audio decoder are one step under
//   sinkZone_, so deliveries from two threads reach the sinks in the order of their checks.
// - Locks: sinkZone_ guards the sink list, the audio decoder and the deliveries; a sink's
//   ReceiveFrame runs under it, so a sink must not call AddSink or RemoveSink of the same
//   receiver from there. Lock order: a road lock, then sinkZone_, then any lock of a sink,
//   then the audio decoder's own locks.
//   positionZone_ guards the file-list requests (step, seek frame, seek recording) and the
//   current recording index; callbackZone_ guards the callback pointer.
// - Every wait of the receive thread (pacing, pause, the reconnect back-off) is a wait on wake_
//   through the injectable clock, and the socket loop's 100 ms wait ends at socketEvent_.Wake. Each
//   command that changes what the thread is to do (SetSpeed, SetStep, SeekToTime) and each stop
//   (Stop, and QOVABaseThread::Stop through OnStopRequested) sets wake_ after it has stored its
//   request, so no wait outlives a command or a stop, and a paused thread waits for a command
//   without polling.
// - File-list pacing runs to deadlines on that clock: a frame is due one interval after the
//   frame before it was due, so the time each frame's work takes does not add up. A replay
//   after a turn (frames the codecs decode without showing them) is not paced: it waits only
//   for room in the sinks' queues, in slices of a few milliseconds on wake_, never under
//   sinkZone_, and gives up on a stop, a request or a turn.
// - A subclass whose Run uses its own members stops the thread in its own destructor.
// - The FFmpeg input mode (CReceiverFfmpegInput.cpp) lets FFmpeg read an RTSP stream or an
//   HTTP MJPEG stream and hands each packet to OnRead; SetFfmpegInput selects it before Start.
//   A stop, or no data for the time-out, ends FFmpeg's blocking calls through its interrupt
//   callback. Nothing in the engine selects the mode, and nothing calls the talk switch.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/QOVABaseThread.h"
#include "base/QOVADynamicBuffer.h"
#include "base/QOVASocket.h"
#include "base/QOVAWSAEvent.h"
#include "base/QOVA_CRITICAL_ZONE.h"
#include "media/AssembledFrame.h"
#include "media/AudioStreamConfig.h"
#include "media/CRateCalculate.h"
#include "media/IReceiveFrame.h"
#include "media/ReceiverStatus.h"
#include "media/UdpSourceFilter.h"
#include "platform/Event.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVPacket;
class CAssembler;
class CAudioAssembler;
class CDecoder;
class CMediaFile;
class CancelToken;
class IAudioInClient;
class IAudioInProbe;
class ICameraControl;
class ITalkClient;
struct RecordingFileInfo;
struct RtpPacket;

// The sequence that the receiver holds before its first delivery: no frame carries it, so
// the first frame of a stream is never mistaken for a repeat.
constexpr int64_t kNoSequence = INT64_MIN;

// Image state of file playback while the current recording has no pictures.
constexpr int32_t kImageStateNoPicture = 257;

// Sample rate and channel count read from the 7-byte ADTS header at the start of an AAC
// frame; nothing when fewer than 7 bytes are given or the sync word is missing.
struct AdtsInfo {
    int32_t sampleRate = 0;
    int32_t channels = 0;
};
bool ReadAdtsHeader(const uint8_t* data, size_t length, AdtsInfo* out);

// True when data[at] starts an ADTS sync word (0xFF followed by 0xF1 or 0xF9).
inline bool IsAdtsSyncAt(const uint8_t* data, size_t length, size_t at) {
    return at + 1 < length && data[at] == 0xFF && (data[at + 1] == 0xF1 || data[at + 1] == 0xF9);
}

// Splits an AAC payload into its ADTS frames; calls emit(pointer, length) once per piece.
// A piece that starts with an ADTS header whose frame length fits the data and ends at the
// end or at the next sync word is taken whole, so sync-like bytes inside a frame's samples do
// not cut it. Otherwise the piece ends before the next sync word found from its second byte.
template <typename Emit>
void SplitAtAdtsSync(const uint8_t* data, size_t length, Emit&& emit) {
    if (data == nullptr || length == 0) {
        return;
    }
    size_t start = 0;
    while (start < length) {
        size_t end = length;
        if (IsAdtsSyncAt(data, length, start) && length - start >= 7) {
            const size_t frameLength = (size_t{data[start + 3] & 0x03u} << 11) |
                                       (size_t{data[start + 4]} << 3) | (data[start + 5] >> 5);
            const size_t stated = start + frameLength;
            if (frameLength >= 7 && stated <= length &&
                (stated == length || IsAdtsSyncAt(data, length, stated))) {
                emit(data + start, frameLength);
                start = stated;
                continue;
            }
        }
        for (size_t p = start + 1; p + 1 < length; ++p) {
            if (IsAdtsSyncAt(data, length, p)) {
                end = p;
                break;
            }
        }
        emit(data + start, end - start);
        start = end;
    }
}

// Removes min(n, held) bytes from the front of a buffer; false when n is negative.
bool ConsumeBufferFront(QOVA::QOVAByteBuffer& buffer, int64_t n);

class CReceiver : public QOVA::QOVABaseThread {
  public:
    CReceiver();
    ~CReceiver() override;

    // Subclass-specific operations.
    // Opens a stream receiver towards host and port (the camera receivers); false when the
    // receive thread was not started. The base opens nothing.
    virtual bool OpenStream(const std::string& /*host*/, uint16_t /*port*/,
                            const std::string& /*path*/, const std::string& /*user*/,
                            const std::string& /*password*/, bool /*useUdp*/, int32_t /*urlKind*/) {
        return false;
    }
    virtual bool Close() = 0;
    virtual bool Reopen() = 0;
    virtual void SetPause(bool paused) = 0;
    virtual bool RestartAudioIn() = 0;
    virtual bool ReservedQuery() = 0;

    virtual uint32_t GetBitRate() { return rate_.Rate(); }
    // Cameras of make 8 and 9: the capture flag of the first upload client; else false, and
    // false without one (no talk factory installed).
    virtual bool IsAudioInCapturing();
    virtual bool IsAudioInStreaming();
    // The talk switch (CReceiverTalk.cpp): a mode text containing "OFF" stops and deletes the
    // talk client (false when there is none); otherwise the client is created when missing
    // (by the installed talk factory: false, with nothing made, when there is none),
    // configured from the receiver and opened towards host and port. A second call while a
    // client exists starts nothing new.
    virtual bool SetAudioIn(const std::string& mode, const std::string& host, uint16_t port,
                            const std::string& path, const std::string& hostText);
    // Nothing sets the query-mode word, so this answers false.
    virtual bool QueryMode() { return queryMode_ != 0 && queryMode_ != 1; }
    virtual bool SetStreamValue(int32_t /*value*/) { return true; }
    // One read's bytes, as the receive thread hands them to a stream parser; reachable without
    // a socket for tests and fuzzing. The base has no parser and ignores them.
    virtual void Feed(const uint8_t* /*data*/, size_t /*length*/) {}
    virtual ReceiverStatus GetStatus() { return status_.load(); }
    // -1 unless a channel number was set; nothing in the system sets one.
    virtual int32_t GetChannel() { return channelSet_ ? channelNumber_ : -1; }
    // RTP over UDP (true) or interleaved on the RTSP connection (false); RTSP receivers only.
    virtual void SetTransport(bool /*udp*/) {}
    // RTP over UDP: one whole RTP packet from a track's socket (Receiver_UDP), on that
    // socket's thread, with the datagram's length. True when the packet brought a frame: video
    // whose assembler completed one, or sound that makes one. Receivers without UDP tracks
    // ignore it.
    virtual bool OnUdpPacket(bool /*video*/, int32_t /*mode*/, const RtpPacket& /*packet*/,
                             uint32_t /*datagramBytes*/) {
        return false;
    }
    // RTP over UDP: one packet of a sender that does not hold the track (a candidate), tried
    // on a stream of its own that nothing hears or shows, one per candidate slot (below
    // UdpSourceFilter::kMaxCandidates), on the track socket's thread. True when it completed
    // a frame there. `restart`: the slot's trial starts again here.
    virtual bool OnUdpTrial(bool /*video*/, int32_t /*mode*/, const RtpPacket& /*packet*/,
                            size_t /*slot*/, bool /*restart*/) {
        return false;
    }
    // RTP over UDP: the track's packets come from another sender from now on (a new stream),
    // on the track socket's thread, once per change, before the new sender's first packet.
    virtual void OnUdpNewSender(bool /*video*/) {}
    // An idle pass of a track's socket thread (at least every 100 ms).
    virtual void OnUdpIdle() {}

    // Clears the running flag (without waiting), tells every sink OnAttach(false) while keeping
    // it listed, and stops and deletes the audio decoder.
    void Stop();
    void SetCallback(ICameraControl* callback);
    void ClearCallback();
    void AddSink(IReceiveFrame* sink);
    void RemoveSink(IReceiveFrame* sink);

    // The owner's sound switch. Audio payloads mark the stream as having sound only while it
    // is on; an existing audio decoder's output follows it at once (under the sink zone).
    void SetAudioEnabled(bool on);
    // Sets the audio decoder's volume (0..100) under the sink zone; nothing without a decoder.
    virtual void SetAudioVolume(int volume);
    // What the audio decoder plays, for the sound tag; false when there is no decoder.
    struct AudioDecoderState {
        int32_t codec = 0;  // CodecType the decoder was opened for
        bool outputOn = false;
        bool directSound = false;  // plays through the stream output (AAC)
        bool waveOut = false;      // plays through the block output
    };
    bool GetAudioDecoderState(AudioDecoderState* out);

    // Camera-side settings the owner writes; each is one word read once per use.
    bool AudioEnabled() const { return audioEnabled_.load(); }
    bool AudioSeen() const { return audioSeen_.load(); }
    void SetKeyFramesOnly(bool on) { keyFramesOnly_.store(on); }
    void SetPaused(bool paused) { paused_.store(paused); }
    bool Paused() const { return paused_.load(); }
    void SetCameraMake(int32_t make) { cameraMake_ = make; }
    int32_t CameraMake() const { return cameraMake_; }
    void SetCameraModel(const std::string& model) { cameraModel_ = model; }
    void SetTimeoutMs(uint32_t ms) { timeoutMs_.store(ms); }
    int32_t VideoCodec() const { return videoCodec_.load(); }
    int32_t AudioCodec() const { return audioCodec_.load(); }
    bool StreamUp() const { return streamUp_.load(); }

    // The once-a-second byte counter of the stream receivers: Start (re)starts its thread,
    // Stop ends and joins it (the destructor does too). Owner threads only.
    void StartSecondCounter();
    void StopSecondCounter();
    // Bytes counted in the last whole second.
    uint32_t BytesLastSecond() const { return bytesLastSecond_.load(); }

    // True when more than the time-out has passed since the last data (wrap-safe).
    static bool IsDataTimedOut(CReceiver* receiver);

    // Tests: the slice the socket loops of this process started from now on wait in when
    // nothing happens (100 ms). A long slice shows that a wait ended on a wake, not at its end.
    static void SetSocketSliceForTest(int ms);

    // --- FFmpeg input mode (CReceiverFfmpegInput.cpp) ---
    // Makes the receive thread that Start starts next read the source through FFmpeg: RTSP
    // over TCP, or, with httpMjpeg, an HTTP stream of JPEG pictures. Owner's thread, while no
    // thread runs.
    void SetFfmpegInput(const std::string& host, uint16_t port, const std::string& path,
                        const std::string& user, const std::string& password, bool httpMjpeg);
    // "rtsp://user:password@host:port/path" ("http://" for an MJPEG source), the user and the
    // password percent-encoded and an IPv6 host in brackets; without "user:password@" when
    // withCredentials is false.
    static std::string FfmpegInputUrl(bool httpMjpeg, const std::string& host, uint16_t port,
                                      const std::string& path, const std::string& user,
                                      const std::string& password, bool withCredentials);

    // Sends the whole text while running; a failed send calls OnClose. Answers true.
    bool SendAll(const std::string& text);

    // --- File-list mode (CReceiverFileList.cpp) ---
    // Copies the pointers (the recording set outlives the receiver); a non-empty list selects
    // the file-list mode and makes recording 0 current.
    void SetFileList(const std::vector<RecordingFileInfo*>& list);
    // The owner's cancel token (the player's): cancelling it ends the remote transfers of the
    // receive thread and of the owner's lookups on the list at once. Set before Start.
    void SetReadCancel(std::shared_ptr<CancelToken> token) { readCancel_ = std::move(token); }
    // A frame step (+1 the next key frame, -1 the one before) from the picture the sinks show:
    // like a turn, it drops what they have not shown and refuses a frame on its way. With no
    // key frame that way, the key frame shown is handed again; any other picture stays.
    void SetStep(int32_t step);
    // Moves playback to a play offset (seconds from the start of the first recording): true
    // when the offset lies on the list's time line (0 to the total length), false, with
    // nothing changed, otherwise. Like a turn, it drops what the sinks have not shown and
    // refuses a frame on its way.
    bool SeekToTime(int64_t offset, bool flag);
    // The play offset of the frame last played; it never goes back while playing forward, and
    // after the list was played to its end it is the total length.
    int64_t GetPlayOffset();
    int64_t FindFileAtTime(int64_t offset, int32_t* outRecording, int32_t* outSecond,
                           bool atOrAfter);
    // Reads the first key frame at or after a second of a recording into a new buffer that
    // the caller frees with delete[]; answers the recording's video CodecType or 0.
    int32_t ReadKeyFrameAt(int32_t index, int32_t second, uint8_t** outBuffer, uint32_t* outSize);
    bool GetFileNameAtTime(int64_t offset, std::string* outPath);

    // 0 pauses, positive plays forward at that multiple, negative plays backward. A waiting
    // receive thread is woken, so the new speed times the next frame.
    void SetSpeed(double speed) {
        speed_.store(speed);
        if (speed != 0.0) {
            backwardLast_.store(speed < 0.0);
        }
        wake_.Set();
    }
    double Speed() const { return speed_.load(); }
    // File-list play turns backward at the (negative) speed from the picture shown: the sinks
    // drop the frames forward play handed them that they have not shown
    // (IReceiveFrame::DropFramesNotShown), a video frame chosen for forward play that has not
    // reached them yet never does, and backward play goes back from the frame whose picture is
    // shown. A frame a seek or a step chose that the turn kept from showing is shown first.
    // Waits only for a delivery in progress, never for decoding. A decode in progress at the
    // turn finishes into the codecs, so when play next hands on a frame that is not a key
    // frame (forward play coming back in any way), it restarts them at the key frame before
    // it (flushBefore) and replays the frames between as decodeOnly.
    void TurnBackward(double speed);
    // File-list play goes forward again after backward play (at the positive speed): as a turn
    // backward, the sinks drop what backward play handed them and have not shown, and play goes
    // on from the frame whose picture is shown, never from a key frame still on its way.
    void TurnForward(double speed);
    // True when the last nonzero speed played backward (a pause keeps it).
    bool PlayedBackwardLast() const { return backwardLast_.load(); }

    // A video frame the file-list loop handed to the sinks (or, refused, meant to): its chunk,
    // sequence number and the times published with it, whether a seek or a step chose it.
    struct HandedFrame {
        int64_t chunk;
        int64_t sequence;
        int64_t frameTime;
        int64_t position;
        bool chosen;
        bool refused;
    };
    // Where play goes at a turn, given the frames handed on since the last one (oldest first)
    // and the sequence number of the frame shown (-1 unknown): null to stay; *repeat set when
    // the frame is to be delivered again rather than gone back from. A turn forward never
    // repeats a key frame backward play had on its way: play goes on from the picture shown,
    // or from a frame a seek or a step chose after it, which is delivered again first.
    static const HandedFrame* TurnPoint(const std::deque<HandedFrame>& handed, int64_t shown,
                                        bool* repeat, bool forward = false);
    int64_t FrameTime() const { return frameTime_.load(); }
    int64_t Position() const { return position_.load(); }
    bool RecorderTimes() const { return recorderTimes_.load(); }
    float ZoneHours() const { return zoneHours_.load(); }
    int32_t ImageState() const { return imageState_.load(); }
    bool FileListMode() const { return fileListMode_; }

  protected:
    uint32_t Run() override;

    // Socket events of the socket loop; empty here. In the FFmpeg input mode OnRead is called
    // once per packet read, with the packet in ffmpegPacket_.
    virtual void OnConnect() {}
    virtual void OnRead() {}
    virtual void OnWrite() {}
    // The peer closed the socket, or the recording list was played to its end.
    virtual void OnClose() {}
    virtual void OnIdle() {}
    virtual void CheckTimeout() {}
    // True for the stream receivers: a refused or failed connect keeps the loop idling (status
    // 3), so their data time-out reports the loss and the owner retries; false leaves the loop
    // at once.
    virtual bool IdleAfterConnectFailure() const { return false; }

    // One packet or frame from a subclass's parser (receive thread only). True when it
    // completed a frame (delivered or not).
    bool OnFrame(int64_t time, int32_t codec, int64_t sequence, const uint8_t* data,
                 uint32_t length, const uint8_t* extra, uint32_t extraLength,
                 const AudioStreamConfig* config, int32_t marker, int32_t mode, bool raw,
                 int32_t gopIndex);
    // The assembler roads of OnFrame: the assembler of the codec (created, or replaced when
    // the codec changed) takes the payload; a frame it completes is stamped and delivered. A
    // payload the assembler found malformed counts as a loss, as a sequence gap does. True when
    // the payload completed a frame.
    bool AssembleVideo(int64_t time, int32_t codec, int64_t sequence, const uint8_t* data,
                       uint32_t length, int32_t marker, int32_t mode);
    // videoRoadLock_ held. True when the RTP sequence number jumped forward past lost packets.
    bool VideoSequenceGap(int64_t sequence);
    // A packet of the video stream that carries nothing for the picture (another payload
    // type): its sequence number keeps the sequence check whole, and nothing else happens.
    void PassOverVideoPacket(int64_t sequence);
    // When no video payload came for kHeldUnitQuietMs, a unit the video assembler holds at a
    // marker without its end bit ends whole and its frame is delivered, so the last picture
    // before a pause in sending does not wait for the next one (any thread; the road lock).
    void EndHeldVideoUnitWhenQuiet();
    static constexpr uint64_t kHeldUnitQuietMs = 200;
    bool AssembleAudio(int64_t time, int32_t codec, int64_t sequence, const uint8_t* data,
                       uint32_t length);
    // Hands a session description's parameter sets to the video assembler of the codec
    // (created when missing), under the video road lock, and keeps `prime` to give them to the
    // assembler of a new stream (StartNewVideoStream). `prime` holds copies of what it gives.
    void PrimeVideoAssembler(int32_t codec, std::function<void(CAssembler&)> prime);
    // A new stream on the video road (another sender): the frame being gathered and the
    // parameter sets learned from the stream so far are dropped, the assembler starts again
    // with the description's (the kept priming), the sequence checks start again, and the
    // next frame delivered carries kLossBefore, so decoding waits for a key frame. Under the
    // video road lock, then sinkZone_.
    void StartNewVideoStream();
    // A new stream on the audio road: the frame being gathered is dropped and the repeat check
    // starts again. Under the audio road lock, then sinkZone_.
    void StartNewAudioStream();
    // A candidate's trial on the video road: the payload goes to the assembler of its slot,
    // primed as a new stream's (started again for `restart` or another codec). True when it
    // completed a frame, which goes nowhere. A slot out of range tries nothing. Under the
    // video road lock.
    bool TryVideoStream(size_t slot, bool restart, int64_t time, int32_t codec, int64_t sequence,
                        const uint8_t* data, uint32_t length, int32_t marker, int32_t mode);
    // Whether a payload of sound makes a frame of the codec, judged on an assembler of its own
    // whether or not the sound is heard: the current sender's (`trialSlot` kNoTrial) or the
    // trial of a candidate's slot (started again for `restart`). Under the audio road lock.
    static constexpr size_t kNoTrial = UdpSourceFilter::kNoSlot;
    bool JudgeSound(size_t trialSlot, bool restart, int32_t codec, const uint8_t* data,
                    uint32_t length);
    // Hands a whole frame to the sinks (video) or the audio decoder (audio); drops a frame
    // whose sequence repeats the last one of its road (video or audio), and any frame while
    // paused. A further frame completed by the same packet as the one before (`samePacket`)
    // carries the same sequence and is no repeat. Any thread; the whole step holds sinkZone_.
    void DeliverFrame(AssembledFrame* frame, bool samePacket = false);
    // Video road of a delivery, under the sink zone: every sink in order.
    void DeliverVideoToSinks(AssembledFrame* frame);
    // Audio road of a delivery, under the sink zone: reads the ADTS header of an AAC frame
    // (frames shorter than the header are dropped) and calls PushAudio.
    void DeliverAudio(AssembledFrame* frame);
    // Replaces the audio decoder when the codec or the AAC configuration changed, creates one
    // when missing and pushes the frame. Runs under the sink zone.
    virtual void PushAudio(AssembledFrame* frame, const AudioStreamConfig& config);
    // Resets the audio decoder's output queue (after a seek or a time jump); sink zone taken.
    virtual void ResetAudioDecoderBuffer();
    bool HasAudioDecoder();

    // Adds received bytes to the current second while the counter runs (receive thread).
    void CountReceivedBytes(uint32_t n) {
        if (!counterStop_.load()) {
            bytesThisSecond_.fetch_add(n);
        }
    }
    // Stops and deletes the audio decoder; the caller holds sinkZone_.
    void DeleteAudioDecoderLocked();
    // One receive from the stream socket into the given space; -1 on error, 0 at the end.
    int ReceiveSome(uint8_t* into, int32_t capacity);
    // Drains the socket into Feed on a read event: at most maxReads reads of chunkBytes (at most
    // 16 KiB), each counted and fed as it arrives, so a busy stream cannot hold the receive
    // thread past a stop. A short read means the socket is empty for now.
    void DrainSocket(size_t chunkBytes, int maxReads);

    // Without a socket: calls OnIdle every 100 ms until the running flag is cleared.
    void IdleUntilStopped();
    // The receive thread's modes.
    uint32_t RunSocketMode();
    uint32_t RunFileListMode();
    uint32_t RunFfmpegInputMode();
    // FFmpeg's interrupt callback: 1 once the receiver is stopped or its data timed out.
    static int InterruptFfmpegInput(void* receiver);
    // Frees the packet, the video codec context and the input (receive thread, or the
    // destructor after it ended).
    void CloseFfmpegInput();
    // Waits ms, or less when the running flag is cleared.
    void WaitWhileRunning(uint32_t ms);

    // A sleep through the injectable clock, so tests see the exact pacing.
    static void SleepPrecise(uint32_t ms);
    // Waits up to ms (ms < 0: until woken) through the injectable clock; true when a command
    // or a stop woke the thread.
    bool WaitForWake(int64_t ms);
    void OnStopRequested() override {
        wake_.Set();
        socketEvent_.Wake();
        CancelRunReads();
    }

    AssembledFrame* VideoFrameRecord();
    AssembledFrame* AudioFrameRecord();
    // Drops both assemblers and their partial frames and the kept priming, and forgets the
    // audio road's last sequence (owner threads, after the receive thread ended, or the receive
    // thread itself).
    void ResetAssemblers();
    // Forgets the last sequence of both roads, so a new stream's first frames are no repeats.
    void ForgetLastSequences();

    // Socket loop target and objects (used by the receive thread only, after Open).
    QOVA::QOVASocket socket_;
    QOVA::QOVAWSAEvent socketEvent_;
    std::string host_;
    uint16_t port_ = 80;

    QOVA::QOVA_CRITICAL_ZONE callbackZone_;  // guards callback_
    ICameraControl* callback_ = nullptr;

    // Restarts the talk client when one exists (the RTSP receiver's RestartAudioIn).
    void RestartTalk();
    // Clears the talk client's callback; the caller holds callbackZone_.
    void ClearTalkCallback();
    // The base library's talk objects: two upload clients and one authorisation probe, made
    // by the installed talk factory with the receiver (null without one) and destroyed with
    // it; nothing configures or starts them. Set only by the constructor.
    std::unique_ptr<IAudioInClient> audioIn_[2];
    std::unique_ptr<IAudioInProbe> audioInProbe_;
    std::mutex talkLock_;  // guards talk_
    std::unique_ptr<ITalkClient> talk_;

    std::atomic<int32_t> videoCodec_{0};
    std::atomic<int32_t> audioCodec_{0};
    int32_t streamMode_ = 0;
    bool httpMjpegSource_ = false;
    bool ffmpegInputMode_ = false;  // set by SetFfmpegInput
    bool fileListMode_ = false;

    // FFmpeg input mode (receive thread only): the input, a codec context made from the video
    // stream's parameters (time base 1/5), the packet that OnRead finds read, and the last
    // video and the last audio stream's indexes (-1 none).
    AVFormatContext* ffmpegInput_ = nullptr;
    AVCodecContext* ffmpegVideoContext_ = nullptr;
    AVPacket* ffmpegPacket_ = nullptr;
    int32_t ffmpegVideoStream_ = -1;
    int32_t ffmpegAudioStream_ = -1;

    std::string sourceHost_;
    bool ipv6_ = false;
    uint16_t sourcePort_ = 0;
    std::string sourcePath_;
    std::string userName_;
    std::string password_;

    // Receive buffer of the subclasses' parsers (receive thread only).
    QOVA::QOVAByteBuffer receiveBuffer_;

    // The last sequence of the video road, checked and set under sinkZone_ by a delivery (the
    // HTTP receivers number their hand-overs from it as well). Atomic for their reads.
    std::atomic<int64_t> lastSequence_{kNoSequence};
    // The last sequence of the audio road (guarded by sinkZone_): the two roads number their
    // frames independently, as RTP's two streams do.
    int64_t lastAudioSequence_ = kNoSequence;
    std::atomic<bool> streamUp_{false};

    // Frame records owned by the receiver, created on first use by the receive thread.
    std::unique_ptr<AssembledFrame> videoFrame_;
    std::unique_ptr<AssembledFrame> audioFrame_;

    // The assembler roads: video and audio may arrive on two threads at once (one per RTP
    // socket), so each road has its own lock.
    std::mutex videoRoadLock_;  // guards videoAssembler_, the priming and the sequence check below
    std::unique_ptr<CAssembler> videoAssembler_;
    // The session description's parameter sets for a new stream's assembler, and its codec.
    std::function<void(CAssembler&)> videoPriming_;
    int32_t videoPrimingCodec_ = 0;
    // RTP roads set checkVideoSequence_ before the stream starts: their video sequence numbers
    // are RTP's, and a forward jump marks the frames of the lost packets (kLossWithin).
    bool checkVideoSequence_ = false;
    bool haveVideoSequence_ = false;
    uint16_t lastVideoSequence_ = 0;
    // The frame being gathered spans a gap, or a malformed payload (CAssembler::Malformed).
    bool videoGapOpen_ = false;
    uint64_t lastVideoPayloadMs_ = 0;  // when the video assembler last took a payload
    // A gap seen at packets that carried nothing for the picture, or a malformed payload
    // without the marker that left no frame open: the next payload's loss.
    bool videoGapPending_ = false;
    // A video frame was dropped before it reached the sinks: the next one delivered carries
    // kLossBefore.
    std::atomic<bool> videoFramesLost_{false};
    // The UDP candidates' trial assemblers, one per slot (TryVideoStream), under the video
    // road lock.
    std::array<std::unique_ptr<CAssembler>, UdpSourceFilter::kMaxCandidates> videoTrials_;
    std::mutex audioRoadLock_;  // guards audioAssembler_, audioJudge_ and audioTrials_
    std::unique_ptr<CAudioAssembler> audioAssembler_;
    // The assemblers JudgeSound judges sound on: the current sender's and one per candidate
    // slot.
    std::unique_ptr<CAudioAssembler> audioJudge_;
    std::array<std::unique_ptr<CAudioAssembler>, UdpSourceFilter::kMaxCandidates> audioTrials_;

    CRateCalculate rate_;
    std::atomic<bool> audioEnabled_{false};
    std::atomic<bool> audioSeen_{false};
    int32_t queryMode_ = 0;
    AudioStreamConfig audioConfig_;  // guarded by sinkZone_ once streaming

    QOVA::QOVA_CRITICAL_ZONE sinkZone_;  // guards sinks_, audioDecoder_ and audioConfig_
    std::vector<IReceiveFrame*> sinks_;
    CDecoder* audioDecoder_ = nullptr;  // owned

    std::string cameraModel_;
    int32_t cameraMake_ = 0;
    bool wait3s_ = false;
    uint32_t reopenWaitMs_ = 3000;  // the wait before a reconnect when wait3s_ is set
    int32_t frameChannel_ = 0;
    std::atomic<bool> keyFramesOnly_{false};
    std::atomic<ReceiverStatus> status_{kReceiverInitial};
    std::atomic<uint32_t> lastDataTick_{0};
    std::atomic<uint32_t> timeoutMs_{10000};
    std::atomic<bool> paused_{false};
    int32_t channelNumber_ = 0;
    bool channelSet_ = false;

    // --- File-list state ---
    std::atomic<bool> recorderTimes_{true};
    std::atomic<int32_t> imageState_{0};
    std::atomic<float> zoneHours_{0.0f};
    std::atomic<int64_t> frameTime_{0};
    std::atomic<int64_t> position_{0};
    std::atomic<double> speed_{1.0};
    std::atomic<bool> backwardLast_{false};
    std::vector<RecordingFileInfo*> files_;    // set before the thread starts; not owned
    std::shared_ptr<CancelToken> readCancel_;  // the owner's; set before the thread starts
    QOVA::QOVA_CRITICAL_ZONE positionZone_;    // guards currentFile_, steps_, seekFrame_,
                                               // seekFile_, turnShown_
    int32_t currentFile_ = 0;
    // Frame steps asked and not served yet (+1, -1), oldest first; each is served from where the
    // one before it went. At most kMaxPendingSteps wait: a further one is not taken.
    std::deque<int32_t> steps_;
    static constexpr size_t kMaxPendingSteps = 16;
    // Video frame (index into the recording's video-frame list) a seek starts from; -1 none,
    // kSeekToLastKeyFrame for the recording's last key frame.
    int64_t seekFrame_ = -1;
    int32_t seekFile_ = -1;
    static constexpr int64_t kSeekToLastKeyFrame = INT64_MAX;
    // Turns to backward play and frame steps so far; written under sinkZone_ and positionZone_
    // with the speed or the step, read by the receive thread when it chooses a chunk and again,
    // under sinkZone_, when it delivers it.
    std::atomic<uint64_t> turns_{0};
    // Sequence number of the frame the sinks showed at the last turn (-1 none or unknown);
    // written with turns_, read by the receive thread under positionZone_.
    int64_t turnShown_ = -1;

    // Set by commands and stops; the receive thread's waits end on it.
    tarv::Event wake_{tarv::Event::Mode::Auto, false};

  private:
    // videoRoadLock_ held, videoAssembler_ set. Hands on the frames the video assembler
    // completed, in order: the record's, then each waiting one. damaged: the first frame is
    // marked kLossWithin; with `lost` every frame is (packets were lost before the payload that
    // completed them), without it the mark clears videoGapOpen_. keyOnly: a frame that is no key
    // frame is dropped. heldDamaged, when set: the first frame is a unit the assembler held at
    // its marker, which ended before the payload; it is marked only when heldDamaged is true,
    // and the marks above start at the frame after it. True when a frame was completed
    // (delivered or not).
    bool DeliverAssembledVideo(bool lost, bool damaged, bool keyOnly,
                               std::optional<bool> heldDamaged = std::nullopt);

    void RunSecondCounter();
    // Ends the remote transfers of the file-list run in progress (any thread; never blocks).
    void CancelRunReads();

    std::mutex runReadsLock_;  // guards runReads_
    // The stop token of the file-list run in progress (it lives on the receive thread's stack),
    // null between runs. The receive thread alone sets it, so it reads it without the lock.
    CancelToken* runReads_ = nullptr;

    std::mutex counterLock_;     // guards counterThread_ (start and stop from owner threads)
    std::thread counterThread_;  // joined by StopSecondCounter
    tarv::Event counterWake_{tarv::Event::Mode::Auto, false};
    std::atomic<bool> counterStop_{true};
    std::atomic<uint32_t> bytesThisSecond_{0};
    std::atomic<uint32_t> bytesLastSecond_{0};

    // Plays one recording (steps a to e of the list loop); the receive thread only.
    void PlayRecording(RecordingFileInfo* info, int32_t index);
    // Frame time and position of a video chunk from its recorder header.
    void UpdateFrameTime(RecordingFileInfo* info, int32_t chunk, const uint8_t* data, size_t length,
                         double frameRate);
    void DeliverAudioChunk(const uint8_t* data, size_t length, int32_t gopIndex);
    // The recording holding a play offset and the video frame a seek there starts from (see
    // FindFileAtTime); -1 when none.
    int64_t LocateOffset(int64_t offset, bool atOrAfter, int32_t* outRecording, int64_t* outFrame,
                         int32_t* outSecond);
    // Sum of the durations of the recordings before `index` (negative durations count 0).
    int64_t DurationBefore(size_t index) const;
    // Stores the position in the current recording and the play offset it gives.
    void PublishPosition(int64_t position);
    // True while a seek, a step or a change of recording waits to be taken.
    bool RequestPending();
    // Waits after a frame (or a second without pictures) until the next is due at the current
    // speed; ends early for a request or a stop, and re-times for a new speed. Answers the
    // jump (seconds, signed) that fast play takes to the next frame, 0 for none.
    double Pace(double framePeriodMs);
    // Waits for a command while paused with no request pending.
    void WaitWhilePaused();
    // Hands a file-list video frame chosen while turns_ was `turn` to the sinks; false, with
    // nothing delivered, when play has turned backward since.
    bool DeliverChosenVideo(AssembledFrame* frame, uint64_t turn);
    // Restarts the sinks' codecs: hands on video frames from..to-1 of the recording (indexes
    // into its video-frame list, `from` a key frame marked flushBefore, every one decodeOnly,
    // the last, whose picture is on screen, onScreen), unpaced, each once the sinks have room
    // for it; pacing starts again from the frame after it, once the sinks have taken the replay.
    // False when a stop, a request or a turn
    // (turns_ no longer `turn`) cut it short, or a frame could not be read or handed on.
    bool Replay(RecordingFileInfo* info, CMediaFile& file, int64_t from, int64_t to, uint64_t turn,
                std::vector<uint8_t>& buffer);
    // Waits in short slices on wake_ while a sink has `below` or more frames queued (for the
    // next frame of a replay, or after it until the sinks have taken it all); true to go on,
    // false on a stop, a request or a turn. A sink whose queue has not moved for two seconds is
    // not waited for.
    bool WaitForSinkRoom(uint64_t turn, int below);

    // Receive thread only: the running number of the frames played (across recordings, so a
    // frame after a seek or a change of recording never repeats the last number); the clock
    // time the frame just played was due and whether that time is set; the offset base and
    // duration of the current recording; whether the next published offset continues the last.
    uint32_t frameNumber_ = 0;
    double dueMs_ = 0.0;
    bool paceAnchored_ = false;
    int64_t offsetBase_ = 0;
    int64_t offsetSpan_ = 0;
    bool offsetContinues_ = false;
    std::atomic<int64_t> playOffset_{0};
    // Set by a turn: the sinks' codecs may have taken frames past the picture shown (a decode
    // in progress at the turn finishes into them), so forward play on to the next video frame
    // (a key frame too) reaches it by a Replay from the key frame before it, and a key frame
    // play jumps to starts them afresh (flushBefore). Set as well by a key frame handed without the
    // frames that follow it (drainAfter: the codecs forget it once its picture is out); any other
    // key frame handed on clears it.
    bool codecUnsure_ = false;
    // File-list thread only: the run's first key frame restarts the codecs, which may still
    // hold pictures of an earlier run (a play to the end, started again).
    bool runStartsCodec_ = false;
};
