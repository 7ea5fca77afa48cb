// SDL2 audio backend of IAudioOut: one SDL audio device per output, fed with SDL_QueueAudio.
//
// The SDL audio subsystem is initialised when the first output opens, under SdlAudioLock(). After
// the last device has closed it stays up until the next Open, which quits it and starts it again
// (so SDL_AUDIODRIVER is read afresh after all outputs have closed), or until the closer shuts
// down; both on their callers' threads, never on the closer thread. SDL converts to the device's
// own format if it differs.
//
// Close pauses the device and drops what is queued at once, then hands the device to the
// AudioDeviceCloser, which closes it on its own thread: SDL's close can take half a second. An
// Open first closes the devices still waiting there.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/AudioOut.h"

namespace tarv {

class AudioOutSdl : public IAudioOut {
  public:
    AudioOutSdl() = default;
    ~AudioOutSdl() override;
    AudioOutSdl(const AudioOutSdl&) = delete;
    AudioOutSdl& operator=(const AudioOutSdl&) = delete;

    bool Open(int rate, int channels) override;
    bool Queue(const void* data, size_t bytes) override;
    size_t QueuedBytes() override;
    void Clear() override;
    void SetGain(float gain) override;
    void SetPaused(bool paused) override;
    void Close() override;

    // Closes a device, which then no longer holds the audio subsystem; the subsystem stays up.
    // The caller holds SdlAudioLock().
    static void CloseDeviceLocked(uint32_t device);
    // Quits the audio subsystem when the outputs hold it and no device of theirs is open or
    // waiting to close. Quitting unloads the libraries of SDL's driver (a sound server's client),
    // so it runs on an opening or shutting-down thread, never on the closer thread. The caller
    // holds SdlAudioLock().
    static void ReleaseIdleSubsystemLocked();

  private:
    // The owner serialises every call (see AudioOut.h), so these need no lock of their own.
    uint32_t device_ = 0;  // SDL_AudioDeviceID, 0 while closed
    float gain_ = 1.0f;
    std::vector<int16_t> scaled_;  // reused scratch for samples at a gain below 1
};

}  // namespace tarv
