/*
 * Base state of a decoder object: its picture, target handle and painter, the latter two each
 * under a lock of their own, plus a helper that opens a libavcodec context with retries.
 */
#include "media/CDecoderObj.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/CTarvPlayerImageData.h"
#include "platform/Clock.h"
#include "platform/Event.h"

CDecoderObj::CDecoderObj() = default;

CDecoderObj::~CDecoderObj() {
    QOVA::ZoneGuard guard(pictureLock_);
    picture_.reset();
}

CTarvPlayerImageData* CDecoderObj::GetPicture() {
    return picture_.get();
}

void CDecoderObj::SetTargetHandle(int handle) {
    QOVA::ZoneGuard guard(targetLock_);
    targetHandle_ = handle;
}

void CDecoderObj::ClearTargetHandle() {
    SetTargetHandle(0);
}

int CDecoderObj::GetTargetHandle() {
    QOVA::ZoneGuard guard(targetLock_);
    return targetHandle_;
}

void CDecoderObj::SetPainter(IPainter* painter) {
    QOVA::ZoneGuard guard(painterLock_);
    painter_ = painter;
}

void CDecoderObj::ClearPainter() {
    SetPainter(nullptr);
}

IPainter* CDecoderObj::GetPainter() {
    QOVA::ZoneGuard guard(painterLock_);
    return painter_;
}

// Each out pointer may be null. Without a positive size it returns false and leaves them
// untouched; 640 x 480 gives an area of 307200.
bool CDecoderObj::GetPictureSize(int* area, int* width, int* height) {
    if (pictureWidth_ <= 0 || pictureHeight_ <= 0) {
        return false;
    }
    if (area) {
        *area = pictureWidth_ * pictureHeight_;
    }
    if (width) {
        *width = pictureWidth_;
    }
    if (height) {
        *height = pictureHeight_;
    }
    return true;
}

// Returns 1 if the context was already open, 0 once opened, or the last negative error. The first
// retry follows at once; each failed retry then waits 200 ms, so four failed attempts wait 600 ms.
int OpenCodecWithRetry(AVCodecContext* context, const AVCodec* codec, tarv::Event* cancel) {
    if (avcodec_is_open(context)) {
        return 1;
    }
    int result = avcodec_open2(context, codec, nullptr);
    for (int retry = 0; result < 0 && retry < 3; ++retry) {
        result = avcodec_open2(context, codec, nullptr);
        if (result < 0) {
            if (cancel == nullptr) {
                tarv::Clock().SleepMs(200);
            } else if (tarv::Clock().WaitMs(*cancel, 200)) {
                break;  // stopped: no more attempts
            }
        }
    }
    return result;
}
