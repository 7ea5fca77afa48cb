#include "media/CDecoderInterface.h"

#include <algorithm>
#include <exception>

extern "C" {
#include <libswscale/swscale.h>
}

#include "base/DebugTrace.h"
#include "media/AssembledFrame.h"
#include "media/CTarvPlayerImageData.h"
#include "media/IHardwareVideo.h"
#include "media/MediaPlugIns.h"
#include "media/OsdComposer.h"
#include "platform/Clock.h"
#include "platform/PaintTarget.h"

namespace {

// Status of a player whose stream has to be decoded from whatever frame comes next.
constexpr int kStatusDecodeAnyFrame = 4;
constexpr int kPlayerTypeCamera = 1;
// Status of a player that plays backward.
constexpr int kStatusBackward = 3;
// Image numbers of the marker screens: a picture without video.
constexpr int32_t kFirstMarkerImage = 256;
constexpr int32_t kLastMarkerImage = 259;

bool IsPlaybackType(int type) {
    return type >= 3 && type <= 5;
}

}  // namespace

CDecoderInterface::CDecoderInterface(Owner* owner)
    : owner_(owner), dateFormat_(tarv::osd::UserShortDateFormat()) {
    // Without a window the renderer only decodes and hands out pictures.
    if (WindowValid()) {
        StartTimerThread();
        StartPaintTimer();
    }
}

CDecoderInterface::~CDecoderInterface() {
    StopTimerThread();
    {
        QOVA::ZoneGuard guard(interfaceLock_);
        DeleteDecoderLocked();
        heldPicture_.reset();
    }
    // The timer thread has ended: nothing paints any more.
    composer_.reset();
    {
        std::lock_guard<std::mutex> guard(paintTargetLock_);
        paintTarget_.reset();
    }
    sws_freeContext(imageScaler_);
    sws_freeContext(rgbScaler_);
    sws_freeContext(d3dScaler_);
}

TarvWindow CDecoderInterface::OwnerWindow() {
    return owner_ ? owner_->GetWindow() : 0;
}

int CDecoderInterface::OwnerStatus() {
    return owner_ ? owner_->GetStatus() : 0;
}

bool CDecoderInterface::WindowValid() {
    // The painter adds its own check that the window still exists on the display.
    return OwnerWindow() != 0;
}

void CDecoderInterface::SetVideoDecoderFactory(CDecoder::VideoDecoderFactory factory) {
    QOVA::ZoneGuard guard(interfaceLock_);
    factory_ = std::move(factory);
}

bool CDecoderInterface::HasDecoder() {
    QOVA::ZoneGuard guard(interfaceLock_);
    return decoder_ != nullptr;
}

void CDecoderInterface::DeleteDecoderLocked() {
    if (!decoder_) {
        return;
    }
    decoder_->DetachPainter();
    decoder_->Stop();
    decoder_.reset();
    decoderCodec_ = CODEC_NONE;
}

void CDecoderInterface::ReceiveFrame(AssembledFrame* frame) {
    if (frame == nullptr) {
        return;
    }
    if (SkipFrames.load()) {
        // Frames after a skipped one refer to it: decoding resumes at a key frame.
        if (IsVideoCodec(frame->codec)) {
            framesSkipped_ = true;
        }
        return;
    }
    // Sinks get video only; anything else would replace the video decoder by one that can
    // show nothing, and an empty record carries no frame.
    if (!IsVideoCodec(frame->codec) || frame->length == 0 || frame->payload == nullptr) {
        return;
    }
    QOVA::ZoneGuard guard(interfaceLock_);
    // A codec change gets a new decoder; the old one is stopped before the first new frame is
    // queued, so no two decoders ever decode the stream at once. The comparison is with the
    // codec the decoder was opened for: a decoder that failed to open keeps its place.
    if (decoder_ && decoderCodec_ != frame->codec) {
        DeleteDecoderLocked();
    }
    if (!decoder_) {
        const int mode = owner_ ? owner_->GetRenderMode() : DECODER_FFMPEG_SW;
        auto decoder = std::make_unique<CDecoder>();
        if (factory_) {
            decoder->SetVideoDecoderFactory(factory_);
        }
        decoder->SetWindow(OwnerWindow());
        decoder->SetDecoderType(mode);
        {
            QOVA::ZoneGuard objectGuard(decoder->DecoderObjectLock());
            if (CDecoderObj* object = decoder->DecoderObject()) {
                object->SetRenderToWindow(mode == DECODER_HARDWARE);
            }
        }
        decoder->OpenCodec(frame->codec);
        {
            QOVA::ZoneGuard objectGuard(decoder->DecoderObjectLock());
            if (CDecoderObj* object = decoder->DecoderObject()) {
                object->SetPainter(this);
            }
        }
        decoder_ = std::move(decoder);
        decoderCodec_ = frame->codec;
        renderModeInUse_ = mode;
    }
    if (OwnerStatus() != kStatusDecodeAnyFrame) {
        PushVideoLocked(*frame);
        return;
    }
    // While the stream must restart anywhere, any frame may start decoding and every key frame
    // must give a picture. The flags go into the decoder's copy only: the record belongs to the
    // source, which reuses it for its next frame, so it gets its own values back at once.
    const uint8_t startHere = frame->startHere;
    const uint8_t pictureOptional = frame->pictureOptional;
    if (frame->IsKeyFrame()) {
        frame->pictureOptional = 0;
    } else {
        frame->startHere = 1;
    }
    PushVideoLocked(*frame);
    frame->startHere = startHere;
    frame->pictureOptional = pictureOptional;
}

void CDecoderInterface::PushVideoLocked(AssembledFrame& frame) {
    if (framesSkipped_.exchange(false)) {
        awaitingKeyFrame_ = true;
    }
    // A frame that lost packets of its own is never decoded; after a loss only a key frame
    // starts decoding again (even where any frame may start a stream: its references are gone).
    const bool usable =
        frame.lossMark != kLossWithin &&
        (frame.IsKeyFrame() || (!awaitingKeyFrame_ && frame.lossMark != kLossBefore));
    if (!usable || !decoder_->PushFrame(frame)) {
        DropVideoLocked();
        return;
    }
    if (awaitingKeyFrame_) {
        awaitingKeyFrame_ = false;
        DebugTrace("[smooth] Drop %u video Frames up to a key frame\r\n", dropRun_);
        dropRun_ = 0;
    }
}

void CDecoderInterface::DropVideoLocked() {
    awaitingKeyFrame_ = true;
    ++dropRun_;
    videoFramesDropped_.fetch_add(1);
}

std::shared_ptr<const PictureSnapshot> CDecoderInterface::CurrentSnapshotLocked() {
    if (heldPicture_) {
        return heldPicture_;
    }
    return decoder_ ? decoder_->CurrentPicture() : nullptr;
}

std::shared_ptr<const PictureSnapshot> CDecoderInterface::CurrentSnapshot() {
    std::shared_ptr<const PictureSnapshot> picture;
    {
        QOVA::ZoneGuard guard(interfaceLock_);
        picture = CurrentSnapshotLocked();
    }
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(hookLock_);
        hook = pictureTakenHook_;
    }
    if (hook && picture) {
        hook();
    }
    return picture;
}

void CDecoderInterface::SetPictureTakenHookForTest(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(hookLock_);
    pictureTakenHook_ = std::move(hook);
}

CTarvPlayerImageData* CDecoderInterface::GetCurrentImage() {
    const std::shared_ptr<const PictureSnapshot> picture = CurrentSnapshot();
    if (!picture) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(imageOutLock_);
    if (!imageOut_) {
        imageOut_ = std::make_unique<CTarvPlayerImageData>();
    }
    // The same picture asked for again is not copied again.
    if (imageOutSerial_ != picture->Serial()) {
        imageOutSerial_ = 0;
        if (!picture->CopyTo(*imageOut_, &imageScaler_)) {
            return nullptr;
        }
        imageOutSerial_ = picture->Serial();
    }
    return imageOut_.get();
}

CTarvPlayerImageRGBData* CDecoderInterface::GetCurrentImageRGB(int bits) {
    if (bits != 24 && bits != 32) {
        return nullptr;
    }
    const std::shared_ptr<const PictureSnapshot> picture = CurrentSnapshot();
    if (!picture) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(rgbOutLock_);
    if (!rgbOut_) {
        rgbOut_ = std::make_unique<CTarvPlayerImageRGBData>();
    }
    if (rgbOutSerial_ != picture->Serial() || rgbOutBits_ != bits) {
        rgbOutSerial_ = 0;
        if (!rgbScratch_) {
            rgbScratch_ = std::make_unique<CTarvPlayerImageData>();
        }
        if (!picture->ToRGB(*rgbOut_, bits / 8, *rgbScratch_, &rgbScaler_)) {
            return nullptr;
        }
        rgbOutSerial_ = picture->Serial();
        rgbOutBits_ = bits;
    }
    return rgbOut_.get();
}

bool CDecoderInterface::CopyCurrentImage(CTarvPlayerImageData& out) {
    const std::shared_ptr<const PictureSnapshot> picture = CurrentSnapshot();
    if (!picture) {
        return false;
    }
    SwsContext* scaler = nullptr;
    const bool copied = picture->CopyTo(out, &scaler);
    sws_freeContext(scaler);
    return copied;
}

int CDecoderInterface::RenderModeInUse() {
    return renderModeInUse_.load();
}

void CDecoderInterface::ApplyRenderModeLocked(int mode) {
    if (!decoder_) {
        return;
    }
    decoder_->SetWindow(OwnerWindow());
    decoder_->SetDecoderType(mode);
    QOVA::ZoneGuard objectGuard(decoder_->DecoderObjectLock());
    if (CDecoderObj* object = decoder_->DecoderObject()) {
        object->SetRenderToWindow(mode == DECODER_HARDWARE);
        object->SetPainter(this);
    }
}

void CDecoderInterface::SetRenderMode(int mode) {
    if (OwnerStatus() == kStatusDecodeAnyFrame) {
        // A stream that restarts anywhere is decoded in software.
        mode = DECODER_FFMPEG_SW;
        if (renderModeInUse_.load() == DECODER_FFMPEG_SW) {
            return;
        }
    } else if (mode != DECODER_NONE && mode == renderModeInUse_.load()) {
        return;
    }
    QOVA::ZoneGuard guard(interfaceLock_);
    ApplyRenderModeLocked(mode);
    renderModeInUse_ = mode;
}

void CDecoderInterface::HoldPicture(bool keep) {
    // With a window the painter keeps drawing the decoder's last picture.
    const bool window = WindowValid();
    if (window) {
        StopPaintTimer();
        keep = true;
    }
    {
        QOVA::ZoneGuard guard(interfaceLock_);
        heldPicture_.reset();
        SetRenderMode(DECODER_FFMPEG_SW);
        if (!keep && decoder_) {
            // The decoded picture itself is held: it never changes, so no copy is needed.
            heldPicture_ = decoder_->CurrentPicture(&heldFrame_);
        }
    }
    if (window) {
        StartPaintTimer();
    }
}

void CDecoderInterface::ReleasePicture() {
    const bool window = WindowValid();
    if (window) {
        StopPaintTimer();
    }
    {
        QOVA::ZoneGuard guard(interfaceLock_);
        heldPicture_.reset();
        SetRenderMode(owner_ ? owner_->GetRenderMode() : DECODER_FFMPEG_SW);
    }
    if (window) {
        StartPaintTimer();
    }
}

int64_t CDecoderInterface::DropFramesNotShown() {
    QOVA::ZoneGuard guard(interfaceLock_);
    if (!decoder_) {
        return -1;
    }
    bool hole = false;
    const int64_t published = decoder_->DropQueued(&hole);
    if (hole) {
        // The codec's stream lost the frames it was still to get: it goes on at a key frame.
        awaitingKeyFrame_ = true;
    }
    return heldPicture_ ? heldFrame_ : published;
}

int64_t CDecoderInterface::ShownFrame() {
    QOVA::ZoneGuard guard(interfaceLock_);
    if (heldPicture_) {
        return heldFrame_;
    }
    int64_t frame = -1;
    if (decoder_) {
        decoder_->CurrentPicture(&frame);
    }
    return frame;
}

int CDecoderInterface::QueuedFrames() {
    QOVA::ZoneGuard guard(interfaceLock_);
    return decoder_ ? decoder_->QueuedFrames() : 0;
}

bool CDecoderInterface::ZoomIn(int step) {
    int level = ZoomLevel.load();
    while (!ZoomLevel.compare_exchange_weak(level, tarv::render::ZoomInLevel(level, step))) {
    }
    return true;
}

bool CDecoderInterface::ZoomOut(int step) {
    int level = ZoomLevel.load();
    while (!ZoomLevel.compare_exchange_weak(level, tarv::render::ZoomOutLevel(level, step))) {
    }
    return true;
}

bool CDecoderInterface::SetViewCenter(int x, int y, int flag) {
    if (!WindowValid()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(viewLock_);
    if (flag == 0) {
        dragAnchor_ = {x, y};
    } else {
        viewCentre_ = tarv::render::DragViewCentre(sourceWindow_, dragAnchor_, x, y);
    }
    return true;
}

tarv::render::Rect CDecoderInterface::UpdateSourceWindow(int w, int h) {
    std::lock_guard<std::mutex> guard(viewLock_);
    const auto zoom = tarv::render::ComputeZoomWindow(ZoomLevel.load(), w, h, viewCentre_);
    sourceWindow_ = zoom.source;
    viewCentre_ = zoom.centre;
    return zoom.source;
}

void CDecoderInterface::UpdateLayout(bool keepAspect, int w, int h) {
    std::lock_guard<std::mutex> guard(viewLock_);
    pictureRect_ = tarv::render::LetterboxLayout(keepAspect, w, h, clientRect_);
}

tarv::render::Rect CDecoderInterface::PictureRect() {
    std::lock_guard<std::mutex> guard(viewLock_);
    return pictureRect_;
}

tarv::render::Rect CDecoderInterface::SourceWindow() {
    std::lock_guard<std::mutex> guard(viewLock_);
    return sourceWindow_;
}

tarv::render::Point CDecoderInterface::ViewCentre() {
    std::lock_guard<std::mutex> guard(viewLock_);
    return viewCentre_;
}

tarv::render::Point CDecoderInterface::DragAnchor() {
    std::lock_guard<std::mutex> guard(viewLock_);
    return dragAnchor_;
}

void CDecoderInterface::SetPictureSize(int w, int h) {
    std::lock_guard<std::mutex> guard(viewLock_);
    pictureWidth_ = w;
    pictureHeight_ = h;
}

void CDecoderInterface::SetClientRect(const tarv::render::Rect& client) {
    std::lock_guard<std::mutex> guard(viewLock_);
    clientRect_ = client;
}

OsdSettings CDecoderInterface::GetOsdSettings() {
    std::lock_guard<std::mutex> guard(osdLock_);
    return osd_;
}

void CDecoderInterface::Resize() {
    if (!WindowValid()) {
        return;
    }
    // Stopped outside interfaceLock_: a tick in progress may be waiting for it.
    StopTimerThread();
    {
        QOVA::ZoneGuard guard(interfaceLock_);
        if (decoder_) {
            QOVA::ZoneGuard objectGuard(decoder_->DecoderObjectLock());
            if (CDecoderObj* object = decoder_->DecoderObject()) {
                object->RequestReset();
            }
        }
    }
    int w = 0;
    int h = 0;
    {
        std::lock_guard<std::mutex> guard(viewLock_);
        w = pictureWidth_;
        h = pictureHeight_;
    }
    if (owner_ != nullptr && owner_->PaintsWithDirect3D()) {
        // The pooled renderers are made for window sizes: the next paint makes one anew.
        if (IHardwareVideo* hardware = InstalledHardwareVideo()) {
            hardware->ClearPool();
        }
    }
    UpdateLayout(KeepAspect.load(), w, h);
    // The next tick reads the window's size again, remakes the composition and the fonts and
    // lays the picture out for it.
    relayoutRequested_ = true;
    StartTimerThread();
    StartPaintTimer();
}

bool CDecoderInterface::HasPaintTimer() {
    std::lock_guard<std::mutex> guard(timerListLock_);
    return std::any_of(timerList_.begin(), timerList_.end(),
                       [](const TimerEntry& entry) { return entry.id == kPaintTimerId; });
}

void CDecoderInterface::StartPaintTimer() {
    {
        std::lock_guard<std::mutex> guard(timerListLock_);
        bool found = false;
        for (TimerEntry& entry : timerList_) {
            if (entry.id == kPaintTimerId) {
                entry.periodMs = kPaintPeriodMs;
                found = true;
            }
        }
        if (!found) {
            timerList_.push_back({kPaintTimerId, kPaintPeriodMs, 0});
        }
    }
    // The timer thread gives a new timer its first deadline at once.
    timerWake_.Set();
}

void CDecoderInterface::StopPaintTimer() {
    std::lock_guard<std::mutex> guard(timerListLock_);
    auto it = std::find_if(timerList_.begin(), timerList_.end(),
                           [](const TimerEntry& entry) { return entry.id == kPaintTimerId; });
    if (it != timerList_.end()) {
        timerList_.erase(it);
    }
}

void CDecoderInterface::StartTimerThread() {
    std::lock_guard<std::mutex> guard(timerThreadLock_);
    if (timerThread_.joinable()) {
        return;
    }
    timerStopRequest_ = false;
    timerThreadRunning_ = true;
    timerThread_ = std::thread([this] { ThreadTimer(); });
}

void CDecoderInterface::StopTimerThread() {
    std::lock_guard<std::mutex> guard(timerThreadLock_);
    if (!timerThread_.joinable()) {
        return;
    }
    timerStopRequest_ = true;
    timerWake_.Set();
    if (timerThread_.get_id() == std::this_thread::get_id()) {
        // A thread never joins itself; a later stop from another thread reaps it.
        return;
    }
    timerThread_.join();
    timerThreadRunning_ = false;
    timerStopRequest_ = false;
}

void CDecoderInterface::ThreadTimer() {
    // Without a timer the thread looks at the list again at least this often (a timer added
    // wakes it at once).
    constexpr uint64_t kIdleWaitMs = 1000;
    std::vector<TimerEntry> due;
    while (!timerStopRequest_.load()) {
        const uint64_t now = tarv::Clock().NowMs();
        due.clear();
        {
            std::lock_guard<std::mutex> guard(timerListLock_);
            for (TimerEntry& entry : timerList_) {
                if (entry.dueMs == 0) {
                    entry.dueMs = now + static_cast<uint64_t>(std::max(entry.periodMs, 1));
                } else if (entry.dueMs <= now) {
                    due.push_back(entry);
                }
            }
        }
        // Timers run outside the list lock, so a timer may start or stop timers.
        for (const TimerEntry& entry : due) {
            OnTimer(entry.id);
        }
        const uint64_t after = tarv::Clock().NowMs();
        uint64_t wait = kIdleWaitMs;
        {
            std::lock_guard<std::mutex> guard(timerListLock_);
            for (TimerEntry& entry : timerList_) {
                // The entries that ticked (not one started again meanwhile) move on by their
                // period, past the deadlines the ticks took.
                const bool ticked = std::any_of(due.begin(), due.end(), [&](const TimerEntry& d) {
                    return d.id == entry.id && d.dueMs == entry.dueMs;
                });
                if (ticked) {
                    entry.dueMs =
                        tarv::render::NextTimerDeadline(entry.dueMs, entry.periodMs, after);
                }
                if (entry.dueMs != 0) {
                    wait = std::min(wait, entry.dueMs > after ? entry.dueMs - after : 0);
                }
            }
        }
        if (wait > 0) {
            tarv::Clock().WaitMs(timerWake_, static_cast<int64_t>(wait));
        }
    }
    DebugTrace("CDecoderInterface ThreadTimer Finsh\n");
}

void CDecoderInterface::OnTimer(int id) {
    if (id != kPaintTimerId || owner_ == nullptr) {
        return;
    }
    const int type = owner_->GetPlayerType();
    const bool session = owner_->HasSession();
    int64_t time = 0;
    if (type == kPlayerTypeCamera && session) {
        time = owner_->GetLiveTime();
    } else if (IsPlaybackType(type) && session && owner_->GetStatus() != 0) {
        time = owner_->GetPlayTime();
    }
    if (time != 0) {
        playTime_ = time;
    }
    int32_t image = 1;
    if (IsPlaybackType(type) && session) {
        image = imageID_.load();
        owner_->GetImageID(&image);
    }
    imageID_ = image;
    if (image == -1) {
        return;
    }
    std::string tag;
    if (ShowAudioTag.load()) {
        owner_->GetAudioDecoderInfo(&tag);
    }
    ModifyOsdSettings([&tag](OsdSettings& osd) { osd.audioDecoderTag = std::move(tag); });
    if (renderModeInUse_.load() == DECODER_HARDWARE) {
        // The hardware decoder presents its own pictures.
        return;
    }
    PaintTick();
}

void CDecoderInterface::SetPaintTargetForTest(std::shared_ptr<tarv::PaintTarget> target) {
    std::lock_guard<std::mutex> guard(paintTargetLock_);
    paintTarget_ = std::move(target);
}

void CDecoderInterface::SetTimedTexts(SharedPosTexts pos, SharedLines gps, SharedLines metadata) {
    // The paint thread keeps whatever lists it took until its tick ends; the last holder of a
    // replaced list frees it, outside the lock.
    std::lock_guard<std::mutex> guard(timedTextLock_);
    posTexts_.swap(pos);
    gpsTexts_.swap(gps);
    metadataTexts_.swap(metadata);
}

CDecoderInterface::SharedPosTexts CDecoderInterface::PosTexts() {
    std::lock_guard<std::mutex> guard(timedTextLock_);
    return posTexts_;
}

CDecoderInterface::SharedLines CDecoderInterface::GpsTexts() {
    std::lock_guard<std::mutex> guard(timedTextLock_);
    return gpsTexts_;
}

CDecoderInterface::SharedLines CDecoderInterface::MetadataTexts() {
    std::lock_guard<std::mutex> guard(timedTextLock_);
    return metadataTexts_;
}

void CDecoderInterface::UpdateFonts(OsdSettings& osd, int clientHeight) {
    const tarv::osd::FontHeights heights =
        tarv::osd::ComputeFontHeights(osd.font1Size, osd.font2Size, clientHeight);
    if (heights == fontHeights_ && osd.font1Face == fontFace_) {
        return;
    }
    // Both fonts take font 1's face, as they are always made together.
    composer_->SetFonts(osd.font1Face, heights.line, osd.font1Face, heights.subtitle);
    fontHeights_ = heights;
    fontFace_ = osd.font1Face;
    osd.font1LineHeight = heights.line;
    osd.font2LineHeight = heights.subtitle;
    const std::string face = osd.font1Face;
    ModifyOsdSettings([&](OsdSettings& stored) {
        stored.font2Face = face;
        stored.font1LineHeight = heights.line;
        stored.font2LineHeight = heights.subtitle;
    });
}

void CDecoderInterface::BuildOsd(OsdSettings& osd, bool keepSubtitle, OsdComposer::Scene& scene,
                                 std::string* rawTime) {
    const int64_t playTime = playTime_.load();
    std::shared_ptr<const std::vector<PosTextEntry>> pos;
    std::shared_ptr<const TimedTextList> gps;
    std::shared_ptr<const TimedTextList> metadata;
    {
        std::lock_guard<std::mutex> guard(timedTextLock_);
        pos = posTexts_;
        gps = gpsTexts_;
        metadata = metadataTexts_;
    }
    static const std::vector<PosTextEntry> kNoPos;
    static const TimedTextList kNoLines;

    std::string name;
    if (osd.showServerName || osd.showCameraName || osd.showTimeZone) {
        float zone = 0.0f;
        const bool haveZone = owner_->GetTimeZone(&zone);
        name = tarv::osd::BuildNameLine(osd, owner_->GetServerName(), owner_->GetCameraName(),
                                        haveZone ? std::optional<float>(zone) : std::nullopt);
    }
    std::string time;
    if (osd.showDateTime && playTime > 0) {
        time =
            tarv::osd::BuildTimeLine(osd, playTime, owner_->IsTarvgFormatFrameTime(), dateFormat_);
    }
    const bool textShown = tarv::osd::AnyLineSwitchOn(osd);
    if (!textShown) {
        recordText_.clear();
        recordTextFor_ = INT64_MIN;
    } else if (playTime != recordTextFor_) {
        recordTextFor_ = playTime;
        recordText_ = tarv::osd::RecordTextAt(playTime, gps ? *gps : kNoLines,
                                              metadata ? *metadata : kNoLines);
    }
    if (!keepSubtitle) {
        if (!osd.showSubtitles) {
            subtitleText_.clear();
            subtitleFor_ = INT64_MIN;
        } else if (playTime != subtitleFor_) {
            subtitleFor_ = playTime;
            const bool backward = owner_->GetStatus() == kStatusBackward;
            subtitleText_ = tarv::osd::SubtitleTextAt(playTime, backward, pos ? *pos : kNoPos);
        }
    }
    if (rawTime != nullptr) {
        *rawTime = time;
    }
    std::vector<std::string> lines =
        tarv::osd::CollectLines(name, time, recordText_, osd.audioDecoderTag);
    const std::string shownTime = (!time.empty() && !osd.audioDecoderTag.empty())
                                      ? "(SW_RGB/" + osd.audioDecoderTag + ") " + time
                                      : time;
    ModifyOsdSettings([&](OsdSettings& stored) {
        stored.nameLine = name;
        stored.timeLine = shownTime;
        stored.recordTextLine = recordText_;
        stored.subtitleText = subtitleText_;
        stored.textShown = textShown;
    });

    const tarv::render::Rect picture = PictureRect();
    scene.lineBoxes = tarv::osd::LineBoxes(static_cast<int32_t>(lines.size()), osd.position,
                                           picture, fontHeights_.line);
    scene.lineColour = osd.font1Colour;
    if (!subtitleText_.empty()) {
        scene.subtitleBox =
            tarv::osd::SubtitleBox(scene.lineBoxes, osd.position, picture, fontHeights_.line,
                                   fontHeights_.subtitle, subtitleText_);
        scene.subtitle = subtitleText_;
        scene.subtitleColour = osd.font2Colour;
    }
    scene.lines = std::move(lines);
}

void CDecoderInterface::PaintTick() {
    const TarvWindow window = OwnerWindow();
    if (window == 0) {
        presentedWindow_ = 0;
        return;
    }
    std::shared_ptr<tarv::PaintTarget> target;
    {
        std::lock_guard<std::mutex> guard(paintTargetLock_);
        if (!paintTarget_) {
            paintTarget_ = tarv::MakeXcbPaintTarget();
        }
        target = paintTarget_;
    }
    const int32_t shownImage = imageID_.load();
    const bool markerScreen = shownImage >= kFirstMarkerImage && shownImage <= kLastMarkerImage;
    if (!markerScreen && owner_->PaintsWithDirect3D() && PaintWithD3D9(window, *target)) {
        // The window shows the pooled renderer's paint, not the composition.
        presentedWindow_ = 0;
        return;
    }
    if (!composer_) {
        composer_ = std::make_unique<OsdComposer>();
    }
    // The window is asked about (one round trip) when the paint is laid out for it and when a
    // paint goes to it; a tick that finds nothing to change asks nothing.
    bool asked = false;
    if (relayoutRequested_.load() || composer_->Surface() == nullptr) {
        // A window that is gone (or a display that is missing) draws nothing this tick.
        int width = 0;
        int height = 0;
        if (!target->WindowSize(window, &width, &height) || width <= 0 || height <= 0) {
            presentedWindow_ = 0;
            return;
        }
        asked = true;
        relayoutRequested_ = false;
        if (!composer_->Resize(width, height)) {
            relayoutRequested_ = true;
            return;
        }
        SetClientRect({0, 0, composer_->Width(), composer_->Height()});
        int w = 0;
        int h = 0;
        {
            std::lock_guard<std::mutex> guard(viewLock_);
            w = pictureWidth_;
            h = pictureHeight_;
        }
        UpdateLayout(KeepAspect.load(), w, h);
        fontHeights_ = {0, 0};
    }
    OsdSettings osd = GetOsdSettings();
    UpdateFonts(osd, composer_->Height());

    OsdComposer::Scene scene;
    const int32_t image = imageID_.load();
    if (image >= kFirstMarkerImage && image <= kLastMarkerImage) {
        // A stretch without pictures: black, the lines with the subtitle as last built, the
        // border, no dot.
        BuildOsd(osd, true, scene);
        scene.border = ActiveView.load();
        PresentScene(window, *target, asked, std::move(scene));
        return;
    }
    bool source = false;
    std::shared_ptr<const PictureSnapshot> picture;
    {
        QOVA::ZoneGuard guard(interfaceLock_);
        source = decoder_ != nullptr || heldPicture_ != nullptr;
        picture = CurrentSnapshotLocked();
    }
    if (!source) {
        // Nothing decodes into this player yet: its window is left as it is.
        return;
    }
    if (picture) {
        const int w = picture->Width();
        const int h = picture->Height();
        bool changed = false;
        {
            std::lock_guard<std::mutex> guard(viewLock_);
            changed = w != pictureWidth_ || h != pictureHeight_;
            pictureWidth_ = w;
            pictureHeight_ = h;
        }
        if (changed) {
            UpdateLayout(KeepAspect.load(), w, h);
        }
        scene.source = UpdateSourceWindow(w, h);
        scene.dest = PictureRect();
        scene.picture = std::move(picture);
    }
    BuildOsd(osd, false, scene);
    scene.recordingDot = osd.recordingDot;
    scene.border = ActiveView.load();
    PresentScene(window, *target, asked, std::move(scene));
}

void CDecoderInterface::PresentScene(TarvWindow window, tarv::PaintTarget& target, bool asked,
                                     OsdComposer::Scene scene) {
    // The picture is scaled only when it, its place or the overlay changed; a window that lost
    // its paint, or one that has not been given it for a while (a host may have drawn over it
    // without the server telling), gets the same composition again.
    const bool composed = composer_->Compose(std::move(scene));
    const bool exposed = target.TakeExposed(window);
    ++ticksSincePresent_;
    if (!composed && !exposed && window == presentedWindow_ &&
        ticksSincePresent_ < kRepresentTicks) {
        ++paintTicks_;
        return;
    }
    int width = 0;
    int height = 0;
    if (!asked && (!target.WindowSize(window, &width, &height) || width <= 0 || height <= 0)) {
        presentedWindow_ = 0;
        return;
    }
    if (target.Present(window, composer_->Surface())) {
        presentedWindow_ = window;
        ticksSincePresent_ = 0;
        ++paints_;
        ++paintTicks_;
    } else {
        presentedWindow_ = 0;
    }
}

bool CDecoderInterface::PaintWithD3D9(TarvWindow window, tarv::PaintTarget& target) {
    bool source = false;
    std::shared_ptr<const PictureSnapshot> picture;
    {
        QOVA::ZoneGuard guard(interfaceLock_);
        source = decoder_ != nullptr || heldPicture_ != nullptr;
        picture = CurrentSnapshotLocked();
    }
    if (!source) {
        return false;
    }
    int width = 0;
    int height = 0;
    if (!target.WindowSize(window, &width, &height) || width <= 0 || height <= 0) {
        // A window without area shows nothing this tick.
        return true;
    }
    if (!picture) {
        // Nothing decoded yet: the window is left as it is.
        return true;
    }
    const int w = picture->Width();
    const int h = picture->Height();
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(viewLock_);
        changed = w != pictureWidth_ || h != pictureHeight_;
        pictureWidth_ = w;
        pictureHeight_ = h;
    }
    if (changed) {
        UpdateLayout(KeepAspect.load(), w, h);
    }
    if (!d3dPicture_) {
        d3dPicture_ = std::make_unique<CTarvPlayerImageData>();
    }
    if (!picture->CopyTo(*d3dPicture_, &d3dScaler_)) {
        return false;
    }
    picture.reset();

    // The record as the pooled renderer reads it: line heights for this window, the lines
    // without the software tag (the renderer tags the time line itself), the active border and
    // the zoom window with its edges on even pixels.
    OsdSettings osd = GetOsdSettings();
    const tarv::osd::FontHeights heights =
        tarv::osd::ComputeFontHeights(osd.font1Size, osd.font2Size, height);
    osd.font1LineHeight = heights.line;
    osd.font2LineHeight = heights.subtitle;
    fontHeights_ = heights;
    OsdComposer::Scene unused;
    std::string time;
    BuildOsd(osd, false, unused, &time);
    osd = GetOsdSettings();
    osd.font1LineHeight = heights.line;
    osd.font2LineHeight = heights.subtitle;
    osd.timeLine = time;
    osd.activeBorder = ActiveView.load();
    if (osd.activeBorder) {
        osd.borderColour = OsdSettings::kActiveBorderColour;
    }
    const tarv::render::Rect zoom = UpdateSourceWindow(w, h);
    const int32_t crop[4] = {(zoom.x + 1) & ~1, (zoom.y + 1) & ~1, (zoom.x + zoom.width) & ~1,
                             (zoom.y + zoom.height) & ~1};
    osd.zoomCropLeft = crop[0];
    osd.zoomCropTop = crop[1];
    osd.zoomCropRight = crop[2];
    osd.zoomCropBottom = crop[3];
    osd.fill = !KeepAspect.load();
    std::copy(std::begin(crop), std::end(crop), d3dPicture_->crop);
    d3dPicture_->fill = osd.fill ? 1 : 0;
    IHardwareVideo* hardware = InstalledHardwareVideo();
    if (hardware == nullptr ||
        hardware->PaintThroughPool(window, width, height, osd, *d3dPicture_) != 0) {
        return false;
    }
    ++paints_;
    ++paintTicks_;
    return true;
}
