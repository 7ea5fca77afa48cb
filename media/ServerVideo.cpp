#include "media/ServerVideo.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/DebugTrace.h"
#include "media/CDecoderObj.h"
#include "media/CodecType.h"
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
// Frames kept since the last key frame for a replay: what a decoder's queue takes at once.
constexpr size_t kChainFrames = 56;
constexpr size_t kChainBytes = 12u * 1024u * 1024u;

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
                // While frames may be dropped (a turn, a wait for a key frame, backward play) the
                // play time stays at the picture shown; a frame handed on moves it (DispatchFrame).
                QOVA::ZoneGuard guard(sinkZone_);
                if (!turning_ && !awaitingKeyFrame_ && !drained_ && !backward_) {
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

void ServerVideo::TakeTurnPointLocked() {
    int64_t shown = -1;
    for (IReceiveFrame* sink : sinks_) {
        const int64_t frame = sink->DropFramesNotShown();
        if (shown < 0) {
            shown = frame;
        }
    }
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
    if (from == nullptr && !(haveTurnPoint_ && !handedSinceTurn_) && !handed_.empty()) {
        from = &handed_.back();
    }
    if (from != nullptr) {
        turnPoint_ = *from;
        haveTurnPoint_ = true;
    }
}

void ServerVideo::BeginTurn() {
    QOVA::ZoneGuard guard(sinkZone_);
    ReleaseHeldLocked(false);
    matchingResend_ = false;
    if (turning_ && turnDropped_) {
        // The turn under way dropped frames and handed nothing on: the codec's stream has a
        // hole whatever comes next.
        awaitingKeyFrame_ = true;
    }
    TakeTurnPointLocked();
    // Before the first frame there is nothing to go back from.
    if (!turning_ || handedSinceTurn_ || turnDropped_) {
        runOpenAtTurn_ = runOpen_;
    }
    turning_ = haveTurnPoint_;
    turnDropped_ = false;
    haveBackwardKey_ = false;
    handedSinceTurn_ = false;
    runOpen_ = false;
    stepping_ = false;
    resumeFromShown_ = false;
    if (turning_) {
        backward_ = true;
        if (lastVideoHeaderTime_.load() > turnPoint_.time) {
            lastVideoHeaderTime_.store(turnPoint_.time);
        }
    }
}

void ServerVideo::CancelTurn() {
    QOVA::ZoneGuard guard(sinkZone_);
    ReleaseHeldLocked(false);
    turning_ = false;
    backward_ = false;
    runOpen_ = false;
    stepping_ = false;
    awaitingKeyFrame_ = true;
}

void ServerVideo::EndTurnLocked() {
    // A command ends a step's answer; the frame held back goes on as it is (play goes on from
    // it, or a key frame restarts the codec).
    ReleaseHeldLocked(false);
    matchingResend_ = false;
    if (turning_ && turnDropped_) {
        awaitingKeyFrame_ = true;
    }
    turning_ = false;
    backward_ = false;
    runOpen_ = false;
    stepping_ = false;
    resumeFromShown_ = false;
    haveBackwardKey_ = false;
}

void ServerVideo::EndTurn() {
    QOVA::ZoneGuard guard(sinkZone_);
    EndTurnLocked();
}

void ServerVideo::BeginSeek(int direction) {
    QOVA::ZoneGuard guard(sinkZone_);
    const bool wasBackward = backward_;
    const bool wasStepping = stepping_;
    const bool wasRunOpen = runOpen_;
    EndTurnLocked();
    // Frames of the old place still on their way go on in its run; the new place starts at
    // its first key frame.
    runOpen_ = wasRunOpen;
    seekEndsRun_ = true;
    // The NVR no longer stands at the picture on screen: forward play from the new place is
    // never held against it.
    standsAtShown_ = false;
    stepChainValid_ = false;
    if (direction < 0) {
        backward_ = true;
    } else if (direction == 0) {
        // Paused: the next command names the way; frames still on their way keep the old one.
        backward_ = wasBackward;
        stepping_ = wasStepping;
    }
}

void ServerVideo::ResumeForward() {
    QOVA::ZoneGuard guard(sinkZone_);
    const bool wasBackward = backward_;
    // A pause in forward play, or a turn (or step back) the NVR sent nothing for yet: the NVR
    // goes on from where it stood, in the same run.
    const bool turnUnanswered = turning_ && !turnDropped_ && !handedSinceTurn_;
    const bool wasForward = (!backward_ && !stepping_ && !turning_) || turnUnanswered;
    const bool wasRunOpen = turnUnanswered ? runOpenAtTurn_ : runOpen_;
    const bool wasStepping = stepping_;
    EndTurnLocked();
    const bool wasShort = resendShort_;
    // Steps put the picture on screen (the answer's drain), also when a turn the NVR sent
    // nothing for came between.
    bool fromStep = wasStepping || (drained_ && drainedByStep_);
    skippingEarlier_ = false;
    if (fromStep && chainValid_ && !chain_.empty()) {
        // The NVR may go on from the key frame on screen, sending the frames up to the picture
        // on screen again, or from the frame after it.
        std::vector<int64_t> ids;
        for (const auto& frame : chain_) {
            ids.push_back(frame->sequence);
        }
        resendOnScreen_ = ShownInChainLocked(ids);
        resendDigests_ = chainDigests_;
        resendAt_ = 0;
        matchingResend_ = true;
    } else if (wasShort && shownChainValid_) {
        // The frames sent again up to the picture on screen were cut short (a pause, a turn
        // the NVR sent nothing for): that picture is still on screen, and the NVR may send
        // them again.
        resendOnScreen_ = shownChainIds_.empty() ? 0 : shownChainIds_.size() - 1;
        resendDigests_ = shownChainDigests_;
        resendAt_ = 0;
        matchingResend_ = true;
        drained_ = true;
    }
    if (wasForward) {
        runOpen_ = wasRunOpen;
    }
    if (wasBackward && drained_) {
        // Key frames of backward play or steps back handed on and not shown yet are earlier
        // than the picture on screen: forward play never shows them, and goes on from that
        // picture rather than from the last frame handed on.
        int64_t shown = -1;
        for (IReceiveFrame* sink : sinks_) {
            const int64_t frame = sink->DropFramesNotShown();
            if (shown < 0) {
                shown = frame;
            }
        }
        if (shown >= 0 && shown != drainedShown_.id) {
            for (auto it = handed_.rbegin(); it != handed_.rend(); ++it) {
                if (it->id == shown) {
                    drainedShown_ = *it;
                    break;
                }
            }
            // The picture on screen is still a step's (the backward key frames handed since were
            // dropped before they showed): the NVR may send that step's frames again.
            const auto at = std::find(stepChainIds_.begin(), stepChainIds_.end(), shown);
            if (!matchingResend_ && stepChainValid_ && at != stepChainIds_.end()) {
                resendDigests_ = stepChainDigests_;
                resendOnScreen_ = static_cast<size_t>(at - stepChainIds_.begin());
                resendAt_ = 0;
                matchingResend_ = true;
                fromStep = true;
            }
        }
    }
    // After steps the NVR goes on from the frame it stepped to: what it sends is either those
    // frames again (matched above) or the frames after it, a key frame of the same second too.
    resumeFromShown_ = drained_ && standsAtShown_ && !(matchingResend_ && fromStep);
}

struct ServerVideo::TurnState {
    bool backward, runOpen, handedSinceTurn, runOpenAtTurn, turning, turnDropped, haveTurnPoint,
        awaitingKeyFrame, haveBackwardKey, forwardAfterBackwardKey, seekEndsRun, stepping, drained,
        standsAtShown, resumeFromShown, matchingResend, drainedByStep, skippingEarlier;
    int64_t runTime, currentRun, lastOrder, playTime;
    HandedFrame turnPoint, backwardKey, drainedShown;
    size_t resendAt;
    std::vector<uint64_t> resendDigests;
};

std::shared_ptr<const ServerVideo::TurnState> ServerVideo::SaveTurnState() {
    QOVA::ZoneGuard guard(sinkZone_);
    auto s = std::make_shared<TurnState>();
    s->backward = backward_;
    s->runOpen = runOpen_;
    s->handedSinceTurn = handedSinceTurn_;
    s->runOpenAtTurn = runOpenAtTurn_;
    s->turning = turning_;
    s->turnDropped = turnDropped_;
    s->haveTurnPoint = haveTurnPoint_;
    s->awaitingKeyFrame = awaitingKeyFrame_;
    s->haveBackwardKey = haveBackwardKey_;
    s->forwardAfterBackwardKey = forwardAfterBackwardKey_;
    s->seekEndsRun = seekEndsRun_;
    s->stepping = stepping_;
    s->drained = drained_;
    s->standsAtShown = standsAtShown_;
    s->resumeFromShown = resumeFromShown_;
    s->matchingResend = matchingResend_;
    s->drainedByStep = drainedByStep_;
    s->skippingEarlier = skippingEarlier_;
    s->runTime = runTime_;
    s->currentRun = currentRun_;
    s->lastOrder = lastOrder_;
    s->playTime = lastVideoHeaderTime_.load();
    s->turnPoint = turnPoint_;
    s->backwardKey = backwardKey_;
    s->drainedShown = drainedShown_;
    s->resendAt = resendAt_;
    s->resendDigests = resendDigests_;
    return s;
}

void ServerVideo::RestoreTurnState(const std::shared_ptr<const TurnState>& state) {
    if (!state) {
        return;
    }
    QOVA::ZoneGuard guard(sinkZone_);
    const TurnState& s = *state;
    backward_ = s.backward;
    runOpen_ = s.runOpen;
    handedSinceTurn_ = s.handedSinceTurn;
    runOpenAtTurn_ = s.runOpenAtTurn;
    turning_ = s.turning;
    turnDropped_ = s.turnDropped;
    haveTurnPoint_ = s.haveTurnPoint;
    awaitingKeyFrame_ = s.awaitingKeyFrame;
    haveBackwardKey_ = s.haveBackwardKey;
    forwardAfterBackwardKey_ = s.forwardAfterBackwardKey;
    seekEndsRun_ = s.seekEndsRun;
    stepping_ = s.stepping;
    drained_ = s.drained;
    standsAtShown_ = s.standsAtShown;
    resumeFromShown_ = s.resumeFromShown;
    matchingResend_ = s.matchingResend;
    drainedByStep_ = s.drainedByStep;
    skippingEarlier_ = s.skippingEarlier;
    runTime_ = s.runTime;
    currentRun_ = s.currentRun;
    lastOrder_ = s.lastOrder;
    turnPoint_ = s.turnPoint;
    backwardKey_ = s.backwardKey;
    drainedShown_ = s.drainedShown;
    resendAt_ = s.resendAt;
    resendDigests_ = s.resendDigests;
    lastVideoHeaderTime_.store(s.playTime);
}

void ServerVideo::BeginStep(int step) {
    if (step < 0) {
        // Back: a turn from the picture shown, whose frames are handed alone.
        BeginTurn();
        QOVA::ZoneGuard guard(sinkZone_);
        stepping_ = true;
        return;
    }
    EndTurn();
    QOVA::ZoneGuard guard(sinkZone_);
    stepping_ = true;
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
    if (stepping_ && !frame.IsKeyFrame() && !handed_.empty()) {
        // A step's answer goes on from the frame before it, in file order.
        handed.run = currentRun_;
        handed.order = lastOrder_ + 1;
    } else if (backward_) {
        // A key frame of backward play stands where forward play handed it on; one never
        // handed on forward stands alone.
        if (known != nullptr) {
            handed.run = known->run;
            handed.order = known->order;
        } else {
            handed.run = ++runsStarted_;
        }
    } else if (runOpen_ && frame.time >= runTime_) {
        handed.run = currentRun_;
        handed.order = lastOrder_ + 1;
    } else if (known != nullptr) {
        // Forward play that starts again at a key frame handed on before (after backward play
        // or steps) goes on where that frame stood.
        handed.run = known->run;
        handed.order = known->order;
    } else if (stepping_ && !seekEndsRun_ && !handed_.empty() && frame.time >= runTime_) {
        // A step forward goes on from the frame the NVR stands at: its key frame comes after
        // the last one handed on.
        handed.run = currentRun_;
        handed.order = lastOrder_ + 1;
    } else {
        handed.run = ++runsStarted_;
    }
    currentRun_ = handed.run;
    lastOrder_ = handed.order;
    runTime_ = frame.time;
    runOpen_ = !backward_;
    handedSinceTurn_ = true;
    if (handed_.size() >= kHandedKept) {
        handed_.pop_front();
    }
    handed_.push_back(handed);
}

bool ServerVideo::StartsBackwardPlayLocked(const AssembledFrame& frame, uint64_t digest) const {
    // Backward play starts at a key frame: any other frame refers to frames the codec lacks.
    if (!frame.IsKeyFrame() || frame.time > turnPoint_.time) {
        return false;
    }
    if (frame.time < turnPoint_.time) {
        return true;
    }
    // Places are compared only within the forward run that handed on the picture shown.
    if (const HandedFrame* known = FindKeyFrameLocked(digest, turnPoint_.run)) {
        return known->order <= turnPoint_.order;
    }
    return frame.sequence < turnPoint_.id;
}

bool ServerVideo::LaterThanBackwardKeyLocked(const AssembledFrame& frame, uint64_t digest) const {
    if (frame.time != backwardKey_.time) {
        // Another second: an earlier one goes on backward; a later one is an NVR that goes on
        // forward and does not turn (at the start of a recording, say), whose pictures show.
        return false;
    }
    if (digest == backwardKey_.keyDigest) {
        return false;  // the same key frame again
    }
    // Within one second places in one forward run say which comes first.
    if (const HandedFrame* known = FindKeyFrameLocked(digest, backwardKey_.run)) {
        return known->order > backwardKey_.order;
    }
    if (frame.sequence < backwardKey_.id) {
        return false;  // an NVR that numbers frames by their place: earlier
    }
    // Frames that are no key frame came after it: the NVR still plays forward from it, so a key
    // frame of its second that cannot be placed comes after it. Otherwise it is taken.
    return forwardAfterBackwardKey_;
}

bool ServerVideo::EarlierThanShownLocked(const AssembledFrame& frame, uint64_t digest) const {
    if (frame.time != drainedShown_.time) {
        return frame.time < drainedShown_.time;
    }
    if (digest == drainedShown_.keyDigest) {
        return false;
    }
    if (const HandedFrame* known = FindKeyFrameLocked(digest, drainedShown_.run)) {
        return known->order < drainedShown_.order;
    }
    // Not placed against the picture shown: it might come before it.
    return true;
}

bool ServerVideo::KnownEarlierThanShownLocked(const AssembledFrame& frame, uint64_t digest) const {
    if (frame.time != drainedShown_.time) {
        return frame.time < drainedShown_.time;
    }
    const HandedFrame* known = FindKeyFrameLocked(digest, drainedShown_.run);
    return known != nullptr && known->order < drainedShown_.order;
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

void ServerVideo::HandToSinksLocked(AssembledFrame* frame) {
    if (frame->IsKeyFrame()) {
        chain_.clear();
        chainDigests_.clear();
        chainBytes_ = 0;
        chainValid_ = true;
    }
    if (chainValid_) {
        auto copy = std::make_unique<AssembledFrame>();
        if (chain_.size() < kChainFrames && chainBytes_ + frame->length <= kChainBytes &&
            copy->CopyFrom(*frame) && copy->payload != nullptr) {
            chainBytes_ += frame->length;
            chainDigests_.push_back(PayloadDigest(*frame));
            chain_.push_back(std::move(copy));
        } else {
            chainValid_ = false;
            chain_.clear();
            chainDigests_.clear();
            chainBytes_ = 0;
        }
    }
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

void ServerVideo::ReleaseHeldLocked(bool drain) {
    if (!heldStep_) {
        return;
    }
    std::unique_ptr<AssembledFrame> frame = std::move(heldStep_);
    frame->drainAfter = drain ? 1 : 0;
    if (drain) {
        drained_ = true;
        drainedByStep_ = true;
        drainedShown_ = handed_.back();
        standsAtShown_ = true;
    }
    HandToSinksLocked(frame.get());
    if (drain) {
        KeepShownChainLocked();
        stepChainValid_ = shownChainValid_;
        stepChainDigests_ = shownChainDigests_;
        stepChainIds_ = shownChainIds_;
    }
}

void ServerVideo::KeepShownChainLocked() {
    shownChainValid_ = chainValid_ && !chain_.empty();
    shownChainDigests_ = chainDigests_;
    shownChainIds_.clear();
    for (const auto& f : chain_) {
        shownChainIds_.push_back(f->sequence);
    }
}

size_t ServerVideo::ShownInChainLocked(const std::vector<int64_t>& ids) {
    int64_t shown = -1;
    for (IReceiveFrame* sink : sinks_) {
        const int64_t frame = sink->DropFramesNotShown();
        if (shown < 0) {
            shown = frame;
        }
    }
    // The picture shown may be any frame's of the chain (with B-frames the last in display
    // order); unknown, it is the last frame's.
    for (size_t i = ids.size(); shown >= 0 && i-- > 0;) {
        if (ids[i] == shown) {
            return i;
        }
    }
    return ids.empty() ? 0 : ids.size() - 1;
}

bool ServerVideo::ReplayChainLocked() {
    if (!chainValid_ || chain_.empty() || sinks_.empty()) {
        return false;
    }
    // The chain is rebuilt from the copies as they are handed again. None of them shows: the
    // codec was drained, so the picture on screen is the last in display order it had. The
    // frames that follow may come before it in display order (an NVR that steps and plays on
    // in file order sends the B-frames after the frame it stepped to): until the codec gives
    // that picture out again, no picture shows.
    std::vector<std::unique_ptr<AssembledFrame>> chain = std::move(chain_);
    const std::vector<uint64_t> digests = chainDigests_;
    chain_.clear();
    chainDigests_.clear();
    chainBytes_ = 0;
    for (size_t i = 0; i < chain.size(); ++i) {
        AssembledFrame* frame = chain[i].get();
        frame->flushBefore = i == 0 ? 1 : 0;
        frame->decodeOnly = 1;
        frame->onScreen = i + 1 == chain.size() ? kOnScreenAsShown : 0;
        frame->drainAfter = 0;
        // Forward play goes on from this chain: its frames stand before the ones that follow
        // (their place is known when the NVR sends the key frame again, or when a turn from a
        // later picture meets it), whatever ids the NVR gives the frames that come next.
        NoteHandedLocked(*frame, frame->IsKeyFrame() ? digests[i] : 0);
        HandToSinksLocked(frame);
    }
    return chainValid_;
}

bool ServerVideo::HoldsStepFrame() {
    QOVA::ZoneGuard guard(sinkZone_);
    return heldStep_ != nullptr;
}

void ServerVideo::OnIdle() {
    QOVA::ZoneGuard guard(sinkZone_);
    if (heldStep_ && tarv::Clock().NowMs() - heldSinceMs_ >= kStepQuietMs) {
        // No further frame: the step's answer has ended, and its last picture shows now.
        ReleaseHeldLocked(true);
    }
}

void ServerVideo::DispatchFrame(AssembledFrame* frame) {
    if (frame == nullptr || frame->length == 0) {
        return;
    }
    if (IsVideoCodec(frame->codec)) {
        const uint64_t digest = PayloadDigest(*frame);
        const uint64_t keyDigest = frame->IsKeyFrame() ? digest : 0;
        QOVA::ZoneGuard guard(sinkZone_);
        // The step's answer goes on: the frame held back is followed by this one, and only the
        // answer's last picture shows.
        if (heldStep_ && stepping_) {
            heldStep_->decodeOnly = 1;
        }
        ReleaseHeldLocked(false);
        if (turning_) {
            if (!StartsBackwardPlayLocked(*frame, keyDigest)) {
                turnDropped_ = true;
                return;  // later than the picture shown: never shown
            }
            turning_ = false;
        } else if (backward_ && haveBackwardKey_ && frame->IsKeyFrame() &&
                   LaterThanBackwardKeyLocked(*frame, keyDigest)) {
            // Within a second backward play never goes forward: a later key frame is one the
            // NVR sent before it turned (forward frames, or the answer to a step) that came late.
            return;
        }
        if (backward_ && !stepping_ && !frame->IsKeyFrame()) {
            // Backward play hands key frames alone: nothing can follow them. Such a frame is
            // the NVR still playing forward from the last key frame backward play took.
            forwardAfterBackwardKey_ = haveBackwardKey_;
            return;
        }
        frame->flushBefore = 0;
        frame->drainAfter = 0;
        frame->onScreen = 0;
        frame->decodeOnly = 0;
        if (matchingResend_) {
            // Resumed: the NVR may go on from the key frame on screen, sending the frames up to
            // the picture on screen again. They give the codec its references; none shows.
            if (resendAt_ > 0 && frame->IsKeyFrame() && !resendDigests_.empty() &&
                digest == resendDigests_[0]) {
                resendAt_ = 0;  // the NVR starts again at the key frame on screen
            }
            if (resendAt_ < resendDigests_.size() && digest == resendDigests_[resendAt_] &&
                (resendAt_ > 0 || frame->IsKeyFrame())) {
                const bool last = resendAt_ + 1 == resendDigests_.size();
                frame->flushBefore = resendAt_ == 0 ? 1 : 0;
                frame->decodeOnly = resendAt_ == resendOnScreen_ ? 0 : 1;
                frame->onScreen = resendAt_ == resendOnScreen_ ? 1 : 0;
                resendShort_ = resendAt_ < resendOnScreen_;
                ++resendAt_;
                matchingResend_ = !last;
                awaitingKeyFrame_ = false;
                drained_ = false;
                resumeFromShown_ = false;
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
                                     : skippingEarlier_;
            if (resendAt_ == 0 && earlier) {
                skippingEarlier_ = true;
                return;
            }
            skippingEarlier_ = false;
            matchingResend_ = false;
            if (resendAt_ > 0) {
                // The NVR broke off the frames it sent again: the codec lacks what follows.
                awaitingKeyFrame_ = true;
            }
        }
        if (awaitingKeyFrame_ || drained_) {
            // The codec's stream has a hole, or the codec was drained: it starts afresh at a
            // key frame. Going on forward from a picture that backward play or a step showed,
            // no key frame before it starts, and that one itself, sent again, is on screen.
            if (!frame->IsKeyFrame()) {
                // A frame after the one a step showed (the NVR steps frame by frame, or plays
                // on from the frame it stepped to): the codec gets that picture's references
                // again first.
                if (awaitingKeyFrame_ || !drainedByStep_ || !ReplayChainLocked()) {
                    return;
                }
                drained_ = false;
                resumeFromShown_ = false;
            } else {
                if (resumeFromShown_ && !backward_ && !stepping_) {
                    if (EarlierThanShownLocked(*frame, keyDigest)) {
                        return;
                    }
                    frame->onScreen =
                        frame->time == drainedShown_.time && keyDigest == drainedShown_.keyDigest
                            ? 1
                            : 0;
                    resumeFromShown_ = false;
                }
                frame->flushBefore = 1;
                awaitingKeyFrame_ = false;
                drained_ = false;
            }
        }
        if (frame->IsKeyFrame() && (backward_ || stepping_)) {
            // Handed without what came before it.
            frame->flushBefore = 1;
            if (!stepping_) {
                // Backward play hands each key frame alone: its picture must come out at once.
                frame->drainAfter = 1;
            }
        }
        lastVideoHeaderTime_.store(frame->time);
        if (seekEndsRun_ && frame->IsKeyFrame()) {
            // The new place begins: the codec forgets the old place's pictures it holds, which
            // would otherwise come out among the new place's.
            frame->flushBefore = 1;
            runOpen_ = false;
            seekEndsRun_ = false;
        }
        NoteHandedLocked(*frame, keyDigest);
        if (backward_ && frame->IsKeyFrame()) {
            backwardKey_ = handed_.back();
            haveBackwardKey_ = true;
            forwardAfterBackwardKey_ = false;
        }
        if (frame->drainAfter) {
            drained_ = true;
            drainedByStep_ = false;
            drainedShown_ = handed_.back();
            standsAtShown_ = true;
        }
        resendShort_ = false;
        if (!backward_ && !stepping_) {
            stepChainValid_ = false;  // forward play moves the picture on screen on
        }
        if (stepping_) {
            // Every frame of a step's answer is decoded in order; the last is held back until
            // the answer ends, so that it can drain the codec.
            auto copy = std::make_unique<AssembledFrame>();
            if (copy->CopyFrom(*frame) && copy->payload != nullptr) {
                heldStep_ = std::move(copy);
                heldSinceMs_ = tarv::Clock().NowMs();
                return;
            }
        }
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
