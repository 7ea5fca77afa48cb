// Capture backend of IAudioOut for tests: records the open parameters and exactly the samples
// (after gain) that reach the device, instead of playing them.
//
// An AudioOutCapture installs itself as the process's audio backend for its lifetime and
// restores the previous one when destroyed. Every output created meanwhile appends one record.
// By default queued samples count as played at once (QueuedBytes is 0); SetHold(true) keeps
// them pending, as a stalled device would, until Drain. All methods are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/AudioOut.h"

namespace tarv {

struct CapturedOutput {
    int rate = 0;
    int channels = 0;
    bool open = false;  // Open succeeded and Close has not run
    bool paused = false;
    float gain = 1.0f;               // gain in force now
    std::vector<float> gainChanges;  // every SetGain value, in order
    std::vector<int16_t> samples;    // interleaved, gain applied
    size_t pendingBytes = 0;         // queued and not yet "played" (hold mode)
    int clears = 0;
};

class AudioOutCapture {
  public:
    AudioOutCapture();
    ~AudioOutCapture();
    AudioOutCapture(const AudioOutCapture&) = delete;
    AudioOutCapture& operator=(const AudioOutCapture&) = delete;

    // Snapshot of every output created since installation, in creation order.
    std::vector<CapturedOutput> Outputs() const;
    // Makes later Open calls fail (a missing device).
    void SetFailOpen(bool fail);
    void SetHold(bool hold);
    // Marks everything pending as played.
    void Drain();

    struct State;

  private:
    std::shared_ptr<State> state_;
    AudioOutFactory previous_;
};

}  // namespace tarv
