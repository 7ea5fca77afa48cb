// What a stream receiver tells the camera session that owns it.
//
// Contract:
// - A receiver calls these on its own receive thread while it holds its callback zone, so an
//   owner that clears the callback (CReceiver::ClearCallback) knows no call runs afterwards.
// - Each call only schedules work for the session's monitor thread and returns at once: the
//   receiver is joined by the reopen the call asks for, so a call must never wait on a lock
//   that is held across a receiver join.
#pragma once

#include <cstdint>

class ICameraControl {
  public:
    virtual ~ICameraControl() = default;
    // The video stream ended without Close or Reopen asking for it (peer closed, no data
    // within the time-out, a 503 reply, a refused reconnect, failed authentication).
    virtual void OnVideoLost() = 0;
    // The same for a receiver of the camera's separate audio request.
    virtual void OnAudioLost() = 0;
    // The two-way-audio client closed.
    virtual void OnTalkClosed() = 0;
    // A piece of 16-bit PCM at 8 kHz for the session to gather and play (the camera session
    // gathers it into frames of CCameraControl::kAudioFrameBytes). No receiver calls it; the
    // last value is not read. Ignored by default, so a listener that wants no sound need not
    // implement it.
    virtual void OnAudioData(int64_t /*time*/, int64_t /*sequence*/, const uint8_t* /*data*/,
                             uint32_t /*length*/, int32_t /*unused*/) {}
};
