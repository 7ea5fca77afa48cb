#include "media/CDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "base/DebugTrace.h"
#include "media/CreateVideoDecoder.h"
#include "media/FFmpegLog.h"
#include "platform/AudioOut.h"
#include "platform/Clock.h"

namespace {

// Without a frame for longer than this, the stream counts as broken off and video restarts at
// a key frame: at least a second, and for slow sources (a low frame rate, slow play) a few of
// their frame intervals, so that slow play shows every frame.
constexpr uint64_t kStreamGapMs = 1000;
constexpr uint64_t kGapFrameIntervals = 4;
// Longest sleep of an idle decode thread between looks at an empty ring.
constexpr int64_t kIdleWaitMs = 50;
constexpr uint64_t kPacingWindowMs = 1000;
constexpr uint32_t kMaxPacedFramesPerSecond = 60;

uint32_t RoundUp(uint64_t n, uint32_t step) {
    const uint64_t rounded = (n + step - 1) / step * step;
    return static_cast<uint32_t>(std::min<uint64_t>(rounded, kMaxFramePayload));
}

// Codec parameters of the audio kinds that need no configuration.
struct AudioDecoderParams {
    int kind;
    AVCodecID id;
    int sampleRate;
    int bitRate;
    int block;  // block alignment and bits per coded sample
};

constexpr AudioDecoderParams kAudioDecoderParams[] = {
    {CODEC_G711U, AV_CODEC_ID_PCM_MULAW, 8000, 64000, 2},
    {CODEC_G711A, AV_CODEC_ID_PCM_ALAW, 8000, 64000, 2},
    {CODEC_G711U_16K, AV_CODEC_ID_PCM_MULAW, 16000, 128000, 2},
    {CODEC_G711A_16K, AV_CODEC_ID_PCM_ALAW, 16000, 128000, 2},
    {CODEC_G726_40, AV_CODEC_ID_ADPCM_G726, 8000, 40000, 5},
    {CODEC_G726_32, AV_CODEC_ID_ADPCM_G726, 8000, 32000, 4},
    {CODEC_G726_24, AV_CODEC_ID_ADPCM_G726, 8000, 24000, 3},
    {CODEC_G726_16, AV_CODEC_ID_ADPCM_G726, 8000, 16000, 2},
    {CODEC_G726_32_LE, AV_CODEC_ID_ADPCM_G726LE, 8000, 32000, 4},
    {CODEC_G726_24_LE, AV_CODEC_ID_ADPCM_G726LE, 8000, 24000, 3},
    {CODEC_G726_16_LE, AV_CODEC_ID_ADPCM_G726LE, 8000, 16000, 2},
};

void CopyFrameFields(AssembledFrame& to, const AssembledFrame& from) {
    to.time = from.time;
    to.reserved = from.reserved;
    to.sequence = from.sequence;
    to.codec = from.codec;
    to.gopIndex = from.gopIndex;
    to.firstTick = from.firstTick;
    to.lastTick = from.lastTick;
    to.cameraMake = from.cameraMake;
    to.cameraModel = from.cameraModel;
    to.channel = from.channel;
    to.pictureOptional = from.pictureOptional;
    to.startHere = from.startHere;
    to.flushBefore = from.flushBefore;
    to.decodeOnly = from.decodeOnly;
    to.drainAfter = from.drainAfter;
    to.onScreen = from.onScreen;
    to.lossMark = from.lossMark;
}

}  // namespace

CDecoder::CDecoder() : factory_(CreateVideoDecoder) {
    tarv::RouteFFmpegLogToTrace();
    ring_.reserve(kRingSlots);
    for (int i = 0; i < kRingSlots; ++i) {
        ring_.push_back(std::make_unique<AssembledFrame>());
    }
    windowStartMs_ = tarv::Clock().NowMs();
}

CDecoder::~CDecoder() {
    WakeAndStop();
    CloseAudioCodec();
    directSound_.Close();
    waveOut_.Close();
    {
        QOVA::ZoneGuard guard(ringLock_);
        ring_.clear();
    }
    PublishPicture(nullptr);
    QOVA::ZoneGuard guard(decoderObjectLock_);
    if (decoderObject_) {
        decoderObject_->Close();
        decoderObject_.reset();
    }
}

void CDecoder::PublishPicture(std::shared_ptr<const PictureSnapshot> picture) {
    std::lock_guard<std::mutex> guard(publishedLock_);
    published_.swap(picture);
    publishedFrame_ = -1;
}

void CDecoder::PublishDecoded(std::shared_ptr<const PictureSnapshot> picture) {
    const int64_t frame =
        picture && picture->FrameNumber() >= 0 ? picture->FrameNumber() : workFrame_->sequence;
    std::lock_guard<std::mutex> guard(publishedLock_);
    if (workGeneration_ != generation_.load()) {
        return;  // dropped while it was decoded: the picture never shows
    }
    published_.swap(picture);
    publishedFrame_ = frame;
}

void CDecoder::NoteHandedFrame() {
    if (workGeneration_ != handedGeneration_) {
        handedGeneration_ = workGeneration_;
        handedCount_ = 0;
        handedNext_ = 0;
    }
    handedNumbers_[handedNext_] = workFrame_->sequence;
    handedNext_ = (handedNext_ + 1) % kHandedNumbers;
    handedCount_ = std::min(handedCount_ + 1, kHandedNumbers);
}

bool CDecoder::PastOnScreen(const PictureSnapshot& picture) {
    const int64_t frame = picture.FrameNumber();
    if (!onScreenWait_ || frame < 0) {
        return true;
    }
    if (frame == onScreenFrame_) {
        // The picture on screen came out again: the pictures after it are later.
        onScreenWait_ = false;
    }
    return false;
}

bool CDecoder::FromThisGeneration(const PictureSnapshot& picture) const {
    const int64_t frame = picture.FrameNumber();
    if (frame < 0) {
        return true;
    }
    for (size_t i = 0; i < handedCount_; ++i) {
        if (handedNumbers_[i] == frame) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<const PictureSnapshot> CDecoder::CurrentPicture() {
    std::lock_guard<std::mutex> guard(publishedLock_);
    return published_;
}

std::shared_ptr<const PictureSnapshot> CDecoder::CurrentPicture(int64_t* frameNumber) {
    std::lock_guard<std::mutex> guard(publishedLock_);
    *frameNumber = published_ ? publishedFrame_ : -1;
    return published_;
}

int64_t CDecoder::DropQueued(bool* droppedQueued) {
    QOVA::ZoneGuard guard(ringLock_);
    bool dropped = false;
    while (ring_[readPos_]->BusyCount() > 0) {
        dropped = dropped || IsVideoCodec(ring_[readPos_]->codec);
        AdvanceReadSlotLocked();
    }
    if (droppedQueued != nullptr) {
        *droppedQueued = dropped;
    }
    std::lock_guard<std::mutex> published(publishedLock_);
    generation_.fetch_add(1);
    return published_ ? publishedFrame_ : -1;
}

void CDecoder::StartThread() {
    if (IsRunning()) {
        return;
    }
    stopWake_.Reset();
    if (!threadDisabled_) {
        Start();
    }
}

CDecoderObj* CDecoder::CreateObject(int decoderType) {
    CDecoderObj* object = factory_ ? factory_(decoderType) : nullptr;
    if (object) {
        object->SetCancelEvent(&stopWake_);
        object->Reset(true);
        object->SetWindow(window_);
        decoderType_ = object->GetDecoderType();
    }
    return object;
}

void CDecoder::SetVideoDecoderFactory(VideoDecoderFactory factory) {
    QOVA::ZoneGuard guard(decoderObjectLock_);
    factory_ = std::move(factory);
}

void CDecoder::SetWindow(TarvWindow window) {
    QOVA::ZoneGuard guard(decoderObjectLock_);
    window_ = window;
    if (decoderObject_) {
        decoderObject_->SetWindow(window);
    }
}

int CDecoder::GetDecoderType() {
    QOVA::ZoneGuard guard(decoderObjectLock_);
    return decoderType_;
}

bool CDecoder::SetDecoderType(int decoderType) {
    {
        QOVA::ZoneGuard guard(decoderObjectLock_);
        if (decoderType_ != DECODER_NONE && decoderType_ == decoderType) {
            return true;
        }
    }
    WakeAndStop();
    bool result = false;
    {
        QOVA::ZoneGuard guard(decoderObjectLock_);
        if (decoderObject_) {
            decoderObject_->Close();
            decoderObject_.reset();
        }
        decoderType_ = DECODER_NONE;
        decoderObject_.reset(CreateObject(decoderType));
        result = decoderObject_ != nullptr;
    }
    // The new object has seen no frame: it starts at a key frame (or a start-here frame).
    streamFlowing_ = false;
    pending_ = false;
    // The picture belonged to the object that was closed.
    PublishPicture(nullptr);
    StartThread();
    return result;
}

bool CDecoder::OpenCodec(int codecKind) {
    if (IsVideoCodec(codecKind)) {
        if (codecKind == CODEC_MPEG4 || codecKind == CODEC_MXPEG) {
            SetDecoderType(DECODER_FFMPEG_SW);
        } else {
            SetDecoderType(GetDecoderType());
        }
        QOVA::ZoneGuard guard(decoderObjectLock_);
        if (decoderObject_) {
            codecKind_ = codecKind;
        }
        return true;
    }

    QOVA::ZoneGuard guard(audioLock_);
    CloseAudioCodec();
    AVCodecID id = AV_CODEC_ID_NONE;
    const AudioDecoderParams* params = nullptr;
    if (codecKind == CODEC_AAC) {
        id = AV_CODEC_ID_AAC;
    } else {
        for (const AudioDecoderParams& p : kAudioDecoderParams) {
            if (p.kind == codecKind) {
                params = &p;
                id = p.id;
            }
        }
    }
    if (id == AV_CODEC_ID_NONE) {
        return false;
    }
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) {
        return false;
    }
    audioContext_ = avcodec_alloc_context3(nullptr);
    if (!audioContext_) {
        return false;
    }
    audioContext_->codec_type = AVMEDIA_TYPE_AUDIO;
    if (params) {
        audioContext_->bit_rate = params->bitRate;
        audioContext_->sample_rate = params->sampleRate;
        audioContext_->block_align = params->block;
        audioContext_->bits_per_coded_sample = params->block;
        av_channel_layout_default(&audioContext_->ch_layout, 1);
    } else {
        audioContext_->sample_rate = config_.sampleRate;
        av_channel_layout_default(&audioContext_->ch_layout, std::max(config_.channels, 1));
    }
    directSoundInUse_ = false;
    const int result = OpenCodecWithRetry(audioContext_, codec);
    if (result < 0) {
        avcodec_free_context(&audioContext_);
        DebugTrace("FX_avcodec_open false reurn %d\r\n", result);
        return false;
    }
    audioFrame_ = av_frame_alloc();
    audioPacket_ = av_packet_alloc();
    if (!audioFrame_ || !audioPacket_) {
        CloseAudioCodec();
        return false;
    }
    codecKind_ = codecKind;
    return true;
}

void CDecoder::CloseAudioCodec() {
    avcodec_free_context(&audioContext_);
    av_frame_free(&audioFrame_);
    av_packet_free(&audioPacket_);
    swr_free(&resampler_);
    resamplerFormat_ = -1;
}

void CDecoder::SetAudioStreamInfo(const AudioStreamConfig& config) {
    QOVA::ZoneGuard guard(audioLock_);
    config_ = config;
}

bool CDecoder::PushFrame(const AssembledFrame& frame) {
    StartThread();
    bool queued = false;
    QOVA::ZoneGuard guard(ringLock_);
    AssembledFrame& slot = *ring_[writePos_];
    // Full by count (the slot under the write position still holds a frame) or by bytes (an
    // empty ring takes any frame, so one frame above the budget still plays).
    const bool full =
        slot.BusyCount() > 0 || (queuedFrames_ > 0 && queuedBytes_ + frame.length > kRingBytes);
    if (full) {
        if (IsAudioCodec(frame.codec)) {
            DebugTrace("[smooth] Drop audio Frame\r\n");
        }
    } else if (frame.payload && frame.length > 0 && frame.length <= kMaxFramePayload) {
        CopyFrameFields(slot, frame);
        // The side record is refilled or emptied for every frame, so a key frame without
        // parameter sets never inherits those of an earlier frame in the same slot.
        slot.side->length = 0;
        if (frame.IsKeyFrame() && frame.side && frame.side->payload && frame.side->length > 0) {
            slot.side->Assign(frame.side->payload, frame.side->length);
        }
        if (slot.capacity < frame.length) {
            const uint32_t wanted = RoundUp(frame.length, 1024);
            if (allocatedBytes_ - slot.capacity + wanted > kRingBytes) {
                ReleaseFreeSlotsLocked();
            }
            allocatedBytes_ -= slot.capacity;
            slot.Reserve(wanted);
            allocatedBytes_ += slot.capacity;
        }
        if (slot.payload && slot.capacity >= frame.length) {
            std::memcpy(slot.payload, frame.payload, frame.length);
            slot.length = frame.length;
            slot.busy.store(1, std::memory_order_release);
            writePos_ = (writePos_ + 1) % kRingSlots;
            ++queuedFrames_;
            queuedBytes_ += frame.length;
            queued = true;
        }
    }
    if (queued) {
        frameQueued_.Set();
    }
    // Decode-only frames come in a burst that is not the source's pace.
    if (IsVideoCodec(frame.codec) && !frame.decodeOnly) {
        ++pushCount_;
        const uint64_t now = tarv::Clock().NowMs();
        if (now - windowStartMs_ > kPacingWindowMs) {
            windowStartMs_ = now;
            pacingSleep_ = pushCount_ <= kMaxPacedFramesPerSecond ? 1 : 0;
            pushCount_ = 0;
        }
        // The source's pace: the frame interval at the speed it plays.
        if (videoPushes_ > 0) {
            videoIntervalMs_ = now - lastVideoPushMs_;
        }
        lastVideoPushMs_ = now;
        videoPushes_ = std::min<uint32_t>(videoPushes_ + 1, 2);
    }
    return queued;
}

void CDecoder::ReleaseFreeSlotsLocked() {
    for (const auto& slot : ring_) {
        if (slot->BusyCount() <= 0 && slot->payload != nullptr) {
            allocatedBytes_ -= slot->capacity;
            slot->FreePayload();
            slot->capacity = 0;
            slot->length = 0;
        }
    }
}

int CDecoder::QueuedFrames() {
    QOVA::ZoneGuard guard(ringLock_);
    return queuedFrames_;
}

uint64_t CDecoder::RingAllocatedBytes() {
    QOVA::ZoneGuard guard(ringLock_);
    return allocatedBytes_;
}

uint64_t CDecoder::StreamGapMs() {
    QOVA::ZoneGuard guard(ringLock_);
    if (!IsVideoCodec(codecKind_.load())) {
        return kStreamGapMs;
    }
    // One frame so far: no interval to judge a gap by, and nothing lost to restart from.
    if (videoPushes_ < 2) {
        return UINT64_MAX;
    }
    return std::max<uint64_t>(kStreamGapMs, kGapFrameIntervals * videoIntervalMs_);
}

bool CDecoder::AdvanceReadSlotLocked() {
    AssembledFrame& taken = *ring_[readPos_];
    if (taken.BusyCount() > 0) {
        --queuedFrames_;
        queuedBytes_ -= std::min<uint64_t>(queuedBytes_, taken.length);
    }
    taken.Release();
    // Slots keep their payloads for the next frames, but not beyond the byte budget: a burst of
    // large frames leaves no large buffers behind.
    if (allocatedBytes_ > kRingBytes) {
        allocatedBytes_ -= taken.capacity;
        taken.FreePayload();
        taken.capacity = 0;
        taken.length = 0;
    }
    readPos_ = (readPos_ + 1) % kRingSlots;
    return ring_[readPos_]->BusyCount() > 0;
}

bool CDecoder::KeyFrameQueuedLocked() {
    for (int i = 0, pos = readPos_; i < kRingSlots; ++i, pos = (pos + 1) % kRingSlots) {
        const AssembledFrame& slot = *ring_[pos];
        if (slot.BusyCount() <= 0) {
            return false;
        }
        if (slot.IsKeyFrame()) {
            return true;
        }
    }
    return false;
}

bool CDecoder::CopyToWorkFrameLocked(const AssembledFrame& slot) {
    if (!workFrame_) {
        workFrame_ = std::make_unique<AssembledFrame>();
    }
    AssembledFrame& work = *workFrame_;
    const bool withSide =
        slot.IsKeyFrame() && slot.side && slot.side->payload && slot.side->length > 0;
    const uint32_t sideBytes = withSide ? slot.side->length : 0;
    // Sized for the parameter sets, the payload and the zeroed tail libavcodec reads past the
    // end of every packet.
    const uint64_t total = uint64_t{sideBytes} + slot.length;
    const uint64_t needed = total + AV_INPUT_BUFFER_PADDING_SIZE;
    if (needed > kMaxFramePayload) {
        return false;
    }
    if (work.capacity < needed && !work.Reserve(RoundUp(needed, 1024))) {
        return false;
    }
    if (sideBytes > 0) {
        std::memcpy(work.payload, slot.side->payload, sideBytes);
    }
    std::memcpy(work.payload + sideBytes, slot.payload, slot.length);
    std::memset(work.payload + total, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    work.length = static_cast<uint32_t>(total);
    CopyFrameFields(work, slot);
    workGeneration_ = generation_.load();
    return true;
}

uint32_t CDecoder::Run() {
    while (IsRunning()) {
        if (DecodePass()) {
            // Nothing to do: sleep until a push (or a stop) wakes the thread. The bound keeps
            // the empty passes that notice a stream gap coming.
            frameQueued_.Wait(kIdleWaitMs);
        }
    }
    if (IsAudioCodec(codecKind_.load())) {
        // The sound output keeps per-thread state for every thread that called it.
        tarv::ReleaseAudioThreadState();
    }
    return 0;
}

void CDecoder::WakeAndStop() {
    SetRunning(false);
    stopWake_.Set();
    frameQueued_.Set();
    QOVABaseThread::Stop();
}

bool CDecoder::DecodePass() {
    // A frame offered again (video only) gives way to a newer key frame, so a picture that
    // never comes out cannot hold the stream up; and it goes with the rest of the work when
    // that was dropped.
    if (pending_) {
        QOVA::ZoneGuard guard(ringLock_);
        if (KeyFrameQueuedLocked() || workGeneration_ != generation_.load()) {
            pending_ = false;
            reofferCount_ = 0;
        }
    }
    bool haveFrame = pending_;
    bool slotBusy = false;
    // The frame itself tells whether it is video. The codec opened does not: a renderer starts
    // this thread with the decoder type, then opens the codec and pushes the first frame, so a
    // pass may have begun before the codec was opened and still find that frame.
    int frameCodec = haveFrame ? workFrame_->codec : CODEC_NONE;
    if (!pending_) {
        QOVA::ZoneGuard guard(ringLock_);
        const AssembledFrame& slot = *ring_[readPos_];
        slotBusy = slot.BusyCount() > 0;
        if (slotBusy) {
            frameCodec = slot.codec;
        }
        if (slotBusy && streamFlowing_) {
            haveFrame = CopyToWorkFrameLocked(slot);
            AdvanceReadSlotLocked();
            if (!haveFrame) {
                // No memory for the copy: the frame is lost, and video goes on at a key frame.
                keyFrameNeeded_ = IsVideoCodec(frameCodec);
                streamFlowing_ = !keyFrameNeeded_;
                return false;
            }
        }
    }
    if (!haveFrame && !slotBusy) {
        if (tarv::Clock().NowMs() - lastDecodeMs_ > StreamGapMs()) {
            streamFlowing_ = false;
        }
        return true;
    }
    if (IsVideoCodec(frameCodec)) {
        VideoPass(haveFrame);
    } else if (IsAudioCodec(codecKind_.load())) {
        AudioPass(haveFrame);
    } else {
        // No codec for these frames (an audio codec that failed to open): they are dropped
        // without spinning.
        pending_ = false;
        if (!haveFrame) {
            QOVA::ZoneGuard guard(ringLock_);
            if (ring_[readPos_]->BusyCount() > 0) {
                AdvanceReadSlotLocked();
            }
        }
        tarv::Clock().WaitMs(stopWake_, 1);
    }
    return false;
}

void CDecoder::VideoPass(bool haveFrame) {
    if (!haveFrame) {
        // The stream restarts at a key frame or a frame marked start-here; others are dropped.
        // After a frame was lost only a key frame restarts it.
        QOVA::ZoneGuard guard(ringLock_);
        for (;;) {
            AssembledFrame& slot = *ring_[readPos_];
            if (slot.BusyCount() <= 0) {
                return;
            }
            if (slot.IsKeyFrame() || (slot.startHere && !keyFrameNeeded_)) {
                haveFrame = CopyToWorkFrameLocked(slot);
                AdvanceReadSlotLocked();
                break;
            }
            AdvanceReadSlotLocked();
        }
        if (!haveFrame) {
            keyFrameNeeded_ = true;
            return;
        }
        keyFrameNeeded_ = false;
    }

    {
        QOVA::ZoneGuard guard(decoderObjectLock_);
        if (!decoderObject_) {
            // A new object; this frame is not decoded, so the object starts at a later key
            // frame rather than from a frame whose reference it never saw.
            decoderObject_.reset(CreateObject(decoderType_));
            pending_ = false;
            streamFlowing_ = false;
            keyFrameNeeded_ = true;
        } else {
            const AssembledFrame& work = *workFrame_;
            if (work.flushBefore) {
                // The source restarts decoding here: the codec forgets what it was given, and
                // so does the wait for a picture on screen.
                decoderObject_->FlushCodec();
                onScreenWait_ = false;
            }
            NoteHandedFrame();
            const bool result = decoderObject_->DecodeFrame(workFrame_.get());
            const bool hardware = decoderObject_->GetDecoderType() == DECODER_HARDWARE;
            const uint64_t before = lastLatestSerial_;
            bool drained = false;
            if (result && !hardware && work.drainAfter) {
                // Handed without the frames that follow it: the codec gives out what it holds,
                // so the frame's picture shows now, and starts afresh.
                decoderObject_->DrainCodec();
                drained = true;
            }
            if (work.onScreen) {
                // The codec has this frame's picture on screen already: it and every picture
                // the codec gives out before it (earlier in display order) stay unseen. After
                // a replay of frames a drain put on screen, that picture is the one shown now.
                int64_t onScreenFrame = work.sequence;
                if (work.onScreen == kOnScreenAsShown) {
                    std::lock_guard<std::mutex> published(publishedLock_);
                    onScreenFrame = published_ ? publishedFrame_ : -1;
                }
                onScreenWait_ = onScreenFrame >= 0;
                onScreenFrame_ = onScreenFrame;
                onScreenDecodes_ = 0;
            } else if (onScreenWait_ && ++onScreenDecodes_ > kOnScreenDecodes) {
                // That picture never came (a damaged frame): play goes on.
                onScreenWait_ = false;
            }
            // Only a picture this decode made is published: one that a dropped decode made
            // stays unseen, also after later decodes that give none; and so does one the codec
            // held back from a frame given to it before the drop, one a decode-only frame's
            // decode gave (it comes at or before the picture on screen), and one the codec
            // gives out up to the picture on screen after a replay.
            std::shared_ptr<const PictureSnapshot> latest = decoderObject_->LatestPicture();
            const uint64_t serial = latest ? latest->Serial() : 0;
            // Every new picture is held against the one on screen, also one of a dropped
            // decode: the picture on screen, handed before a drop and given out after it, still
            // ends the wait.
            bool pastOnScreen = latest && serial != before && PastOnScreen(*latest);
            if (drained && latest && serial != before && onScreenWait_) {
                // A drain gives out every picture the codec held, and only the last is seen
                // here: the picture on screen came out before it (or never will).
                onScreenWait_ = false;
                pastOnScreen = true;
            }
            if (pastOnScreen && FromThisGeneration(*latest) && !work.decodeOnly) {
                PublishDecoded(std::move(latest));
            }
            lastLatestSerial_ = serial;
            ++framesDecoded_;
            // A replayed or restarting frame goes to the codec once, whatever it answers; the
            // hardware object keeps its frames itself. Any other frame the object did not take
            // is offered again, a bounded number of times; one it took never is (a must-show
            // key frame too: its picture comes when the codec gives it out).
            const bool once =
                work.decodeOnly || work.flushBefore || work.drainAfter || work.onScreen || hardware;
            const bool done = once || result || ++reofferCount_ >= kMaxReoffers;
            pending_ = !done;
            if (done) {
                reofferCount_ = 0;
            }

            if (drained) {
                // The codec forgot its references: only a key frame goes on.
                keyFrameNeeded_ = true;
                streamFlowing_ = false;
            } else if (!decoderObject_->IsResetRequested()) {
                streamFlowing_ = true;
            } else {
                const bool renderToWindow = decoderObject_->GetRenderToWindow();
                decoderObject_->GetStatusFlagA();
                const bool systemSupported = decoderObject_->IsSystemSupported();
                OsdSettings osd;
                decoderObject_->GetOsdSettings(osd);
                IPainter* painter = decoderObject_->GetPainter();
                decoderObject_.reset();
                CDecoderObj* object = factory_ ? factory_(decoderType_) : nullptr;
                if (object) {
                    object->SetCancelEvent(&stopWake_);
                    object->Reset(systemSupported);
                    object->SetWindow(window_);
                    decoderType_ = object->GetDecoderType();
                    object->SetRenderToWindow(renderToWindow);
                    object->SetOsdSettings(osd);
                    object->SetPainter(painter);
                }
                decoderObject_.reset(object);
                PublishPicture(nullptr);
                streamFlowing_ = false;
                pending_ = false;
            }
        }
    }
    lastDecodeMs_ = tarv::Clock().NowMs();
    // Above 60 frames a second the thread goes straight on to the next frame, and so it does
    // after a decode-only frame: a replay runs as fast as the codec goes.
    if (const int pacing = pacingSleep_.load(); pacing > 0 && !workFrame_->decodeOnly) {
        tarv::Clock().WaitMs(stopWake_, static_cast<uint32_t>(pacing));
    }
}

void CDecoder::AudioPass(bool haveFrame) {
    pending_ = false;
    if (!haveFrame) {
        QOVA::ZoneGuard guard(ringLock_);
        AssembledFrame& slot = *ring_[readPos_];
        if (slot.BusyCount() <= 0) {
            return;
        }
        haveFrame = CopyToWorkFrameLocked(slot);
        AdvanceReadSlotLocked();
        if (!haveFrame) {
            return;
        }
    }
    int pcmBytes = 0;
    {
        QOVA::ZoneGuard guard(audioLock_);
        if (!DecodeAudio(&pcmBytes) || pcmBytes <= 0) {
            return;
        }
        ++framesDecoded_;
    }
    if (codecKind_.load() == CODEC_AAC) {
        // The stream follows the decoded rate and layout: a change reopens it.
        if (directSoundInUse_ && directSound_.IsOpen() &&
            (directSound_.SampleRate() != pcmRate_ || directSoundChannels_ != pcmChannels_)) {
            directSound_.Close();
        }
        if (!directSound_.IsOpen()) {
            directSoundInUse_ =
                directSound_.Open(nullptr, CODEC_AAC, pcmRate_, pcmChannels_, pcmBytes);
            directSoundChannels_ = pcmChannels_;
            if (directSoundInUse_) {
                directSound_.Start();
            }
        }
    }
    WriteAudio(pcm_.data(), pcmBytes);
    lastDecodeMs_ = tarv::Clock().NowMs();
    streamFlowing_ = true;
    if (!directSoundInUse_) {
        tarv::Clock().WaitMs(stopWake_, 10);
    }
}

bool CDecoder::DecodeAudio(int* pcmBytes) {
    *pcmBytes = 0;
    if (!audioContext_ || !audioFrame_ || !audioPacket_ || !workFrame_) {
        return false;
    }
    if (pcm_.empty()) {
        pcm_.resize(kPcmBufferBytes);
    }
    audioPacket_->data = workFrame_->payload;
    audioPacket_->size = static_cast<int>(workFrame_->length);
    const int sent = avcodec_send_packet(audioContext_, audioPacket_);
    audioPacket_->data = nullptr;
    audioPacket_->size = 0;
    if (sent < 0 && sent != AVERROR(EAGAIN)) {
        return false;
    }
    // Every frame the packet gives is converted and appended, up to the buffer's size.
    while (avcodec_receive_frame(audioContext_, audioFrame_) >= 0) {
        ConvertAudio(pcmBytes);
        av_frame_unref(audioFrame_);
    }
    return *pcmBytes > 0;
}

bool CDecoder::ConvertAudio(int* pcmBytes) {
    AVFrame* frame = audioFrame_;
    if (frame->nb_samples <= 0) {
        return false;
    }
    // Complete the frame's channel description from what is known.
    AVChannelLayout layout{};
    if (frame->ch_layout.nb_channels > 0 && frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_copy(&layout, &frame->ch_layout);
    } else {
        int channels = frame->ch_layout.nb_channels;
        if (channels <= 0) {
            channels = audioContext_->ch_layout.nb_channels;
        }
        av_channel_layout_default(&layout, std::max(channels, 1));
    }
    const int rate = frame->sample_rate > 0 ? frame->sample_rate : audioContext_->sample_rate;
    const int channels = layout.nb_channels;
    if (rate <= 0 || channels <= 0 || channels > 8) {
        av_channel_layout_uninit(&layout);
        return false;
    }
    // A frame of another format, rate or layout than the last one gets a new converter.
    const uint64_t mask = layout.order == AV_CHANNEL_ORDER_NATIVE ? layout.u.mask : 0;
    if (!resampler_ || resamplerFormat_ != frame->format || resamplerRate_ != rate ||
        resamplerLayoutMask_ != mask || resamplerChannels_ != channels) {
        swr_free(&resampler_);
        resamplerFormat_ = -1;
        if (swr_alloc_set_opts2(&resampler_, &layout, AV_SAMPLE_FMT_S16, rate, &layout,
                                static_cast<AVSampleFormat>(frame->format), rate, 0, nullptr) < 0 ||
            swr_init(resampler_) < 0) {
            swr_free(&resampler_);
            av_channel_layout_uninit(&layout);
            return false;
        }
        resamplerFormat_ = frame->format;
        resamplerRate_ = rate;
        resamplerLayoutMask_ = mask;
        resamplerChannels_ = channels;
    }
    av_channel_layout_uninit(&layout);
    // PCM already in the buffer from an earlier frame of this packet must match.
    if (*pcmBytes > 0 && (pcmChannels_ != channels || pcmRate_ != rate)) {
        return false;
    }
    const int frameBytes = 2 * channels;
    const int room = (kPcmBufferBytes - *pcmBytes) / frameBytes;
    const int inSamples = std::min(frame->nb_samples, room);
    if (inSamples <= 0) {
        return false;
    }
    uint8_t* out = pcm_.data() + *pcmBytes;
    const int converted = swr_convert(resampler_, &out, room,
                                      const_cast<const uint8_t**>(frame->extended_data), inSamples);
    if (converted <= 0) {
        return false;
    }
    *pcmBytes += converted * frameBytes;
    pcmChannels_ = channels;
    pcmRate_ = rate;
    return true;
}

void CDecoder::WriteAudio(const uint8_t* data, int size) {
    if (!AudioOutputOn) {
        return;
    }
    if (directSoundInUse_) {
        directSound_.Write(data, size);
        return;
    }
    QOVA::ZoneGuard guard(waveOut_.Lock());
    // Opened for the decoded rate and channels; a larger block or another format reopens it.
    if (waveOut_.BlockSize() <= 0 || waveOut_.BlockSize() < size ||
        waveOutChannels_ != pcmChannels_ || waveOutRate_ != pcmRate_) {
        waveOutOpen_ = false;
    }
    if (!waveOutOpen_) {
        waveOut_.Close();
        waveOut_.SetCodecKind(QOVA::IPCamAudio::kPcm16);
        DebugTrace("m_ADTSINfo.numOfChannel = %d \r\n", pcmChannels_);
        if (waveOut_.Open(pcmChannels_, pcmRate_, size)) {
            waveOutOpen_ = true;
            waveOutChannels_ = pcmChannels_;
            waveOutRate_ = pcmRate_;
        }
    }
    if (!waveOutOpen_) {
        return;
    }
    if (AudioOutputOn) {
        waveOut_.PlayData(data, size);
    }
}

void CDecoder::SetAudioOutputEnabled(bool on) {
    if (directSoundInUse_) {
        if (on) {
            directSound_.Start();
            directSound_.SetPlaying(true);
        } else {
            directSound_.SetPlaying(false);
            directSound_.SetVolume(0, false);
        }
    } else {
        waveOut_.Enabled = on;
    }
}

void CDecoder::SetVolume(int volume) {
    if (directSoundInUse_) {
        if (directSound_.HasBuffer()) {
            directSound_.SetVolume(volume, true);
        }
    } else if (waveOutOpen_) {
        waveOut_.SetVolume(volume);
    }
}

void CDecoder::ResetAudioBuffer() {
    if (directSoundInUse_) {
        directSound_.ResetQueue(true);
    }
}

void CDecoder::DetachPainter() {
    QOVA::ZoneGuard guard(decoderObjectLock_);
    if (decoderObject_) {
        decoderObject_->ClearPainter();
    }
}

bool CDecoder::LockPicture() {
    decoderObjectLock_.Lock();
    if (!decoderObject_) {
        decoderObjectLock_.Unlock();
        return false;
    }
    decoderObject_->PictureLock().Lock();
    pictureLockedObject_ = decoderObject_.get();
    decoderObjectLock_.Unlock();
    return true;
}

void CDecoder::UnlockPicture() {
    CDecoderObj* object = pictureLockedObject_.exchange(nullptr, std::memory_order_acq_rel);
    if (object) {
        object->PictureLock().Unlock();
    }
}

CTarvPlayerImageData* CDecoder::GetPicture() {
    // A reader holding the picture lock must not wait for decoderObjectLock_: the decode thread
    // may hold that lock while it waits for the picture lock to close the object.
    if (CDecoderObj* locked = pictureLockedObject_.load(std::memory_order_acquire)) {
        return locked->GetPicture();
    }
    QOVA::ZoneGuard guard(decoderObjectLock_);
    return decoderObject_ ? decoderObject_->GetPicture() : nullptr;
}

void CDecoder::Stop() {
    WakeAndStop();
    if (IsAudioCodec(codecKind_.load())) {
        QOVA::ZoneGuard guard(audioLock_);
        CloseAudioCodec();
    }
    if (directSoundInUse_) {
        directSound_.Close();
    }
}
