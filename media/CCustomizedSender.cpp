/*
 * Sends queued frames to the registered sinks from its own thread, at most one per pass, with
 * headers built once per frame and shared by the sinks. The sink lock is held for the whole
 * hand-over, so a slow sink delays AddSink and RemoveSink, while HasSinks needs only the atomic
 * count.
 */
#include "media/CCustomizedSender.h"

#include <algorithm>
#include <ctime>

#include "media/CodecType.h"
#include "media/StreamFrameHeader.h"
#include "media/StreamFrameHeaderWriter.h"
#include "platform/Clock.h"

CCustomizedSender::CCustomizedSender() {
    ReadTimeZone();
}

CCustomizedSender::~CCustomizedSender() {
    // The thread must end while this class's members still exist, since Run uses them.
    QOVABaseThread::Stop();
    QOVA::ZoneGuard guard(sinksZone_);
    for (IStreamFrameSink* sink : sinks_) {
        sink->OnVideoFrame(nullptr, 0, nullptr, nullptr, 0, 0, nullptr, 0);
    }
    sinks_.clear();
    sinkCount_.store(0);
}

bool CCustomizedSender::HasSinks() {
    return sinkCount_.load() > 0;
}

void CCustomizedSender::AddSink(IStreamFrameSink* sink) {
    QOVA::ZoneGuard guard(sinksZone_);
    // Null and repeated sinks are ignored, so a sink gets each frame once.
    if (sink != nullptr && std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) {
        sinks_.push_back(sink);
    }
    sinkCount_.store(sinks_.size());
}

void CCustomizedSender::RemoveSink(IStreamFrameSink* sink) {
    QOVA::ZoneGuard guard(sinksZone_);
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
    sinkCount_.store(sinks_.size());
}

void CCustomizedSender::ReadTimeZone() {
    // The standard bias (glibc's `timezone`, seconds west of UTC) and whether daylight time of
    // one hour is in force now.
    tzset();
    const time_t now = std::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    biasSeconds_ = static_cast<int64_t>(timezone);
    // The sum is the shift from standard time: at UTC+1 in summer, 7200 + -3600 = 3600. A
    // half-hour shift leaves the flag off.
    daylight_ = local.tm_isdst > 0 && local.tm_gmtoff + timezone == 3600;
}

uint32_t CCustomizedSender::Run() {
    while (IsRunning()) {
        if (const AssembledFrame* frame = NextQueued()) {
            {
                QOVA::ZoneGuard guard(sinksZone_);
                if (!sinks_.empty()) {
                    if (std::time(nullptr) % 60 == 0) {
                        ReadTimeZone();
                    }
                    Send(*frame);
                }
            }
            // Removed only after Send, because the sinks read the payload in place; without sinks
            // the frame is discarded unsent.
            TakeQueued();
        }
        tarv::Clock().WaitMs(wake_, kPeriodMs);
    }
    return 0;
}

void CCustomizedSender::Send(const AssembledFrame& frame) {
    // At UTC+1 the bias is -3600, so an hour is added; daylight time goes only into the flag.
    const auto time = static_cast<uint32_t>(frame.time - biasSeconds_);
    uint8_t header[kStreamFrameHeaderSize];
    if (IsVideoCodec(frame.codec)) {
        uint8_t subHeader[kStreamVideoSubHeaderSize];
        StreamFrameHeaderWriter::WriteVideoSubHeader(subHeader, frame.codec);
        // The serial advances once per frame, not per sink, so the sinks see the same number.
        StreamFrameHeaderWriter::WriteVideo(header, frame.length, time, daylight_,
                                            frame.IsKeyFrame(), site_, serial_++);
        for (IStreamFrameSink* sink : sinks_) {
            sink->OnVideoFrame(subHeader, kStreamVideoSubHeaderSize, header, header + 16, 0, 0,
                               frame.payload, frame.length);
        }
    } else if (frame.codec == CODEC_PCM) {
        StreamFrameHeaderWriter::WriteAudio(header, StreamFrameHeaderWriter::kAudioCodePcm,
                                            frame.length, time, daylight_, site_);
        for (IStreamFrameSink* sink : sinks_) {
            sink->OnAudioFrame(header, header + 16, frame.payload, frame.length);
        }
    }
}
