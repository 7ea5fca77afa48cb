// The per-player renderer: the frame sink that a player attaches to its receiver or playback
// stream. It keeps one CDecoder for the stream's codec, pushes every video frame into it, hands
// the current picture out as copies, holds a picture while the player is paused, and keeps the
// player's zoom, view centre, layout and on-screen display settings. A player with a window gets
// a timer thread that ticks the 20 ms paint timer; the painting itself lives in PaintTick.
// Timers tick on deadlines of tarv::Clock(): each deadline is one period after the one before,
// whatever a tick costs, and deadlines a slow tick ran past are skipped, never made up in a
// burst. The timer thread sleeps through that clock, so a test's clock drives it.
//
// Threads:
// - ReceiveFrame runs on a frame source's receive thread (under that receiver's sink zone).
// - The timer thread (only while the owner has a window) runs OnTimer for every due timer.
// - Every other call comes from the owner's (host's) threads.
// - The decoder's own decode thread publishes each new picture on the decoder.
//
// Locks, in the order they are taken:
// - interfaceLock_ guards the decoder pointer, the held picture and the render mode in use. It
//   is held for the whole of ReceiveFrame (decoder replacement and push), for pause and resume,
//   and for taking the current picture, which is only a reference to an immutable snapshot
//   (never a copy, never a wait for a decode).
// - then the owner's lock (inside Owner::GetWindow), then the decoder's object lock (to set up
//   the decoder object). Taking the current picture takes the decoder's published-picture lock,
//   a leaf that the decode thread holds for a pointer swap only.
// - imageOutLock_ and rgbOutLock_ guard the pictures handed out by GetCurrentImage and by
//   GetCurrentImageRGB. They are taken after the snapshot was taken and interfaceLock_ left, and
//   the copy or conversion runs under them alone: a host pulling pictures never holds up the
//   receive thread's delivery.
// - viewLock_ (layout and zoom state), timerListLock_ (timer list), osdLock_ (OSD record),
//   hookLock_ (the test hook), timedTextLock_ (the timed texts), paintTargetLock_ (the paint
//   target pointer) and timerThreadLock_ (the thread object) are leaves: nothing else is called
//   while one is held.
// - The timer thread calls OnTimer outside timerListLock_, and stopping the timer thread never
//   happens under interfaceLock_, so a paint that takes interfaceLock_ cannot deadlock a stop.
// - The owner must never wait for interfaceLock_ while it holds its own lock, and never calls
//   Resize or deletes the renderer under its own lock (both wait for the timer thread, whose
//   ticks ask the owner for its state).
//
// Pictures handed out: GetCurrentImage and GetCurrentImageRGB each refill one object of their
// own, which stays valid and unchanged until the next call of the same getter or the renderer's
// end; a call of the other getter leaves it alone. CopyCurrentImage fills a caller's picture.
//
// Painting (players with a window): every tick of the paint timer asks the paint target for the
// window (its id is read afresh each tick, so a window that changed between ticks is painted
// from then on), composes the paint off screen (OsdComposer) and hands it to the target in one
// piece. A tick whose paint would be the one the window shows already (same picture, layout,
// texts and window, and no expose) composes and sends nothing and does not ask the display
// about the window; the window gets its paint again at least every kRepresentTicks ticks all
// the same. The target (an X connection of the renderer's
// own) and the composer are used by the timer thread only. The current picture is taken under
// interfaceLock_ as a reference to its immutable snapshot; the scaling, the text and the copy to
// the window run with no lock held, so the receive thread never waits for a paint. The OSD setters
// only store values under osdLock_; fonts are made again on the timer thread when the sizes or the
// window changed. The timed texts are immutable lists that the owner replaces as a whole under
// timedTextLock_.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/QOVA_CRITICAL_ZONE.h"
#include "media/CDecoder.h"
#include "media/CDecoderObj.h"
#include "media/IPainter.h"
#include "media/IReceiveFrame.h"
#include "media/OsdComposer.h"
#include "media/OsdSettings.h"
#include "media/OsdText.h"
#include "media/PictureSnapshot.h"
#include "media/PosTextEntry.h"
#include "media/RendererLayout.h"
#include "media/TimedTextList.h"
#include "platform/Event.h"

class CTarvPlayerImageData;
class CTarvPlayerImageRGBData;
struct SwsContext;
namespace tarv {
class PaintTarget;
}

class CDecoderInterface : public IReceiveFrame, public IPainter {
  public:
    // What the renderer needs of its player. Called from the receive thread, the timer thread
    // and the owner's threads; an implementation must be safe for that.
    class Owner {
      public:
        virtual ~Owner() = default;
        // The player's window, read under the player's lock; 0 without one.
        virtual TarvWindow GetWindow() = 0;
        // The DecoderType the player asks for.
        virtual int GetRenderMode() = 0;
        // EnumTarvPlayerStatus; 4 means the stream has to be decoded from any frame.
        virtual int GetStatus() = 0;
        // 1 live camera, 3 to 5 recordings; 0 none.
        virtual int GetPlayerType() = 0;
        // A camera session for type 1, a playback session for types 3 to 5.
        virtual bool HasSession() = 0;
        // Frame time (seconds) of a live camera.
        virtual int64_t GetLiveTime() = 0;
        // Play time (seconds) of a recordings player.
        virtual int64_t GetPlayTime() = 0;
        // False, leaving *id alone, when the player has no image number yet.
        virtual bool GetImageID(int32_t* id) = 0;
        virtual bool GetAudioDecoderInfo(std::string* tag) = 0;
        // What the on-screen display shows: the names (UTF-8), whether the play time is
        // calendar time, and the time zone in hours (false when the player knows none).
        virtual std::string GetServerName() { return {}; }
        virtual std::string GetCameraName() { return {}; }
        virtual bool IsTarvgFormatFrameTime() { return false; }
        virtual bool GetTimeZone(float* /*hours*/) { return false; }
        // Whether the player paints through the pooled renderer of the hardware path (its
        // Direct3D probe found it); false unless the probe switch was on.
        virtual bool PaintsWithDirect3D() { return false; }
    };

    static constexpr int kPaintTimerId = 0;
    static constexpr int kPaintPeriodMs = 20;

    // owner is not owned and must outlive the renderer. With a window the timer thread and the
    // paint timer start at once.
    explicit CDecoderInterface(Owner* owner);
    ~CDecoderInterface() override;
    CDecoderInterface(const CDecoderInterface&) = delete;
    CDecoderInterface& operator=(const CDecoderInterface&) = delete;

    // IReceiveFrame.
    void OnAttach(bool /*attached*/) override {}
    void ReceiveFrame(AssembledFrame* frame) override;
    void Resize() override;
    // The decoder's queued work is dropped (CDecoder::DropQueued), never waited for; answers the
    // sequence number of the frame of the picture shown (the held one while paused without a
    // window). When frames the codec was still to get were dropped, the frames pushed next wait
    // for a key frame, as after a loss.
    int64_t DropFramesNotShown() override;
    // The frame of the picture shown (the held one while one is held), nothing dropped.
    int64_t ShownFrame() override;
    // The frames queued in the decoder's ring.
    int QueuedFrames() override;

    // The current picture (the held picture while one is held, else the decoder's newest) copied
    // into the renderer's YUV picture. Null without a picture. The object stays valid for the
    // renderer's life; only the next GetCurrentImage changes its contents.
    CTarvPlayerImageData* GetCurrentImage();
    // The current picture converted into the renderer's RGB picture (bits 24 or 32); null for
    // other bits or without a picture. Only the next GetCurrentImageRGB changes its contents.
    CTarvPlayerImageRGBData* GetCurrentImageRGB(int bits);
    // The current picture copied into the caller's picture; false without one.
    bool CopyCurrentImage(CTarvPlayerImageData& out);

    void SetRenderMode(int mode);
    int RenderModeInUse();
    // Pause: keeps a copy of the current picture (keep flag clear, only without a window).
    void HoldPicture(bool keep);
    void ReleasePicture();

    bool ZoomIn(int step);
    bool ZoomOut(int step);
    bool SetViewCenter(int x, int y, int flag);
    // The part of a w x h picture the zoom shows; stores it and the new centre. Called for every
    // picture drawn.
    tarv::render::Rect UpdateSourceWindow(int w, int h);
    void UpdateLayout(bool keepAspect, int w, int h);

    void StartPaintTimer();
    void StopPaintTimer();

    // Zoom and layout state, for the owner and for tests.
    tarv::render::Rect PictureRect();
    tarv::render::Rect SourceWindow();
    tarv::render::Point ViewCentre();
    tarv::render::Point DragAnchor();
    // Stored picture size (of the last painted picture; drives the layout).
    void SetPictureSize(int w, int h);
    // The client rectangle of the window; kept by the painter when it knows the window's size.
    void SetClientRect(const tarv::render::Rect& client);

    // On-screen display record: a copy, and a change made under its lock.
    OsdSettings GetOsdSettings();
    template <typename F>
    void ModifyOsdSettings(F&& change) {
        std::lock_guard<std::mutex> guard(osdLock_);
        std::forward<F>(change)(osd_);
    }

    // The timed texts shown over the picture (point of sale, GPS, metadata): the session's own
    // read-only lists, shared rather than copied, replaced as a whole by the player after an
    // NVR open. The getters hand out the lists held (null before the first).
    using SharedPosTexts = std::shared_ptr<const std::vector<PosTextEntry>>;
    using SharedLines = std::shared_ptr<const TimedTextList>;
    void SetTimedTexts(SharedPosTexts pos, SharedLines gps, SharedLines metadata);
    SharedPosTexts PosTexts();
    SharedLines GpsTexts();
    SharedLines MetadataTexts();

    bool TimerThreadRunning() const { return timerThreadRunning_.load(); }
    bool HasPaintTimer();
    bool HasDecoder();
    int64_t PlayTime() const { return playTime_.load(); }
    int32_t ImageID() const { return imageID_.load(); }
    // Video frames dropped because a frame before them was lost (a full decoder queue, frames
    // lost on the way): decoding waits for the next whole key frame, so no picture is made
    // from a missing reference.
    uint64_t VideoFramesDropped() const { return videoFramesDropped_.load(); }

    // Test hook: decoder objects of every decoder made from now on come from this factory.
    void SetVideoDecoderFactory(CDecoder::VideoDecoderFactory factory);
    // Test hook: called by every picture call right after it took the current picture, before
    // the copy or conversion (empty: none).
    void SetPictureTakenHookForTest(std::function<void()> hook);
    // Test hook: the paint target of every later tick (by default the X11 target, made by the
    // first tick that has a window).
    void SetPaintTargetForTest(std::shared_ptr<tarv::PaintTarget> target);
    // Ticks that presented a paint to a window.
    uint64_t Paints() const { return paints_.load(); }
    // Ticks after which the window showed the paint of that tick: presented, or found showing
    // it already.
    uint64_t PaintTicks() const { return paintTicks_.load(); }
    // Ticks after which an unchanged paint is given to its window again.
    static constexpr int kRepresentTicks = 50;

    // Single values the owner and the exported functions write without a lock.
    std::atomic<bool> SkipFrames{false};
    std::atomic<bool> KeepAspect{true};
    std::atomic<bool> ShowAudioTag{false};
    std::atomic<bool> ActiveView{false};
    std::atomic<bool> PictureHeld{false};  // read by the owner's pause wait; nothing sets it
    std::atomic<int32_t> ViewRatio{0};
    std::atomic<int32_t> ZoomLevel{tarv::render::kMinZoomLevel};

  private:
    bool WindowValid();
    TarvWindow OwnerWindow();
    int OwnerStatus();
    // interfaceLock_ held. Replaces the render mode of the decoder.
    void ApplyRenderModeLocked(int mode);
    // interfaceLock_ held. The held picture, else the decoder's newest; null without one.
    std::shared_ptr<const PictureSnapshot> CurrentSnapshotLocked();
    // The same under interfaceLock_, then the test hook.
    std::shared_ptr<const PictureSnapshot> CurrentSnapshot();
    // interfaceLock_ held. Stops, detaches and deletes the decoder.
    void DeleteDecoderLocked();
    // interfaceLock_ held. Queues the frame unless it must wait for a key frame after a loss;
    // a frame the decoder refuses (queue full) is a loss as well.
    void PushVideoLocked(AssembledFrame& frame);
    // interfaceLock_ held. Counts a dropped frame; decoding waits for a key frame.
    void DropVideoLocked();

    void StartTimerThread();
    void StopTimerThread();
    void ThreadTimer();
    void OnTimer(int id);
    // Draws one tick into the window (timer thread).
    void PaintTick();
    // Timer thread: the fonts for the window's height and the stored sizes, made again when
    // either changed; the line heights used go into the OSD record.
    void UpdateFonts(OsdSettings& osd, int clientHeight);
    // Timer thread: builds the lines (and, unless keepSubtitle, the subtitle block), stores them
    // in the OSD record and puts them with their boxes into the scene; the time line without
    // its tag goes to *time when given.
    void BuildOsd(OsdSettings& osd, bool keepSubtitle, OsdComposer::Scene& scene,
                  std::string* time = nullptr);
    // Timer thread: paints the picture through the pooled renderer of the hardware path. False
    // when it painted nothing (no picture source, or the pool had no renderer), so the tick
    // paints as usual.
    bool PaintWithD3D9(TarvWindow window, tarv::PaintTarget& target);
    // Timer thread: composes the scene and gives it to the window when it changed, when the
    // window changed or lost its paint, or when the window has not been given it for a while.
    // asked: the target was asked about the window in this tick already.
    void PresentScene(TarvWindow window, tarv::PaintTarget& target, bool asked,
                      OsdComposer::Scene scene);

    Owner* const owner_;

    QOVA::QOVA_CRITICAL_ZONE interfaceLock_;  // guards decoder_, decoderCodec_, heldPicture_,
                                              // renderModeInUse_, factory_ and the key-frame
                                              // wait below
    std::unique_ptr<CDecoder> decoder_;
    int32_t decoderCodec_ = CODEC_NONE;  // the codec decoder_ was opened for
    std::shared_ptr<const PictureSnapshot> heldPicture_;
    int64_t heldFrame_ = -1;  // sequence number of the frame heldPicture_ came from
    std::atomic<int> renderModeInUse_{DECODER_NONE};
    CDecoder::VideoDecoderFactory factory_;
    bool awaitingKeyFrame_ = false;  // guarded by interfaceLock_: a frame was lost
    uint32_t dropRun_ = 0;           // guarded by interfaceLock_: frames dropped in this wait
    std::atomic<bool> framesSkipped_{false};  // SkipFrames dropped a frame since the last push
    std::atomic<uint64_t> videoFramesDropped_{0};

    std::mutex imageOutLock_;  // guards imageOut_, imageOutSerial_, imageScaler_
    std::unique_ptr<CTarvPlayerImageData> imageOut_;
    uint64_t imageOutSerial_ = 0;  // snapshot imageOut_ holds; 0 none
    SwsContext* imageScaler_ = nullptr;

    std::mutex rgbOutLock_;  // guards rgbOut_, rgbOutSerial_, rgbOutBits_, rgbScratch_, rgbScaler_
    std::unique_ptr<CTarvPlayerImageRGBData> rgbOut_;
    uint64_t rgbOutSerial_ = 0;  // snapshot rgbOut_ holds; 0 none
    int rgbOutBits_ = 0;
    std::unique_ptr<CTarvPlayerImageData> rgbScratch_;  // 4:2:0 copy of other layouts
    SwsContext* rgbScaler_ = nullptr;

    std::mutex hookLock_;  // guards pictureTakenHook_
    std::function<void()> pictureTakenHook_;

    std::atomic<int64_t> playTime_{0};
    std::atomic<int32_t> imageID_{-1};

    std::mutex viewLock_;  // guards pictureWidth_, pictureHeight_, pictureRect_, clientRect_,
                           // sourceWindow_, viewCentre_, dragAnchor_
    int pictureWidth_ = 0;
    int pictureHeight_ = 0;
    tarv::render::Rect pictureRect_;
    tarv::render::Rect clientRect_;
    tarv::render::Rect sourceWindow_;
    tarv::render::Point viewCentre_;
    tarv::render::Point dragAnchor_;

    std::mutex osdLock_;  // guards osd_
    OsdSettings osd_;

    std::mutex timedTextLock_;  // guards posTexts_, gpsTexts_, metadataTexts_ (the pointers)
    std::shared_ptr<const std::vector<PosTextEntry>> posTexts_;
    std::shared_ptr<const TimedTextList> gpsTexts_;
    std::shared_ptr<const TimedTextList> metadataTexts_;

    std::mutex paintTargetLock_;  // guards paintTarget_
    std::shared_ptr<tarv::PaintTarget> paintTarget_;
    std::atomic<bool> relayoutRequested_{true};
    std::atomic<uint64_t> paints_{0};
    std::atomic<uint64_t> paintTicks_{0};
    const std::string dateFormat_;
    // Timer thread only.
    std::unique_ptr<OsdComposer> composer_;
    std::unique_ptr<CTarvPlayerImageData> d3dPicture_;  // the picture the pooled renderer shows
    SwsContext* d3dScaler_ = nullptr;
    TarvWindow presentedWindow_ = 0;  // the window given the last paint; 0 none or failed
    int ticksSincePresent_ = 0;
    std::string fontFace_;
    tarv::osd::FontHeights fontHeights_{0, 0};
    int64_t recordTextFor_ = INT64_MIN;
    std::string recordText_;
    int64_t subtitleFor_ = INT64_MIN;
    std::string subtitleText_;

    struct TimerEntry {
        int id = 0;
        int periodMs = 0;
        uint64_t dueMs = 0;  // next deadline on tarv::Clock(); 0 until the timer thread sets it
    };
    std::mutex timerListLock_;           // guards timerList_
    std::vector<TimerEntry> timerList_;  // in order of addition

    std::mutex timerThreadLock_;  // guards timerThread_; serialises starts and stops
    std::thread timerThread_;
    std::atomic<bool> timerThreadRunning_{false};
    std::atomic<bool> timerStopRequest_{false};
    // Ends the timer thread's wait for its next deadline: set by a stop and by a timer added.
    tarv::Event timerWake_{tarv::Event::Mode::Auto, false};
};
