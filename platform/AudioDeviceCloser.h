// Closes SDL audio output devices away from their owners' threads.
//
// Closing an SDL audio device joins SDL's device thread and, with a sound server behind it,
// waits for the server to let go (0.2 to 0.5 s on a desktop). A sound output that closes first
// pauses and empties its device (silent at once) and hands it here, so that a player's stop does
// not wait for SDL.
//
// Contract:
// - Thread: one closer thread, started by the first Post and ended by Shutdown, which joins it
//   after it has closed every device handed over. Shutdown runs when the engine library is
//   unloaded or the program exits (a static object of this file calls it); a Post after
//   Shutdown closes the device on the caller's thread.
// - The closer thread closes devices and nothing else. Quitting SDL's audio subsystem unloads the
//   libraries of SDL's driver (PipeWire's or sndio's client), which takes the loader's lock, and
//   Shutdown joins the closer from a static destructor that runs under that lock when the library
//   is unloaded. So the subsystem stays up after the last close, and the next Open, Shutdown, or
//   a close after Shutdown quits it on its own thread (AudioOutSdl::ReleaseIdleSubsystemLocked).
// - Locks: pendingLock_ guards pending_, stopping_ and thread_. Devices are closed only while
//   SdlAudioLock() is held, the lock over SDL's audio set-up that openings and microphones take
//   too; SdlAudioLock() is taken before pendingLock_, never the other way round.
// - Opening: an output that opens a device calls CloseAllLocked (holding SdlAudioLock()) first,
//   so an old device and a new one are never open together and, when the last device went, the
//   subsystem is quit and starts afresh (reading SDL_AUDIODRIVER again) for the new one.
// - What blocks: the closer thread in SDL's close; CloseAllLocked and Shutdown for as long as the
//   devices pending take to close, and Shutdown for the subsystem's quit. Post never waits for a
//   close.
// - Ownership: one process-wide instance, never destroyed (Shutdown ends its thread), so that
//   outputs that close during static destruction, before or after Shutdown, still find it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace tarv {

class AudioDeviceCloser {
  public:
    static AudioDeviceCloser& Instance();

    // Hands over a paused, emptied device for closing (on the closer thread).
    void Post(uint32_t device);
    // Closes every device handed over and not yet closed, on the calling thread. The caller
    // holds SdlAudioLock().
    void CloseAllLocked();
    // Ends the closer thread after it has closed what is pending, and joins it.
    void Shutdown();

  private:
    AudioDeviceCloser() = default;
    void Run();

    std::mutex pendingLock_;  // guards pending_, stopping_ and thread_
    std::condition_variable wake_;
    std::vector<uint32_t> pending_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace tarv
