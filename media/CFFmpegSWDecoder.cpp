#include "media/CFFmpegSWDecoder.h"

#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "media/AssembledFrame.h"
#include "media/CTarvPlayerImageData.h"
#include "media/FFmpegLog.h"
#include "media/RecordingFile.h"

CFFmpegSWDecoder::CFFmpegSWDecoder() {
    tarv::RouteFFmpegLogToTrace();
}

CFFmpegSWDecoder::~CFFmpegSWDecoder() {
    Close();
}

void CFFmpegSWDecoder::Reset(bool /*systemSupported*/) {
    Close();
}

void CFFmpegSWDecoder::Close() {
    needsOpen_ = true;
    openCodecType_ = 0;
    std::shared_ptr<const PictureSnapshot> latest;
    {
        QOVA::ZoneGuard guard(pictureLock_);
        picture_.reset();
        storedSerial_ = 0;
        sws_freeContext(scaler_);
        scaler_ = nullptr;
        std::lock_guard<std::mutex> handoff(handoffLock_);
        latest.swap(latest_);
    }
    avcodec_free_context(&context_);
    av_frame_free(&frame_);
    av_frame_free(&spare_);
    av_packet_free(&packet_);
}

bool CFFmpegSWDecoder::Open(int codecType) {
    const int32_t id = AVCodecIdFromVideoCodecType(codecType);
    if (id < 0) {
        return false;
    }
    const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(id));
    if (!codec) {
        return false;
    }
    context_ = avcodec_alloc_context3(nullptr);
    if (!context_) {
        return false;
    }
    // One decoding thread: frame threading would delay every picture by a frame per thread.
    context_->thread_count = 1;
    context_->thread_type = 0;
    if (OpenCodecWithRetry(context_, codec, cancel_) < 0) {
        avcodec_free_context(&context_);
        return false;
    }
    frame_ = av_frame_alloc();
    spare_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!frame_ || !spare_ || !packet_) {
        Close();
        return false;
    }
    openCodecType_ = codecType;
    needsOpen_ = false;
    return true;
}

bool CFFmpegSWDecoder::DecodeFrame(AssembledFrame* frame) {
    if (!frame) {
        return true;
    }
    if (needsOpen_ && !Open(frame->codec)) {
        return true;
    }
    const bool optional = frame->pictureOptional != 0;
    if (!frame->payload || frame->length == 0 || frame->length > INT32_MAX) {
        return optional;
    }

    // The whole payload goes in as one packet; every picture it releases is drained and the
    // newest one kept.
    packet_->data = frame->payload;
    packet_->size = static_cast<int>(frame->length);
    // The frame's number rides through the codec with its picture, so a picture tells which
    // frame it shows (also where a codec gives its pictures out later than their frames).
    packet_->pts = frame->sequence;
    bool gotPicture = false;
    bool taken = false;
    av_frame_unref(frame_);
    for (int round = 0; round < 2; ++round) {
        const int sent = avcodec_send_packet(context_, packet_);
        gotPicture = ReceivePictures() || gotPicture;
        // EAGAIN: the decoder's output was full; it has been drained, so offer the packet again.
        if (sent != AVERROR(EAGAIN)) {
            taken = true;
            break;
        }
    }
    packet_->data = nullptr;
    packet_->size = 0;
    packet_->pts = AV_NOPTS_VALUE;
    if (gotPicture && KeepPicture()) {
        return true;
    }
    // A packet the codec took is finished with, picture or not: given again it would be a
    // frame the codec already has (its picture may only be held back for display order).
    return taken || optional;
}

bool CFFmpegSWDecoder::ReceivePictures() {
    bool gotPicture = false;
    while (avcodec_receive_frame(context_, spare_) >= 0) {
        av_frame_unref(frame_);
        av_frame_move_ref(frame_, spare_);
        gotPicture = true;
    }
    return gotPicture;
}

bool CFFmpegSWDecoder::KeepPicture() {
    if (frame_->width != context_->width || frame_->height != context_->height ||
        frame_->width <= 0 || frame_->height <= 0) {
        return false;
    }
    std::shared_ptr<const PictureSnapshot> picture = PictureSnapshot::Take(frame_);
    if (!picture) {
        return false;  // no memory to keep it
    }
    {
        // The replaced snapshot is let go outside the lock.
        std::lock_guard<std::mutex> guard(handoffLock_);
        latest_.swap(picture);
    }
    pictureStatus_ = 5;
    pictureWidth_ = context_->width;
    pictureHeight_ = context_->height;
    return true;
}

void CFFmpegSWDecoder::FlushCodec() {
    if (context_ != nullptr) {
        avcodec_flush_buffers(context_);
    }
}

void CFFmpegSWDecoder::DrainCodec() {
    if (context_ == nullptr || needsOpen_) {
        return;
    }
    // A null packet tells the codec that no frame follows: it gives out every picture it holds,
    // then answers the end of the stream, after which only a flush lets it take frames again.
    av_frame_unref(frame_);
    bool gotPicture = false;
    if (avcodec_send_packet(context_, nullptr) >= 0) {
        gotPicture = ReceivePictures();
    }
    avcodec_flush_buffers(context_);
    if (gotPicture) {
        KeepPicture();
    }
}

std::shared_ptr<const PictureSnapshot> CFFmpegSWDecoder::LatestPicture() {
    std::lock_guard<std::mutex> guard(handoffLock_);
    return latest_;
}

CTarvPlayerImageData* CFFmpegSWDecoder::GetPicture() {
    QOVA::ZoneGuard guard(pictureLock_);
    const std::shared_ptr<const PictureSnapshot> latest = LatestPicture();
    if (latest && latest->Serial() != storedSerial_) {
        if (!picture_) {
            try {
                picture_ = std::make_unique<CTarvPlayerImageData>();
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        }
        // A copy that fails leaves an empty picture (no size), never a torn one.
        storedSerial_ = latest->CopyTo(*picture_, &scaler_) ? latest->Serial() : 0;
    }
    return picture_.get();
}

void CFFmpegSWDecoder::SetOsdSettings(const OsdSettings& settings) {
    QOVA::ZoneGuard guard(painterLock_);
    ownOsd_ = settings;
}

void CFFmpegSWDecoder::GetOsdSettings(OsdSettings& settings) {
    QOVA::ZoneGuard guard(painterLock_);
    settings = ownOsd_;
}
