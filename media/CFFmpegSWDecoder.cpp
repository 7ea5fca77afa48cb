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
#include "media/RecordingFile.h"

namespace {

// Pitch of converted luma rows: a multiple of 64 so that libswscale's vector paths apply and
// the chroma pitch stays exactly half of it, as picture readers assume.
int ConvertedLumaPitch(int width) {
    return FFALIGN(width, 64);
}

}  // namespace

CFFmpegSWDecoder::CFFmpegSWDecoder() = default;

CFFmpegSWDecoder::~CFFmpegSWDecoder() {
    Close();
}

void CFFmpegSWDecoder::Reset(bool /*systemSupported*/) {
    Close();
}

void CFFmpegSWDecoder::Close() {
    needsOpen_ = true;
    openCodecType_ = 0;
    {
        QOVA::ZoneGuard guard(pictureLock_);
        picture_.reset();
        sws_freeContext(scaler_);
        scaler_ = nullptr;
        av_frame_free(&reading_);
        std::lock_guard<std::mutex> handoff(handoffLock_);
        av_frame_free(&handoff_);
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
    if (OpenCodecWithRetry(context_, codec) < 0) {
        avcodec_free_context(&context_);
        return false;
    }
    frame_ = av_frame_alloc();
    spare_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    {
        QOVA::ZoneGuard guard(pictureLock_);
        reading_ = av_frame_alloc();
        std::lock_guard<std::mutex> handoff(handoffLock_);
        handoff_ = av_frame_alloc();
    }
    if (!frame_ || !spare_ || !packet_ || !reading_ || !handoff_) {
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
    bool gotPicture = false;
    av_frame_unref(frame_);
    for (int round = 0; round < 2; ++round) {
        const int sent = avcodec_send_packet(context_, packet_);
        while (avcodec_receive_frame(context_, spare_) >= 0) {
            av_frame_unref(frame_);
            av_frame_move_ref(frame_, spare_);
            gotPicture = true;
        }
        // EAGAIN: the decoder's output was full; it has been drained, so offer the packet again.
        if (sent != AVERROR(EAGAIN)) {
            break;
        }
    }
    packet_->data = nullptr;
    packet_->size = 0;

    if (!gotPicture || frame_->width != context_->width || frame_->height != context_->height ||
        frame_->width <= 0 || frame_->height <= 0) {
        return optional;
    }
    {
        std::lock_guard<std::mutex> guard(handoffLock_);
        av_frame_unref(handoff_);
        av_frame_move_ref(handoff_, frame_);
    }
    pictureStatus_ = 5;
    pictureWidth_ = context_->width;
    pictureHeight_ = context_->height;
    return true;
}

CTarvPlayerImageData* CFFmpegSWDecoder::GetPicture() {
    QOVA::ZoneGuard guard(pictureLock_);
    if (!reading_) {
        return picture_.get();
    }
    {
        std::lock_guard<std::mutex> handoff(handoffLock_);
        if (!handoff_ || !handoff_->buf[0]) {
            return picture_.get();
        }
        av_frame_move_ref(reading_, handoff_);
    }
    try {
        StorePicture(reading_);
    } catch (const std::bad_alloc&) {
        // No memory for the picture: the previous one stays.
    }
    av_frame_unref(reading_);
    return picture_.get();
}

bool CFFmpegSWDecoder::StorePicture(const AVFrame* decoded) {
    const int width = decoded->width;
    const int height = decoded->height;
    const int chromaHeight = (height + 1) / 2;
    if (!picture_) {
        picture_ = std::make_unique<CTarvPlayerImageData>();
    }
    CTarvPlayerImageData& pic = *picture_;
    const auto format = static_cast<AVPixelFormat>(decoded->format);
    const bool planar420 = format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
    if (planar420 && decoded->linesize[0] > 0 && decoded->linesize[1] > 0 &&
        decoded->linesize[2] > 0) {
        // Already 8-bit 4:2:0: one copy per plane at the decoder's pitches.
        const int rows[3] = {height, chromaHeight, chromaHeight};
        for (int plane = 0; plane < 3; ++plane) {
            const uint32_t bytes = static_cast<uint32_t>(decoded->linesize[plane]) * rows[plane];
            pic.SetPlane(plane, decoded->data[plane], bytes);
            pic.pitch[plane] = decoded->linesize[plane];
        }
    } else {
        // Every other layout (4:2:2, 4:4:4, gray, high bit depth, packed) is converted to 8-bit
        // 4:2:0 straight into the picture's planes.
        scaler_ = sws_getCachedContext(scaler_, width, height, format, width, height,
                                       AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (!scaler_) {
            return false;
        }
        const int lumaPitch = ConvertedLumaPitch(width);
        const int pitches[3] = {lumaPitch, lumaPitch / 2, lumaPitch / 2};
        const int rows[3] = {height, chromaHeight, chromaHeight};
        uint8_t* planes[4] = {};
        for (int plane = 0; plane < 3; ++plane) {
            const uint32_t bytes = static_cast<uint32_t>(pitches[plane]) * rows[plane];
            pic.ReservePlane(plane, bytes);
            planes[plane] = pic.plane[plane];
        }
        const int dstPitches[4] = {pitches[0], pitches[1], pitches[2], 0};
        if (sws_scale(scaler_, decoded->data, decoded->linesize, 0, height, planes, dstPitches) !=
            height) {
            return false;
        }
        for (int plane = 0; plane < 3; ++plane) {
            pic.length[plane] = static_cast<uint32_t>(pitches[plane]) * rows[plane];
            pic.pitch[plane] = pitches[plane];
        }
    }
    pic.format = 3;
    pic.width = width;
    pic.height = height;
    return true;
}

void CFFmpegSWDecoder::SetOsdSettings(const OsdSettings& settings) {
    QOVA::ZoneGuard guard(painterLock_);
    ownOsd_ = settings;
}

void CFFmpegSWDecoder::GetOsdSettings(OsdSettings& settings) {
    QOVA::ZoneGuard guard(painterLock_);
    settings = ownOsd_;
}
