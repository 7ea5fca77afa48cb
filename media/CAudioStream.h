// Streamed PCM output for the decoder's AAC path: a byte queue that a feeder thread moves into
// the audio device in quarter-buffer steps, keeping about 1/8 s queued at the device.
//
// Threads: the decode thread calls Write; the feeder thread (started by Open, ended by Close)
// refills the device; owners call Start, SetPlaying, SetVolume, ResetQueue and Close from their
// own threads. lock_ guards the queue, the flush flags, the volumes and the device. Close wakes
// the feeder and joins it; Close must not be called from the feeder (it never is: the feeder
// calls nothing outside this class).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/QOVA_CRITICAL_ZONE.h"
#include "platform/AudioOut.h"
#include "platform/Event.h"

class CAudioStream {
  public:
    CAudioStream();
    ~CAudioStream();
    CAudioStream(const CAudioStream&) = delete;
    CAudioStream& operator=(const CAudioStream&) = delete;

    // window is kept for the callers' sake; the output needs none. True when the device opened;
    // the stream is marked open either way.
    bool Open(void* window, int kind, int sampleRate, int channels, int blockBytes);
    void Start();
    bool SetPlaying(bool play);
    void SetVolume(int volume, bool remember);
    void Write(const uint8_t* data, int size);
    void ResetQueue(bool takeLock);
    void Close();

    bool IsOpen() const { return open_.load(); }
    bool HasBuffer();
    int SampleRate() const { return rate_.load(); }
    QOVA::QOVA_CRITICAL_ZONE& Lock() { return lock_; }

    // Device attenuation in hundredths of a decibel for a volume of 0..100: -10000 (silence) for
    // 0 and below, 0 for 100 and above, else 10000 x log10(volume / 100) truncated, never below
    // -10000.
    static int AttenuationFor(int volume);
    // Linear gain of an attenuation (0 for -10000).
    static float GainFor(int attenuation);

    // Sizes of the open stream (0 while closed), for the owners' and tests' checks.
    int BufferBytes();
    int QuarterBytes();
    int QueueCapacity();
    int QueuedBytes();
    int Volume();
    int AppliedVolume();
    bool FlushRequested();
    // True while the output is muted for lack of data (until the next Write).
    bool IdleMuted();

  private:
    bool CreateDevice();
    void StreamThread();
    void Refill();
    // Moves up to maxBytes from the queue to the device; returns the bytes moved.
    int TakeQueued(int maxBytes);
    void ApplyAttenuation(int volume);
    void MuteLocked();
    void ResetQueueLocked();

    QOVA::QOVA_CRITICAL_ZONE lock_;  // guards every field from out_ to lastDataMs_

    std::unique_ptr<tarv::IAudioOut> out_;  // the device, null without one
    std::vector<uint8_t> queue_;            // ring of queue capacity bytes
    int queueHead_ = 0;                     // first queued byte in queue_
    int queueFill_ = 0;                     // bytes queued
    int bufferBytes_ = 0;                   // device fill target: 1/8 s
    int quarter_ = 0;                       // refill step, at least one sample frame
    int blockAlign_ = 2;
    int kind_ = 0;
    int channels_ = 0;
    int blockBytes_ = 0;
    int volume_ = 100;         // volume to restore
    int appliedVolume_ = 100;  // volume last set on the device (0 while muted)
    bool idleMuted_ = false;
    bool flushRequest_ = false;
    bool flushDone_ = true;
    uint64_t lastDataMs_ = 0;  // tarv::Clock() time of the last Write or Start

    std::atomic<int> rate_{0};
    std::atomic<bool> open_{false};
    std::atomic<bool> playing_{false};
    std::atomic<bool> run_{false};  // the feeder loops while set
    tarv::Event wake_;              // auto-reset; wakes the feeder early (data, close)
    std::thread feeder_;            // started by CreateDevice, joined by Close
};
