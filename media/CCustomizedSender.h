// The sender that frames queued frames as an NVR channel stream: every kPeriodMs it takes the
// next queued frame, writes its 32-byte StreamFrameHeader (and, for video, the 32-byte video
// sub-header) and hands it to every registered sink.
//
// Contract:
// - Video frames (H.264, H.265, MPEG-4, MJPEG, MxPEG) and 16-bit PCM audio are sent; other
//   audio is taken from the queue and not sent. The header time is the frame's time in local
//   standard time (UTC seconds minus the standard bias), with the daylight flag while
//   daylight time is in force; the zone is read at construction and again at every whole
//   minute. Video frames carry a serial number: the video frames sent, counted from 0.
// - Sinks are called on the sender's thread under sinksZone_; AddSink and RemoveSink take it,
//   so a sink removed is never called afterwards. HasSinks reads a count instead, so a Push
//   never waits for a slow sink. Nothing in the engine registers a sink: the sender stays
//   idle (Push returns at once and no thread starts).
// - The destructor stops the thread, tells every sink that the list ends (OnVideoFrame with
//   null arguments) and empties the list.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/QOVA_CRITICAL_ZONE.h"
#include "media/CSender.h"
#include "media/IStreamFrameSink.h"
#include "platform/Event.h"

class CCustomizedSender : public CSender {
  public:
    static constexpr uint32_t kPeriodMs = 15;

    CCustomizedSender();
    ~CCustomizedSender() override;

    bool HasSinks() override;
    // Registering is a seam of its own: nothing in the engine registers a sink.
    void AddSink(IStreamFrameSink* sink);
    void RemoveSink(IStreamFrameSink* sink);
    void SetSiteNumber(int32_t site) { site_ = site; }

  protected:
    uint32_t Run() override;
    void OnStopRequested() override { wake_.Set(); }

  private:
    void ReadTimeZone();
    void Send(const AssembledFrame& frame);

    QOVA::QOVA_CRITICAL_ZONE sinksZone_;  // guards sinks_
    std::vector<IStreamFrameSink*> sinks_;
    std::atomic<size_t> sinkCount_{0};  // sinks_.size(), written under sinksZone_
    // Sender thread only after construction.
    bool daylight_ = false;
    int64_t biasSeconds_ = 0;  // standard time's offset west of UTC
    uint32_t serial_ = 0;
    int32_t site_ = 0;  // set before frames are pushed
    tarv::Event wake_{tarv::Event::Mode::Auto, false};
};
