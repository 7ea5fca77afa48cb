// Talk over RTP on UDP: microphone audio in G.711 mu-law packets of 640 samples, sent from the
// local port that equals the camera's RTP port to that port of the camera.
//
// Contract:
// - StartCapture opens the microphone in one-second blocks (16000 bytes); Connect binds the
//   local port and starts the thread; Stop (owner's thread) ends the thread and the capture.
// - Every 50 ms, while at least kMinBufferedBytes are held, one packet leaves: 12-byte header
//   80 00 seq ts 01 54 D4 79, then 640 mu-law bytes. The sequence number starts at 0, counts
//   per packet and runs 65534 -> 1 (never 65535, and 0 only first); the timestamp starts at 0
//   and steps 640 per packet. With more than kMaxBufferedBytes held, those oldest bytes are
//   dropped instead of the packet's 1280.
// - A failed send ends the loop with the streaming flag cleared; so does a host that does not
//   resolve. sampleLock_ guards the sample buffer (capture thread and loop thread).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/QOVADynamicBuffer.h"
#include "base/QOVAUDPClient.h"
#include "platform/Event.h"

class MicrophoneCapture;

namespace QOVA {

class QOVAAudioIn_UDP : public QOVAUDPClient {
  public:
    static constexpr int32_t kCaptureBlockBytes = 16000;
    static constexpr int32_t kMinBufferedBytes = 2000;
    static constexpr int32_t kMaxBufferedBytes = 20000;
    static constexpr int32_t kPacketSamples = 640;
    static constexpr uint32_t kPeriodMs = 50;
    static constexpr uint32_t kSsrc = 0x79D45401;  // carried little-endian: 01 54 D4 79

    QOVAAudioIn_UDP();
    ~QOVAAudioIn_UDP() override;

    bool StartCapture();
    bool StopCapture();
    // Binds the local port `port` and sends to host:port from the thread it starts. A sender
    // is connected once: its counters start at 0 with its construction.
    bool Connect(const std::string& host, uint16_t port);
    void Stop();
    bool IsStreaming() const { return streaming_.load(); }

    // The capture sink (tests: without a device).
    void OnCaptureBlock(const uint8_t* block, size_t length);
    int32_t BufferedBytes();
    void SetCountersForTest(uint16_t sequence, uint32_t timestamp) {
        sequence_ = sequence;
        timestamp_ = timestamp;
    }
    static std::vector<uint8_t> BuildPacket(uint16_t sequence, uint32_t timestamp,
                                            const uint8_t* muLaw640);
    static uint16_t NextSequence(uint16_t sequence) {
        return static_cast<uint16_t>(sequence % 65534 + 1);
    }
    // Tests bind the sender to one loopback address so a fake camera can hold the same port
    // on another.
    static void SetBindAddressForTest(uint32_t hostOrderAddress);

  protected:
    void LoopStep() override;
    void OnStopRequested() override { wake_.Set(); }

  private:
    std::mutex sampleLock_;  // guards samples_
    QOVAByteBuffer samples_;
    std::unique_ptr<MicrophoneCapture> capture_;
    std::atomic<bool> streaming_{false};
    bool resolved_ = false;  // loop thread
    sockaddr_in destination_{};
    uint16_t sequence_ = 0;  // loop thread
    uint32_t timestamp_ = 0;
    tarv::Event wake_{tarv::Event::Mode::Auto, false};
};

}  // namespace QOVA
