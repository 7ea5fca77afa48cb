// The talk client: carries the computer's microphone to one live camera in that camera make's
// upload protocol, and tells the camera session when a talk session ends.
//
// Contract:
// - The receiver's talk switch configures the client (Configure, SetCallback), starts capture
//   (StartCapture, except for the UDP model) and calls Open. The event loop then connects; the
//   first writable event sends the first request, the camera's replies move m_Status (0 idle,
//   1 first request, 2 second step, 5 back-channel SETUP, 7 credentials on the next
//   connection, 8 streaming, 9 call stop), and the send loops run on the client thread until
//   the running flag drops. A reply is matched by substring over everything received since the
//   last clear ("HTTP/1.x 200", "401", "RTSP/1.0 200"). Make 66 waits for the whole DESCRIBE
//   reply (its Content-Length) and hands it, and the SETUP reply, to the tunnel, whose request
//   layer names the back channel and its Session; the audio goes on the SETUP reply's channel.
// - The loss path: OnClose with the notify flag set, or 10 s without a reply or a successful
//   send (OnIdle), calls ICameraControl::OnTalkClosed under callbackLock_. The session then
//   calls Restart, which opens a fresh connection in the state the client was left in.
// - Threads: Open, Restart, Stop, IsStreaming and the setters run on owner threads; the
//   handlers and send loops on the client thread; the capture sink on SDL's audio thread.
//   Restart and Stop join the client thread before they touch what it uses. Locks:
//   callbackLock_ guards callback_; sampleLock_ guards the sample buffer, its refused count
//   and the stopping flag (held by the capture sink while it appends and by the send loops
//   while they copy or remove a block, never across a send); udpLock_ guards udp_.
// - Bounds: the receive buffer holds at most kMaxReplyBytes (a reply that matches nothing and
//   outgrows it is dropped), the sample buffer at most kMaxSampleBytes (a captured block that
//   does not fit is refused, and the send loop traces it); every copy out of a reply is
//   checked against the reply's length; ports from the camera are taken only as decimal
//   1-65535. A send loop's block stays at the front of the sample buffer until the socket has
//   taken all of it: a full socket or a send taken in part loses nothing; only a failed
//   connection empties the buffer (with a trace).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/QOVADynamicBuffer.h"
#include "base/QOVAEventClient.h"
#include "media/ITalkClient.h"
#include "platform/Event.h"
#include "talk/TalkChallenge.h"

class ICameraControl;
class CPostRTSP;
class MicrophoneCapture;
namespace QOVA {
class QOVAAudioIn_UDP;
}

class CAudioInReceiver : public QOVA::QOVAEventClient, public ITalkClient {
  public:
    static constexpr const char* kUserAgentLine = "User-Agent: Tarvella_Agent/99.9_A\r\n";
    static constexpr const char* kUdpModel = kTalkUdpModel;
    static constexpr const char* kClientNonce = "4k8m3p6q2r";
    static constexpr const char* kSessionCookie = "70b4e2c9d13fa865";
    static constexpr uint32_t kTimeoutMs = 10000;
    static constexpr int32_t kMaxReplyBytes = 16 * 1024;
    static constexpr int32_t kReceiveStep = 1460;
    static constexpr int32_t kBlockBytes = 1600;  // 800 samples, 100 ms
    static constexpr int32_t kMuLawBytes = 800;
    static constexpr int32_t kDropAboveBytes = 4000;   // kept after a send: at most 250 ms
    static constexpr int32_t kMaxSampleBytes = 32000;  // what capture may pile up: 2 s
    static constexpr int32_t kChunkBodyBytes = 925;
    static constexpr int32_t kInterleavedPacketBytes = 816;
    static constexpr int32_t kReconnectReplies = 1000;
    static constexpr uint32_t kCallStopWaitMs = 3000;

    enum Status : int32_t {
        kIdle = 0,
        kFirst = 1,
        kSecond = 2,
        kSetup = 5,
        kAuthorised = 7,
        kStreaming = 8,
        kCallStop = 9,
    };

    CAudioInReceiver();
    ~CAudioInReceiver() override;

    // Owner's configuration, while no thread runs. Configure sets m_Status 1.
    void Configure(const TalkTarget& target) override;
    void SetCallback(ICameraControl* callback) override;
    void ClearCallback() { SetCallback(nullptr); }

    bool StartCapture() override;
    bool StopCapture();
    bool IsCapturing() const { return capturing_.load(); }

    // Stores host and port and starts the thread; true when it started.
    bool Open(const std::string& host, uint16_t port) override;
    // A fresh connection in the current state; true when the thread started again.
    bool Restart() override;
    bool IsStreaming() override;
    // Ends the session: the UDP model's call stop, the tunnel's TEARDOWN, the thread, the
    // capture; m_Status 0. Harmless on an idle client.
    bool Stop() override;

    int32_t Status() const { return status_.load(); }

    // --- Request texts and reply parsing, reachable without a socket (tests, fuzzing) ---
    // Replaces the request text with the request for the make and m_Status and returns it.
    const std::string& BuildRequest(int32_t index);
    const std::string& RequestText() const { return request_; }
    // Reads a challenge; true when a Basic or Digest realm is known afterwards.
    bool ParseChallenge(std::string_view reply);
    // The make-24 index record 09 00 I3 I2 I1 I0 0D 0A; without one the first four bytes;
    // -1 for fewer than four bytes.
    static int32_t ParseWvaIndex(const uint8_t* bytes, size_t length);
    // A camera port text: decimal 1-65535, else 0.
    static uint16_t ParsePortText(std::string_view text);
    // The 925-byte chunked body of make 24 around 800 mu-law bytes.
    static std::vector<uint8_t> BuildWvaBody(const uint8_t* muLaw800);
    // The 816-byte interleaved RTP packet of make 66 on an interleaved channel.
    static std::vector<uint8_t> BuildInterleavedPacket(uint16_t sequence, uint32_t timestamp,
                                                       const uint8_t* muLaw800,
                                                       uint8_t channel = 0);
    // Sets the state an Open sets, without a thread: FeedForTest then runs the reply handling
    // on the caller's thread (nothing is sent; send loops find the client not running).
    void PrepareForFeed(const std::string& host, int32_t status);
    void FeedForTest(const uint8_t* bytes, size_t length);
    void SetAuthForTest(bool needed, int32_t kind) {
        authNeeded_ = needed;
        authKind_ = kind;
    }
    bool AuthNeeded() const { return authNeeded_; }
    int32_t AuthKind() const { return authKind_; }
    const std::string& DigestRealm() const { return challenge_.digestRealm; }
    const std::string& BasicRealm() const { return challenge_.basicRealm; }
    const std::string& Nonce() const { return challenge_.nonce; }
    const std::string& Qop() const { return challenge_.qop; }
    const std::string& Algorithm() const { return challenge_.algorithm; }
    const std::string& AuthenticationId() const { return authenticationId_; }
    const std::string& CallId() const { return callId_; }
    const std::string& UdpPortText() const { return udpPortText_; }
    int32_t ChunkIndex() const { return chunkIndex_; }
    int32_t ReceivedBytes() const { return receive_.Length(); }
    void SetIndexForTest(int32_t index) { chunkIndex_ = index; }
    void SetCallIdsForTest(const std::string& authenticationId, const std::string& callId) {
        authenticationId_ = authenticationId;
        callId_ = callId;
    }
    // The sample buffer as the capture sink fills it (tests: without a device).
    void OnCaptureBlock(const uint8_t* block, size_t length);
    int32_t BufferedSampleBytes();
    // Called on the client thread when a send loop has taken a block, before it is sent.
    void SetBlockTakenHookForTest(std::function<void()> hook) { blockTakenHook_ = std::move(hook); }
    // The send loops' consume step: more than kDropAboveBytes held empties the buffer (the
    // block just sent included), else the first block goes.
    static void ConsumeAfterSend(QOVA::QOVAByteBuffer& samples);

  protected:
    void OnConnect() override;
    void OnReceive() override;
    void OnSend() override;
    void OnClose() override;
    void OnIdle() override;

  private:
    void HandleReply();
    void HandleTunnelReply(std::string_view text);
    void HandleUploadReply(std::string_view text);
    void StartUdpSender();
    void AppendAuthorization(std::string* out, const std::string& method) const;
    std::string DigestLine(const std::string& method) const;
    std::string ModelBody(bool call) const;
    bool IsModel() const;
    // Sends all of the bytes while running; the last send result.
    int SendWhole(const void* bytes, size_t length);
    // Copies the block at the front of the sample buffer when it holds one (it stays there
    // until it has gone); traces the capture bytes refused since the last look.
    bool TakeBlock(int16_t* samples800);
    // The block at the front has gone: it leaves the buffer (the latency rule may empty it).
    void ConsumeBlock();
    // A send failed other than for a full socket: the buffer is emptied, with a trace.
    void DropAfterFailedSend();
    void AfterSend(int result);
    // One pass per 5 ms while running: a held block is built into bytes and sent; the rest of
    // a block the socket took in part or not at all goes out before the next one is built
    // (once: the loop ends when the first block has gone or the connection failed).
    template <typename Build>
    void SendLoop(bool once, Build&& build);
    void SendMuLawLoop();
    void SendPcmLoop();
    void SendRtpInterleavedLoop();
    void SendWvaChunk();
    void ClearReceive() { receive_.SetLength(0); }
    void Notify();
    void DeleteTunnel();

    std::mutex callbackLock_;  // guards callback_
    ICameraControl* callback_ = nullptr;
    std::atomic<bool> notifyOnClose_{false};

    std::mutex sampleLock_;  // guards samples_, refusedBytes_ and stopping_
    QOVA::QOVAByteBuffer samples_;
    int64_t refusedBytes_ = 0;  // captured bytes refused for want of room, not traced yet
    bool stopping_ = false;
    std::unique_ptr<MicrophoneCapture> capture_;  // owner's threads
    std::atomic<bool> capturing_{false};

    // Configuration: written while no thread runs.
    std::string user_;
    std::string password_;
    std::string digestUri_;
    std::string path_;
    std::string hostText_;
    int32_t make_ = 0;
    std::string model_;

    // Client thread (or owner threads while it is joined).
    std::string request_;
    QOVA::QOVAByteBuffer receive_;
    std::atomic<int32_t> status_{kIdle};
    bool authNeeded_ = false;
    int32_t authKind_ = 0;  // 0 Basic, 2 Digest
    TalkChallenge challenge_;
    uint8_t muLaw_[kMuLawBytes] = {};
    std::vector<uint8_t> chunkBody_;
    int32_t chunkIndex_ = -1;
    int32_t replyCount_ = 0;
    int32_t authRepeats_ = 0;  // 401s answered in a row
    std::string authenticationId_;
    std::string callId_;
    std::string udpPortText_;
    std::string passwordDigest_;
    std::unique_ptr<CPostRTSP> tunnel_;
    std::atomic<uint32_t> lastActivity_{0};
    std::atomic<bool> streaming_{false};
    bool feedMode_ = false;
    std::function<void()> blockTakenHook_;  // tests; set while no thread runs

    std::mutex udpLock_;  // guards udp_
    std::unique_ptr<QOVA::QOVAAudioIn_UDP> udp_;

    // Set by the client thread once the call-stop request went out (UDP model).
    tarv::Event callStopSent_{tarv::Event::Mode::Manual, false};
};
