// The per-player renderer: the frame sink that a player attaches to its receiver or playback
// stream. It keeps one CDecoder for the stream's codec, pushes every video frame into it, hands
// the current picture out as copies, holds a picture while the player is paused, and keeps the
// player's zoom, view centre, layout and on-screen display settings. A player with a window gets
// a timer thread that ticks the 20 ms paint timer; the painting itself lives in PaintTick.
//
// Threads:
// - ReceiveFrame runs on a frame source's receive thread (under that receiver's sink zone).
// - The timer thread (only while the owner has a window) runs OnTimer for every due timer.
// - Every other call comes from the owner's (host's) threads.
// - The decoder's own decode thread fills the decoder's current picture.
//
// Locks, in the order they are taken:
// - interfaceLock_ guards the decoder pointer, the held picture, ownPicture_ and the render
//   mode in use. It is held for the whole of ReceiveFrame (decoder replacement and push), for
//   the copy-out of a picture, for pause and resume, and while painting reads the picture.
// - then the owner's lock (inside Owner::GetWindow), then the decoder's object lock, then the
//   decoder object's picture lock (through CDecoder::LockPicture).
// - viewLock_ (layout and zoom state), timerListLock_ (timer list), osdLock_ (OSD record) and
//   timerThreadLock_ (the thread object) are leaves: nothing else is called while one is held.
// - The timer thread calls OnTimer outside timerListLock_, and stopping the timer thread never
//   happens under interfaceLock_, so a paint that takes interfaceLock_ cannot deadlock a stop.
// - The owner must never wait for interfaceLock_ while it holds its own lock, and never calls
//   Resize or deletes the renderer under its own lock (both wait for the timer thread, whose
//   ticks ask the owner for its state).
//
// Pictures handed out are copies: GetCurrentImage returns the renderer's own copy, which only
// the next GetCurrentImage overwrites (a host reads one player's pictures from one thread);
// CopyCurrentImage fills a caller's picture.
#pragma once

#include <atomic>
#include <cstdint>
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
#include "media/OsdSettings.h"
#include "media/RendererLayout.h"

class CTarvPlayerImageData;
class CTarvPlayerImageRGBData;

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

    // The current picture copied into the renderer's own picture: the held picture while one is
    // held, else the decoder's. Null without a picture. The object stays valid for the
    // renderer's life; its contents change with the next GetCurrentImage or GetCurrentImageRGB.
    CTarvPlayerImageData* GetCurrentImage();
    // The RGB companion of the renderer's own copy (bits 24 or 32); null for other bits or
    // without a picture. Valid until the next GetCurrentImage or GetCurrentImageRGB.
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

    bool TimerThreadRunning() const { return timerThreadRunning_.load(); }
    bool HasPaintTimer();
    bool HasDecoder();
    int64_t PlayTime() const { return playTime_.load(); }
    int32_t ImageID() const { return imageID_.load(); }

    // Test hook: decoder objects of every decoder made from now on come from this factory.
    void SetVideoDecoderFactory(CDecoder::VideoDecoderFactory factory);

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
    // interfaceLock_ held. Copies the held or decoded picture into out; false without one.
    bool CopyCurrentLocked(CTarvPlayerImageData& out);
    // interfaceLock_ held. Stops, detaches and deletes the decoder.
    void DeleteDecoderLocked();

    void StartTimerThread();
    void StopTimerThread();
    void ThreadTimer();
    void OnTimer(int id);
    // Draws one tick into the window; the window painter fills this in.
    void PaintTick();

    Owner* const owner_;

    QOVA::QOVA_CRITICAL_ZONE interfaceLock_;  // guards decoder_, decoderCodec_, heldPicture_,
                                              // ownPicture_, renderModeInUse_, factory_
    std::unique_ptr<CDecoder> decoder_;
    int32_t decoderCodec_ = CODEC_NONE;  // the codec decoder_ was opened for
    std::unique_ptr<CTarvPlayerImageData> heldPicture_;
    std::unique_ptr<CTarvPlayerImageData> ownPicture_;
    std::atomic<int> renderModeInUse_{DECODER_NONE};
    CDecoder::VideoDecoderFactory factory_;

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

    std::mutex timerListLock_;                    // guards timerList_
    std::vector<std::pair<int, int>> timerList_;  // (id, period in ms), in order of addition

    std::mutex timerThreadLock_;  // guards timerThread_; serialises starts and stops
    std::thread timerThread_;
    std::atomic<bool> timerThreadRunning_{false};
    std::atomic<bool> timerStopRequest_{false};
};
