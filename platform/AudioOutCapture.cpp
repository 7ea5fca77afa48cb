/*
 * Replaces the process's audio output factory with one that makes recording outputs, so that a
 * test can read what would have been played. The capture object and the outputs it hands out share
 * one State: outputs write to their own record in it, while the capture sets the switches they
 * obey and copies the records out. Samples pass through Queue, which applies the gain and appends
 * them to the record.
 */
#include "platform/AudioOutCapture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tarv {

struct AudioOutCapture::State {
    mutable std::mutex lock;  // guards every field below
    std::vector<CapturedOutput> outputs;
    bool failOpen = false;
    bool hold = false;
};

namespace {

class CaptureOut : public IAudioOut {
  public:
    explicit CaptureOut(std::shared_ptr<AudioOutCapture::State> state) : state_(std::move(state)) {
        std::lock_guard<std::mutex> g(state_->lock);
        index_ = state_->outputs.size();
        state_->outputs.emplace_back();
    }
    ~CaptureOut() override { Close(); }

    bool Open(int rate, int channels) override {
        std::lock_guard<std::mutex> g(state_->lock);
        CapturedOutput& o = Rec();
        // A refused Open leaves the record as it was, so an output that never opened still appears
        // in Outputs, with rate 0.
        if (state_->failOpen || rate <= 0 || channels <= 0) {
            return false;
        }
        o.rate = rate;
        o.channels = channels;
        o.open = true;
        return true;
    }

    bool Queue(const void* data, size_t bytes) override {
        std::lock_guard<std::mutex> g(state_->lock);
        CapturedOutput& o = Rec();
        if (!o.open || data == nullptr) {
            return false;
        }
        // Whole 16-bit samples only: 5 bytes give 2 samples and the odd byte is dropped.
        const size_t n = bytes / 2;
        const auto* in = static_cast<const uint8_t*>(data);
        o.samples.reserve(o.samples.size() + n);
        for (size_t i = 0; i < n; ++i) {
            int16_t s;
            // Copied bytewise because the caller's buffer need not be aligned for int16_t.
            std::memcpy(&s, in + 2 * i, 2);
            o.samples.push_back(o.gain >= 1.0f ? s : static_cast<int16_t>(std::lrint(s * o.gain)));
        }
        // Bytes counted here stay pending until Clear or Drain; ending the hold or the pause does
        // not remove them.
        if (state_->hold || o.paused) {
            o.pendingBytes += n * 2;
        }
        return true;
    }

    size_t QueuedBytes() override {
        std::lock_guard<std::mutex> g(state_->lock);
        return Rec().pendingBytes;
    }

    void Clear() override {
        std::lock_guard<std::mutex> g(state_->lock);
        CapturedOutput& o = Rec();
        // Only the pending count is dropped; samples already recorded stay in the record.
        o.pendingBytes = 0;
        ++o.clears;
    }

    void SetGain(float gain) override {
        std::lock_guard<std::mutex> g(state_->lock);
        CapturedOutput& o = Rec();
        o.gain = std::clamp(gain, 0.0f, 1.0f);
        o.gainChanges.push_back(o.gain);
    }

    void SetPaused(bool paused) override {
        std::lock_guard<std::mutex> g(state_->lock);
        Rec().paused = paused;
    }

    void Close() override {
        std::lock_guard<std::mutex> g(state_->lock);
        Rec().open = false;
    }

  private:
    // The caller holds the lock. The record is looked up by index each time because creating
    // another output may reallocate the vector and move the records.
    CapturedOutput& Rec() { return state_->outputs[index_]; }

    std::shared_ptr<AudioOutCapture::State> state_;
    size_t index_ = 0;  // this output's record; fixed at construction
};

}  // namespace

AudioOutCapture::AudioOutCapture() : state_(std::make_shared<State>()) {
    // The factory captures the shared state, not this, so an output that outlives the capture
    // object still has a valid record to write to.
    std::shared_ptr<State> state = state_;
    previous_ = SetAudioOutFactory(
        [state]() -> std::unique_ptr<IAudioOut> { return std::make_unique<CaptureOut>(state); });
}

AudioOutCapture::~AudioOutCapture() {
    // Nested captures must end in reverse order of creation, or an older factory is put back too
    // early.
    SetAudioOutFactory(std::move(previous_));
}

std::vector<CapturedOutput> AudioOutCapture::Outputs() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->outputs;
}

void AudioOutCapture::SetFailOpen(bool fail) {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->failOpen = fail;
}

void AudioOutCapture::SetHold(bool hold) {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->hold = hold;
}

void AudioOutCapture::Drain() {
    std::lock_guard<std::mutex> g(state_->lock);
    for (CapturedOutput& o : state_->outputs) {
        o.pendingBytes = 0;
    }
}

}  // namespace tarv
