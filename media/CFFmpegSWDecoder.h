// Software video decoder on libavcodec: turns one video frame record into the current picture,
// planar YUV 4:2:0 (formats other than 4:2:0 are converted with libswscale).
//
// Called only on the owning CDecoder's decode thread under its decoder-object lock. The codec
// is opened for the first frame's type with one decoding thread (frame threading would hold
// pictures back by one frame per thread). The picture is written under the picture lock, which
// is only tried: a reader holding it costs a skipped picture.
#pragma once

#include "media/CDecoderObj.h"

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
    void SetOsdSettings(const OsdSettings& settings) override;
    void GetOsdSettings(OsdSettings& settings) override;

    bool NeedsOpen() const { return needsOpen_; }
    int OpenCodecType() const { return openCodecType_; }

  private:
    bool Open(int codecType);
    // Writes the decoded frame into the current picture; the picture lock is held.
    bool StorePicture(const AVFrame* decoded);

    bool needsOpen_ = true;
    int openCodecType_ = 0;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;  // the newest decoded picture
    AVFrame* spare_ = nullptr;  // receives pictures before they replace frame_
    AVPacket* packet_ = nullptr;
    SwsContext* scaler_ = nullptr;  // reused while the source format and size stay the same
    OsdSettings ownOsd_;            // guarded by painterLock_; never drawn by this decoder
};
