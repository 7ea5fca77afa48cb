#include "media/CReceiver.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/CancelToken.h"
#include "media/CAudioAssembler.h"
#include "media/CH264Assembler.h"
#include "media/CH265Assembler.h"
#include "media/CMJPEGAssembler.h"
#include "media/CMPEG4Assembler.h"
#include "media/CodecType.h"
#include "media/ITalkFactory.h"
#include "media/MediaPlugIns.h"
#include "platform/Clock.h"

#if __has_include("media/CDecoder.h")
#include "media/CDecoder.h"
#define TARV_HAVE_CDECODER 1
#endif
#include <sys/socket.h>

namespace {

// The record of the binary HTTP framing that make 29 hands over whole: a 56-byte header with
// the frame type at byte 4 and the payload length at byte 52.
constexpr int32_t kMakeBinaryRecord = 29;
constexpr uint32_t kBinaryRecordHeader = 56;
// Audio records carry 8 more bytes of audio header before their samples.
constexpr uint32_t kBinaryAudioHeader = 8;

uint32_t ReadLe32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint32_t NowTick() {
    return static_cast<uint32_t>(tarv::Clock().NowMs());
}

// The assembler of a video codec; null for a codec that has none here.
std::unique_ptr<CAssembler> MakeVideoAssembler(int32_t codec) {
    switch (codec) {
        case CODEC_H264:
            return std::make_unique<CH264Assembler>();
        case CODEC_H265:
            return std::make_unique<CH265Assembler>();
        case CODEC_MPEG4:
            return std::make_unique<CMPEG4Assembler>();
        case CODEC_MJPEG:
        case CODEC_MXPEG:
            return std::make_unique<CMJPEGAssembler>(codec);
        default:
            return nullptr;
    }
}

// The socket loop's wait when nothing happens; tests make it long.
std::atomic<int> g_socketSliceMs{100};

}  // namespace

bool ReadAdtsHeader(const uint8_t* data, size_t length, AdtsInfo* out) {
    static constexpr int32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                           22050, 16000, 12000, 11025, 8000,  7350};
    if (data == nullptr || length < 7 || out == nullptr) {
        return false;
    }
    if (data[0] != 0xFF || (data[1] & 0xF0) != 0xF0) {
        return false;  // no ADTS sync word: sample data, not a header
    }
    const uint32_t index = (data[2] >> 2) & 0x0F;
    out->sampleRate = index < 13 ? kRates[index] : 0;
    out->channels = ((data[2] & 1) << 2) | (data[3] >> 6);
    return true;
}

bool ConsumeBufferFront(QOVA::QOVAByteBuffer& buffer, int64_t n) {
    if (n < 0 || buffer.Length() < 0) {
        return false;
    }
    return buffer.EraseFront(static_cast<int32_t>(std::min<int64_t>(n, buffer.Length())));
}

CReceiver::CReceiver() {
    if (ITalkFactory* talk = InstalledTalkFactory()) {
        audioIn_[0] = talk->CreateAudioInClient();
        audioIn_[1] = talk->CreateAudioInClient();
        audioInProbe_ = talk->CreateAudioInProbe();
    }
}

void CReceiver::DeleteAudioDecoderLocked() {
#ifdef TARV_HAVE_CDECODER
    if (audioDecoder_ != nullptr) {
        audioDecoder_->Stop();
        delete audioDecoder_;
        audioDecoder_ = nullptr;
    }
#endif
}

CReceiver::~CReceiver() {
    {
        QOVA::ZoneGuard guard(sinkZone_);
        for (IReceiveFrame* sink : sinks_) {
            sink->OnAttach(false);
        }
        sinks_.clear();
        DeleteAudioDecoderLocked();
    }
    StopSecondCounter();
    // The thread may still be running a subclass-independent mode; end it before the members
    // it uses go away.
    QOVABaseThread::Stop();
    CloseFfmpegInput();
}

void CReceiver::Stop() {
    SetRunning(false);
    wake_.Set();
    socketEvent_.Wake();
    CancelRunReads();
    QOVA::ZoneGuard guard(sinkZone_);
    for (IReceiveFrame* sink : sinks_) {
        sink->OnAttach(false);
    }
    DeleteAudioDecoderLocked();
}

void CReceiver::CancelRunReads() {
    std::lock_guard<std::mutex> guard(runReadsLock_);
    if (runReads_ != nullptr) {
        runReads_->Cancel();
    }
}

void CReceiver::SetCallback(ICameraControl* callback) {
    QOVA::ZoneGuard guard(callbackZone_);
    callback_ = callback;
}

void CReceiver::ClearCallback() {
    QOVA::ZoneGuard guard(callbackZone_);
    ClearTalkCallback();
    callback_ = nullptr;
}

void CReceiver::AddSink(IReceiveFrame* sink) {
    if (sink == nullptr) {
        return;
    }
    QOVA::ZoneGuard guard(sinkZone_);
    if (std::find(sinks_.begin(), sinks_.end(), sink) != sinks_.end()) {
        return;
    }
    sink->OnAttach(true);
    sinks_.push_back(sink);
}

void CReceiver::RemoveSink(IReceiveFrame* sink) {
    QOVA::ZoneGuard guard(sinkZone_);
    auto it = std::find(sinks_.begin(), sinks_.end(), sink);
    if (it == sinks_.end()) {
        return;
    }
    (*it)->OnAttach(false);
    sinks_.erase(it);
}

void CReceiver::StartSecondCounter() {
    std::lock_guard<std::mutex> lock(counterLock_);
    if (counterThread_.joinable()) {
        counterStop_.store(true);
        counterWake_.Set();
        counterThread_.join();
    }
    counterStop_.store(false);
    counterWake_.Reset();
    counterThread_ = std::thread(&CReceiver::RunSecondCounter, this);
}

void CReceiver::StopSecondCounter() {
    std::lock_guard<std::mutex> lock(counterLock_);
    counterStop_.store(true);
    if (counterThread_.joinable()) {
        counterWake_.Set();
        counterThread_.join();
    }
}

void CReceiver::RunSecondCounter() {
    // The wait ends early only when the counter is stopped.
    while (!counterStop_.load()) {
        if (counterWake_.Wait(1000) && counterStop_.load()) {
            break;
        }
        bytesLastSecond_.store(bytesThisSecond_.exchange(0));
    }
}

void CReceiver::SetSocketSliceForTest(int ms) {
    g_socketSliceMs.store(ms);
}

bool CReceiver::IsDataTimedOut(CReceiver* receiver) {
    if (receiver == nullptr) {
        return false;
    }
    return NowTick() - receiver->lastDataTick_.load() > receiver->timeoutMs_.load();
}

void CReceiver::SleepPrecise(uint32_t ms) {
    tarv::Clock().SleepMs(ms);
}

bool CReceiver::WaitForWake(int64_t ms) {
    return tarv::Clock().WaitMs(wake_, ms);
}

AssembledFrame* CReceiver::VideoFrameRecord() {
    if (!videoFrame_) {
        videoFrame_ = std::make_unique<AssembledFrame>();
    }
    return videoFrame_.get();
}

AssembledFrame* CReceiver::AudioFrameRecord() {
    if (!audioFrame_) {
        audioFrame_ = std::make_unique<AssembledFrame>();
    }
    return audioFrame_.get();
}

uint32_t CReceiver::Run() {
    if (ffmpegInputMode_) {
        return RunFfmpegInputMode();
    }
    if (fileListMode_) {
        return RunFileListMode();
    }
    return RunSocketMode();
}

bool CReceiver::OnFrame(int64_t time, int32_t codec, int64_t sequence, const uint8_t* data,
                        uint32_t length, const uint8_t* extra, uint32_t extraLength,
                        const AudioStreamConfig* /*config*/, int32_t marker, int32_t mode, bool raw,
                        int32_t gopIndex) {
    if (data == nullptr) {
        return false;
    }
    if (IsVideoCodec(codec)) {
        const uint8_t* payload = data;
        uint32_t payloadLength = length;
        int32_t gop = gopIndex;
        if (cameraMake_ == kMakeBinaryRecord) {
            // A whole binary record: its header states the payload length, which must fit in
            // the bytes given.
            if (length < kBinaryRecordHeader) {
                return false;
            }
            const uint32_t stated = ReadLe32(data + 52);
            if (stated > length - kBinaryRecordHeader) {
                return false;
            }
            const bool key = ReadLe32(data + 4) == 1;
            if (keyFramesOnly_.load() && !key) {
                videoFramesLost_.store(true);
                return true;
            }
            payload = data + kBinaryRecordHeader;
            payloadLength = stated;
            gop = key ? 0 : 1;
        } else if (!raw) {
            return AssembleVideo(time, codec, sequence, data, length, marker, mode);
        }
        AssembledFrame* frame = VideoFrameRecord();
        if (!frame->TryAcquire()) {
            videoFramesLost_.store(true);
            return true;
        }
        const bool stored = frame->Assign(payload, payloadLength);
        if (!stored) {
            videoFramesLost_.store(true);
        }
        if (stored) {
            frame->time = time;
            frame->codec = codec;
            frame->sequence = sequence;
            frame->gopIndex = gop;
            frame->firstTick = frame->lastTick = NowTick();
            frame->channel = frameChannel_;
            frame->cameraMake = cameraMake_;
            frame->cameraModel = cameraModel_;
            if (raw && gop == 0 && extra != nullptr && extraLength > 0 && frame->side != nullptr) {
                frame->side->Assign(extra, extraLength);
            }
        }
        frame->Release();
        if (stored) {
            DeliverFrame(frame);
        }
        frame->length = 0;
        return true;
    }
    if (!IsAudioCodec(codec) || !audioEnabled_.load()) {
        return false;
    }
    audioSeen_.store(true);
    const uint8_t* payload = data;
    uint32_t payloadLength = length;
    int32_t gop = gopIndex;
    if (cameraMake_ == kMakeBinaryRecord) {
        // The record's header, then 8 bytes of audio header, then the samples; the stated
        // length counts the audio header and must fit in the bytes given.
        if (length < kBinaryRecordHeader + kBinaryAudioHeader) {
            return false;
        }
        const uint32_t stated = ReadLe32(data + 52);
        if (stated < kBinaryAudioHeader || stated > length - kBinaryRecordHeader) {
            return false;
        }
        payload = data + kBinaryRecordHeader + kBinaryAudioHeader;
        payloadLength = stated - kBinaryAudioHeader;
        gop = ReadLe32(data + 4) == 1 ? 0 : 1;
    } else if (!raw) {
        return AssembleAudio(time, codec, sequence, data, length);
    }
    AssembledFrame* frame = raw ? VideoFrameRecord() : AudioFrameRecord();
    if (!frame->TryAcquire()) {
        return true;
    }
    const bool stored = frame->Assign(payload, payloadLength);
    if (stored) {
        frame->time = time;
        frame->codec = codec;
        frame->sequence = sequence;
        frame->gopIndex = gop;
        frame->firstTick = frame->lastTick = NowTick();
        frame->channel = frameChannel_;
    }
    frame->Release();
    if (stored) {
        DeliverFrame(frame);
    }
    frame->length = 0;
    return true;
}

bool CReceiver::AssembleVideo(int64_t time, int32_t codec, int64_t sequence, const uint8_t* data,
                              uint32_t length, int32_t marker, int32_t mode) {
    std::lock_guard<std::mutex> road(videoRoadLock_);
    if (videoAssembler_ && videoAssembler_->Codec() != codec) {
        videoAssembler_.reset();  // the partial frame of the old codec is lost
    }
    if (!videoAssembler_) {
        videoAssembler_ = MakeVideoAssembler(codec);
        haveVideoSequence_ = false;
        videoGapOpen_ = false;
        videoGapPending_ = false;
    }
    videoCodec_.store(codec);
    if (!videoAssembler_) {
        return false;
    }
    // Packets lost before this one: the frame being gathered may have lost its end and the
    // frame of this payload its start, so the frames this payload completes, and the one it
    // leaves open, are marked. A gap seen at a packet that carries nothing for the picture
    // belongs to the next packet that does.
    const bool gap = VideoSequenceGap(sequence) || videoGapPending_;
    if (length == 0) {
        videoGapPending_ = gap;  // a header alone, or padding alone
        return false;
    }
    const bool openAtGap = videoGapOpen_;
    const bool keyOnly = keyFramesOnly_.load();
    lastVideoPayloadMs_ = tarv::Clock().NowMs();
    videoAssembler_->AddData(time, sequence, data, length, marker, mode, keyOnly ? 1 : 0);
    if (videoAssembler_->PassedOver()) {
        videoGapPending_ = gap;  // the assembler is as it was
        return false;
    }
    // A malformed payload lost picture data of its own: a loss seen here, marked before the
    // frames it completes (a timestamp of its own closes the one being gathered) go out, and
    // on the frame it leaves open.
    const bool malformed = videoAssembler_->Malformed();
    const bool lost = gap || malformed;
    bool damaged = lost || openAtGap;
    videoGapPending_ = false;
    if (lost) {
        videoGapOpen_ = videoAssembler_->GatheredBytes() > 0;
    }
    if (malformed && marker == 0 && videoAssembler_->GatheredBytes() == 0) {
        // Its picture goes on, and nothing of it is gathered: the loss goes to the next payload.
        videoGapPending_ = true;
    }
    // A unit held at its marker that this payload ended came whole before the gap, unless its
    // sender also marks fragments that are not the last: then the gap may hold its end.
    std::optional<bool> heldDamaged;
    if (videoAssembler_->EndedHeldUnit()) {
        heldDamaged = openAtGap || (gap && !videoAssembler_->HeldUnitEndedWhole());
    }
    return DeliverAssembledVideo(lost, damaged, keyOnly, heldDamaged);
}

bool CReceiver::DeliverAssembledVideo(bool lost, bool damaged, bool keyOnly,
                                      std::optional<bool> heldDamaged) {
    AssembledFrame* frame = videoAssembler_->Frame();
    if (frame == nullptr) {
        return false;
    }
    // One payload may complete several frames; each is delivered in order.
    bool samePacket = false;
    bool completed = false;
    do {
        if (frame->length == 0) {
            continue;
        }
        completed = true;
        if (heldDamaged) {
            // The held unit's frame, first: only a loss while it was gathered is its own.
            if (*heldDamaged) {
                frame->lossMark = kLossWithin;
            }
            heldDamaged.reset();
            if (!lost) {
                videoGapOpen_ = false;
                damaged = false;
            }
        } else if (damaged) {
            frame->lossMark = kLossWithin;
            if (!lost) {
                // Only the frame that was open at the gap; the frames after it are whole.
                videoGapOpen_ = false;
                damaged = false;
            }
        }
        if (!keyOnly || frame->IsKeyFrame()) {
            frame->cameraMake = cameraMake_;
            frame->cameraModel = cameraModel_;
            frame->channel = frameChannel_;
            DeliverFrame(frame, samePacket);
            samePacket = true;
        } else {
            videoFramesLost_.store(true);
        }
        frame->length = 0;
    } while (videoAssembler_->TakeNextFrame());
    return completed;
}

void CReceiver::EndHeldVideoUnitWhenQuiet() {
    std::lock_guard<std::mutex> road(videoRoadLock_);
    if (!videoAssembler_ || tarv::Clock().NowMs() - lastVideoPayloadMs_ < kHeldUnitQuietMs ||
        !videoAssembler_->EndHeldUnitNow()) {
        return;
    }
    // Packets lost while the held unit's frame was gathered mark that frame.
    DeliverAssembledVideo(false, videoGapOpen_, keyFramesOnly_.load());
}

void CReceiver::PassOverVideoPacket(int64_t sequence) {
    std::lock_guard<std::mutex> road(videoRoadLock_);
    videoGapPending_ = VideoSequenceGap(sequence) || videoGapPending_;
}

bool CReceiver::VideoSequenceGap(int64_t sequence) {
    if (!checkVideoSequence_ || sequence == kNoSequence) {
        return false;
    }
    const auto number = static_cast<uint16_t>(sequence);
    if (!haveVideoSequence_) {
        haveVideoSequence_ = true;
        lastVideoSequence_ = number;
        return false;
    }
    const auto ahead = static_cast<uint16_t>(number - lastVideoSequence_);
    if (ahead == 0 || ahead >= 0x8000) {
        return false;  // a repeat or a late packet: the newest number stays
    }
    lastVideoSequence_ = number;
    return ahead > 1;
}

void CReceiver::PrimeVideoAssembler(int32_t codec, std::function<void(CAssembler&)> prime) {
    std::lock_guard<std::mutex> road(videoRoadLock_);
    if (videoAssembler_ && videoAssembler_->Codec() != codec) {
        videoAssembler_.reset();
    }
    if (!videoAssembler_) {
        videoAssembler_ = MakeVideoAssembler(codec);
    }
    if (videoAssembler_ && prime) {
        prime(*videoAssembler_);
    }
    videoPriming_ = std::move(prime);
    videoPrimingCodec_ = codec;
}

void CReceiver::StartNewVideoStream() {
    std::lock_guard<std::mutex> road(videoRoadLock_);
    // The old assembler holds the frame being gathered and the sets the old sender sent.
    const int32_t codec = videoAssembler_ ? videoAssembler_->Codec() : videoPrimingCodec_;
    videoAssembler_.reset();
    for (auto& trial : videoTrials_) {
        trial.reset();
    }
    haveVideoSequence_ = false;
    videoGapOpen_ = false;
    videoGapPending_ = false;
    if (videoPriming_ && codec == videoPrimingCodec_) {
        videoAssembler_ = MakeVideoAssembler(codec);
        if (videoAssembler_) {
            videoPriming_(*videoAssembler_);
        }
    }
    // Whatever the decoder took last, the new stream's frames do not continue it.
    videoFramesLost_.store(true);
    QOVA::ZoneGuard guard(sinkZone_);
    lastSequence_.store(kNoSequence);
}

void CReceiver::StartNewAudioStream() {
    {
        std::lock_guard<std::mutex> road(audioRoadLock_);
        audioAssembler_.reset();
        audioJudge_.reset();
        for (auto& trial : audioTrials_) {
            trial.reset();
        }
    }
    QOVA::ZoneGuard guard(sinkZone_);
    lastAudioSequence_ = kNoSequence;
}

bool CReceiver::TryVideoStream(size_t slot, bool restart, int64_t time, int32_t codec,
                               int64_t sequence, const uint8_t* data, uint32_t length,
                               int32_t marker, int32_t mode) {
    std::lock_guard<std::mutex> road(videoRoadLock_);
    if (slot >= videoTrials_.size()) {
        return false;
    }
    std::unique_ptr<CAssembler>& trial = videoTrials_[slot];
    if (restart || (trial && trial->Codec() != codec)) {
        trial.reset();
    }
    if (!trial) {
        trial = MakeVideoAssembler(codec);
        if (trial && videoPriming_ && codec == videoPrimingCodec_) {
            videoPriming_(*trial);
        }
    }
    if (!trial || data == nullptr || length == 0) {
        return false;
    }
    trial->AddData(time, sequence, data, length, marker, mode, 0);
    AssembledFrame* frame = trial->Frame();
    if (frame == nullptr) {
        return false;
    }
    bool completed = false;
    do {
        completed = completed || frame->length > 0;
        frame->length = 0;
    } while (trial->TakeNextFrame());
    return completed;
}

bool CReceiver::JudgeSound(size_t trialSlot, bool restart, int32_t codec, const uint8_t* data,
                           uint32_t length) {
    std::lock_guard<std::mutex> road(audioRoadLock_);
    if (trialSlot != kNoTrial && trialSlot >= audioTrials_.size()) {
        return false;
    }
    std::unique_ptr<CAudioAssembler>& judge =
        trialSlot == kNoTrial ? audioJudge_ : audioTrials_[trialSlot];
    if (restart || (judge && judge->Codec() != codec)) {
        judge.reset();
    }
    if (!IsAudioCodec(codec) || data == nullptr || length == 0) {
        return false;
    }
    if (!judge) {
        judge = std::make_unique<CAudioAssembler>();
        judge->SetCodec(codec);
        QOVA::ZoneGuard guard(sinkZone_);
        judge->SetStreamConfig(audioConfig_);
    }
    judge->AddData(0, kNoSequence, data, length, -1, 0, 0);
    AssembledFrame* frame = judge->Frame();
    const bool made = frame != nullptr && frame->length > 0;
    if (frame != nullptr) {
        frame->length = 0;
    }
    return made;
}

bool CReceiver::AssembleAudio(int64_t time, int32_t codec, int64_t sequence, const uint8_t* data,
                              uint32_t length) {
    std::lock_guard<std::mutex> road(audioRoadLock_);
    if (audioAssembler_ && audioAssembler_->Codec() != codec) {
        audioAssembler_.reset();
    }
    if (!audioAssembler_) {
        audioAssembler_ = std::make_unique<CAudioAssembler>();
        audioAssembler_->SetCodec(codec);
        QOVA::ZoneGuard guard(sinkZone_);
        audioAssembler_->SetStreamConfig(audioConfig_);
    }
    audioCodec_.store(codec);
    audioAssembler_->AddData(time, sequence, data, length, -1, 0, 0);
    AssembledFrame* frame = audioAssembler_->Frame();
    if (frame == nullptr || frame->length == 0) {
        return false;
    }
    frame->channel = frameChannel_;
    DeliverFrame(frame);
    frame->length = 0;
    return true;
}

void CReceiver::ResetAssemblers() {
    {
        std::lock_guard<std::mutex> road(videoRoadLock_);
        videoAssembler_.reset();
        videoPriming_ = nullptr;
        videoPrimingCodec_ = 0;
        haveVideoSequence_ = false;
        videoGapOpen_ = false;
        videoGapPending_ = false;
    }
    {
        std::lock_guard<std::mutex> road(audioRoadLock_);
        audioAssembler_.reset();
    }
    QOVA::ZoneGuard guard(sinkZone_);
    lastAudioSequence_ = kNoSequence;
}

void CReceiver::ForgetLastSequences() {
    QOVA::ZoneGuard guard(sinkZone_);
    lastSequence_.store(kNoSequence);
    lastAudioSequence_ = kNoSequence;
}

void CReceiver::DeliverFrame(AssembledFrame* frame, bool samePacket) {
    if (frame == nullptr || frame->length == 0) {
        return;
    }
    const bool video = IsVideoCodec(frame->codec);
    if (!video && !IsAudioCodec(frame->codec)) {
        return;
    }
    // The repeat check, the pause check, the loss mark and the hand-over are one step: two
    // threads delivering at once (the video and the audio socket of RTP over UDP) reach the
    // sinks in the order of their checks, so no sink sees a number again after a later one.
    QOVA::ZoneGuard guard(sinkZone_);
    int64_t last = 0;
    if (video) {
        last = lastSequence_.exchange(frame->sequence);
    } else {
        last = lastAudioSequence_;
        lastAudioSequence_ = frame->sequence;
    }
    if (last == frame->sequence && !samePacket) {
        return;
    }
    if (paused_.load()) {
        if (video) {
            videoFramesLost_.store(true);
        }
        return;
    }
    if (video) {
        // After a frame lost on this side the sinks decode again from a key frame. The mark is
        // the sinks' only: the record gets its own back.
        const uint8_t own = frame->lossMark;
        if (videoFramesLost_.exchange(false)) {
            frame->lossMark = std::max(own, kLossBefore);
        }
        DeliverVideoToSinks(frame);
        frame->lossMark = own;
    } else {
        DeliverAudio(frame);
    }
}

void CReceiver::DeliverVideoToSinks(AssembledFrame* frame) {
    QOVA::ZoneGuard guard(sinkZone_);
    const int32_t channel = GetChannel();
    for (IReceiveFrame* sink : sinks_) {
        sink->channel = channel;
        sink->ReceiveFrame(frame);
    }
}

void CReceiver::DeliverAudio(AssembledFrame* frame) {
    AudioStreamConfig config;
    if (frame->codec == CODEC_AAC) {
        AdtsInfo adts;
        if (!ReadAdtsHeader(frame->payload, frame->length, &adts)) {
            return;  // too short to hold its ADTS header: nothing a decoder could use
        }
        config.sampleRate = adts.sampleRate;
        config.channels = adts.channels;
    }
    QOVA::ZoneGuard guard(sinkZone_);
    PushAudio(frame, config);
}

void CReceiver::PushAudio(AssembledFrame* frame, const AudioStreamConfig& config) {
#ifdef TARV_HAVE_CDECODER
    QOVA::ZoneGuard guard(sinkZone_);
    const bool aac = frame->codec == CODEC_AAC;
    if (audioDecoder_) {
        const bool codecChanged = audioDecoder_->CodecKind() != frame->codec;
        const bool formatChanged = aac && (config.sampleRate != audioConfig_.sampleRate ||
                                           config.channels != audioConfig_.channels);
        if (codecChanged || formatChanged) {
            DeleteAudioDecoderLocked();
        }
    }
    if (!audioDecoder_) {
        audioDecoder_ = new CDecoder();
        if (aac) {
            audioConfig_ = config;
            audioDecoder_->SetAudioStreamInfo(audioConfig_);
        } else {
            audioConfig_.Init();
        }
        audioDecoder_->OpenCodec(frame->codec);
        const bool on = audioEnabled_.load();
        audioDecoder_->AudioOutputOn.store(on);
        audioDecoder_->SetAudioOutputEnabled(on);
    }
    audioDecoder_->PushFrame(*frame);
#else
    (void)frame;
    (void)config;
#endif
}

void CReceiver::SetAudioEnabled(bool on) {
    audioEnabled_.store(on);
    QOVA::ZoneGuard guard(sinkZone_);
    if (audioDecoder_ != nullptr) {
        audioDecoder_->AudioOutputOn.store(on);
        audioDecoder_->SetAudioOutputEnabled(on);
    }
}

void CReceiver::SetAudioVolume(int volume) {
    QOVA::ZoneGuard guard(sinkZone_);
    if (audioDecoder_ != nullptr) {
        audioDecoder_->SetVolume(volume);
    }
}

bool CReceiver::GetAudioDecoderState(AudioDecoderState* out) {
    QOVA::ZoneGuard guard(sinkZone_);
    if (audioDecoder_ == nullptr || out == nullptr) {
        return false;
    }
    out->codec = audioDecoder_->CodecKind();
    out->outputOn = audioDecoder_->AudioOutputOn.load();
    out->directSound = audioDecoder_->DirectSoundInUse();
    out->waveOut = audioDecoder_->WaveOutOpen();
    return true;
}

void CReceiver::ResetAudioDecoderBuffer() {
#ifdef TARV_HAVE_CDECODER
    QOVA::ZoneGuard guard(sinkZone_);
    if (audioDecoder_) {
        audioDecoder_->ResetAudioBuffer();
    }
#endif
}

bool CReceiver::HasAudioDecoder() {
    QOVA::ZoneGuard guard(sinkZone_);
    return audioDecoder_ != nullptr;
}

uint32_t CReceiver::RunSocketMode() {
    if (socket_.Create(ipv6_) != 0) {
        return 1;
    }
    using namespace QOVA;
    if (socketEvent_.Select(socket_, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE) != 0) {
        socket_.Close();
        return 1;
    }
    if (wait3s_) {
        // The back-off before a reconnect ends early for a stop.
        const uint64_t until = tarv::Clock().NowMs() + reopenWaitMs_;
        for (uint64_t now = tarv::Clock().NowMs(); IsRunning() && now < until;
             now = tarv::Clock().NowMs()) {
            WaitForWake(static_cast<int64_t>(until - now));
        }
        wait3s_ = false;
        if (!IsRunning()) {
            socketEvent_.Clear();
            socket_.Close();
            return 0;
        }
        // The data time-out counts from the connect, not from the start of the wait.
        lastDataTick_.store(NowTick());
    }
    const int connected = socket_.Connect(host_, port_);
    if (connected != 0 && connected != WSAEWOULDBLOCK) {
        status_.store(kReceiverConnectFailed);
        socketEvent_.Clear();
        socket_.Close();
        if (IdleAfterConnectFailure()) {
            IdleUntilStopped();
            return 1;
        }
        SetRunning(false);
        return 1;
    }
    const int slice = g_socketSliceMs.load();
    while (IsRunning()) {
        NetworkEvents events;
        if (socketEvent_.Wait(slice, events)) {
            if (events.Has(FD_READ)) {
                OnRead();
            }
            if (events.Has(FD_WRITE)) {
                OnWrite();
            }
            if (events.Has(FD_CLOSE)) {
                socketEvent_.Clear();
                socket_.Shutdown();
                socket_.Close();
                OnClose();
                return 0;
            }
            if (events.Has(FD_CONNECT)) {
                if (events.iErrorCode[FD_CONNECT_BIT] != 0) {
                    // A refused or failed connect ends the loop like a failed connect call.
                    status_.store(kReceiverConnectFailed);
                    if (IdleAfterConnectFailure()) {
                        socketEvent_.Clear();
                        socket_.Close();
                        IdleUntilStopped();
                        return 1;
                    }
                    SetRunning(false);
                    break;
                }
                OnConnect();
            }
        }
        OnIdle();
    }
    socketEvent_.Clear();
    socket_.Shutdown();
    socket_.Close();
    return 0;
}

void CReceiver::IdleUntilStopped() {
    while (IsRunning()) {
        WaitForWake(100);
        OnIdle();
    }
}

void CReceiver::DrainSocket(size_t chunkBytes, int maxReads) {
    uint8_t chunk[16 * 1024];
    const size_t want = std::min(chunkBytes, sizeof chunk);
    for (int i = 0; i < maxReads && IsRunning(); ++i) {
        const int got = ReceiveSome(chunk, static_cast<int32_t>(want));
        if (got < 1) {
            return;
        }
        CountReceivedBytes(static_cast<uint32_t>(got));
        Feed(chunk, static_cast<size_t>(got));
        if (static_cast<size_t>(got) < want) {
            return;
        }
    }
}

int CReceiver::ReceiveSome(uint8_t* into, int32_t capacity) {
    if (into == nullptr || capacity <= 0 || !socket_.IsOpen()) {
        return -1;
    }
    const ssize_t got = ::recv(socket_.Handle(), into, static_cast<size_t>(capacity), 0);
    return got < 0 ? -1 : static_cast<int>(got);
}

bool CReceiver::SendAll(const std::string& text) {
    size_t sent = 0;
    while (IsRunning() && sent < text.size()) {
        const size_t rest = text.size() - sent;
        const int chunk = static_cast<int>(std::min<size_t>(rest, 1 << 20));
        const int n = socket_.Send(text.data() + sent, chunk);
        if (n < 0) {
            if (QOVA::LastSocketError() == QOVA::WSAEWOULDBLOCK) {
                // The socket's buffer is full: wait briefly for room instead of spinning.
                SleepPrecise(1);
                continue;
            }
            OnClose();
            return true;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}
