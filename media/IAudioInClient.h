// The base library's older talk upload client as its owners hold it: the receivers hold two
// and the wave-out player one, constructed and destroyed with them, never configured or
// started. The client itself (talk/QOVAAudioIn) comes from the installed talk factory
// (media/MediaPlugIns.h); constructing one opens no socket and starts no thread.
//
// Contract: CaptureFlag may be read from any thread.
#pragma once

#include <cstdint>

class IAudioInClient {
  public:
    virtual ~IAudioInClient() = default;
    // 1 while the client's microphone capture runs, else 0.
    virtual uint8_t CaptureFlag() const = 0;
};
