// Audio output: one small interface between the engine's sound players and the device.
//
// Contract:
// - Push model. The owner queues interleaved signed 16-bit native-endian PCM with Queue; the
//   backend copies the bytes before it returns and plays them in order. Nothing is pulled from
//   the owner, and no backend thread ever calls back into it.
// - Threads and locks: every call on one IAudioOut object comes from its owner while the owner
//   holds its own lock (CAudioStream's and IPCamAudio's zones), so calls on one object are never
//   concurrent; a backend guards only what it shares with its own device thread and the
//   process-wide state of its library. No call blocks for longer than a copy, except Open, which
//   may wait for devices that are still closing and for the sound system to start afresh. Close
//   silences the device at once and returns without waiting for the device to close (a
//   player's stop must not wait for the sound system).
// - Lifecycle: Open once (the output runs at once, unpaused), then Queue/QueuedBytes/Clear/
//   SetGain/SetPaused, then Close (or destruction, which closes). A rate or channel change is a
//   Close and a new Open. Calls other than Open on a closed output do nothing and report false
//   or 0.
// - SetGain is a linear factor 0..1 applied to samples queued after the call.
// - Ownership: the owner holds the object by unique_ptr from CreateAudioOut().
// - Backend selection is process-wide: SDL2 by default; tests install a capture backend with
//   SetAudioOutFactory (see AudioOutCapture.h). Selection and creation are thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace tarv {

class IAudioOut {
  public:
    virtual ~IAudioOut() = default;

    // Opens the device for 16-bit PCM at rate Hz with channels interleaved channels.
    virtual bool Open(int rate, int channels) = 0;
    // Copies bytes (a whole number of sample frames) into the device queue.
    virtual bool Queue(const void* data, size_t bytes) = 0;
    // Bytes queued and not yet played.
    virtual size_t QueuedBytes() = 0;
    // Drops everything queued and not yet played.
    virtual void Clear() = 0;
    virtual void SetGain(float gain) = 0;
    virtual void SetPaused(bool paused) = 0;
    virtual void Close() = 0;
};

using AudioOutFactory = std::function<std::unique_ptr<IAudioOut>()>;

// Creates an output of the backend in force (never null).
std::unique_ptr<IAudioOut> CreateAudioOut();

// Installs the factory for later CreateAudioOut calls; an empty factory restores SDL2.
// Returns the factory that was in force (empty for the default).
AudioOutFactory SetAudioOutFactory(AudioOutFactory factory);

// Releases the per-thread state the audio backend keeps for the calling thread (SDL keeps its
// error texts per thread). A thread that used an output calls it before it ends.
void ReleaseAudioThreadState();

// The one lock over SDL's audio subsystem in this process: its init and quit and the opening and
// closing of devices, by sound outputs and microphones alike, are not safe to run at once.
std::mutex& SdlAudioLock();

}  // namespace tarv
