// The receiver of an NVR's framed channel stream ("8@" frames behind an HTTP head).
//
// Contract:
// - The receive thread (CReceiver::Run) runs OnRead, DispatchFrame and the owner's
//   callbacks; OnStreamOpened and OnStreamClosed may therefore block it.
// - The sink zone orders dispatch against AddSink and RemoveSink, so a sink attached between
//   frames receives the cached key frame first.
// - DecodeToBitmap and DecodeStreamFrameToBitmap run on the caller's thread and share the
//   stream's picture buffer: one stream object serves one preview at a time. Codec open and
//   close are serialised process-wide by FfmpegCodecCloseMutex().
// - A header whose payload length exceeds kMaxStreamPayload is taken for garbage: it is
//   dropped and the parser resynchronises on the next header.
// - The play time (LastVideoTime) is written only under the sink zone (by the header parse,
//   BeginTurn, DispatchFrame and the hand-on of a step's held frame), so a header parsed while a
//   turn begins never carries it past the picture shown; a turn that waits for a step's answer
//   to end takes it back to the picture the sinks show meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/QOVADecoder.h"
#include "media/CReceiver.h"
#include "media/CServerVideoCallback.h"
#include "media/RecordingFile.h"
#include "media/StreamFrameHeader.h"

// Process-wide lock around FFmpeg codec open and close of the preview decoders.
std::mutex& FfmpegCodecCloseMutex();

// Largest payload a stream frame may state (16 MiB); larger lengths are corrupt headers.
constexpr uint32_t kMaxStreamPayload = 16u * 1024u * 1024u;

using BitmapInfoHeader = QOVA::QOVADecoder::BitmapInfoHeader;

class CTarvPlayerImageData;
class QOVA_StreamDecodePlayer;

class ServerVideo : public CReceiver {
  public:
    ServerVideo();
    explicit ServerVideo(int32_t ownerWord);
    ~ServerVideo() override;

    using CReceiver::Stop;
    // The owner's stop; implemented by the playback stream.
    virtual void Stop(int32_t first, int32_t second) = 0;
    virtual bool ReservedTrue(int32_t first, int32_t second) = 0;
    virtual bool ReservedFalse(int32_t first, int32_t second) = 0;

    // Stores the target and starts the receive thread; true when it was started. The channel
    // text is kept unless it is empty or ends with "&".
    bool Open(const std::string& host, uint16_t port, const std::string& channelText);

    void SetServerCallback(CServerVideoCallback* callback);

    // Decodes one stream frame (header, extension, sub-header, picture) into bottom-up BGR24.
    bool DecodeStreamFrameToBitmap(const uint8_t* bytes, size_t length, uint8_t** outPixels,
                                   BitmapInfoHeader* outHeader);
    // Decodes one coded picture; the pixels belong to the stream until the next call.
    bool DecodeToBitmap(const uint8_t* bytes, size_t length, uint8_t** outPixels,
                        BitmapInfoHeader* outHeader, int32_t avCodecId);

    // Image id of NVR playback: frame id of the last video header.
    uint32_t FrameId() const { return frameId_.load(); }
    // Drops the audio the stream's decoder holds (after a seek the NVR accepted).
    void DropBufferedAudio() { ResetAudioDecoderBuffer(); }
    // Time of the last video header received (the header's own seconds), 0 before the first.
    // From a turn on it is never later than the picture shown: it stays at that picture's
    // frame's time until the stream hands a frame on again, and frames dropped while the stream
    // waits for a key frame or plays backward never move it. A step's frame moves it as it is
    // handed on, not while it is held back.
    int64_t LastVideoTime() const { return lastVideoHeaderTime_.load(); }
    const std::string& ChannelText() const { return channelText_; }
    bool NewStream() const { return newStream_.load(); }
    bool HasCachedKeyFrame();
    void SetThreadId(const std::string& id) { threadId_ = id; }
    // The NVR is asked to play the other way: the sinks drop the frames they hold and have not
    // shown (IReceiveFrame::DropFramesNotShown), and video frames are dropped until a key frame
    // that is not later than the picture shown. So frames of the old direction still on their
    // way never show, nor do the first of the new direction while the NVR, going back from
    // where it was, is still past the picture shown.
    // Where play turns from is the frame of the picture shown (the one the sinks name, else the
    // last frame handed on; after a turn that handed nothing on, the point of that turn). A
    // frame is earlier when its time is. Within the second of the picture shown (frame times
    // are whole seconds, and an NVR's frame ids may be running numbers that go on counting up
    // after the turn), a key frame the stream handed on in the same forward run as the picture
    // shown is placed by where it stood in that run, found by its payload; places in two runs
    // (before and after a seek, say) say nothing about each other, so any other key frame of
    // that second is earlier only when its id is below the shown frame's (an NVR that numbers
    // frames by their place; running ids are never below it).
    // Backward play hands each key frame alone: every frame handed on from the first earlier
    // one on is marked flushBefore and drainAfter, so its picture shows at once and the codec
    // then holds nothing. Frames that are no key frame cannot follow such a frame and are
    // dropped. Within a second backward play never goes forward: a key frame of the second of
    // the last one it handed on and known to be later (forward frames the NVR sent before it
    // turned, or a step's answer, that came late) is dropped. Key frames of a later second
    // are handed on: an NVR that never turns still shows pictures.
    // While a step's answer is under way (a frame of it held, or none come yet), the turn waits
    // for it to end (a resume before then undoes it), then turns from its last picture. Frames
    // forward play handed before the step and the sinks have not shown never show after the
    // turn: they are dropped at once when no frame of a step forward's answer has come (the
    // answer then decodes after the chain handed again), and as an answer's key frame comes.
    // Frames after the frame a step forward went to are forward play still (an NVR that had not
    // taken the pause): the turn does not wait, and is from the picture on screen. So does
    // a turn after the answer ended whose frames are the last handed on: the sinks keep them
    // (the picture may still be decoding), as forward play after an undone turn decodes on them.
    // Once play was resumed after the answer they are play's frames (an NVR that never answered
    // the step resumes with the very frame the answer would be): the turn is from the picture
    // on screen, and those not shown are dropped, kept unseen in the chain.
    void BeginTurn();
    // The NVR refused the turn: play goes on in its direction, from its next key frame (the
    // frames between were dropped).
    void CancelTurn();
    // Play is asked to change its place (seek): a turn or a step still under way ends, as
    // frames of the new request may all be later than the picture shown (forward play, or the
    // NVR at the start of its recording with nothing earlier to send). When the turn dropped
    // frames, or the last frame handed on drained the codec, play goes on from the next key
    // frame, which restarts the codec (flushBefore).
    void EndTurn();
    // A seek: as EndTurn, and play then goes on in the seek's direction (1 forward, -1
    // backward, 0 paused, where the way play went before holds until the next command names
    // one). An NVR playing backward goes on backward from the new place: its key frames are
    // handed alone (flushBefore, drainAfter) whether or not they are later than the picture
    // shown, and frames that are no key frame are dropped. Forward play after a seek is never
    // held against the picture shown before it (see ResumeForward). Frames of the old place
    // still on their way stay in its forward run; the new place's run starts at its first key
    // frame, which restarts the codec (flushBefore), so no picture of the old place the codec
    // held comes out among the new place's. Frames the NVR was sending again up to the picture
    // on screen (after a resume) as the seek came still match and never show; the key frame on
    // screen coming again is then the new place's. A step whose answer is still under way is
    // replaced: none of the answer's pictures shows.
    void BeginSeek(int direction);
    // Play goes on forward from the picture shown (resume): as EndTurn, and when the codec was
    // drained (backward play or a step showed the picture) and no seek has moved the NVR since,
    // no key frame earlier than the one shown starts forward play, and that very key frame,
    // sent again, is marked onScreen: its picture is on screen already, so forward play shows
    // only what comes after it. Key frames backward play or a step back handed on and the sinks
    // have not shown are dropped (IReceiveFrame::DropFramesNotShown): the picture shown is the
    // one forward play goes on from. So is a picture of forward play from before the turn
    // (backward play's key frames were dropped before they showed): the frames from its key
    // frame up to it, sent again, give the codec its references, none shown (its own frame
    // onScreen), and play goes on after it. Frames sent again are handed with the ids they were
    // handed with before (an NVR's running ids count every frame sent).
    // While a step's answer is under way (a frame of it held, or none come yet: the NVR sends it
    // before it takes the resume), the resume waits for it to end, then goes on from its last
    // picture. The answer ends at its last frame when that is known (any frame after it is the
    // NVR going on), at a key frame, or when the stream falls quiet. After steps forward from
    // backward play's key frame on screen whose answers have not begun, that key frame coming
    // first is the NVR playing forward from it (it took the resume first and never answers the
    // steps): play goes on from the picture on screen.
    void ResumeForward();
    // A frame step while paused (+1 forward, -1 backward): the frames the NVR sends for it are
    // handed alone; a key frame is marked flushBefore and drainAfter, so its picture shows at
    // once. A step back turns as BeginTurn does (no frame later than the picture shown); a
    // step forward ends a turn as EndTurn does. A frame that is no key frame is handed as it
    // is while the codec holds the frames before it (an NVR that steps frame by frame through
    // forward play), and dropped after a drain. A step forward answered by the frame right after
    // frames a turn dropped from a key frame on (the NVR played on into a new group before it
    // turned, or backward play sent a key frame forward play had handed after the picture
    // shown) has those frames handed first (decodeOnly), so that its picture shows. A step
    // forward's key frame that forward play never handed on is placed right after the last
    // frame handed on (the NVR steps forward from where it stands), so a later step back can be
    // judged against it. A turn or a resume still waiting for the answer of the step before is
    // replaced by this step (the NVR took it before this step).
    void BeginStep(int step);
    // The NVR answered the step's request: it sends the step's answer from now on. Until then
    // a command waits for that answer however long the request takes (an NVR answers in turn,
    // and a request behind a late answer is taken late), and for kStepAnswerStartMs after it.
    void StepTaken();
    // What a command changed in how frames are placed and handed on, so that a command the NVR
    // refused can be undone (the sinks' dropped frames stay dropped).
    struct TurnState;
    // A step's frame still held is not handed on: a refused command leaves it held, and its
    // answer goes on. (A new step ends the answer under way first: EndStepAnswer.)
    std::shared_ptr<const TurnState> SaveTurnState();
    // Ends the answer of the step under way, as the stream falling quiet does: its last picture
    // shows. A new frame step calls it before its state is saved.
    void EndStepAnswer();
    void RestoreTurnState(const std::shared_ptr<const TurnState>& state);
    // A step's last frame is held back until the NVR's answer ends (the next frame, a command,
    // or kStepQuietMs without a byte), so that only the answer's last picture shows, and so
    // that it can be handed drainAfter: pictures a codec holds back (B-frames) then show. A
    // codec that holds none back (its parameter sets say so), or a chain too long to hand
    // again, is not drained: the frames after the step's decode on it. True while one is held.
    bool HoldsStepFrame();
    static constexpr uint64_t kStepQuietMs = 20;
    // How long after a step the first frame of its answer is waited for by a command asked
    // before it came (an NVR that sends nothing for a step holds a command no longer).
    static constexpr uint64_t kStepAnswerStartMs = 500;
    // Steps that wait for the answer before them at most (more are dropped: the NVR answers
    // them, and their frames go on as the last step's).
    static constexpr size_t kQueuedStepsMax = 16;
    // The most frames a codec decodes after the one whose picture comes out last in display order
    // (an H.264 or H.265 stream reorders at most this many pictures): the picture a drain shows
    // is one of the last kReorderFramesMax + 1 frames handed.
    static constexpr size_t kReorderFramesMax = 16;
    // Decode mode 2: stops and deletes the stream decode player (a new one is made for the
    // next picture).
    void DeleteOldVideoDecoder();
    // Decode mode 2: the stream decode player's picture copied out, its codec id and how many
    // pictures it decoded; false / 0 without a player.
    bool CopyDecodedPicture(CTarvPlayerImageData& out);
    int DecodePlayerCodecId();
    uint64_t DecodePlayerPictures();

  protected:
    void OnRead() override;
    void OnClose() override;
    void OnIdle() override;
    // Parses what the receive buffer holds; receive thread only.
    void ProcessReceiveBuffer();
    // The stream's delivery: no repeat check, no pause, a cached key frame for late sinks.
    void DispatchFrame(AssembledFrame* frame);

    std::string threadId_;
    int32_t decodeMode_ = 0;  // 1: frames to the sinks; other modes are dormant

  private:
    void HandleAudio(const StreamFrameHeader& header, const uint8_t* payload);
    void HandleVideo(const StreamFrameHeader& header, const uint8_t* payload);

    int32_t ownerWord_ = 0;
    CServerVideoCallback* serverCallback_ = nullptr;  // guarded by callbackZone_
    bool startFlag_ = true;                           // receive thread only
    bool restartFlag_ = false;                        // nothing sets it
    std::vector<uint8_t> picture_;                    // DecodeToBitmap's output, reused
    std::string channelText_;
    std::atomic<bool> newStream_{false};
    std::atomic<uint32_t> frameId_{0};
    std::atomic<int64_t> lastVideoHeaderTime_{0};
    int64_t lastVideoTime_ = 0;  // receive thread only
    int64_t previousVideoTime_ = 0;
    bool haveVideoTime_ = false;
    int64_t audioFrameNumber_ = 0;
    std::unique_ptr<AssembledFrame> cachedKeyFrame_;  // guarded by sinkZone_
    // A video frame handed on: its id and time, the forward run it was handed in and where it
    // stood in that run (order: larger is later; only frames of one run and one second are
    // compared), and a digest of a key frame's payload (0 for other frames).
    struct HandedFrame {
        int64_t id = 0;
        int64_t time = 0;
        int64_t run = 0;
        int64_t order = 0;
        uint64_t keyDigest = 0;
    };
    // More frames than any group of pictures holds: a key frame placed after the last frame
    // handed on, with frames between them never sent, is placed this far after it.
    static constexpr int64_t kFramesBetweenKeysMax = int64_t{1} << 20;
    // sinkZone_ held. The newest frame handed on that was this key frame (in the given run, or
    // in any run when run is negative); null when none.
    const HandedFrame* FindKeyFrameLocked(uint64_t digest, int64_t run = -1) const;
    // sinkZone_ held. Places a frame about to be handed on and keeps it in handed_.
    void NoteHandedLocked(const AssembledFrame& frame, uint64_t digest);
    // sinkZone_ held. Whether a frame that came during a turn is not later than the picture
    // shown at the turn, so that backward play may start with it.
    bool StartsBackwardPlayLocked(const AssembledFrame& frame, uint64_t digest) const;
    // sinkZone_ held. The key frame of the picture shown at the last turn (0: not known).
    uint64_t TurnPointKeyDigestLocked() const;
    // sinkZone_ held. Notes a frame of forward play in the stretch under way (keyDigest 0: no
    // key frame).
    void NoteForwardFrameLocked(const AssembledFrame& frame, uint64_t keyDigest);
    // sinkZone_ held. Whether a key frame that came in backward play is known to be later than
    // the last one backward play handed on (backwardKey_), within its second: placed after it
    // in its forward run, or sent after frames that are no key frame (forward play) that
    // followed it.
    bool LaterThanBackwardKeyLocked(const AssembledFrame& frame, uint64_t digest) const;
    // sinkZone_ held. Whether a key frame that forward play would restart at comes before the
    // picture on screen (drainedShown_), so that it never shows.
    bool EarlierThanShownLocked(const AssembledFrame& frame, uint64_t digest) const;
    // sinkZone_ held. Whether a key frame is known to come before the picture on screen: of an
    // earlier second, or placed before it in its forward run.
    bool KnownEarlierThanShownLocked(const AssembledFrame& frame, uint64_t digest) const;
    // sinkZone_ held. Takes the place of the picture shown at a turn or a step. A turn
    // (keepStepsPicture) after a step's answer, the last frames handed on, is from the step's
    // picture: the sinks keep its frames. So is a step back after a step's answer, whose picture
    // then shows before the step back's.
    void TakeTurnPointLocked(bool keepStepsPicture);
    // sinkZone_ held. EndTurn's work.
    void EndTurnLocked();
    // sinkZone_ held. Hands a video frame to the sinks (or keeps a key frame for a late sink)
    // and keeps it in chain_.
    void HandToSinksLocked(AssembledFrame* frame);
    // sinkZone_ held. Hands the held step frame on, drainAfter when the answer has ended.
    // answerEnds: the step's answer has ended (anything but a further frame of it), so a
    // resume asked during it goes on now.
    void ReleaseHeldLocked(bool drain, bool answerEnds = true);
    // sinkZone_ held. ResumeForward's work.
    void ResumeForwardLocked();
    // sinkZone_ held. BeginTurn's work (keepStepsPicture: see TakeTurnPointLocked).
    void BeginTurnLocked(bool keepStepsPicture);
    // A turn that dropped frames ends: the codec's stream has a hole, unless the frames it
    // dropped were kept in the chain, which is then handed again before what follows them.
    void EndDroppingTurnLocked();
    // Keeps a frame a turn drops where it goes on from the chain in the NVR's order, and in
    // droppedRun_ from a key frame the turn dropped on.
    void KeepDroppedLocked(const AssembledFrame& frame);
    // Where a run of dropped frames comes from, which says what may go on after it.
    enum class DroppedRun {
        kTurn,                  // a turn dropped forward play's frames from a key frame on
        kLaterThanBackwardKey,  // backward play dropped a key frame later than its own
        kBeforeShown,           // forward play dropped a key frame earlier than the picture shown
    };
    // Keeps a dropped frame in droppedRun_: a key frame starts it, a frame right after it goes
    // on with it; any other frame ends it.
    void KeepInDroppedRunLocked(const AssembledFrame& frame, DroppedRun from = DroppedRun::kTurn);
    // sinkZone_ held. Whether the NVR sent just the chain's frames since its last key frame and
    // then the frame come last: it goes on right after the chain.
    bool FollowsChainLocked() const;
    // sinkZone_ held. Whether droppedRun_ holds every frame the NVR sent since its last key
    // frame but the last one (which goes on right after them).
    bool DroppedRunLeadsHereLocked() const;
    // sinkZone_ held. Puts droppedRun_ in the place of chain_, to be handed again.
    void TakeDroppedRunAsChainLocked();
    void ForgetDroppedRunLocked();
    // sinkZone_ held. Whether the answer to a step is still coming: a frame of it is held, or
    // none has come yet (for up to kStepAnswerStartMs after the step).
    bool StepAnswerUnderWayLocked() const;
    // sinkZone_ held. Whether a step's answer is still to begin (its request unanswered, or
    // within kStepAnswerStartMs of the NVR taking it).
    bool StepAnswerPendingLocked() const;
    // sinkZone_ held. Notes a frame of a step's answer against the frames the NVR had sent
    // when the step was asked, and whether it is the answer's last (answerDone).
    void NoteAnswerFrameLocked(const AssembledFrame& frame, uint64_t digest);
    // sinkZone_ held. BeginStep's work.
    void BeginStepLocked(int step);
    // sinkZone_ held. The step, resume or turn that waited for a step's answer goes on.
    void RunWaitingCommandLocked();
    // sinkZone_ held. Hands chain_ again (the first flushBefore, every one decodeOnly), so that
    // the codec has the references of the picture on screen; false when the chain does not
    // reach it. Only its first `limit` frames are handed (the rest come again from the NVR).
    // `holdsShown`: a drain of the chain put the picture on screen; otherwise the last frame
    // handed is the one whose own picture the frames after it follow (a step's answer from where
    // the NVR stands), and it stays unseen. `noneShown`: no frame of the chain was ever on
    // screen (a dropped run, before a step's answer): none is marked, and the drain of the frame
    // after them shows the last picture in display order, as any step's answer does.
    bool ReplayChainLocked(size_t limit = SIZE_MAX, bool holdsShown = true, bool noneShown = false);
    // sinkZone_ held. Keeps a frame in chain_ without handing it on (a frame that follows
    // backward play's key frame in file order): a replay hands it with the rest.
    void KeepInChainLocked(const AssembledFrame& frame);
    // sinkZone_ held. Appends a frame to chain_ (its digest and id, and its payload while the
    // bounds allow).
    void AppendToChainLocked(const AssembledFrame& frame);
    // sinkZone_ held. Keeps the chain of the picture a drain put on screen.
    void KeepShownChainLocked();
    // sinkZone_ held. Whether chain_ holds the payloads of the picture on screen (drainedShown,
    // a frame a drain put on screen), so that a replay gives the codec its references.
    bool ChainHoldsShownLocked() const;
    // sinkZone_ held. The sinks drop what they have not shown; the frame whose picture they
    // show (-1 when none says).
    int64_t DropNotShownLocked();
    // sinkZone_ held. In forward play: the sinks drop what they have not shown, and the frames
    // that follow go on from the picture shown, after the chain handed again.
    void DropForwardNotShownLocked();
    // sinkZone_ held. Moves the play time back to the time of the picture the sinks show, when
    // it is later (nothing is dropped).
    void KeepPlayTimeAtShownLocked();
    // sinkZone_ held. A step's drain may still be on its way to the screen: the picture it shows
    // is the last in display order of the step's frames, which may be an earlier frame's than
    // the last one handed (B-frames). Moves the play time back to the earliest time of the frames
    // whose picture that may be, when it is later.
    void KeepPlayTimeAtStepsPictureLocked();
    // sinkZone_ held. The most frames a sink has queued.
    int SinksQueuedLocked();
    // Receive thread, sinkZone_ not held: waits in short slices while a sink's queue is near
    // full (bounded by a stall, ended by stop).
    void WaitForSinkRoom();
    // Receive thread: while a step's frame is held, watches the socket until bytes come or the
    // stream has been quiet for kStepQuietMs (then the held frame is handed on, drained).
    void AwaitStepAnswerEnd();

    // Guarded by sinkZone_: the video frames handed on lately (newest last).
    std::deque<HandedFrame> handed_;
    int64_t runsStarted_ = 0;  // runs numbered so far (never undone: numbers stay unique)
    // Key frames the NVR sent in one stretch of forward play (from a turn or a seek to the next
    // turn), in the order sent, and the id of the last frame of the stretch: the NVR's own order
    // of the frames, whatever the stream did with them (handed on, or dropped before the picture
    // on screen) and whatever ids it gives them.
    struct ForwardKeys {
        struct Key {
            uint64_t digest = 0;
            int64_t time = 0;
            int64_t id = 0;
        };
        std::vector<Key> keys;
        int64_t lastId = 0;
        static constexpr size_t kMax = 64;  // the newest are kept
    };
    // Guarded by sinkZone_: how forward play places the frames handed on, the turn, step or
    // resume under way, and what the codec holds. Commands change only this (and the sinks'
    // queues), so a command the NVR refused is undone by putting it back whole.
    struct Placement {
        bool backward = false;   // the NVR plays backward: only key frames, each alone
        bool runOpen = false;    // a forward run is under way: the next frame follows lastOrder
        int64_t runTime = 0;     // time of the run's last frame
        int64_t currentRun = 0;  // the run of the last frame handed on
        int64_t lastOrder = 0;   // order of the last frame handed on
        bool handedSinceTurn = false;  // a frame was handed on since the last turn began
        bool runOpenAtTurn = false;    // runOpen as the turn under way began
        bool turning = false;          // dropping frames until one not later than the picture shown
        bool turnDropped = false;      // the turn under way has dropped a video frame
        // Every frame the turn under way dropped went on from the frames the codec had, in the
        // NVR's order, and was kept in the chain: forward play after them replays the chain.
        bool droppedKept = false;
        // The turn dropped frames past the ones it kept: the codec's stream has a hole, but a
        // frame of the chain the NVR sends again still decodes after the chain up to it.
        bool chainMayComeAgain = false;
        bool haveTurnPoint = false;  // the frame of the picture shown at the last turn:
        HandedFrame turnPoint;
        // The stretch of forward play under way, and the one the last turn ended (the turn
        // point was sent in it when its id lies in its span).
        ForwardKeys forwardKeys;
        ForwardKeys turnKeys;
        bool awaitingKeyFrame = false;  // frames were dropped: go on at a key frame
        // The last key frame backward play handed on since the turn (or the seek) began: the
        // next one must not be later.
        bool haveBackwardKey = false;
        HandedFrame backwardKey;
        // Frames that are no key frame came after backwardKey: the NVR was still playing forward.
        bool forwardAfterBackwardKey = false;
        // A seek was asked: frames of the old place still on their way go on in its forward run,
        // and the first key frame starts the new place's.
        bool seekEndsRun = false;
        bool stepping = false;  // frames come for frame steps: each is handed alone
        // The last frame handed on ended a step's answer or backward play's key frame: only a
        // key frame (flushBefore), or the frames that follow drainedShown in its chain, may
        // follow. drainedShown is that frame, whose picture is on screen.
        bool drained = false;
        HandedFrame drainedShown;
        // The codec was not drained at drainedShown (it holds no picture back, or the chain was
        // too long to hand again): it still has that picture's references, and the frames after
        // it decode on them without a replay.
        bool codecKeepsChain = false;
        // Resumed from a picture whose chain may come again: the place in resendDigests of the
        // next frame the NVR would send again (the key frame on screen again, then the frames up
        // to the picture on screen).
        bool matchingResend = false;
        size_t resendAt = 0;
        std::vector<uint64_t> resendDigests;
        std::vector<int64_t> resendIds;  // the ids those frames were handed on with
        size_t resendOnScreen = 0;       // the place in resendDigests of the picture on screen
        // The picture on screen is the one shown as the frame at resendOnScreen is decoded
        // (kOnScreenAsShown): the step's frames before the resume may still be on their way.
        bool resendAsShown = false;
        bool resendShort = false;  // frames sent again have not reached the picture on screen
        // A seek came while frames were sent again: the rest of them still match, but the key
        // frame on screen coming again is the seek's place, never the NVR starting over.
        bool resendAfterSeek = false;
        // Matching frames sent again: the NVR went on from a key frame before the first of them,
        // and its frames are dropped until a key frame that is not earlier.
        bool skippingEarlier = false;
        // The chain of the picture a drain put on screen (its digests and frame ids).
        bool shownChainValid = false;
        std::vector<uint64_t> shownChainDigests;
        std::vector<int64_t> shownChainIds;
        bool drainedByStep = false;  // drained came from the end of a step's answer
        // The chain of the picture the last step's drain put on screen, kept until forward play
        // or a seek moves on: backward key frames handed after it may be dropped before they show.
        bool stepChainValid = false;
        std::vector<uint64_t> stepChainDigests;
        std::vector<int64_t> stepChainIds;
        // The chain of forward play at the last turn from a picture it holds, kept until forward
        // play, a step or a seek moves on: an undo may drop backward play's key frame before it
        // shows, and the picture on screen is then one of its frames, which the NVR, playing
        // forward again from their key frame, sends again.
        bool turnChainValid = false;
        std::vector<uint64_t> turnChainDigests;
        std::vector<int64_t> turnChainIds;
        bool resumeWhenAnswered = false;  // a resume waits for the step's answer to end
        bool turnWhenAnswered = false;    // a turn waits for the step's answer to end
        // The step asked last (its direction, and when) has had no frame of its answer yet: a
        // command waits for that answer as for a held frame, up to kStepAnswerStartMs.
        bool answerPending = false;
        // The step's request has had no answer yet: the NVR has not taken it, and its answer
        // is waited for until it has (stepAskedMs is then when it took it).
        bool stepUntaken = false;
        int stepDirection = 0;
        uint64_t stepAskedMs = 0;
        // The answer against the frames the NVR had sent from its last key frame as the step
        // was asked (answerBase): the frames it sends again come in its order from that key
        // frame.
        // answerDone once its last frame has come: a step forward ends at the first frame that is
        // not sent again (the frame it steps to), a step back that starts at that key frame at
        // the frame before the NVR's place, or at that key frame itself when the NVR stands on
        // it (nothing earlier: the start of the recording). Unknown otherwise (the answer ends
        // when the stream falls quiet).
        size_t answerAt = 0;
        bool answerAgain = false;
        bool answerDone = false;
        // A frame came after the frame a step forward went to: the NVR plays on (it had not
        // taken the pause), and the frames since are forward play's.
        bool answerOverrun = false;
        // What the sinks had not shown was dropped before the answer was handed: they hold
        // nothing of forward play before it.
        bool answerAloneInSinks = false;
        std::vector<uint64_t> answerBase;
        // A step back asked while the NVR's last frames since its key frame were just the key
        // frame whose picture backward play showed (sent again as forward play went on from
        // it): the NVR stands at the picture on screen, and the answer's key frame is earlier,
        // whatever its id.
        bool stepBackFromShownKey = false;
        // A seek came before the step's answer began: the answer's first frame, when it comes
        // within kStepAnswerStartMs of the step, is dropped (the frames after it, up to the
        // seek's key frame, are dropped as the codec waits for a key frame).
        bool seekDropsAnswer = false;
        // Steps asked while the answer of the one before was still coming (+1 or -1 each, in
        // order): each begins as the answer before it ends.
        std::vector<int> queuedSteps;
        bool standsAtShown = false;    // no seek since drainedShown was handed on
        bool resumeFromShown = false;  // forward play goes on from drainedShown (resume)
        // Resumed right after steps, and no turn, step or seek since: the NVR may still send
        // the chain of the picture on screen again from its key frame (a step's answer it had
        // queued before it read the resume, then its own resume from that key frame).
        bool resumedFromStep = false;
    };
    Placement turn_;
    // Guarded by sinkZone_: the frames handed on since the last key frame, that key frame first,
    // in the order handed. Their digests and ids are kept up to kChainKnown frames
    // (chainKnown), so frames the NVR sends again are matched however long the group; their
    // payloads up to kChainFrames frames and kChainBytes bytes (chainValid), for a replay.
    std::vector<std::unique_ptr<AssembledFrame>> chain_;
    std::vector<uint64_t> chainDigests_;
    std::vector<int64_t> chainIds_;
    size_t chainBytes_ = 0;
    bool chainValid_ = false;
    bool chainKnown_ = false;
    // The place in chain_ of its first frame kept but never handed on (KeepInChainLocked);
    // chain_.size() or more when every frame was handed.
    size_t chainKeptFrom_ = SIZE_MAX;
    // Guarded by sinkZone_: the frames a turn dropped from a key frame on (the NVR played on
    // into a new group before it turned), or backward play dropped from a key frame later than
    // its own on, or forward play after a resume dropped from a key frame earlier than the
    // picture shown on (the NVR went on from a key frame backward play had handed and the resume
    // dropped unseen), in the NVR's order, with their digests, while they are every frame it sent
    // since that key frame and within kChainFrames and kChainBytes. A step forward answered by
    // the frame after them decodes on them (the codec lacks them); after backward play's, so
    // does forward play that goes on after them.
    std::vector<std::unique_ptr<AssembledFrame>> droppedRun_;
    std::vector<uint64_t> droppedRunDigests_;
    size_t droppedRunBytes_ = 0;
    DroppedRun droppedRunFrom_ = DroppedRun::kTurn;
    // Whether the stream's codec may hold pictures back (B-frames): then a step's last frame
    // drains the codec. Learnt from each key frame's parameter sets; unknown codecs may.
    bool codecReorders_ = true;
    // Counts the times a command dropped what the sinks had not shown, or moved the NVR (a
    // seek): a replay paced into the sinks stops when it changes.
    uint64_t sinkDrops_ = 0;
    // A key frame was handed on since the connection opened: the frames that follow it go on
    // from it (startHere). Cleared when the connection closes.
    std::atomic<bool> keyHandedOnConnection_{false};
    std::unique_ptr<AssembledFrame> heldStep_;  // a step's last frame, not handed on yet
    // Guarded by sinkZone_: the digests of the video frames the NVR sent since its last key
    // frame, handed on or not (up to kChainKnown; sentKnown_ while they are all kept): where the
    // NVR stands in its file, which a step's answer goes on from. A seek empties it: the NVR
    // then stands before the new place's key frame, and no frame before that key frame follows
    // the frames it sent earlier.
    std::vector<uint64_t> sentDigests_;
    bool sentKnown_ = false;
    // When the receive thread last read bytes (receive thread only): a held step frame is
    // released kStepQuietMs after the stream fell quiet.
    uint64_t lastReadMs_ = 0;
    QOVA::QOVA_CRITICAL_ZONE decodePlayerZone_;  // guards decodePlayer_
    std::unique_ptr<QOVA_StreamDecodePlayer> decodePlayer_;
};
