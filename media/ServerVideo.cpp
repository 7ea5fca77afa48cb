#include "media/ServerVideo.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>
#include <vector>

#include <poll.h>

#include "base/DebugTrace.h"
#include "media/CDecoderObj.h"
#include "media/CodecType.h"
#include "media/H264SpsProbe.h"
#include "media/H265SpsProbe.h"
#include "media/Mpeg4VolProbe.h"
#include "media/QOVA_StreamDecodePlayer.h"
#include "platform/Clock.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace {

// A preview frame shorter than this is refused.
constexpr int32_t kMinPreviewBytes = 288;
constexpr int32_t kReceiveChunk = 4096;
// Recorder frames, as the renderer knows them.
constexpr int32_t kMakeRecorder = 28;
// Video frames handed on that a turn looks back through for the picture shown and for the key
// frames of its second: more than a decoder queues, and more than a second of forward play.
constexpr size_t kHandedKept = 256;
// Frames kept since the last key frame for a replay, so that play goes on from a step's picture
// anywhere in a group: 20 s at 30 frames a second, and 24 MiB of payload, twice a 10 s group at
// 8 Mbit/s. Past either bound the payloads are let go (the chain's digests and ids stay, up to
// kChainKnown frames, to match frames the NVR sends again).
constexpr size_t kChainFrames = 600;
constexpr size_t kChainBytes = 24u * 1024u * 1024u;
constexpr size_t kChainKnown = 4096;
// A burst (a step's answer, frames sent again, a replay) is handed on only while every sink has
// fewer than this many frames queued, well below what a decoder's ring holds (60); the receive
// thread looks again every slice, and stops waiting for a sink whose queue has not moved for
// the stall bound.
constexpr int kPaceQueueLimit = 48;
constexpr int64_t kPaceSliceMs = 2;
constexpr uint64_t kPaceStallMs = 2000;

// FNV-1a over a key frame's payload: the same coded picture sent again gives the same digest.
uint64_t PayloadDigest(const AssembledFrame& frame) {
    uint64_t h = 1469598103934665603ull;
    for (uint32_t i = 0; i < frame.length; ++i) {
        h = (h ^ frame.payload[i]) * 1099511628211ull;
    }
    // 0 stands for "no key frame".
    return h == 0 ? 1 : h;
}

uint32_t NowTick() {
    return static_cast<uint32_t>(tarv::Clock().NowMs());
}

// Whether a key frame's codec may hold pictures back (B-frames, reordering): true unless its
// parameter sets (H.264, H.265) or video object layer header (MPEG-4) say otherwise, or the
// codec codes every picture alone.
bool MayReorder(const AssembledFrame& frame) {
    if (frame.codec == CODEC_MJPEG || frame.codec == CODEC_MXPEG) {
        return false;
    }
    if (frame.payload == nullptr) {
        return true;
    }
    std::optional<bool> inOrder;
    if (frame.codec == CODEC_H264) {
        inOrder = H264StreamOutputsInOrder(frame.payload, frame.length);
    } else if (frame.codec == CODEC_H265) {
        inOrder = H265StreamOutputsInOrder(frame.payload, frame.length);
    } else if (frame.codec == CODEC_MPEG4) {
        inOrder = Mpeg4StreamOutputsInOrder(frame.payload, frame.length);
    }
    return !inOrder.value_or(false);
}

bool IsNoPictureId(uint32_t id) {
    return id == 256 || id == 257 || id == 258;
}

uint32_t ReadLe32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

std::mutex& FfmpegCodecCloseMutex() {
    static std::mutex mutex;
    return mutex;
}

ServerVideo::ServerVideo() {
    audioEnabled_.store(false);
    frameChannel_ = 1;
}

ServerVideo::ServerVideo(int32_t ownerWord) : ServerVideo() {
    ownerWord_ = ownerWord;
}

ServerVideo::~ServerVideo() {
    if (HasThread()) {
        CReceiver::Stop();
        QOVABaseThread::Stop();
    }
    {
        QOVA::ZoneGuard guard(decodePlayerZone_);
        decodePlayer_.reset();
    }
    QOVA::ZoneGuard guard(sinkZone_);
    cachedKeyFrame_.reset();
}

bool ServerVideo::Open(const std::string& host, uint16_t port, const std::string& channelText) {
    if (!channelText.empty() && channelText.back() != '&') {
        channelText_ = channelText;
    }
    receiveBuffer_.SetLength(0);
    sourceHost_ = host;
    sourcePort_ = port;
    ipv6_ = host.find(':') != std::string::npos;
    host_ = host;
    port_ = port;
    return Start() == 2;
}

void ServerVideo::SetServerCallback(CServerVideoCallback* callback) {
    QOVA::ZoneGuard guard(callbackZone_);
    serverCallback_ = callback;
}

bool ServerVideo::HasCachedKeyFrame() {
    QOVA::ZoneGuard guard(sinkZone_);
    return cachedKeyFrame_ != nullptr;
}

void ServerVideo::OnClose() {
    // What a new connection sends first does not follow what this one handed on.
    keyHandedOnConnection_.store(false);
    QOVA::ZoneGuard guard(callbackZone_);
    if (serverCallback_ != nullptr) {
        serverCallback_->OnStreamClosed();
    }
}

void ServerVideo::OnRead() {
    const int32_t held = receiveBuffer_.Length();
    if (receiveBuffer_.FreeSpace() < kReceiveChunk &&
        !receiveBuffer_.Resize(held + kReceiveChunk)) {
        return;
    }
    const int got = ReceiveSome(receiveBuffer_.Data() + held, kReceiveChunk);
    if (got <= 0) {
        return;  // the close event follows an orderly end; errors are seen there too
    }
    receiveBuffer_.SetLength(held + got);
    ProcessReceiveBuffer();
    lastReadMs_ = tarv::Clock().NowMs();
    AwaitStepAnswerEnd();
}

void ServerVideo::ProcessReceiveBuffer() {
    while (IsRunning()) {
        if (startFlag_) {
            startFlag_ = false;
            QOVA::ZoneGuard guard(callbackZone_);
            if (serverCallback_ != nullptr) {
                // The answer's HTTP head is never parsed: the first block is dropped whole.
                receiveBuffer_.SetLength(0);
                serverCallback_->OnStreamOpened();
            }
        }
        // A frame is parsed as soon as it is whole, however short: a small frame (a step's
        // answer, a still scene's P-frame) must not wait for the bytes of the next one.
        int32_t held = receiveBuffer_.Length();
        if (held <= static_cast<int32_t>(kStreamFrameHeaderSize)) {
            return;
        }
        const uint8_t* data = receiveBuffer_.Data();
        if (restartFlag_) {
            if (data[0] == 0x38 && data[1] == 0x40) {
                QOVA::ZoneGuard guard(callbackZone_);
                if (serverCallback_ != nullptr) {
                    serverCallback_->OnStreamRestarted();
                }
                restartFlag_ = false;
            } else {
                receiveBuffer_.SetLength(0);
                return;
            }
        }
        auto at = FindStreamFrameHeader(data, static_cast<size_t>(held));
        if (!at) {
            // Keep the last header's worth of bytes: a header may be arriving there.
            ConsumeBufferFront(receiveBuffer_, held - static_cast<int32_t>(kStreamFrameHeaderSize));
            return;
        }
        if (*at > 0) {
            static constexpr char kOk[] = "HTTP/1.1 200 OK";
            if (static_cast<size_t>(held) >= sizeof(kOk) - 1 &&
                std::memcmp(data, kOk, sizeof(kOk) - 1) == 0) {
                newStream_.store(true);
            }
            ConsumeBufferFront(receiveBuffer_, static_cast<int64_t>(*at));
            held = receiveBuffer_.Length();
            data = receiveBuffer_.Data();
        }
        const auto header = StreamFrameHeader::Read(data, static_cast<size_t>(held));
        if (!header || !header->IsValidKind()) {
            receiveBuffer_.SetLength(0);
            return;
        }
        if (!header->audio) {
            frameId_.store(header->frameId);
            const int64_t time = header->time;
            if (haveVideoTime_ && (time - lastVideoTime_ > 2 || lastVideoTime_ - time > 2)) {
                ResetAudioDecoderBuffer();
            }
            previousVideoTime_ = lastVideoTime_;
            lastVideoTime_ = time;
            haveVideoTime_ = true;
            {
                // While frames may be dropped (a turn, a wait for a key frame, backward play) or
                // held back (a step's answer) the play time stays at the picture shown; a frame
                // handed on moves it (DispatchFrame, ReleaseHeldLocked).
                QOVA::ZoneGuard guard(sinkZone_);
                if (!turn_.turning && !turn_.awaitingKeyFrame && !turn_.drained &&
                    !turn_.backward && !turn_.stepping) {
                    lastVideoHeaderTime_.store(time);
                }
            }
        }
        if (header->payloadLength > kMaxStreamPayload) {
            // A length no NVR sends: the header is corrupt; drop it and resynchronise.
            ConsumeBufferFront(receiveBuffer_, kStreamFrameHeaderSize);
            continue;
        }
        const uint64_t frameSize = header->FrameSize();
        if (static_cast<uint64_t>(held) < frameSize) {
            return;
        }
        const uint8_t* payload = data + kStreamFrameHeaderSize + header->extensionLength;
        if (header->audio) {
            HandleAudio(*header, payload);
        } else {
            HandleVideo(*header, payload);
        }
        ConsumeBufferFront(receiveBuffer_, static_cast<int64_t>(frameSize));
    }
}

void ServerVideo::HandleAudio(const StreamFrameHeader& header, const uint8_t* payload) {
    const int32_t codec = StreamAudioCodec(header.audioCode);
    const int64_t sequence = audioFrameNumber_++;
    if (codec == 0 || header.payloadLength == 0) {
        return;
    }
    AssembledFrame* frame = AudioFrameRecord();
    auto emit = [&](const uint8_t* piece, size_t length) {
        if (!frame->TryAcquire()) {
            return;
        }
        const bool stored = frame->Assign(piece, static_cast<uint32_t>(length));
        if (stored) {
            frame->time = static_cast<int64_t>(std::time(nullptr));
            frame->codec = codec;
            frame->sequence = sequence;
            frame->gopIndex = 0;
            frame->firstTick = frame->lastTick = NowTick();
            frame->channel = frameChannel_;
        }
        frame->Release();
        if (stored) {
            DispatchFrame(frame);
        }
        frame->length = 0;
    };
    if (codec == CODEC_AAC) {
        SplitAtAdtsSync(payload, header.payloadLength, emit);
    } else {
        emit(payload, header.payloadLength);
    }
}

void ServerVideo::HandleVideo(const StreamFrameHeader& header, const uint8_t* payload) {
    if (header.payloadLength < kStreamVideoSubHeaderSize) {
        return;  // no room for the sub-header, so no coded picture
    }
    const int32_t codec = StreamVideoCodec(payload[3]);
    if (codec == 0) {
        DebugTrace("%s \r\n", "QOVAServer::JPEG ERROR VIDOE TYPE");
        DebugTrace("%s Seria:%d Size:%d \r\n", "QOVAServer::ERROR JPEG",
                   static_cast<int>(header.frameId), static_cast<int>(header.payloadLength));
        return;
    }
    if (IsNoPictureId(header.frameId)) {
        return;
    }
    if (decodeMode_ != 1) {
        // The stream decodes by itself: the coded picture goes to the stream decode player.
        const int32_t avCodecId = StreamVideoAVCodecId(payload[3]);
        const uint8_t* picture = payload + kStreamVideoSubHeaderSize;
        const uint32_t pictureLength = header.payloadLength - kStreamVideoSubHeaderSize;
        QOVA::ZoneGuard guard(decodePlayerZone_);
        if (decodePlayer_ && (decodePlayer_->AVCodecId() != avCodecId || newStream_.load())) {
            DeleteOldVideoDecoder();
        }
        if (!decodePlayer_) {
            decodePlayer_ = std::make_unique<QOVA_StreamDecodePlayer>(avCodecId, channelText_,
                                                                      channelText_ + threadId_);
            decodePlayer_->Start();
            newStream_.store(false);
        }
        if (!decodePlayer_->PushPacket(picture, pictureLength, header.IsKeyFrame() ? 1 : 2,
                                       static_cast<int32_t>(header.frameId))) {
            DeleteOldVideoDecoder();
        }
        return;
    }
    AssembledFrame* frame = VideoFrameRecord();
    if (!frame->TryAcquire()) {
        return;
    }
    const uint32_t pictureLength = header.payloadLength - kStreamVideoSubHeaderSize;
    const bool stored = frame->Assign(payload + kStreamVideoSubHeaderSize, pictureLength);
    if (stored) {
        frame->time = header.time;
        frame->codec = codec;
        frame->sequence = header.frameId;
        frame->gopIndex = header.IsKeyFrame() ? 0 : 1;
        frame->firstTick = frame->lastTick = NowTick();
        frame->channel = frameChannel_;
        frame->cameraMake = kMakeRecorder;
        frame->pictureOptional = 1;
        frame->startHere = 0;
        frame->flushBefore = 0;
        frame->decodeOnly = 0;
        frame->drainAfter = 0;
        frame->onScreen = 0;
    }
    frame->Release();
    if (stored) {
        DispatchFrame(frame);
    }
    frame->length = 0;
}

void ServerVideo::TakeTurnPointLocked(bool keepStepsPicture) {
    if (keepStepsPicture && turn_.drained && turn_.drainedByStep) {
        // The last frames handed on are a step's answer: its picture is on screen or still on
        // its way there (a long answer may still be decoding after its last frame was handed).
        // The sinks keep them, and the turn is from that picture, as when the turn waited for
        // the answer to end: dropped, they would leave a hole in the codec's stream just where
        // forward play after an undone turn goes on from.
        ++sinkDrops_;  // a replay under way stops all the same
        turn_.turnPoint = turn_.drainedShown;
        turn_.haveTurnPoint = true;
        return;
    }
    const int64_t shown = DropNotShownLocked();
    const HandedFrame* from = nullptr;
    if (shown >= 0) {
        for (auto it = handed_.rbegin(); it != handed_.rend(); ++it) {
            if (it->id == shown) {
                from = &*it;
                break;
            }
        }
    }
    // A turn right after one that handed nothing on turns from the same point: the picture
    // shown is still the one of that turn.
    if (from == nullptr && !(turn_.haveTurnPoint && !turn_.handedSinceTurn) && !handed_.empty()) {
        from = &handed_.back();
    }
    if (from != nullptr) {
        turn_.turnPoint = *from;
        turn_.haveTurnPoint = true;
    }
}

void ServerVideo::BeginTurn() {
    QOVA::ZoneGuard guard(sinkZone_);
    // Frames the NVR sent after the frame a step forward went to are forward play still (it had
    // not taken the pause when it sent them): the turn is from the picture on screen, as in
    // forward play, and none of them shows.
    const bool playedOn = turn_.stepping && turn_.answerOverrun;
    if (StepAnswerUnderWayLocked() && !playedOn) {
        if (!heldStep_ && turn_.answerPending && turn_.stepDirection > 0 && !turn_.drained) {
            // No frame of the step's answer has come: the frames the sinks hold and have not
            // shown are forward play's, sent before the NVR took the pause. They are dropped as
            // at any turn; the answer shows all the same (a frame after them decodes on the
            // chain handed again, unseen).
            DropForwardNotShownLocked();
            turn_.answerAloneInSinks = true;
        }
        // The step's answer is still coming: the turn begins from its last picture once the
        // answer has ended (so the step's frames are not dropped half way, leaving a hole).
        turn_.turnWhenAnswered = true;
        turn_.resumeWhenAnswered = false;
        // Meanwhile the play time is that of the picture shown: frames handed on before the
        // answer (an earlier step's) may still be on their way to the screen.
        KeepPlayTimeAtShownLocked();
        return;
    }
    // Play was resumed after the step's answer ended (an NVR that never answered the step
    // resumes with the frame after the picture on screen, just what the answer would be): its
    // frames are play's, and the turn, as any turn during play, is from the picture on screen.
    // Those not shown are dropped; the chain keeps them, unseen, for forward play after an
    // undone turn.
    const bool resumedAfterStep = turn_.resumedFromStep && turn_.drained && turn_.drainedByStep;
    BeginTurnLocked(!resumedAfterStep && !playedOn);
    if (resumedAfterStep && turn_.turning && turn_.turnPoint.id != turn_.drainedShown.id) {
        const auto at = std::find(chainIds_.begin(), chainIds_.end(), turn_.turnPoint.id);
        turn_.turnDropped = true;
        turn_.droppedKept = chainValid_ && chainKnown_ && chainKeptFrom_ >= chain_.size() &&
                            chainIds_.size() == chain_.size() && at != chainIds_.end();
        if (turn_.droppedKept) {
            chainKeptFrom_ = static_cast<size_t>(at - chainIds_.begin()) + 1;
            turn_.drainedShown = turn_.turnPoint;
            turn_.codecKeepsChain = false;
        }
    }
}

void ServerVideo::BeginTurnLocked(bool keepStepsPicture) {
    ReleaseHeldLocked(false);
    turn_.matchingResend = false;
    turn_.resendAfterSeek = false;
    if (turn_.turning && turn_.turnDropped) {
        // The turn under way dropped frames and handed nothing on.
        EndDroppingTurnLocked();
    }
    TakeTurnPointLocked(keepStepsPicture);
    // The NVR's forward order up to the turn point; a turn right after a turn that took no frame
    // keeps the one before.
    if (!turn_.forwardKeys.keys.empty()) {
        turn_.turnKeys = std::move(turn_.forwardKeys);
        turn_.forwardKeys = {};
    }
    // Before the first frame there is nothing to go back from.
    if (!turn_.turning || turn_.handedSinceTurn || turn_.turnDropped) {
        turn_.runOpenAtTurn = turn_.runOpen;
    }
    turn_.turning = turn_.haveTurnPoint;
    if (turn_.turning && chainKnown_ &&
        std::find(chainIds_.begin(), chainIds_.end(), turn_.turnPoint.id) != chainIds_.end()) {
        turn_.turnChainValid = true;
        turn_.turnChainDigests = chainDigests_;
        turn_.turnChainIds = chainIds_;
    }
    turn_.turnDropped = false;
    turn_.droppedKept = false;
    turn_.haveBackwardKey = false;
    turn_.handedSinceTurn = false;
    turn_.runOpen = false;
    turn_.stepping = false;
    turn_.resumeFromShown = false;
    turn_.resumedFromStep = false;
    turn_.answerPending = false;
    if (turn_.turning) {
        turn_.backward = true;
        if (lastVideoHeaderTime_.load() > turn_.turnPoint.time) {
            lastVideoHeaderTime_.store(turn_.turnPoint.time);
        }
        if (keepStepsPicture) {
            // The step's frames were kept on their way: with B-frames the picture the sinks
            // show may be an earlier frame's than the step's last one, and so may the picture
            // the step's drain is still to show.
            KeepPlayTimeAtShownLocked();
            KeepPlayTimeAtStepsPictureLocked();
        }
    }
}

void ServerVideo::CancelTurn() {
    QOVA::ZoneGuard guard(sinkZone_);
    if (turn_.turnWhenAnswered) {
        turn_.turnWhenAnswered = false;  // it never began
        return;
    }
    ReleaseHeldLocked(false);
    turn_.turning = false;
    turn_.backward = false;
    turn_.runOpen = false;
    turn_.stepping = false;
    turn_.awaitingKeyFrame = true;
}

void ServerVideo::EndTurnLocked() {
    // A command ends a step's answer; the frame held back goes on as it is (play goes on from
    // it, or a key frame restarts the codec).
    ReleaseHeldLocked(false);
    turn_.matchingResend = false;
    turn_.resendAfterSeek = false;
    if (turn_.turning && turn_.turnDropped) {
        EndDroppingTurnLocked();
    }
    turn_.turning = false;
    turn_.backward = false;
    turn_.runOpen = false;
    turn_.stepping = false;
    turn_.resumeFromShown = false;
    turn_.haveBackwardKey = false;
    turn_.resumedFromStep = false;
    turn_.answerPending = false;
}

void ServerVideo::EndDroppingTurnLocked() {
    turn_.turnDropped = false;
    const bool kept =
        chainValid_ && chainKeptFrom_ > 0 && chainKeptFrom_ < chain_.size() && !handed_.empty();
    if (kept && !turn_.drained) {
        turn_.drainedByStep = false;
        // The last frame handed on is the picture on screen, unless it was one of the frames
        // sent again up to that picture, cut short by the turn: the picture shown at the turn
        // is still on screen, and it is none of the chain's.
        turn_.drainedShown =
            turn_.resendShort && turn_.haveTurnPoint ? turn_.turnPoint : handed_.back();
    }
    if (!kept || !turn_.droppedKept) {
        turn_.awaitingKeyFrame = true;
        turn_.chainMayComeAgain = kept;
        return;
    }
    // The NVR went on after the frames the turn dropped (an undone turn, a step forward of the
    // next frame alone): the codec gets them from the chain first, and none of them shows.
    turn_.drained = true;
    turn_.codecKeepsChain = false;
}

void ServerVideo::KeepDroppedLocked(const AssembledFrame& frame) {
    if (!turn_.turnDropped) {
        turn_.droppedKept = true;  // the turn's first dropped frame
    }
    // Only frames that go on from the chain, which must hold every frame the NVR sent since its
    // key frame (this one is the last of those), in order: a step's answer sends frames again.
    turn_.droppedKept = turn_.droppedKept && !turn_.stepping && !frame.IsKeyFrame() &&
                        !turn_.awaitingKeyFrame && chainValid_ && FollowsChainLocked();
    if (turn_.droppedKept) {
        KeepInChainLocked(frame);
        turn_.droppedKept = chainValid_;
    }
    KeepInDroppedRunLocked(frame);
}

void ServerVideo::KeepInDroppedRunLocked(const AssembledFrame& frame, DroppedRun from) {
    // A key frame dropped starts a run of its own, and each frame the NVR sends right after the
    // run goes on with it (sentDigests_ ends with this frame).
    const bool starts = frame.IsKeyFrame() && sentKnown_ && sentDigests_.size() == 1;
    const bool goesOn = !frame.IsKeyFrame() && DroppedRunLeadsHereLocked();
    if (starts) {
        ForgetDroppedRunLocked();
        droppedRunFrom_ = from;
    }
    if (!(starts || goesOn) || droppedRun_.size() >= kChainFrames ||
        droppedRunBytes_ + frame.length > kChainBytes) {
        ForgetDroppedRunLocked();
        return;
    }
    auto copy = std::make_unique<AssembledFrame>();
    if (!copy->CopyFrom(frame) || copy->payload == nullptr) {
        ForgetDroppedRunLocked();
        return;
    }
    droppedRunBytes_ += frame.length;
    droppedRun_.push_back(std::move(copy));
    droppedRunDigests_.push_back(sentDigests_.back());
}

void ServerVideo::ForgetDroppedRunLocked() {
    droppedRunFrom_ = DroppedRun::kTurn;
    droppedRun_.clear();
    droppedRunDigests_.clear();
    droppedRunBytes_ = 0;
}

bool ServerVideo::FollowsChainLocked() const {
    return sentKnown_ && chainKnown_ && !chainDigests_.empty() &&
           sentDigests_.size() == chainDigests_.size() + 1 &&
           std::equal(chainDigests_.begin(), chainDigests_.end(), sentDigests_.begin());
}

bool ServerVideo::DroppedRunLeadsHereLocked() const {
    return !droppedRun_.empty() && sentKnown_ &&
           droppedRunDigests_.size() + 1 == sentDigests_.size() &&
           std::equal(droppedRunDigests_.begin(), droppedRunDigests_.end(), sentDigests_.begin());
}

void ServerVideo::TakeDroppedRunAsChainLocked() {
    chain_ = std::move(droppedRun_);
    chainDigests_ = std::move(droppedRunDigests_);
    chainIds_.clear();
    for (const auto& frame : chain_) {
        chainIds_.push_back(frame->sequence);
    }
    chainBytes_ = droppedRunBytes_;
    chainValid_ = true;
    chainKnown_ = true;
    chainKeptFrom_ = SIZE_MAX;
    ForgetDroppedRunLocked();
}

void ServerVideo::EndTurn() {
    QOVA::ZoneGuard guard(sinkZone_);
    EndTurnLocked();
}

void ServerVideo::BeginSeek(int direction) {
    QOVA::ZoneGuard guard(sinkZone_);
    const bool wasBackward = turn_.backward;
    const bool wasStepping = turn_.stepping;
    const bool wasRunOpen = turn_.runOpen;
    // A step's answer still to come is replaced by the seek: its frames never show (the NVR
    // sends them before it takes the seek), and a command that waited for it is taken over.
    const bool answerComing = StepAnswerUnderWayLocked();
    const bool answerPending = answerComing && !heldStep_;
    if (answerComing) {
        heldStep_.reset();
    }
    turn_.resumeWhenAnswered = false;
    // The NVR plays from the new place: its forward order before it says nothing there.
    turn_.forwardKeys = {};
    turn_.turnKeys = {};
    turn_.turnWhenAnswered = false;
    turn_.queuedSteps.clear();
    // Frames sent again up to the picture on screen, some of them come already, are the NVR's
    // before it takes the seek: the rest of them never show either.
    const bool resending = turn_.matchingResend && turn_.resendAt > 0;
    EndTurnLocked();
    turn_.matchingResend = resending;
    turn_.resendAfterSeek = resending;
    ++sinkDrops_;  // a replay under way stops: the NVR moved
    if (answerComing) {
        // The codec has the answer's first frames at most: the seek's key frame restarts it.
        turn_.awaitingKeyFrame = true;
        turn_.seekDropsAnswer = answerPending;
    }
    // Frames of the old place still on their way go on in its run; the new place starts at
    // its first key frame.
    turn_.runOpen = wasRunOpen;
    turn_.seekEndsRun = true;
    turn_.chainMayComeAgain = false;  // frames of the new place are no frames of the old chain
    ForgetDroppedRunLocked();
    // The NVR stands before the new place's first frame: what it sends from there goes on from
    // that place's key frame, never from the frames it sent before the seek. A frame that comes
    // before that key frame follows no key frame the stream knows, so it is neither kept for a
    // replay of the chain nor handed after one (it would decode on the old place's pictures).
    sentDigests_.clear();
    sentKnown_ = true;
    // The NVR no longer stands at the picture on screen: forward play from the new place is
    // never held against it.
    turn_.standsAtShown = false;
    turn_.stepChainValid = false;
    turn_.turnChainValid = false;
    if (direction < 0) {
        turn_.backward = true;
    } else if (direction == 0) {
        // Paused: the next command names the way; frames still on their way keep the old one.
        turn_.backward = wasBackward;
        turn_.stepping = wasStepping;
    }
}

void ServerVideo::ResumeForward() {
    QOVA::ZoneGuard guard(sinkZone_);
    if (StepAnswerUnderWayLocked()) {
        // The step's answer is still coming (its frames may still be on their way after the
        // NVR took the resume): play goes on from its last picture once it has ended. A turn
        // waiting for it is undone.
        turn_.resumeWhenAnswered = true;
        turn_.turnWhenAnswered = false;
        return;
    }
    ResumeForwardLocked();
}

void ServerVideo::ResumeForwardLocked() {
    const bool wasBackward = turn_.backward;
    // A pause in forward play, or a turn (or step back) the NVR sent nothing for yet: the NVR
    // goes on from where it stood, in the same run.
    const bool turnUnanswered = turn_.turning && !turn_.turnDropped && !turn_.handedSinceTurn;
    const bool wasForward =
        (!turn_.backward && !turn_.stepping && !turn_.turning) || turnUnanswered;
    const bool wasRunOpen = turnUnanswered ? turn_.runOpenAtTurn : turn_.runOpen;
    const bool wasStepping = turn_.stepping;
    if (wasForward && !turn_.turning && turn_.matchingResend && turn_.resendAt == 0) {
        // Paused and resumed before the NVR sent anything after the last resume: it goes on
        // from where that one left it, and what it sends is matched as that one set up.
        const Placement before = turn_;
        EndTurnLocked();
        turn_.matchingResend = true;
        turn_.resendAfterSeek = before.resendAfterSeek;
        turn_.resumeFromShown = before.resumeFromShown;
        turn_.resumedFromStep = before.resumedFromStep;
        turn_.haveBackwardKey = before.haveBackwardKey;
        turn_.runOpen = wasRunOpen;
        return;
    }
    // A step's answer ends here: its last picture shows, and play goes on from it.
    ReleaseHeldLocked(true);
    EndTurnLocked();
    const bool wasShort = turn_.resendShort;
    // Steps put the picture on screen (the answer's drain), also when a turn the NVR sent
    // nothing for came between.
    // A seek since moved the NVR away from that picture: it sends nothing of its chain again.
    bool fromStep = (wasStepping || (turn_.drained && turn_.drainedByStep)) && turn_.standsAtShown;
    turn_.skippingEarlier = false;
    turn_.resendAsShown = false;
    if (fromStep && chainKnown_ && !chainDigests_.empty()) {
        // The NVR may go on from the key frame on screen, sending the frames up to the picture
        // on screen again, or from the frame after it. The step's frames may still be on their
        // way to the screen (a resume right after the step): none is dropped, and the picture
        // on screen is the one shown as the last of the frames sent again is decoded (with
        // B-frames the last in display order, not the step's frame).
        turn_.resendOnScreen = chainDigests_.size() - 1;
        turn_.resendAsShown = true;
        turn_.resendDigests = chainDigests_;
        turn_.resendIds = chainIds_;
        turn_.resendAt = 0;
        turn_.matchingResend = true;
    } else if (wasShort && turn_.shownChainValid && turn_.standsAtShown) {
        // The frames sent again up to the picture on screen were cut short (a pause, a turn
        // the NVR sent nothing for): that picture is still on screen, and the NVR may send
        // them again.
        turn_.resendOnScreen = turn_.shownChainIds.empty() ? 0 : turn_.shownChainIds.size() - 1;
        turn_.resendDigests = turn_.shownChainDigests;
        turn_.resendIds = turn_.shownChainIds;
        turn_.resendAt = 0;
        turn_.matchingResend = true;
        turn_.drained = true;
    }
    if (wasForward) {
        turn_.runOpen = wasRunOpen;
    }
    // (A turn from a step's picture handed nothing of backward play since: the step's frames
    // the sinks still hold are the picture forward play goes on from.)
    if (wasBackward && turn_.drained && !wasStepping && !turn_.drainedByStep) {
        // Key frames of backward play handed on and not shown yet are earlier than the picture
        // on screen: forward play never shows them, and goes on from that picture rather than
        // from the last frame handed on. (A step back's picture on its way shows: play goes on
        // from it.)
        const int64_t shown = DropNotShownLocked();
        if (shown >= 0 && shown != turn_.drainedShown.id) {
            for (auto it = handed_.rbegin(); it != handed_.rend(); ++it) {
                if (it->id == shown) {
                    turn_.drainedShown = *it;
                    break;
                }
            }
            // The picture on screen is still a step's (the backward key frames handed since were
            // dropped before they showed): the NVR may send that step's frames again.
            const auto at = std::find(turn_.stepChainIds.begin(), turn_.stepChainIds.end(), shown);
            if (!turn_.matchingResend && turn_.stepChainValid && at != turn_.stepChainIds.end()) {
                turn_.resendDigests = turn_.stepChainDigests;
                turn_.resendIds = turn_.stepChainIds;
                turn_.resendOnScreen = static_cast<size_t>(at - turn_.stepChainIds.begin());
                turn_.resendAt = 0;
                turn_.matchingResend = true;
                fromStep = true;
            }
        }
        // The picture on screen is forward play's from before the turn, past its key frame
        // (backward play's key frames were dropped before they showed): the NVR playing forward
        // again from that key frame (or from one before it, whose frames are skipped) sends the
        // frames up to the picture on screen again. None of them shows, that picture's own
        // frame is onScreen, and play goes on after it.
        const auto at = std::find(turn_.turnChainIds.begin(), turn_.turnChainIds.end(), shown);
        if (!fromStep && turn_.turnChainValid && shown >= 0 && at != turn_.turnChainIds.end() &&
            at != turn_.turnChainIds.begin()) {
            const auto n = at - turn_.turnChainIds.begin() + 1;
            turn_.resendDigests.assign(turn_.turnChainDigests.begin(),
                                       turn_.turnChainDigests.begin() + n);
            turn_.resendIds.assign(turn_.turnChainIds.begin(), turn_.turnChainIds.begin() + n);
            turn_.resendOnScreen = static_cast<size_t>(n - 1);
            turn_.resendAsShown = false;
            turn_.resendAt = 0;
            turn_.matchingResend = true;
        }
    }
    // After steps the NVR goes on from the frame it stepped to: what it sends is either those
    // frames again (matched above) or the frames after it, a key frame of the same second too.
    turn_.resumeFromShown =
        turn_.drained && turn_.standsAtShown && !(turn_.matchingResend && fromStep);
    turn_.resumedFromStep = fromStep;
}

struct ServerVideo::TurnState {
    Placement placement;
    int64_t playTime = 0;
};

void ServerVideo::EndStepAnswer() {
    QOVA::ZoneGuard guard(sinkZone_);
    if (turn_.stepping && ((heldStep_ && !turn_.answerDone) || StepAnswerPendingLocked())) {
        // Its frames may still be on their way (the receive thread hands a long answer on as
        // the decoders take it): the next step waits behind it (BeginStep).
        return;
    }
    ReleaseHeldLocked(true);
}

std::shared_ptr<const ServerVideo::TurnState> ServerVideo::SaveTurnState() {
    QOVA::ZoneGuard guard(sinkZone_);
    auto s = std::make_shared<TurnState>();
    s->placement = turn_;
    s->playTime = lastVideoHeaderTime_.load();
    return s;
}

void ServerVideo::RestoreTurnState(const std::shared_ptr<const TurnState>& state) {
    if (!state) {
        return;
    }
    QOVA::ZoneGuard guard(sinkZone_);
    // A step's frame still held stays held: its answer goes on as before the command.
    turn_ = state->placement;
    lastVideoHeaderTime_.store(state->playTime);
}

void ServerVideo::BeginStep(int step) {
    QOVA::ZoneGuard guard(sinkZone_);
    if (StepAnswerUnderWayLocked() && !turn_.resumeWhenAnswered && !turn_.turnWhenAnswered) {
        // The answer of the step before is still coming (the NVR answers in turn): this step
        // begins once it has ended, so that its frames are never taken for this step's.
        if (turn_.queuedSteps.size() < kQueuedStepsMax) {
            turn_.queuedSteps.push_back(step < 0 ? -1 : 1);
        }
        return;
    }
    // A turn or a resume that waits for the answer before was asked before this step: the NVR
    // took it before the step, and the step now sets where play stands (a step back turns, a
    // step forward ends the turn). Left waiting, it would go on after this step's answer and
    // take the step's picture off the screen.
    turn_.turnWhenAnswered = false;
    turn_.resumeWhenAnswered = false;
    BeginStepLocked(step);
    turn_.stepUntaken = true;
}

void ServerVideo::StepTaken() {
    QOVA::ZoneGuard guard(sinkZone_);
    if (!turn_.stepUntaken) {
        return;  // a step queued behind an answer: it is waited for from when it begins
    }
    turn_.stepUntaken = false;
    turn_.stepAskedMs = tarv::Clock().NowMs();
}

void ServerVideo::BeginStepLocked(int step) {
    if (step < 0) {
        // Back: a turn from the picture shown, whose frames are handed alone. The answer of the
        // step before, ended but its picture still on its way, stays with the sinks: that
        // picture shows, and the NVR steps back from it.
        BeginTurnLocked(true);
    } else {
        if (turn_.backward && !turn_.stepping && turn_.drained) {
            // Key frames of backward play handed on and not shown yet are earlier than the
            // picture on screen: the step forward never shows them (its answer comes from where
            // the NVR stands).
            const int64_t shown = DropNotShownLocked();
            for (auto it = handed_.rbegin(); shown >= 0 && it != handed_.rend(); ++it) {
                if (it->id == shown) {
                    turn_.drainedShown = *it;
                    break;
                }
            }
        }
        EndTurnLocked();
    }
    turn_.turnChainValid = false;  // the step's picture goes on screen
    turn_.stepping = true;
    // Its answer is still to come: a command asked before it comes waits for it, and its frames
    // are placed against the frames the NVR sent from its last key frame (where it stands).
    turn_.answerPending = true;
    turn_.stepDirection = step < 0 ? -1 : 1;
    turn_.stepAskedMs = tarv::Clock().NowMs();
    turn_.answerAt = 0;
    turn_.answerAgain = false;
    turn_.answerDone = false;
    turn_.answerOverrun = false;
    turn_.answerAloneInSinks = false;
    if (sentKnown_) {
        turn_.answerBase = sentDigests_;
    } else {
        turn_.answerBase.clear();  // where the NVR stands is not known: nor is the answer's end
    }
    turn_.stepBackFromShownKey = step < 0 && turn_.answerBase.size() == 1 && !turn_.drainedByStep &&
                                 turn_.drainedShown.keyDigest != 0 &&
                                 turn_.answerBase[0] == turn_.drainedShown.keyDigest;
}

const ServerVideo::HandedFrame* ServerVideo::FindKeyFrameLocked(uint64_t digest,
                                                                int64_t run) const {
    if (digest == 0) {
        return nullptr;
    }
    for (auto it = handed_.rbegin(); it != handed_.rend(); ++it) {
        if (it->keyDigest == digest && (run < 0 || it->run == run)) {
            return &*it;
        }
    }
    return nullptr;
}

void ServerVideo::NoteHandedLocked(const AssembledFrame& frame, uint64_t digest) {
    HandedFrame handed;
    handed.id = frame.sequence;
    handed.time = frame.time;
    handed.keyDigest = digest;
    const HandedFrame* known = FindKeyFrameLocked(digest);
    if (known != nullptr && known->time != frame.time) {
        known = nullptr;
    }
    if (!frame.IsKeyFrame() && !handed_.empty()) {
        // A frame that is no key frame is handed on only where it decodes on the frame handed
        // before it: it goes on from that frame, in file order (a step's answer, or forward
        // play resumed with the frame after a step's key frame).
        handed.run = turn_.currentRun;
        handed.order = turn_.lastOrder + 1;
    } else if (turn_.backward) {
        // A key frame of backward play stands where forward play handed it on; one never
        // handed on forward stands alone.
        if (known != nullptr) {
            handed.run = known->run;
            handed.order = known->order;
        } else {
            handed.run = ++runsStarted_;
        }
    } else if (turn_.runOpen && frame.time >= turn_.runTime) {
        handed.run = turn_.currentRun;
        handed.order = turn_.lastOrder + 1;
    } else if (known != nullptr) {
        // Forward play that starts again at a key frame handed on before (after backward play
        // or steps) goes on where that frame stood.
        handed.run = known->run;
        handed.order = known->order;
    } else if (turn_.stepping && !turn_.seekEndsRun && !handed_.empty() &&
               frame.time >= turn_.runTime) {
        // A step forward goes on from the frame the NVR stands at: its key frame comes after
        // the last one handed on, and after every frame between them that may be handed on
        // later (a step back and a resume go on from an earlier key frame of the run).
        handed.run = turn_.currentRun;
        handed.order = turn_.lastOrder + kFramesBetweenKeysMax;
    } else {
        handed.run = ++runsStarted_;
    }
    turn_.currentRun = handed.run;
    turn_.lastOrder = handed.order;
    turn_.runTime = frame.time;
    turn_.runOpen = !turn_.backward;
    turn_.handedSinceTurn = true;
    if (handed_.size() >= kHandedKept) {
        handed_.pop_front();
    }
    handed_.push_back(handed);
}

bool ServerVideo::StartsBackwardPlayLocked(const AssembledFrame& frame, uint64_t digest) const {
    // Backward play starts at a key frame: any other frame refers to frames the codec lacks.
    if (!frame.IsKeyFrame() || frame.time > turn_.turnPoint.time) {
        return false;
    }
    if (frame.time < turn_.turnPoint.time) {
        return true;
    }
    // Places are compared only within the forward run that handed on the picture shown.
    if (const HandedFrame* known = FindKeyFrameLocked(digest, turn_.turnPoint.run)) {
        return known->order <= turn_.turnPoint.order;
    }
    // Or within the stretch of forward play that sent the picture shown: a key frame sent
    // before it there comes before it, whether it was handed on or not, and whatever its id
    // (an NVR whose ids count every frame sent gives a frame sent again a later one).
    // So does one sent there before the key frame of the picture shown (that picture sent
    // earlier, by backward play say).
    const ForwardKeys& sent = turn_.turnKeys;
    const bool pointSent = !sent.keys.empty() && sent.keys.front().id <= turn_.turnPoint.id &&
                           turn_.turnPoint.id <= sent.lastId;
    const uint64_t pointKey = TurnPointKeyDigestLocked();
    bool keySent = false;
    for (const ForwardKeys::Key& key : sent.keys) {
        if (pointSent && key.id > turn_.turnPoint.id) {
            break;
        }
        if (keySent && pointKey != 0 && key.digest == pointKey) {
            return true;
        }
        if (key.digest == digest && key.time == frame.time) {
            if (pointSent) {
                return true;
            }
            keySent = true;
        }
    }
    return frame.sequence < turn_.turnPoint.id;
}

uint64_t ServerVideo::TurnPointKeyDigestLocked() const {
    if (turn_.turnPoint.keyDigest != 0) {
        return turn_.turnPoint.keyDigest;
    }
    // The last key frame handed on at or before it in its run.
    const HandedFrame* key = nullptr;
    for (const HandedFrame& handed : handed_) {
        if (handed.keyDigest != 0 && handed.run == turn_.turnPoint.run &&
            handed.order <= turn_.turnPoint.order &&
            (key == nullptr || handed.order >= key->order)) {
            key = &handed;
        }
    }
    return key != nullptr ? key->keyDigest : 0;
}

void ServerVideo::NoteForwardFrameLocked(const AssembledFrame& frame, uint64_t keyDigest) {
    ForwardKeys& stretch = turn_.forwardKeys;
    if (keyDigest != 0) {
        if (stretch.keys.size() >= ForwardKeys::kMax) {
            stretch.keys.erase(stretch.keys.begin());
        }
        stretch.keys.push_back({keyDigest, frame.time, static_cast<int64_t>(frame.sequence)});
    }
    stretch.lastId = static_cast<int64_t>(frame.sequence);
}

bool ServerVideo::LaterThanBackwardKeyLocked(const AssembledFrame& frame, uint64_t digest) const {
    if (frame.time != turn_.backwardKey.time) {
        // Another second: an earlier one goes on backward; a later one is an NVR that goes on
        // forward and does not turn (at the start of a recording, say), whose pictures show.
        return false;
    }
    if (digest == turn_.backwardKey.keyDigest) {
        return false;  // the same key frame again
    }
    // Within one second places in one forward run say which comes first.
    if (const HandedFrame* known = FindKeyFrameLocked(digest, turn_.backwardKey.run)) {
        return known->order > turn_.backwardKey.order;
    }
    if (frame.sequence < turn_.backwardKey.id) {
        return false;  // an NVR that numbers frames by their place: earlier
    }
    // Frames that are no key frame came after it: the NVR still plays forward from it, so a key
    // frame of its second that cannot be placed comes after it. Otherwise it is taken.
    return turn_.forwardAfterBackwardKey;
}

bool ServerVideo::EarlierThanShownLocked(const AssembledFrame& frame, uint64_t digest) const {
    if (frame.time != turn_.drainedShown.time) {
        return frame.time < turn_.drainedShown.time;
    }
    if (digest == turn_.drainedShown.keyDigest) {
        return false;
    }
    if (const HandedFrame* known = FindKeyFrameLocked(digest, turn_.drainedShown.run)) {
        return known->order < turn_.drainedShown.order;
    }
    // Not placed against the picture shown: it might come before it.
    return true;
}

bool ServerVideo::KnownEarlierThanShownLocked(const AssembledFrame& frame, uint64_t digest) const {
    if (frame.time != turn_.drainedShown.time) {
        return frame.time < turn_.drainedShown.time;
    }
    const HandedFrame* known = FindKeyFrameLocked(digest, turn_.drainedShown.run);
    return known != nullptr && known->order < turn_.drainedShown.order;
}

void ServerVideo::DeleteOldVideoDecoder() {
    DebugTrace("[wenro03] ServerVideo::DeleteOldVideoDecoder, Channel Name = %s\r\n",
               channelText_.c_str());
    newStream_.store(false);
    {
        QOVA::ZoneGuard guard(decodePlayerZone_);
        if (decodePlayer_) {
            decodePlayer_->Stop();
            decodePlayer_.reset();
        }
    }
    DebugTrace("[wenro] Delete Old Decoder!\r\n");
}

bool ServerVideo::CopyDecodedPicture(CTarvPlayerImageData& out) {
    QOVA::ZoneGuard guard(decodePlayerZone_);
    return decodePlayer_ && decodePlayer_->CopyPicture(out);
}

int ServerVideo::DecodePlayerCodecId() {
    QOVA::ZoneGuard guard(decodePlayerZone_);
    return decodePlayer_ ? decodePlayer_->AVCodecId() : 0;
}

uint64_t ServerVideo::DecodePlayerPictures() {
    QOVA::ZoneGuard guard(decodePlayerZone_);
    return decodePlayer_ ? decodePlayer_->PicturesDecoded() : 0;
}

void ServerVideo::KeepInChainLocked(const AssembledFrame& frame) {
    if (chainKeptFrom_ >= chain_.size()) {
        chainKeptFrom_ = chain_.size();
    }
    AppendToChainLocked(frame);
}

void ServerVideo::AppendToChainLocked(const AssembledFrame& frame) {
    if (chainKnown_) {
        if (chainDigests_.size() < kChainKnown) {
            chainDigests_.push_back(PayloadDigest(frame));
            chainIds_.push_back(frame.sequence);
        } else {
            chainKnown_ = false;
            chainDigests_.clear();
            chainIds_.clear();
        }
    }
    if (chainValid_) {
        auto copy = std::make_unique<AssembledFrame>();
        if (chain_.size() < kChainFrames && chainBytes_ + frame.length <= kChainBytes &&
            copy->CopyFrom(frame) && copy->payload != nullptr) {
            chainBytes_ += frame.length;
            chain_.push_back(std::move(copy));
        } else {
            // Past the bound: the payloads go, the codec's chain can no longer be handed again.
            chainValid_ = false;
            chain_.clear();
            chainBytes_ = 0;
        }
    }
}

void ServerVideo::HandToSinksLocked(AssembledFrame* frame) {
    if (frame->IsKeyFrame()) {
        chain_.clear();
        chainDigests_.clear();
        chainIds_.clear();
        chainBytes_ = 0;
        chainValid_ = true;
        chainKnown_ = true;
        chainKeptFrom_ = SIZE_MAX;
        turn_.chainMayComeAgain = false;
        codecReorders_ = MayReorder(*frame);
        keyHandedOnConnection_.store(true);
    }
    // The stream hands a frame that is no key frame only where it follows the frames handed
    // before it (after a hole it waits for a key frame, after a drain it hands the chain
    // again first): a pause, however long, is no break in the codec's stream, so the decoder
    // goes on with it rather than waiting for a key frame (a step after a long pause).
    frame->startHere = !frame->IsKeyFrame() && keyHandedOnConnection_.load() ? 1 : 0;
    AppendToChainLocked(*frame);
    if (!sinks_.empty()) {
        const int32_t channel = GetChannel();
        for (IReceiveFrame* sink : sinks_) {
            sink->channel = channel;
            if (cachedKeyFrame_) {
                sink->ReceiveFrame(cachedKeyFrame_.get());
            }
            sink->ReceiveFrame(frame);
        }
        cachedKeyFrame_.reset();
    } else if (frame->IsKeyFrame()) {
        auto copy = std::make_unique<AssembledFrame>();
        // A copy that could not take the payload is no key frame at all: keep none.
        if (copy->CopyFrom(*frame) && copy->payload != nullptr) {
            cachedKeyFrame_ = std::move(copy);
        } else {
            cachedKeyFrame_.reset();
        }
    }
}

void ServerVideo::ReleaseHeldLocked(bool drain, bool answerEnds) {
    if (!heldStep_) {
        return;
    }
    std::unique_ptr<AssembledFrame> frame = std::move(heldStep_);
    frame->decodeOnly = drain ? 0 : frame->decodeOnly;
    // The codec is drained only when it may hold the picture back and the chain can be handed
    // again for the frames that follow; otherwise it keeps its references, and the frames after
    // the step's decode on them (a codec that reorders then shows the picture it gives out,
    // never one decoded over a hole).
    const bool physical = drain && codecReorders_ && chainValid_ &&
                          chain_.size() + 1 <= kChainFrames &&
                          chainBytes_ + frame->length <= kChainBytes;
    frame->drainAfter = physical ? 1 : 0;
    if (drain) {
        turn_.drained = true;
        turn_.drainedByStep = true;
        turn_.codecKeepsChain = !physical;
        turn_.drainedShown = handed_.back();
        turn_.standsAtShown = true;
    }
    // The play time follows the step's frame as it is handed on; while a turn waits for the
    // answer to end (it turns from the picture shown then) no frame of the answer moves it
    // on. The answer's last picture, earlier than the play time, shows already in backward
    // play: the play time goes back to it before it is handed (the turn that waits begins from
    // it once the answer has ended, too late for a picture the decoder shows at once).
    if (!turn_.turnWhenAnswered || (drain && lastVideoHeaderTime_.load() > frame->time)) {
        lastVideoHeaderTime_.store(frame->time);
    }
    HandToSinksLocked(frame.get());
    if (drain) {
        KeepShownChainLocked();
        turn_.stepChainValid = turn_.shownChainValid;
        turn_.stepChainDigests = turn_.shownChainDigests;
        turn_.stepChainIds = turn_.shownChainIds;
    }
    if (answerEnds) {
        RunWaitingCommandLocked();
    }
}

void ServerVideo::RunWaitingCommandLocked() {
    if (!turn_.queuedSteps.empty()) {
        // A step asked before the commands that wait goes first; they wait for its answer.
        const int step = turn_.queuedSteps.front();
        turn_.queuedSteps.erase(turn_.queuedSteps.begin());
        BeginStepLocked(step);
        return;
    }
    if (turn_.turnWhenAnswered) {
        turn_.turnWhenAnswered = false;
        BeginTurnLocked(true);
    } else if (turn_.resumeWhenAnswered) {
        turn_.resumeWhenAnswered = false;
        ResumeForwardLocked();
    }
}

void ServerVideo::KeepShownChainLocked() {
    turn_.shownChainValid = chainKnown_ && !chainDigests_.empty();
    turn_.shownChainDigests = chainDigests_;
    turn_.shownChainIds = chainIds_;
}

int64_t ServerVideo::DropNotShownLocked() {
    ++sinkDrops_;
    int64_t shown = -1;
    for (IReceiveFrame* sink : sinks_) {
        const int64_t frame = sink->DropFramesNotShown();
        if (shown < 0) {
            shown = frame;
        }
    }
    return shown;
}

void ServerVideo::DropForwardNotShownLocked() {
    const int64_t shown = DropNotShownLocked();
    if (shown < 0 || handed_.empty() || handed_.back().id == shown) {
        return;
    }
    for (auto it = handed_.rbegin(); it != handed_.rend(); ++it) {
        if (it->id == shown) {
            // The codec's stream now has a hole after that picture: what follows goes on from
            // it, as after a drain (the chain is handed again first, unseen).
            turn_.drained = true;
            turn_.drainedByStep = false;
            turn_.codecKeepsChain = false;
            turn_.drainedShown = *it;
            turn_.standsAtShown = true;
            return;
        }
    }
}

void ServerVideo::KeepPlayTimeAtShownLocked() {
    if (sinks_.empty()) {
        return;
    }
    // The first sink speaks for all, as at a turn (DropNotShownLocked).
    const int64_t shown = sinks_.front()->ShownFrame();
    if (shown < 0) {
        return;
    }
    for (auto it = handed_.rbegin(); it != handed_.rend(); ++it) {
        if (it->id == shown) {
            if (lastVideoHeaderTime_.load() > it->time) {
                lastVideoHeaderTime_.store(it->time);
            }
            return;
        }
    }
}

void ServerVideo::KeepPlayTimeAtStepsPictureLocked() {
    // A codec that kept the chain was not drained: its pictures come out as frames follow.
    if (!turn_.drained || !turn_.drainedByStep || turn_.codecKeepsChain || !chainValid_ ||
        chain_.empty()) {
        return;
    }
    const size_t from =
        chain_.size() > kReorderFramesMax + 1 ? chain_.size() - (kReorderFramesMax + 1) : 0;
    int64_t earliest = chain_.back()->time;
    for (size_t i = from; i < chain_.size(); ++i) {
        earliest = std::min(earliest, chain_[i]->time);
    }
    if (lastVideoHeaderTime_.load() > earliest) {
        lastVideoHeaderTime_.store(earliest);
    }
}

int ServerVideo::SinksQueuedLocked() {
    int queued = 0;
    for (IReceiveFrame* sink : sinks_) {
        queued = std::max(queued, sink->QueuedFrames());
    }
    return queued;
}

void ServerVideo::WaitForSinkRoom() {
    tarv::IClock& clock = tarv::Clock();
    int lastQueued = -1;
    uint64_t changedMs = clock.NowMs();
    while (IsRunning()) {
        int queued;
        {
            QOVA::ZoneGuard guard(sinkZone_);
            queued = SinksQueuedLocked();
        }
        if (queued < kPaceQueueLimit) {
            return;
        }
        const uint64_t now = clock.NowMs();
        if (queued != lastQueued) {
            lastQueued = queued;
            changedMs = now;
        } else if (now - changedMs > kPaceStallMs) {
            // A sink that takes nothing for this long is not waited for: its queue drops what
            // does not fit, as it does for any source.
            return;
        }
        WaitForWake(kPaceSliceMs);
    }
}

bool ServerVideo::ReplayChainLocked(size_t limit, bool holdsShown, bool noneShown) {
    if (!chainValid_ || chain_.empty() || sinks_.empty() || limit == 0) {
        return false;
    }
    // The chain is rebuilt from the copies as they are handed again. None of them shows: the
    // codec was drained, so the picture on screen is the last in display order it had. The
    // frames that follow may come before it in display order (an NVR that steps and plays on
    // in file order sends the B-frames after the frame it stepped to): until the codec gives
    // that picture out again, no picture shows.
    std::vector<std::unique_ptr<AssembledFrame>> chain = std::move(chain_);
    std::vector<uint64_t> digests = chainDigests_;
    std::vector<int64_t> ids = chainIds_;
    // Frames kept but never handed (they followed backward play's key frame): the picture on
    // screen is the last handed frame's own, and the kept ones after it stay unseen.
    const size_t keptFrom = chainKeptFrom_;
    if (limit < chain.size()) {
        chain.resize(limit);
        digests.resize(std::min(limit, digests.size()));
        ids.resize(std::min(limit, ids.size()));
    }
    chainKeptFrom_ = SIZE_MAX;
    chain_.clear();
    chainDigests_.clear();
    chainIds_.clear();
    chainBytes_ = 0;
    // The picture on screen may be an earlier frame's of the chain than the last one handed
    // again (the sinks dropped the frames after it before they showed, at a turn): that frame is
    // marked, as the codec gave out its picture before the last frame's decode.
    size_t shownAt = SIZE_MAX;
    for (size_t i = 0; holdsShown && i < chain.size(); ++i) {
        if (chain[i]->sequence == turn_.drainedShown.id &&
            chain[i]->time == turn_.drainedShown.time) {
            shownAt = i;
        }
    }
    if (holdsShown && shownAt == SIZE_MAX && turn_.stepping) {
        // A step's answer from before the picture on screen (the NVR took a turn at an earlier
        // frame than that picture): the replay stops short of it, and the step's frame follows
        // the last one's own picture.
        holdsShown = false;
    }
    const uint64_t drops = sinkDrops_;
    for (size_t i = 0; i < chain.size(); ++i) {
        if (i > 0 && IsWorkerThread() && SinksQueuedLocked() >= kPaceQueueLimit) {
            // Paced into the sinks as the decoders take it, with the zone let go so that
            // commands are not held up. DispatchFrame holds the zone once on this thread.
            sinkZone_.Unlock();
            WaitForSinkRoom();
            sinkZone_.Lock();
            if (sinkDrops_ != drops || !IsRunning()) {
                // A command dropped what the sinks had not shown, or moved the NVR: the rest is
                // not handed. The chain stays whole for a later replay; the codec's stream has
                // a hole, and goes on at a key frame.
                chain_.clear();
                chainDigests_ = digests;
                chainIds_ = ids;
                chainBytes_ = 0;
                for (auto& frame : chain) {
                    chainBytes_ += frame->length;
                    chain_.push_back(std::move(frame));
                }
                chainValid_ = true;
                chainKnown_ = true;
                turn_.awaitingKeyFrame = true;
                return false;
            }
        }
        AssembledFrame* frame = chain[i].get();
        frame->flushBefore = i == 0 ? 1 : 0;
        frame->decodeOnly = 1;
        if (noneShown) {
            frame->onScreen = 0;
        } else if (shownAt != SIZE_MAX && shownAt + 1 < chain.size()) {
            frame->onScreen = i == shownAt ? 1 : 0;
        } else if (keptFrom > 0 && keptFrom < chain.size()) {
            frame->onScreen = i + 1 == keptFrom ? 1 : 0;
        } else if (!holdsShown) {
            frame->onScreen = i + 1 == chain.size() ? 1 : 0;
        } else {
            frame->onScreen = i + 1 == chain.size() ? kOnScreenAsShown : 0;
        }
        frame->drainAfter = 0;
        // Forward play goes on from this chain: its frames stand before the ones that follow
        // (their place is known when the NVR sends the key frame again, or when a turn from a
        // later picture meets it), whatever ids the NVR gives the frames that come next.
        NoteHandedLocked(*frame, frame->IsKeyFrame() ? digests[i] : 0);
        HandToSinksLocked(frame);
    }
    return chainValid_;
}

bool ServerVideo::ChainHoldsShownLocked() const {
    // With B-frames the picture a drain put on screen may be any frame's of the chain (the last
    // in display order).
    return chainValid_ && std::any_of(chain_.begin(), chain_.end(), [&](const auto& frame) {
               return frame->sequence == turn_.drainedShown.id &&
                      frame->time == turn_.drainedShown.time;
           });
}

bool ServerVideo::HoldsStepFrame() {
    QOVA::ZoneGuard guard(sinkZone_);
    return heldStep_ != nullptr;
}

void ServerVideo::OnIdle() {
    QOVA::ZoneGuard guard(sinkZone_);
    if (heldStep_ && tarv::Clock().NowMs() - lastReadMs_ >= kStepQuietMs) {
        // No further frame: the step's answer has ended, and its last picture shows now.
        ReleaseHeldLocked(true);
    } else if (!heldStep_ && turn_.answerPending && !StepAnswerPendingLocked()) {
        // No answer came for the step: a command that waited for it goes on.
        turn_.answerPending = false;
        RunWaitingCommandLocked();
    }
}

bool ServerVideo::StepAnswerUnderWayLocked() const {
    return turn_.stepping && (heldStep_ != nullptr || StepAnswerPendingLocked());
}

bool ServerVideo::StepAnswerPendingLocked() const {
    return turn_.stepping && turn_.answerPending &&
           (turn_.stepUntaken || tarv::Clock().NowMs() - turn_.stepAskedMs < kStepAnswerStartMs);
}

void ServerVideo::NoteAnswerFrameLocked(const AssembledFrame& frame, uint64_t digest) {
    const std::vector<uint64_t>& base = turn_.answerBase;
    const size_t at = turn_.answerAt++;
    if (base.empty()) {
        return;  // nothing to place it against: the answer ends when the stream falls quiet
    }
    // A frame sent again: the NVR's frame at its place, from its key frame on.
    const bool again = at < base.size() && digest == base[at] &&
                       (at == 0 ? frame.IsKeyFrame() : turn_.answerAgain);
    turn_.answerAgain = again;
    if (turn_.stepDirection > 0) {
        turn_.answerOverrun = turn_.answerOverrun || turn_.answerDone;
        turn_.answerDone = !again;
    } else {
        // A step back ends at the frame before the one the NVR stood at; standing at a key frame
        // with nothing before it in its group (the first frame of the recording), the answer
        // is that key frame again alone, and what follows it is the NVR going on.
        turn_.answerDone = again && (base.size() == 1 || at + 2 == base.size());
    }
}

void ServerVideo::AwaitStepAnswerEnd() {
    // The receive loop looks at the socket in slices far longer than an answer's quiet: while a
    // step's frame is held, the stream is watched here in short slices, so that the answer's
    // last picture shows kStepQuietMs after its last byte.
    tarv::IClock& clock = tarv::Clock();
    while (IsRunning() && HoldsStepFrame()) {
        const uint64_t quietMs = clock.NowMs() - lastReadMs_;
        if (quietMs >= kStepQuietMs) {
            OnIdle();
            return;
        }
        pollfd pfd{socket_.Handle(), POLLIN, 0};
        const int wait = static_cast<int>(std::min<uint64_t>(kStepQuietMs - quietMs, 5));
        if (::poll(&pfd, 1, wait) != 0) {
            return;  // bytes (or an error, or the close) for the receive loop to take
        }
    }
}

void ServerVideo::DispatchFrame(AssembledFrame* frame) {
    if (frame == nullptr || frame->length == 0) {
        return;
    }
    if (IsVideoCodec(frame->codec)) {
        const uint64_t digest = PayloadDigest(*frame);
        const uint64_t keyDigest = frame->IsKeyFrame() ? digest : 0;
        if (IsWorkerThread()) {
            // A burst (a step's answer, frames sent again) goes into the decoders as they take
            // it: the receive thread waits, and the NVR's bytes wait in the socket.
            WaitForSinkRoom();
        }
        QOVA::ZoneGuard guard(sinkZone_);
        // A key frame after a command was asked is the NVR going on (an answer starts at its
        // key frame), and so is any frame after the answer's last: the answer has ended.
        const bool commandWaits =
            turn_.resumeWhenAnswered || turn_.turnWhenAnswered || !turn_.queuedSteps.empty();
        // The step's answer goes on: the frame held back is followed by this one, and only the
        // answer's last picture shows.
        if (heldStep_ && turn_.stepping &&
            !(commandWaits && (frame->IsKeyFrame() || turn_.answerDone))) {
            heldStep_->decodeOnly = 1;
            ReleaseHeldLocked(false, false);
        } else {
            ReleaseHeldLocked(heldStep_ != nullptr && turn_.stepping);
        }
        // The NVR goes on right after frames a turn dropped and the chain kept: this frame is
        // later than all of them, and so than the picture shown. A frame of the chain sent again
        // (the NVR starting over at its key frame) is none of the frames after them.
        const bool followsKept =
            chainKeptFrom_ < chainDigests_.size() && sentKnown_ && chainKnown_ &&
            chainDigests_.size() == sentDigests_.size() &&
            std::equal(chainDigests_.begin(), chainDigests_.end(), sentDigests_.begin()) &&
            std::find(chainDigests_.begin(), chainDigests_.end(), digest) == chainDigests_.end();
        if (!turn_.turning && !turn_.backward) {
            NoteForwardFrameLocked(*frame, keyDigest);
        }
        // Where the NVR stands (a step that waited for the answer before took it already).
        if (frame->IsKeyFrame()) {
            sentDigests_.clear();
            sentKnown_ = true;
            ForgetDroppedRunLocked();  // the NVR left the run (a turn that drops it keeps it anew)
        }
        if (sentKnown_ && sentDigests_.size() < kChainKnown) {
            sentDigests_.push_back(digest);
        } else {
            sentKnown_ = false;
            sentDigests_.clear();
        }
        if (turn_.seekDropsAnswer) {
            turn_.seekDropsAnswer = false;
            if (tarv::Clock().NowMs() - turn_.stepAskedMs < kStepAnswerStartMs) {
                // The first frame of the answer to a step a seek replaced: never shown (the
                // frames after it wait for the seek's key frame).
                return;
            }
        }
        // The first frame of a step back's answer is the key frame the NVR sent last, sent again:
        // the NVR steps back from where it stands, also when that is past the picture shown (it
        // played on while a turn dropped its frames). The answer shows, so the picture on screen
        // is the one the NVR stands at and the steps after it go on from there.
        // So is any key frame that starts the answer when the NVR stood at the picture on
        // screen (backward play's key frame, sent again): the answer is earlier than it, also
        // within its second and with running ids that say nothing of places.
        const bool stepBackFromSent =
            turn_.turning && turn_.stepping && turn_.answerPending && turn_.stepDirection < 0 &&
            frame->IsKeyFrame() &&
            ((!turn_.answerBase.empty() && digest == turn_.answerBase[0]) ||
             turn_.stepBackFromShownKey);
        if (turn_.turning && turn_.stepping && turn_.answerPending &&
            (turn_.resumeWhenAnswered || turn_.turnWhenAnswered || !turn_.queuedSteps.empty()) &&
            !stepBackFromSent && !StartsBackwardPlayLocked(*frame, keyDigest)) {
            // Later than the picture shown, so no answer to the step back: the NVR went on
            // without one, and the command that waited for it goes on with this frame (the step
            // back dropped nothing: the codec's stream has no hole).
            turn_.answerPending = false;
            RunWaitingCommandLocked();
        }
        // A resume waits for the answer of a step forward from backward play's key frame on
        // screen, and none has begun: that very key frame again is taken for the NVR playing
        // forward from it (it took the resume before the steps, and never answers them), not
        // for an answer that sends it again with the frames up to the target. Play goes on from
        // the picture on screen, and the steps queued behind it are dropped with it.
        if (!turn_.turning && turn_.stepping && turn_.answerPending && turn_.resumeWhenAnswered &&
            turn_.stepDirection > 0 && keyDigest != 0 && turn_.drained && !turn_.drainedByStep &&
            keyDigest == turn_.drainedShown.keyDigest) {
            turn_.answerPending = false;
            turn_.queuedSteps.clear();
            RunWaitingCommandLocked();
        }
        // The first frame of a step forward's answer, with no step's picture still on its way:
        // frames the sinks hold and have not shown were handed by forward play before the step.
        const bool answerStartsAfterPlay = turn_.stepping && turn_.answerAt == 0 &&
                                           turn_.stepDirection > 0 && !turn_.turning &&
                                           !(turn_.drained && turn_.drainedByStep);
        if (turn_.stepping) {
            // A frame of the step's answer, whether it is handed on or dropped (the NVR sends
            // the answer before anything else).
            turn_.answerPending = false;
            NoteAnswerFrameLocked(*frame, digest);
        }
        if (turn_.turning) {
            if (!stepBackFromSent && !StartsBackwardPlayLocked(*frame, keyDigest)) {
                KeepDroppedLocked(*frame);
                turn_.turnDropped = true;
                return;  // later than the picture shown: never shown
            }
            turn_.turning = false;
        } else if (turn_.backward && turn_.haveBackwardKey && frame->IsKeyFrame() &&
                   LaterThanBackwardKeyLocked(*frame, keyDigest)) {
            // Within a second backward play never goes forward: a later key frame is one the
            // NVR sent before it turned (forward frames, or the answer to a step) that came late.
            // It is kept with the frames after it: an NVR that goes on forward from where it
            // stands (a step, or a resume before backward play sent an earlier key frame) sends
            // frames that refer to it.
            KeepInDroppedRunLocked(*frame, DroppedRun::kLaterThanBackwardKey);
            return;
        }
        if (turn_.backward && !turn_.stepping && !frame->IsKeyFrame()) {
            // Backward play hands key frames alone: nothing can follow them. Such a frame is
            // the NVR still playing forward from the last key frame backward play took.
            turn_.forwardAfterBackwardKey = turn_.haveBackwardKey;
            if (turn_.haveBackwardKey && !chainDigests_.empty() &&
                chainDigests_[0] == turn_.backwardKey.keyDigest &&
                (chainDigests_.size() == 1 || chainKeptFrom_ == 1) && FollowsChainLocked()) {
                // Kept for a resume that goes on after them: they follow that key frame in the
                // NVR's order, and a replay gives the codec their references.
                KeepInChainLocked(*frame);
            } else {
                KeepInDroppedRunLocked(*frame);  // after a later key frame the NVR sent
            }
            return;
        }
        if (turn_.stepping && turn_.seekEndsRun && !frame->IsKeyFrame()) {
            // A step's answer after a seek comes from the new place, whose key frame the NVR
            // has not sent yet: the frame refers to frames the codec never had (it holds the
            // old place's). Play goes on at a key frame.
            turn_.awaitingKeyFrame = true;
            return;
        }
        frame->flushBefore = 0;
        frame->drainAfter = 0;
        frame->onScreen = 0;
        frame->decodeOnly = 0;
        if (!turn_.matchingResend && turn_.resumedFromStep && !turn_.backward && !turn_.stepping &&
            frame->IsKeyFrame() && chainKnown_ && !chainDigests_.empty() &&
            digest == chainDigests_[0]) {
            // Resumed right after a step: the key frame of the chain on screen comes again (the
            // NVR sent the step's answer it had queued, then went on from that key frame). The
            // frames up to the picture on screen are sent again: none shows.
            turn_.resendDigests = chainDigests_;
            turn_.resendIds = chainIds_;
            turn_.resendOnScreen = chainDigests_.size() - 1;
            turn_.resendAsShown = true;
            turn_.resendAt = 0;
            turn_.matchingResend = true;
        }
        if (turn_.matchingResend) {
            // Resumed: the NVR may go on from the key frame on screen, sending the frames up to
            // the picture on screen again. They give the codec its references; none shows.
            if (turn_.resendAt > 0 && !turn_.resendAfterSeek && frame->IsKeyFrame() &&
                !turn_.resendDigests.empty() && digest == turn_.resendDigests[0]) {
                turn_.resendAt = 0;  // the NVR starts again at the key frame on screen
            }
            // A turn cut them short and kept the frames the NVR sent after them, unhanded, in
            // the chain; the turn was undone before the NVR moved, and it goes on right after
            // them. Still short of the picture on screen, the chain is handed again, none of it
            // shown, and the frames sent again go on from there. Past it, the chain holds that
            // picture's frame (with the id the NVR gave it this time): the replay marks it, and
            // the frames after it show.
            const size_t kept = chainDigests_.size();
            const size_t resent = std::min(kept, turn_.resendDigests.size());
            if (turn_.resendAt == 0 && !frame->IsKeyFrame() && !turn_.resendDigests.empty() &&
                FollowsChainLocked() &&
                std::equal(chainDigests_.begin(), chainDigests_.begin() + resent,
                           turn_.resendDigests.begin())) {
                if (kept < turn_.resendDigests.size() && digest == turn_.resendDigests[kept]) {
                    if (!ReplayChainLocked(SIZE_MAX, false, true)) {
                        return;
                    }
                    turn_.resendAt = kept;
                } else if (kept > turn_.resendOnScreen && turn_.resendOnScreen < chainIds_.size() &&
                           chain_.size() == kept &&
                           chain_[turn_.resendOnScreen]->time == turn_.drainedShown.time) {
                    turn_.drainedShown.id = chainIds_[turn_.resendOnScreen];
                }
            }
            if (turn_.resendAt < turn_.resendDigests.size() &&
                digest == turn_.resendDigests[turn_.resendAt] &&
                (turn_.resendAt > 0 || frame->IsKeyFrame())) {
                if (turn_.resendAt < turn_.resendIds.size()) {
                    // The same frame as before, whatever id the NVR gives it now (running ids
                    // count every frame sent): the codec's pictures name it as they did, so the
                    // picture on screen is found again among the ones it gives out.
                    frame->sequence = turn_.resendIds[turn_.resendAt];
                }
                const bool last = turn_.resendAt + 1 == turn_.resendDigests.size();
                const bool onScreen = turn_.resendAt == turn_.resendOnScreen;
                frame->flushBefore = turn_.resendAt == 0 ? 1 : 0;
                frame->decodeOnly = onScreen && !turn_.resendAsShown ? 0 : 1;
                frame->onScreen = !onScreen ? 0 : turn_.resendAsShown ? kOnScreenAsShown : 1;
                turn_.resendShort = turn_.resendAt < turn_.resendOnScreen;
                ++turn_.resendAt;
                turn_.matchingResend = !last;
                turn_.awaitingKeyFrame = false;
                turn_.drained = false;
                turn_.codecKeepsChain = false;
                turn_.resumeFromShown = false;
                NoteHandedLocked(*frame, keyDigest);
                HandToSinksLocked(frame);
                return;
            }
            // An NVR that goes on from further back (the key frame before the one of the
            // picture on screen, where a turn took it): its frames up to that key frame come
            // before the picture on screen and never show, and the frames sent again are still
            // to come.
            const bool earlier = frame->IsKeyFrame()
                                     ? KnownEarlierThanShownLocked(*frame, keyDigest)
                                     : turn_.skippingEarlier;
            if (turn_.resendAt == 0 && earlier) {
                turn_.skippingEarlier = true;
                // Kept as forward play's frames before the picture shown are: a step the NVR
                // answers from where it stands, in them, decodes on them.
                KeepInDroppedRunLocked(*frame, DroppedRun::kBeforeShown);
                return;
            }
            turn_.skippingEarlier = false;
            turn_.matchingResend = false;
            if (turn_.resendAt > 0) {
                // The NVR broke off the frames it sent again: the codec lacks what follows.
                turn_.awaitingKeyFrame = true;
            }
        }
        if (turn_.awaitingKeyFrame || turn_.drained) {
            // The codec's stream has a hole, or the codec was drained: it starts afresh at a
            // key frame. Going on forward from a picture that backward play or a step showed,
            // no key frame before it starts, and that one itself, sent again, is on screen.
            if (!frame->IsKeyFrame() && !turn_.stepping &&
                droppedRunFrom_ == DroppedRun::kBeforeShown && DroppedRunLeadsHereLocked()) {
                // Forward play after a key frame earlier than the picture shown: none of these
                // frames shows. They are kept with it for a step the NVR answers from where it
                // stands.
                KeepInDroppedRunLocked(*frame);
                return;
            }
            if (!frame->IsKeyFrame()) {
                // A frame after the one a step showed (the NVR steps frame by frame, or plays
                // on from the frame it stepped to): the codec gets that picture's references
                // again first.
                // A codec that kept them needs none. The chain must hold the picture on screen
                // (a step's, or backward play's key frame an NVR goes on after).
                // A frame of the chain comes again (one it kept and never handed, or one
                // handed before a turn the NVR went back on): the replay stops before it.
                // The NVR sent the chain since its key frame and then this frame: one with the
                // bytes of a frame before the picture on screen (or of that picture, for a step's
                // answer) is the frame after them, not that one sent again (the NVR never goes
                // back past that picture without its key frame, and steps on from it). A coded
                // picture may repeat an earlier one of its group byte for byte (a still scene, the
                // counters in its header wrapped); taken for that one, the replay would stop short
                // of the frames it refers to. A frame with the bytes of one after the picture on
                // screen may be that one sent again: frames a turn dropped were sent before the NVR
                // took it, and a step goes on from where it turned.
                const bool followsWholeChain = FollowsChainLocked();
                const bool afterChainPastShown =
                    followsWholeChain && (turn_.stepping || !turn_.awaitingKeyFrame);
                size_t limit = SIZE_MAX;
                if (chainDigests_.size() > 1) {
                    const auto at =
                        std::find(chainDigests_.begin() + 1, chainDigests_.end(), digest);
                    const auto shownAt =
                        std::find(chainIds_.begin(), chainIds_.end(), turn_.drainedShown.id);
                    const size_t index = static_cast<size_t>(at - chainDigests_.begin());
                    const size_t shownIndex = static_cast<size_t>(shownAt - chainIds_.begin());
                    const bool notAfterShown =
                        shownAt != chainIds_.end() &&
                        (index < shownIndex || (turn_.stepping && index == shownIndex));
                    // The NVR's id settles it when it is that frame's again: a later frame has
                    // an id of its own (its number in the file, or one more than the last id).
                    const bool sameFrameAgain = at != chainDigests_.end() &&
                                                index < chainIds_.size() &&
                                                chainIds_[index] == frame->sequence;
                    if (at != chainDigests_.end() &&
                        (sameFrameAgain || !(afterChainPastShown && notAfterShown))) {
                        limit = index;
                    }
                }
                // A step forward answered by the frame right after frames a turn dropped from a
                // key frame on (the NVR played on into a new group before it turned), and no
                // frame of the chain sent again: they are handed first, none shown, and the
                // step's frame shows.
                // So too when that frame is one of the chain sent again right after the chain's
                // own key frame and the frames up to it, which are just what the turn dropped:
                // forward play had handed them before the turn, unseen (the sinks dropped them).
                const bool droppedRunStartsChain =
                    limit != SIZE_MAX && droppedRunDigests_.size() == limit &&
                    std::equal(droppedRunDigests_.begin(), droppedRunDigests_.end(),
                               chainDigests_.begin());
                // So too for a frame right after a later key frame backward play dropped, and the
                // frames after it: the NVR goes on forward from where it stood, not from the
                // picture on screen (a step, or a resume before backward play sent a key frame
                // earlier than the one on screen).
                // And for a step forward's answer right after the frames forward play dropped
                // from a key frame earlier than the picture on screen: the NVR steps on from where
                // it stands, and the step shows the frame it went to.
                const bool afterDroppedRun =
                    ((turn_.awaitingKeyFrame && turn_.stepping) ||
                     (droppedRunFrom_ == DroppedRun::kLaterThanBackwardKey &&
                      (turn_.stepping || !turn_.backward)) ||
                     (droppedRunFrom_ == DroppedRun::kBeforeShown && turn_.stepping)) &&
                    (limit == SIZE_MAX || droppedRunStartsChain) && DroppedRunLeadsHereLocked();
                // The NVR went on from another key frame than the chain's (one dropped as
                // earlier than the picture on screen), and the frame is none of the chain's
                // sent again: it refers to frames the codec never gets, and play waits for a
                // key frame.
                if (!afterDroppedRun && limit == SIZE_MAX && sentKnown_ && chainKnown_ &&
                    !chainDigests_.empty() && !sentDigests_.empty() &&
                    sentDigests_.front() != chainDigests_.front()) {
                    return;
                }
                // None of a dropped run was ever on screen. A step's answer after it shows the
                // last picture in display order once drained: with B-frames that may be the run's
                // last frame's own picture, so none of the run is marked as on screen.
                const bool runNoneShown =
                    afterDroppedRun &&
                    (droppedRunFrom_ == DroppedRun::kBeforeShown || turn_.stepping);
                if (afterDroppedRun) {
                    TakeDroppedRunAsChainLocked();
                } else if (turn_.awaitingKeyFrame &&
                           !(turn_.chainMayComeAgain && limit != SIZE_MAX)) {
                    return;
                }
                const bool afterHole = turn_.awaitingKeyFrame;
                // A step's answer from where the NVR stands, right after the chain (the frames it
                // sent since its last key frame): it shows, also where the picture on screen is
                // not the chain's (backward play's key frame was dropped before it showed, and
                // play resumed from the picture before the turn).
                const bool stepFollowsChain = turn_.stepping && FollowsChainLocked();
                const bool holdsShown = !afterDroppedRun && ChainHoldsShownLocked();
                if ((!turn_.codecKeepsChain || afterHole) &&
                    (!(holdsShown || stepFollowsChain || afterDroppedRun) ||
                     !ReplayChainLocked(limit, holdsShown, runNoneShown))) {
                    return;
                }
                turn_.awaitingKeyFrame = false;
                turn_.chainMayComeAgain = false;
                turn_.drained = false;
                turn_.codecKeepsChain = false;
                turn_.resumeFromShown = false;
            } else {
                if (turn_.resumeFromShown && !turn_.backward && !turn_.stepping) {
                    if (!followsKept && EarlierThanShownLocked(*frame, keyDigest)) {
                        // The NVR went on from a key frame before the picture shown (one
                        // backward play handed, dropped unseen): it stands in that run now.
                        KeepInDroppedRunLocked(*frame, DroppedRun::kBeforeShown);
                        return;
                    }
                    frame->onScreen = frame->time == turn_.drainedShown.time &&
                                              keyDigest == turn_.drainedShown.keyDigest
                                          ? 1
                                          : 0;
                    turn_.resumeFromShown = false;
                }
                frame->flushBefore = 1;
                turn_.awaitingKeyFrame = false;
                turn_.chainMayComeAgain = false;
                turn_.drained = false;
                turn_.codecKeepsChain = false;
            }
        }
        if (frame->IsKeyFrame() && (turn_.backward || turn_.stepping)) {
            // Handed without what came before it.
            frame->flushBefore = 1;
            if (!turn_.stepping) {
                // Backward play hands each key frame alone: its picture must come out at once.
                frame->drainAfter = 1;
            }
        }
        if (turn_.seekEndsRun && frame->IsKeyFrame()) {
            // The new place begins: the codec forgets the old place's pictures it holds, which
            // would otherwise come out among the new place's.
            frame->flushBefore = 1;
            turn_.runOpen = false;
            turn_.seekEndsRun = false;
        }
        NoteHandedLocked(*frame, keyDigest);
        if (turn_.backward && frame->IsKeyFrame()) {
            turn_.backwardKey = handed_.back();
            turn_.haveBackwardKey = true;
            turn_.forwardAfterBackwardKey = false;
        }
        if (frame->drainAfter) {
            turn_.drained = true;
            turn_.drainedByStep = false;
            turn_.codecKeepsChain = false;
            turn_.drainedShown = handed_.back();
            turn_.standsAtShown = true;
        }
        turn_.resendShort = false;
        if (!turn_.backward && !turn_.stepping) {
            // Forward play moves the picture on screen on.
            turn_.stepChainValid = false;
            turn_.turnChainValid = false;
        }
        if (answerStartsAfterPlay && frame->IsKeyFrame() && !turn_.answerAloneInSinks &&
            SinksQueuedLocked() > 0) {
            // An answer that starts at a key frame needs nothing before it: forward play's frames
            // still waiting for the decoder (an NVR that took the pause late, a decoder behind)
            // are dropped, and the step's picture comes next. Left, they would show first, and
            // after a turn that waits for the answer.
            DropNotShownLocked();
            turn_.answerAloneInSinks = true;
        }
        if (turn_.stepping) {
            // Every frame of a step's answer is decoded in order; the last is held back until
            // the answer ends, so that it can drain the codec.
            auto copy = std::make_unique<AssembledFrame>();
            if (copy->CopyFrom(*frame) && copy->payload != nullptr) {
                heldStep_ = std::move(copy);
                return;  // the play time moves once it is handed on
            }
        }
        lastVideoHeaderTime_.store(frame->time);
        HandToSinksLocked(frame);
        if (frame->drainAfter) {
            KeepShownChainLocked();
        }
        return;
    }
    if (IsAudioCodec(frame->codec)) {
        DeliverAudio(frame);
    }
}

bool ServerVideo::DecodeStreamFrameToBitmap(const uint8_t* bytes, size_t length,
                                            uint8_t** outPixels, BitmapInfoHeader* outHeader) {
    if (bytes == nullptr || length < kStreamFrameHeaderSize) {
        return false;
    }
    // The preview reads the header's fields as given; the check byte is the stream's concern.
    const uint32_t payloadLength = ReadLe32(bytes + 4);
    const uint8_t kind = bytes[14] & 0x07;
    const uint32_t extension = bytes[18] & 0x0F;
    if (payloadLength < 64 || payloadLength > 4096000) {
        return false;
    }
    if (kind == 0 || kind > 3 || length < static_cast<size_t>(kMinPreviewBytes)) {
        return false;
    }
    if (length < uint64_t{payloadLength} + extension + kStreamFrameHeaderSize) {
        return false;
    }
    if (kind == 1 && payloadLength == 8000) {
        return false;
    }
    const uint8_t* payload = bytes + kStreamFrameHeaderSize + extension;
    const int32_t avId = StreamVideoAVCodecId(payload[3]);
    if (avId < 0) {
        return false;
    }
    // The coded picture is what follows the sub-header inside the payload: L - 32 bytes.
    return DecodeToBitmap(payload + kStreamVideoSubHeaderSize,
                          payloadLength - kStreamVideoSubHeaderSize, outPixels, outHeader, avId);
}

bool ServerVideo::DecodeToBitmap(const uint8_t* bytes, size_t length, uint8_t** outPixels,
                                 BitmapInfoHeader* outHeader, int32_t avCodecId) {
    if (bytes == nullptr || length == 0 || length > INT32_MAX) {
        return false;
    }
    const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(avCodecId));
    if (codec == nullptr) {
        return false;
    }
    AVFrame* picture = av_frame_alloc();
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    AVPacket* packet = av_packet_alloc();
    auto release = [&]() {
        av_packet_free(&packet);
        avcodec_free_context(&context);
        av_frame_free(&picture);
    };
    if (picture == nullptr || context == nullptr || packet == nullptr) {
        release();
        return false;
    }
    int opened;
    {
        std::lock_guard<std::mutex> lock(FfmpegCodecCloseMutex());
        opened = OpenCodecWithRetry(context, codec);
    }
    if (opened < 0) {
        release();
        return false;
    }
    // The decoder may read a little past the end of its input: give it a padded copy.
    std::vector<uint8_t> input(length + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(input.data(), bytes, length);
    packet->data = input.data();
    packet->size = static_cast<int>(length);
    bool got = false;
    if (avcodec_send_packet(context, packet) >= 0) {
        got = avcodec_receive_frame(context, picture) == 0;
        if (!got && avcodec_send_packet(context, nullptr) >= 0) {
            // Decoders that hold a frame back give it up when drained.
            got = avcodec_receive_frame(context, picture) == 0;
        }
    }
    const int width = context->width;
    const int height = context->height;
    bool ok =
        got && width > 0 && height > 0 && width == picture->width && height == picture->height;
    if (ok) {
        const size_t bytesNeeded = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
        picture_.assign(bytesNeeded, 0);
        SwsContext* scaler =
            sws_getContext(width, height, static_cast<AVPixelFormat>(picture->format), width,
                           height, AV_PIX_FMT_BGR24, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        if (scaler == nullptr) {
            ok = false;
        } else {
            // Bottom-up: start at the last row and step backwards.
            uint8_t* dst[4] = {picture_.data() + bytesNeeded - static_cast<size_t>(width) * 3,
                               nullptr, nullptr, nullptr};
            int dstStride[4] = {-width * 3, 0, 0, 0};
            sws_scale(scaler, picture->data, picture->linesize, 0, height, dst, dstStride);
            sws_freeContext(scaler);
        }
    }
    {
        std::lock_guard<std::mutex> lock(FfmpegCodecCloseMutex());
        avcodec_free_context(&context);
    }
    release();
    if (!ok) {
        return false;
    }
    if (outPixels != nullptr) {
        *outPixels = picture_.data();
    }
    if (outHeader != nullptr) {
        *outHeader = BitmapInfoHeader{};
        outHeader->biWidth = width;
        outHeader->biHeight = height;
        outHeader->biSizeImage = static_cast<uint32_t>(width * height * 3);
    }
    return true;
}
