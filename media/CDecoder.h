// Decouples a frame source from decoding: a 60-slot ring that sources push into on their own
// threads, and a decode thread that takes the frames out in order and decodes video through a
// decoder object into the current picture, or audio into 16-bit PCM for the audio output.
//
// Threads and locks:
// - PushFrame runs on the frame source's thread and never blocks on decoding: a full ring
//   drops the frame. It takes ringLock_ only for the copy into one slot.
// - The decode thread (Run) takes ringLock_ only to copy a slot into its private work frame
//   (and to scan for a key frame); the decode call runs under decoderObjectLock_.
// - Lock order: the renderer's interface lock, the player's lock, decoderObjectLock_, then the
//   decoder object's picture lock. ringLock_ is taken with at most the renderer's lock held.
//   The decode thread only tries the picture lock.
// - After every video decode the decode thread publishes the object's newest picture snapshot
//   under publishedLock_ (held for a pointer swap only; a leaf, taken by the decode thread under
//   decoderObjectLock_). CurrentPicture takes only that lock, so a reader never waits for a
//   decode, and the snapshot it gets stays valid while it holds it.
// - Readers of the object's own picture call LockPicture, GetPicture, UnlockPicture; LockPicture
//   takes decoderObjectLock_ (so it waits for a decode in progress) and leaves it once it holds
//   the picture lock; a locked reader's GetPicture and UnlockPicture never take it.
// - Pacing sleeps and the stream-gap clock use tarv::Clock(), so tests can drive them. An
//   empty ring is not polled: the decode thread waits on frameQueued_, which PushFrame sets.
// - Every wait of the decode thread ends on a stop: Stop sets stopWake_ (which the pacing and
//   audio sleeps and the decoder object's open retries wait on) and frameQueued_, then joins.
// - DropQueued starts a new generation of work: under ringLock_ it drops every queued frame,
//   and under publishedLock_ as well it counts the generation up. The decode thread publishes a
//   picture under publishedLock_ only when the frame it decoded was taken in the generation
//   still current, so a decode in progress at the drop never shows; nothing waits for it. A
//   picture that names its frame is published only when that frame was given to the codec in
//   the current generation, so pictures a codec held back (B-frames) from frames given to it
//   before the drop never show either; the codec itself is not flushed. Its caller learns
//   whether video frames still in the ring were dropped: the codec's stream then has a hole.
//
// Output side. A codec may give a frame's picture out later than the frame, to put pictures in
// display order (H.264 and H.265 with B-frames, MPEG-4 with B-VOPs). Every picture names its
// frame (the frame's sequence number rides through the codec), and within one run of the codec
// the pictures come out in display order. The contract:
// - The codec gets frames in decode order from a key frame, each once, never over a hole. A
//   frame marked flushBefore (a key frame a source restarts decoding at, one that does not
//   follow the frame before it) has the codec started afresh before it
//   (CDecoderObj::FlushCodec): the pictures it held of earlier frames belong to the old
//   position and never show. A frame the object did not take may be offered again; one it took
//   never is.
// - A frame handed without the frames that follow it comes on screen at once: a frame marked
//   drainAfter (a key frame of backward play, of a step, of fast play, of a seek while paused)
//   has the codec give out every picture it holds once the frame is decoded, then start afresh
//   (CDecoderObj::DrainCodec). After a drain only a key frame goes on. A must-show key frame
//   (picture-optional clear) is not given again for its picture: that comes when the codec
//   gives it out.
// - A picture the codec gives out late shows only when it is the next one in display order. A
//   replay (frames marked decodeOnly, from a key frame marked flushBefore) restarts the codec
//   up to the frame whose picture is on screen, marked onScreen: no decode of a decode-only
//   frame publishes a picture, and no picture the codec gives out up to and including the
//   onScreen frame's own does, since each comes at or before the picture on screen; every
//   picture after it does, whichever decode gives it out. Should that picture never come (a
//   damaged frame), pictures show again after kOnScreenDecodes further decodes or at the next
//   flushBefore. A replay of the frames whose drain put the picture on screen marks its last
//   frame kOnScreenAsShown instead: the picture waited for is the one on screen as that frame
//   is decoded (the source does not know which frame's it is: the last in display order).
// - Pictures of frames given to the codec before a DropQueued never show (the generation rule).
// Decode-only frames cost no pacing sleep of the decode thread, and the push does not count
// them in the source's pace.
// - A video frame is decoded as video by what it is, not by the codec opened: the decode
//   thread may take a decoder's first frame in a pass that began before OpenCodec stored the
//   codec. Other frames are decoded while an audio codec is open, and otherwise dropped, one
//   per 1 ms pass.
//
// Bounds: the ring holds at most kRingSlots frames and kRingBytes bytes of them (an empty ring
// takes any one frame), and its slots give their payloads back once they keep more than
// kRingBytes allocated. A video stream counts as broken off, and restarts at a key frame or a
// start-here frame, once the ring has stayed empty for longer than a second or four intervals
// between the last two frames pushed, whichever is longer (slow play of a low frame rate).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/QOVABaseThread.h"
#include "base/QOVA_CRITICAL_ZONE.h"
#include "media/AssembledFrame.h"
#include "media/AudioStreamConfig.h"
#include "media/CAudioStream.h"
#include "media/CDecoderObj.h"
#include "media/IPCamAudio.h"
#include "media/PictureSnapshot.h"
#include "platform/Event.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

class CDecoder : public QOVA::QOVABaseThread {
  public:
    static constexpr int kRingSlots = 60;
    // Bytes of queued frames the ring holds, and about what its slots keep allocated: a ring
    // holding frames takes no frame that would pass it (an empty ring takes any frame).
    static constexpr uint32_t kRingBytes = 16u * 1024u * 1024u;
    // Bytes of decoded PCM one audio frame may produce; larger frames are cut to it.
    static constexpr int kPcmBufferBytes = 192000;
    // Passes a frame the decoder object did not take is offered again before it is given up.
    static constexpr int kMaxReoffers = 8;
    // Decodes after a frame marked onScreen within which its picture is waited for.
    static constexpr int kOnScreenDecodes = 16;

    using VideoDecoderFactory = std::function<CDecoderObj*(int decoderType)>;

    CDecoder();
    ~CDecoder() override;

    void SetWindow(TarvWindow window);
    // Replaces the decoder object by one of the type; always leaves the decode thread running.
    bool SetDecoderType(int decoderType);
    bool OpenCodec(int codecKind);
    void SetAudioStreamInfo(const AudioStreamConfig& config);
    // Queues a copy of the frame; false when it was dropped (ring full or no memory).
    bool PushFrame(const AssembledFrame& frame);
    void SetAudioOutputEnabled(bool on);
    void SetVolume(int volume);
    void ResetAudioBuffer();
    void DetachPainter();
    bool LockPicture();
    void UnlockPicture();
    CTarvPlayerImageData* GetPicture();
    // The newest decoded picture, null before the first one and after the decoder object was
    // replaced. Never waits for the decode thread.
    std::shared_ptr<const PictureSnapshot> CurrentPicture();
    // Ends the decode thread; an audio decoder also closes its codec and its stream.
    void Stop();
    // The published picture with the number of the frame it came from (-1 when unknown).
    std::shared_ptr<const PictureSnapshot> CurrentPicture(int64_t* frameNumber);
    // Drops the work queued so far: the frames in the ring, a frame to be offered again, the
    // picture of a decode in progress, and the pictures the codec holds back of frames given to
    // it before; none of them is ever published. Returns at once (never waits
    // for a decode) with the number of the frame whose picture is published, -1 when none or
    // unknown. Frames pushed afterwards are decoded as usual.
    // *droppedQueued (when given) tells whether video frames the codec was still to get were
    // dropped (frames in the ring): the codec's stream then has a hole, and only a key frame
    // may follow. A frame to be offered again, or one being decoded, was given to the codec
    // already and leaves no hole.
    int64_t DropQueued(bool* droppedQueued = nullptr);

    // Owners' switch: decoded audio reaches an output only while set.
    std::atomic<bool> AudioOutputOn{false};

    bool DirectSoundInUse() const { return directSoundInUse_.load(); }
    bool WaveOutOpen() const { return waveOutOpen_.load(); }
    int CodecKind() const { return codecKind_.load(); }
    int GetDecoderType();
    // The object lock and the object, for owners that configure the object (call the object
    // only while holding the lock).
    QOVA::QOVA_CRITICAL_ZONE& DecoderObjectLock() { return decoderObjectLock_; }
    CDecoderObj* DecoderObject() { return decoderObject_.get(); }
    int PacingSleep() const { return pacingSleep_.load(); }
    // Frames the decode thread has handed to a decoder (video) or decoded (audio).
    uint64_t FramesDecoded() const { return framesDecoded_.load(); }
    // Bytes the ring's slots keep allocated.
    uint64_t RingAllocatedBytes();
    // Frames queued in the ring and not yet taken by the decode thread.
    int QueuedFrames();

    // Test hooks: the factory used for decoder objects, and a decoder whose thread is never
    // started by PushFrame or SetDecoderType, so a test runs passes itself with DecodePass.
    void SetVideoDecoderFactory(VideoDecoderFactory factory);
    void DisableThreadForTest() { threadDisabled_ = true; }
    // One pass of the decode thread; true when the ring held nothing to do (the thread then
    // waits for a push; a test's pass returns at once).
    bool DecodePass();

  protected:
    uint32_t Run() override;

  private:
    void StartThread();
    // Clears the running flag, wakes an idle decode thread and joins it.
    void WakeAndStop();
    CDecoderObj* CreateObject(int decoderType);
    // Replaces the published picture; the old one is let go outside publishedLock_.
    void PublishPicture(std::shared_ptr<const PictureSnapshot> picture);
    // Decode thread: publishes the picture a decode of the work frame gave, unless the work
    // was dropped since the frame was taken. The frame's number goes with it (the picture's
    // own when the decoder passed it through, else the work frame's).
    void PublishDecoded(std::shared_ptr<const PictureSnapshot> picture);
    // ringLock_ held. Takes the slot under the read position; true when the next is busy.
    bool AdvanceReadSlotLocked();
    // ringLock_ held. Frees the payloads of the slots that hold no frame.
    void ReleaseFreeSlotsLocked();
    // How long the ring may stay empty before the stream counts as broken off.
    uint64_t StreamGapMs();
    // ringLock_ held. Copies a slot into the work frame with padding; false on no memory.
    bool CopyToWorkFrameLocked(const AssembledFrame& slot);
    // ringLock_ held. True when a key frame waits in the ring.
    bool KeyFrameQueuedLocked();
    void VideoPass(bool haveFrame);
    void AudioPass(bool haveFrame);
    bool DecodeAudio(int* pcmBytes);
    bool ConvertAudio(int* pcmBytes);
    void WriteAudio(const uint8_t* data, int size);
    void CloseAudioCodec();

    // Ring.
    QOVA::QOVA_CRITICAL_ZONE ringLock_;  // guards ring_ and every field down to videoPushes_
    std::vector<std::unique_ptr<AssembledFrame>> ring_;
    int writePos_ = 0;
    int readPos_ = 0;
    int queuedFrames_ = 0;
    uint64_t queuedBytes_ = 0;     // lengths of the queued frames
    uint64_t allocatedBytes_ = 0;  // capacities of the slots' payloads
    uint32_t pushCount_ = 0;
    uint64_t windowStartMs_ = 0;
    uint64_t lastVideoPushMs_ = 0;
    uint64_t videoIntervalMs_ = 0;  // between the last two video pushes
    uint32_t videoPushes_ = 0;      // video pushes seen, counted up to 2
    std::atomic<int> pacingSleep_{16};
    // Set by every queued push (and by a stop) so the idle decode thread wakes at once.
    tarv::Event frameQueued_{tarv::Event::Mode::Auto, false};
    // Set by a stop, cleared when the thread starts: every sleep of the decode thread (pacing,
    // audio, a decoder object's open retries) ends on it.
    tarv::Event stopWake_{tarv::Event::Mode::Manual, false};

    // Generation of the work: counted up by DropQueued while it holds both ringLock_ and
    // publishedLock_, so either lock gives a settled value.
    std::atomic<uint64_t> generation_{0};

    // Decode thread only.
    std::unique_ptr<AssembledFrame> workFrame_;
    uint64_t workGeneration_ = 0;    // generation the work frame was taken in
    uint64_t lastLatestSerial_ = 0;  // the decoder object's newest picture after the last decode
    // Numbers of the frames given to the decoder object in the current generation, newest
    // kHandedNumbers of them: a codec that gives pictures out later than their frames (B-frames)
    // may give one of a frame of the generation before, which is never published.
    static constexpr size_t kHandedNumbers = 32;
    std::array<int64_t, kHandedNumbers> handedNumbers_{};
    size_t handedCount_ = 0;  // numbers kept, at most kHandedNumbers
    size_t handedNext_ = 0;   // where the next number goes
    uint64_t handedGeneration_ = 0;
    // Keeps the work frame's number, after clearing the numbers of an earlier generation.
    void NoteHandedFrame();
    // True when the picture may be published: its frame number is unknown, or is of a frame
    // given to the decoder object in the current generation.
    bool FromThisGeneration(const PictureSnapshot& picture) const;
    // False while the picture on screen (onScreenFrame_) has not come out of the codec again
    // and the picture names its frame: it comes at or before that one. Opens the wait when it
    // is that picture.
    bool PastOnScreen(const PictureSnapshot& picture);
    bool onScreenWait_ = false;
    int64_t onScreenFrame_ = -1;
    int onScreenDecodes_ = 0;
    bool pending_ = false;
    int reofferCount_ = 0;
    std::atomic<bool> streamFlowing_{false};
    bool keyFrameNeeded_ = false;  // a video frame was lost: only a key frame restarts
    uint64_t lastDecodeMs_ = 0;
    std::atomic<uint64_t> framesDecoded_{0};

    // Decoder object.
    QOVA::QOVA_CRITICAL_ZONE decoderObjectLock_;  // guards decoderObject_, decoderType_,
                                                  // factory_, window_ and every object call
    std::unique_ptr<CDecoderObj> decoderObject_;
    int decoderType_ = DECODER_NONE;
    TarvWindow window_ = 0;
    VideoDecoderFactory factory_;
    // The object whose picture lock a reader holds, null otherwise; set after that lock is
    // taken and cleared before it is released. An object is deleted only after decoderObject_
    // has been cleared and its picture lock has been released, so UnlockPicture and a locked
    // reader's GetPicture need no decoderObjectLock_.
    std::atomic<CDecoderObj*> pictureLockedObject_{nullptr};
    std::atomic<int> codecKind_{0};
    bool threadDisabled_ = false;
    std::mutex publishedLock_;  // guards published_ and publishedFrame_
    std::shared_ptr<const PictureSnapshot> published_;
    int64_t publishedFrame_ = -1;  // number of the frame published_ came from

    // Audio (decode thread, and owners' calls through the output members' own locks).
    QOVA::QOVA_CRITICAL_ZONE audioLock_;  // guards config_ and the codec objects below against
                                          // OpenCodec/Stop on the owner's thread
    AudioStreamConfig config_;
    AVCodecContext* audioContext_ = nullptr;
    AVFrame* audioFrame_ = nullptr;
    AVPacket* audioPacket_ = nullptr;
    SwrContext* resampler_ = nullptr;
    int resamplerFormat_ = -1;  // input format, rate and layout the resampler was built for
    int resamplerRate_ = 0;
    uint64_t resamplerLayoutMask_ = 0;
    int resamplerChannels_ = 0;
    int pcmChannels_ = 0;  // channels of the PCM in pcm_
    int pcmRate_ = 0;      // rate of the PCM in pcm_
    std::vector<uint8_t> pcm_;
    CAudioStream directSound_;
    QOVA::IPCamAudio waveOut_;
    std::atomic<bool> directSoundInUse_{false};
    std::atomic<bool> waveOutOpen_{false};
    int directSoundChannels_ = 0;  // channels the stream was opened with
    int waveOutChannels_ = 0;      // channels and rate the wave-out player was opened with
    int waveOutRate_ = 0;
};
