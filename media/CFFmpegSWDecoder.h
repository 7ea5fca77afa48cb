// Software video decoder on libavcodec: turns one video frame record into the current picture,
// planar YUV 4:2:0 (formats other than 4:2:0 are converted with libswscale).
//
// Called only on the owning CDecoder's decode thread under its decoder-object lock. The codec
// is opened for the first frame's type with one decoding thread (frame threading would hold
// pictures back by one frame per thread).
//
// A frame the codec took is finished with, whether or not its picture came out: with B-frames
// the codec holds pictures back to give them out in display order, and each picture carries
// the number of its frame (the packet's pts). DrainCodec gives out what it holds.
//
// Picture hand-over: the decode thread wraps the newest decoded frame in a PictureSnapshot (a
// reference to the decoder's buffers, no pixel copy) and swaps it in under handoffLock_, which
// is held for a pointer swap only, so a reader never stalls decoding. LatestPicture hands that
// snapshot out; GetPicture, called with the picture lock held (it takes the re-entrant lock
// itself as well), copies the newest snapshot into the current picture the first time it is
// asked for, so a picture nobody reads (fast playback, hidden views) is never copied.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "media/CDecoderObj.h"
#include "media/PictureSnapshot.h"

struct AVFrame;
struct AVPacket;
struct SwsContext;

class CFFmpegSWDecoder : public CDecoderObj {
  public:
    CFFmpegSWDecoder();
    ~CFFmpegSWDecoder() override;

    int GetDecoderType() override { return DECODER_FFMPEG_SW; }
    void Reset(bool systemSupported) override;
    void Close() override;
    // The frame's payload must be followed by AV_INPUT_BUFFER_PADDING_SIZE readable bytes, as
    // the decoder's work frame is.
    bool DecodeFrame(AssembledFrame* frame) override;
    // avcodec_flush_buffers on an open codec; the newest picture stays as it is.
    void FlushCodec() override;
    // A null packet, every picture the codec gives out then (the newest is kept), and
    // avcodec_flush_buffers.
    void DrainCodec() override;
    CTarvPlayerImageData* GetPicture() override;
    std::shared_ptr<const PictureSnapshot> LatestPicture() override;
    void SetOsdSettings(const OsdSettings& settings) override;
    void GetOsdSettings(OsdSettings& settings) override;

    bool NeedsOpen() const { return needsOpen_; }
    int OpenCodecType() const { return openCodecType_; }

  private:
    bool Open(int codecType);
    // Receives every picture the codec gives out now into frame_ (the newest stays); true when
    // there was one.
    bool ReceivePictures();
    // Hands frame_ out as the newest picture; false when it is unusable (size) or no memory.
    bool KeepPicture();

    bool needsOpen_ = true;
    int openCodecType_ = 0;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;  // the newest decoded picture
    AVFrame* spare_ = nullptr;  // receives pictures before they replace frame_
    AVPacket* packet_ = nullptr;
    std::mutex handoffLock_;  // guards latest_ (held for a pointer swap only)
    std::shared_ptr<const PictureSnapshot> latest_;  // the newest decoded picture
    uint64_t storedSerial_ = 0;     // guarded by pictureLock_: snapshot copied into picture_
    SwsContext* scaler_ = nullptr;  // guarded by pictureLock_; reused while the format stays
    OsdSettings ownOsd_;            // guarded by painterLock_; never drawn by this decoder
};
