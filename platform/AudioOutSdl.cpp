#include "platform/AudioOutSdl.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/AudioDeviceCloser.h"
#include "platform/Trace.h"

namespace tarv {

namespace {

// Under SdlAudioLock(): the devices of outputs (open, or waiting for the closer), and whether
// the outputs hold one of SDL's references to its audio subsystem. The reference outlives the
// last device until an Open or the closer's shutdown lets it go on its own thread: the closer
// thread never quits the subsystem (see AudioDeviceCloser.h).
int g_sdlUsers = 0;
bool g_sdlHeld = false;

// Guards g_factory.
std::mutex g_factoryLock;
AudioOutFactory g_factory;

}  // namespace

AudioOutSdl::~AudioOutSdl() {
    Close();
}

bool AudioOutSdl::Open(int rate, int channels) {
    Close();
    if (rate <= 0 || channels <= 0 || channels > 8) {
        return false;
    }
    std::lock_guard<std::mutex> g(SdlAudioLock());
    AudioDeviceCloser::Instance().CloseAllLocked();
    // After the last device the subsystem starts afresh, reading SDL_AUDIODRIVER again.
    ReleaseIdleSubsystemLocked();
    if (!g_sdlHeld) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            TraceWrite(std::string("[audio] SDL audio init failed: ") + SDL_GetError());
            return false;
        }
        g_sdlHeld = true;
    }
    SDL_AudioSpec want{};
    want.freq = rate;
    want.format = AUDIO_S16SYS;
    want.channels = static_cast<Uint8>(channels);
    // About 20 to 40 ms per device period.
    want.samples = rate >= 32000 ? 1024 : 512;
    want.callback = nullptr;  // queue mode
    SDL_AudioSpec have{};
    const SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (id == 0) {
        TraceWrite(std::string("[audio] SDL_OpenAudioDevice failed: ") + SDL_GetError());
        ReleaseIdleSubsystemLocked();
        return false;
    }
    ++g_sdlUsers;
    device_ = id;
    SDL_PauseAudioDevice(id, 0);
    return true;
}

bool AudioOutSdl::Queue(const void* data, size_t bytes) {
    if (device_ == 0 || data == nullptr) {
        return false;
    }
    bytes &= ~static_cast<size_t>(1);
    if (bytes == 0) {
        return true;
    }
    if (bytes > 0x7fffffffu) {
        return false;
    }
    const void* src = data;
    if (gain_ < 1.0f) {
        const size_t n = bytes / 2;
        scaled_.resize(n);
        const auto* in = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < n; ++i) {
            int16_t s;
            std::memcpy(&s, in + 2 * i, 2);
            scaled_[i] = static_cast<int16_t>(std::lrint(s * gain_));
        }
        src = scaled_.data();
    }
    return SDL_QueueAudio(device_, src, static_cast<Uint32>(bytes)) == 0;
}

size_t AudioOutSdl::QueuedBytes() {
    return device_ == 0 ? 0 : SDL_GetQueuedAudioSize(device_);
}

void AudioOutSdl::Clear() {
    if (device_ != 0) {
        SDL_ClearQueuedAudio(device_);
    }
}

void AudioOutSdl::SetGain(float gain) {
    gain_ = std::clamp(gain, 0.0f, 1.0f);
}

void AudioOutSdl::SetPaused(bool paused) {
    if (device_ != 0) {
        SDL_PauseAudioDevice(device_, paused ? 1 : 0);
    }
}

void AudioOutSdl::Close() {
    if (device_ == 0) {
        return;
    }
    // Silent at once: nothing more plays and nothing more is taken from the queue.
    SDL_PauseAudioDevice(device_, 1);
    SDL_ClearQueuedAudio(device_);
    const uint32_t device = device_;
    device_ = 0;
    AudioDeviceCloser::Instance().Post(device);
}

void AudioOutSdl::CloseDeviceLocked(uint32_t device) {
    SDL_CloseAudioDevice(device);
    --g_sdlUsers;
}

void AudioOutSdl::ReleaseIdleSubsystemLocked() {
    if (g_sdlHeld && g_sdlUsers == 0) {
        g_sdlHeld = false;
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}

std::unique_ptr<IAudioOut> CreateAudioOut() {
    AudioOutFactory factory;
    {
        std::lock_guard<std::mutex> g(g_factoryLock);
        factory = g_factory;
    }
    if (factory) {
        if (auto out = factory()) {
            return out;
        }
    }
    return std::make_unique<AudioOutSdl>();
}

std::mutex& SdlAudioLock() {
    static std::mutex lock;
    return lock;
}

void ReleaseAudioThreadState() {
    SDL_TLSCleanup();
}

AudioOutFactory SetAudioOutFactory(AudioOutFactory factory) {
    std::lock_guard<std::mutex> g(g_factoryLock);
    AudioOutFactory previous = std::move(g_factory);
    g_factory = std::move(factory);
    return previous;
}

}  // namespace tarv
