// The older talk upload client of the base library: one HTTP POST to a camera of make 9 or 8,
// then raw G.711 mu-law from the microphone on the same connection. Every receiver holds two and
// the wave-out player one (as media's IAudioInClient, made by the talk factory), constructed and
// destroyed with them; nothing in the engine configures or starts them.
//
// Contract:
// - The owner configures it (Configure, while no thread runs), may start the microphone
//   (StartCapture) and calls Open. The first writable event, in state 0 or 1, sends the
//   request of the make; state 0 stops there, state 1 goes to state 8 and streams at once:
//   every 5 ms a held block of 1600 bytes (800 samples) leaves as 800 mu-law bytes; a send
//   that the socket takes in part, or not at all, keeps the rest, which goes out before the
//   next block. The block leaves the buffer once all of it has gone; when more than
//   kDropAboveBytes are held then, what piled up is thrown away (traced).
// - Replies are read only in state 0 or 1: "HTTP/1.x 200" sets state 8; a "401" whose
//   challenge parses sets auth needed, so the request of the next Open carries the
//   Authorization line (Basic, or Digest with the separators of this client). There is no
//   time-out and no reconnect: the camera closing the connection, or a failed send, ends the
//   loop; a failed send also stops the capture and empties the buffer (traced).
// - Threads: Configure, Open, StartCapture, StopCapture, Stop and the getters run on the
//   owner's thread; the handlers and the send loop on the client thread; the capture sink on
//   SDL's audio thread. Locks: sampleLock_ guards the sample buffer, the refused count and the
//   stopping flag (the sink appends under it, the send loop copies a block out and later
//   removes it under it, never across a send);
//   deviceLock_ guards the capture device object (opened and closed by the owner's thread or,
//   after a failed send, by the client thread; the sink never takes it). Nothing blocks under
//   either lock but the device's own close.
// - Bounds: the reply buffer holds at most kMaxReplyBytes (then it starts again), the sample
//   buffer at most kMaxSampleBytes: a capture block that does not fit is refused whole, the
//   queued bytes stay, and the send loop traces what was refused.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/QOVADynamicBuffer.h"
#include "base/QOVAEventClient.h"
#include "media/IAudioInClient.h"
#include "platform/Event.h"
#include "talk/TalkChallenge.h"

class MicrophoneCapture;

namespace QOVA {

class QOVAAudioIn : public QOVAEventClient, public IAudioInClient {
  public:
    static constexpr const char* kUserAgentLine = "User-Agent: Tarvella_Agent/99.9\r\n";
    static constexpr int32_t kReceiveStep = 1460;
    static constexpr int32_t kMaxReplyBytes = 16 * 1024;
    static constexpr int32_t kBlockBytes = 1600;  // 800 samples, 100 ms
    static constexpr int32_t kMuLawBytes = 800;
    static constexpr int32_t kDropAboveBytes = 4000;
    static constexpr int32_t kTraceAtBytes = 10000;
    static constexpr int32_t kMaxSampleBytes = 32000;
    static constexpr uint32_t kRunningWaitMs = 100;
    static constexpr int kRunningWaits = 21;
    static constexpr uint32_t kLoopPollMs = 5;

    enum State : int32_t {
        kRequestOnly = 0,
        kRequestThenStream = 1,
        kStreaming = 8,
    };

    struct Target {
        std::string user;
        std::string password;
        std::string digestUri;  // the uri of a Digest answer
        std::string path;       // the request target
        std::string hostText;   // value of the "Host: " line (make 9)
        int32_t make = 0;
        int32_t state = kRequestThenStream;
    };

    QOVAAudioIn();
    ~QOVAAudioIn() override;
    QOVAAudioIn(const QOVAAudioIn&) = delete;
    QOVAAudioIn& operator=(const QOVAAudioIn&) = delete;

    void Configure(const Target& target);
    // Stores host and port and starts the thread (a thread that ended is reaped first); true
    // when it started, false while a connection still runs.
    bool Open(const std::string& host, uint16_t port);
    // Ends the thread and the capture; the state and the challenge are kept.
    void Stop();

    // Opens the microphone in blocks of kBlockBytes; false when no device opened.
    bool StartCapture();
    bool StopCapture();
    // 1 while microphone capture runs.
    uint8_t CaptureFlag() const override { return capturing_.load(); }

    int32_t State() const { return state_.load(); }
    bool AuthNeeded() const { return authNeeded_.load(); }
    int32_t AuthKind() const { return authKind_; }

    // --- Request texts and reply reading, reachable without a socket (tests, fuzzing) ---
    // Replaces the request text with the request of the make (unchanged for other makes).
    const std::string& BuildRequest();
    const std::string& RequestText() const { return request_; }
    // Reads a challenge; true when a Basic or Digest realm is known afterwards.
    bool ParseChallenge(std::string_view reply);
    // The Authorization line while auth is needed (empty otherwise).
    std::string AuthorizationLine() const;
    // The reply handling of OnReceive on bytes the caller gives.
    void Feed(const uint8_t* bytes, size_t length);
    void SetAuthForTest(bool needed, int32_t kind) {
        authNeeded_.store(needed);
        authKind_ = kind;
    }
    int32_t ReceivedBytes() const { return receive_.Length(); }
    // The capture sink (tests: without a device).
    void OnCaptureBlock(const uint8_t* block, size_t length);
    int32_t BufferedSampleBytes();
    // Tests: runs on the client thread each time the send loop has taken a block, before its
    // send. Set while no thread runs.
    void SetBlockTakenHookForTest(std::function<void()> hook) { blockTakenHook_ = std::move(hook); }

  protected:
    void OnReceive() override;
    void OnSend() override;
    void OnClose() override;
    void OnStopRequested() override;

  private:
    bool WaitForRunning();
    // Sends all of the bytes while running; the last send result.
    int SendWhole(const void* bytes, size_t length);
    void SendLoop();

    std::mutex sampleLock_;  // guards samples_, refusedBytes_ and stopping_
    QOVAByteBuffer samples_;
    int64_t refusedBytes_ = 0;  // capture refused since the send loop last looked
    bool stopping_ = false;

    std::mutex deviceLock_;  // guards capture_
    std::unique_ptr<MicrophoneCapture> capture_;
    std::atomic<uint8_t> capturing_{0};

    // Configuration: written while no thread runs.
    std::string user_;
    std::string password_;
    std::string digestUri_;
    std::string path_;
    std::string hostText_;
    int32_t make_ = 0;
    const int32_t siteNumber_ = 0;

    // Client thread (or the owner's thread while it is joined).
    std::string request_;
    QOVAByteBuffer receive_;
    std::atomic<int32_t> state_{kRequestOnly};
    std::atomic<bool> authNeeded_{false};
    int32_t authKind_ = TalkChallenge::kBasic;
    TalkChallenge challenge_;
    uint8_t muLaw_[kMuLawBytes] = {};

    std::function<void()> blockTakenHook_;  // tests; set while no thread runs

    // Set by a stop request: ends the wait for the running flag.
    tarv::Event stopWake_{tarv::Event::Mode::Manual, false};
};

}  // namespace QOVA
