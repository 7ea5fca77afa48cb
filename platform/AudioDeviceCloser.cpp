#include "platform/AudioDeviceCloser.h"

#include <SDL2/SDL.h>

#include <new>
#include <system_error>
#include <utility>

#include "platform/AudioOut.h"
#include "platform/AudioOutSdl.h"

namespace tarv {

namespace {

// The instance lives in static storage and is never destroyed (see the contract).
alignas(AudioDeviceCloser) unsigned char g_closerStorage[sizeof(AudioDeviceCloser)];

// Joins the closer thread when the library is unloaded or the program ends.
struct CloserShutdown {
    ~CloserShutdown() { AudioDeviceCloser::Instance().Shutdown(); }
} g_closerShutdown;

}  // namespace

AudioDeviceCloser& AudioDeviceCloser::Instance() {
    static AudioDeviceCloser* const instance = new (g_closerStorage) AudioDeviceCloser();
    return *instance;
}

void AudioDeviceCloser::Post(uint32_t device) {
    {
        std::lock_guard<std::mutex> guard(pendingLock_);
        if (!stopping_) {
            try {
                pending_.push_back(device);
                if (!thread_.joinable()) {
                    thread_ = std::thread([this] { Run(); });
                }
                wake_.notify_one();
                return;
            } catch (const std::bad_alloc&) {
            } catch (const std::system_error&) {
            }
            // No closer thread: the device is closed here, below.
            if (!pending_.empty() && pending_.back() == device) {
                pending_.pop_back();
            }
        }
    }
    // Nothing comes after this close to quit the subsystem, so it goes here too, if idle.
    std::lock_guard<std::mutex> sdl(SdlAudioLock());
    AudioOutSdl::CloseDeviceLocked(device);
    AudioOutSdl::ReleaseIdleSubsystemLocked();
}

void AudioDeviceCloser::CloseAllLocked() {
    std::vector<uint32_t> devices;
    {
        std::lock_guard<std::mutex> guard(pendingLock_);
        devices.swap(pending_);
    }
    for (const uint32_t device : devices) {
        AudioOutSdl::CloseDeviceLocked(device);
    }
}

void AudioDeviceCloser::Run() {
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(pendingLock_);
            wake_.wait(guard, [this] { return !pending_.empty() || stopping_; });
            if (pending_.empty()) {
                break;  // stopping, and nothing left to close
            }
        }
        // Closes only: the subsystem's quit is left to the next Open or to Shutdown.
        std::lock_guard<std::mutex> sdl(SdlAudioLock());
        CloseAllLocked();
    }
    // SDL keeps error texts per thread.
    ReleaseAudioThreadState();
}

void AudioDeviceCloser::Shutdown() {
    std::thread closer;
    {
        std::lock_guard<std::mutex> guard(pendingLock_);
        stopping_ = true;
        closer = std::move(thread_);
    }
    wake_.notify_all();
    if (closer.joinable()) {
        closer.join();
    }
    // The thread closed everything handed over before the stop; this only matters when no
    // thread ever ran. The list's memory goes with the swap. Then the subsystem, when no output
    // holds a device any more, is quit here on the caller's thread: under a library's unload
    // this thread holds the loader's lock, which the quit's unloading of SDL's driver libraries
    // takes again (the lock is recursive), where the closer thread would wait for it forever.
    std::lock_guard<std::mutex> sdl(SdlAudioLock());
    CloseAllLocked();
    AudioOutSdl::ReleaseIdleSubsystemLocked();
}

}  // namespace tarv
