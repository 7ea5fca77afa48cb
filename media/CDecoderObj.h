// The video decoder object interface that CDecoder drives, with a default for every operation.
//
// Contract:
// - A decoder object lives inside one CDecoder, which creates and deletes it. DecodeFrame and
//   the reset, status, OSD and size operations run on the decoder's decode thread or under its
//   decoder-object lock; no object operation is called from two threads at once.
// - The current picture is written by DecodeFrame under the picture lock, which the object only
//   tries (a busy lock skips the picture, it never stalls decoding). A reader takes the picture
//   lock (CDecoder::LockPicture) before GetPicture and drops the pointer when it unlocks.
// - LatestPicture hands out the newest decoded picture as an immutable shared snapshot; it takes
//   only a lock held for a pointer swap, so it may be called from any thread that keeps the
//   object alive (the decode thread, or a holder of the decoder-object lock).
// - A codec may give a frame's picture out later than the frame, in display order (B-frames);
//   a picture names its frame (PictureSnapshot::FrameNumber) where the object knows it. The
//   object gets frames in decode order from a key frame and hands each to its codec once:
//   FlushCodec before a frame that does not follow the last one, DrainCodec after a frame
//   whose picture is needed before the frames after it come.
// - The OSD copy, the painter and the target handle have their own small locks.
#pragma once

#include <cstdint>
#include <memory>

#include "base/QOVA_CRITICAL_ZONE.h"
#include "media/OsdSettings.h"

struct AssembledFrame;
struct AVCodecContext;
struct AVCodec;
class CTarvPlayerImageData;
class IPainter;
class PictureSnapshot;
namespace tarv {
class Event;
}

// X11 window id of the caller's window; 0 = none.
using TarvWindow = uintptr_t;

// Video decoder kinds, also a player's render mode.
enum DecoderType : int32_t {
    DECODER_NONE = 0,
    DECODER_FFMPEG_SW = 1,
    DECODER_NO_DECODER = 2,
    DECODER_HARDWARE = 3,
};

class CDecoderObj {
  public:
    CDecoderObj();
    virtual ~CDecoderObj();
    CDecoderObj(const CDecoderObj&) = delete;
    CDecoderObj& operator=(const CDecoderObj&) = delete;

    virtual bool IsHardwareDecodeSupported() { return false; }
    virtual bool IsD3D11Used() { return false; }
    virtual bool IsHEVCHardwareDecodeSupported() { return true; }
    virtual int GetDecoderType() { return DECODER_NONE; }
    virtual void Reset(bool /*systemSupported*/) {}
    virtual void Close() {}
    // True when the frame is finished with; false asks the caller to offer it again, which an
    // object does only for a frame its codec has not taken: a codec never gets a frame twice.
    virtual bool DecodeFrame(AssembledFrame* /*frame*/) { return true; }
    // Starts the codec afresh before the next frame, a key frame: the frames given to it
    // before, and the pictures it holds back of them, are forgotten, as in a new codec. The
    // default does nothing: such an object decodes the key frame on top of what it had.
    virtual void FlushCodec() {}
    // Gives out every picture the codec holds back to put them in display order (the newest
    // becomes LatestPicture), then starts the codec afresh as FlushCodec does: the next frame
    // it takes must be a key frame. Called after a frame handed without the frames that follow
    // it, so that frame's picture shows at once. The default does nothing: such an object gives
    // each frame's picture out with its decode.
    virtual void DrainCodec() {}
    virtual bool IsResetRequested() { return false; }
    virtual bool IsSystemSupported() { return true; }
    virtual bool GetStatusFlagA() { return false; }
    virtual bool GetStatusFlagB() { return false; }
    virtual void SetUpdateFlags() {}
    virtual void SetUpdateFlag() {}
    virtual void RequestReset() {}
    virtual void SetWindow(TarvWindow /*window*/) {}
    virtual TarvWindow GetWindow() { return 0; }
    virtual void SetOsdSettings(const OsdSettings& /*settings*/) {}
    virtual void GetOsdSettings(OsdSettings& /*settings*/) {}
    // The current picture without locking; see the contract above.
    virtual CTarvPlayerImageData* GetPicture();
    // The newest decoded picture; null while there is none (and for objects that paint their
    // own pictures).
    virtual std::shared_ptr<const PictureSnapshot> LatestPicture() { return nullptr; }
    virtual void SetTargetHandle(int handle);
    virtual void ClearTargetHandle();
    virtual void SetPainter(IPainter* painter);
    virtual void ClearPainter();
    virtual void SetRenderToWindow(bool render) { renderToWindow_ = render; }
    virtual int GetPictureStatus() { return pictureStatus_; }
    // False while no picture size is known; else area, width and height.
    virtual bool GetPictureSize(int* area, int* width, int* height);
    virtual bool ShouldSkipFrame() { return false; }

    // The event that cuts the object's waits short (its codec-open retries); set by the owning
    // decoder before the object is used, and set by it on a stop. Not owned.
    void SetCancelEvent(tarv::Event* cancel) { cancel_ = cancel; }

    bool GetRenderToWindow() const { return renderToWindow_; }
    IPainter* GetPainter();
    int GetTargetHandle();
    QOVA::QOVA_CRITICAL_ZONE& PictureLock() { return pictureLock_; }

  protected:
    std::unique_ptr<CTarvPlayerImageData> picture_;  // guarded by pictureLock_
    QOVA::QOVA_CRITICAL_ZONE pictureLock_;           // guards picture_ and its contents
    OsdSettings osd_;                                // for objects that paint their own overlay
    QOVA::QOVA_CRITICAL_ZONE targetLock_;            // guards targetHandle_
    int targetHandle_ = 0;
    QOVA::QOVA_CRITICAL_ZONE painterLock_;  // guards painter_ and derived OSD copies
    IPainter* painter_ = nullptr;           // not owned
    bool renderToWindow_ = true;
    int pictureStatus_ = 0;  // 5 after each software picture
    int pictureWidth_ = -1;
    int pictureHeight_ = -1;
    tarv::Event* cancel_ = nullptr;  // see SetCancelEvent
};

// Opens a codec context: 1 when it is already open, else the result of the last of up to four
// attempts, 200 ms apart on tarv::Clock() (negative on failure). A set cancel event ends the
// retries at once (with the failure of the last attempt).
int OpenCodecWithRetry(AVCodecContext* context, const AVCodec* codec,
                       tarv::Event* cancel = nullptr);
