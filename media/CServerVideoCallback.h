// What the NVR channel stream reports to its owner (the playback session).
//
// All three run on the stream's receive thread, except that OnStreamClosed also runs on the
// owner's thread inside ServerVideo::Stop. An implementation must never join the stream's
// receive thread from inside a callback that runs on it.
#pragma once

class CServerVideoCallback {
  public:
    virtual ~CServerVideoCallback() = default;
    // The first data after construction has arrived.
    virtual void OnStreamOpened() = 0;
    // The stream has ended: connection closed, recording list exhausted, or stopped.
    virtual void OnStreamClosed() = 0;
    // Only reached while the stream's restart flag is set.
    virtual void OnStreamRestarted() = 0;
};
