// SDL2 audio backend of IAudioOut: one SDL audio device per output, fed with SDL_QueueAudio.
//
// The SDL audio subsystem is initialised when the first output opens and shut down when the last
// device has closed, under SdlAudioLock(), so SDL_AUDIODRIVER is read afresh after all outputs
// have closed. SDL converts to the device's own format if it differs.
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

    // Closes a device and releases its hold on the audio subsystem (quitting it after the last
    // device). The caller holds SdlAudioLock().
    static void CloseDeviceLocked(uint32_t device);

  private:
    // The owner serialises every call (see AudioOut.h), so these need no lock of their own.
    uint32_t device_ = 0;  // SDL_AudioDeviceID, 0 while closed
    float gain_ = 1.0f;
    std::vector<int16_t> scaled_;  // reused scratch for samples at a gain below 1
};

}  // namespace tarv
