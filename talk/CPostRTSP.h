// The POST half of an RTSP-over-HTTP tunnel to a camera's audio back channel: a second TCP
// connection that carries the RTSP requests Base64-encoded, while the talk client reads the
// replies on its GET connection.
//
// Contract:
// - The talk client creates it with the make, model and upload path, sets the tunnel state
//   and calls Open; the first writable event of the connection sends the POST header and the
//   request of the state. Later requests go out when the talk client changes the state and
//   calls SendRequest. Only make 66 sends anything.
// - The RTSP requests are the request layer's (CRTSPRequester): DESCRIBE, the back-channel
//   SETUP (interleaved 0-1 for the first SETUP after Open) and PLAY carry the back-channel
//   "Require:" line; TEARDOWN carries none. The talk client hands over the replies it reads:
//   TakeDescribe (the description names the back channel's control), TakeSetup (the Session
//   id and the channels), TakeChallenge (credentials and the challenge of a 401).
// - SendRequest on the talk client's thread waits at most kConnectWaitMs, interruptibly, for
//   the connection to come up. When it does not, nothing is built: the connection's first
//   writable event sends the request of the state then. Bytes that the socket would not take
//   stay queued and go out, in order, at the next writable events. The queue holds at most
//   kMaxQueuedBytes: a request that does not fit is refused whole (kQueueFull, traced).
// - Threads: the tunnel's own thread (Run) and the talk client's thread (SendRequest, the Take
//   calls, the destructor). outLock_ guards the request layer, the queued text, the socket's
//   creation, use and closing, and the connected flag; connected_ is signalled through
//   connectedCv_ under it. Nothing blocks under outLock_ but one non-blocking send.
// - The destructor sends the TEARDOWN while the thread still runs, then stops and joins it;
//   the stop wakes the loop's socket wait, so the thread ends at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/QOVABaseThread.h"
#include "base/QOVASocket.h"
#include "base/QOVAWSAEvent.h"
#include "media/CRTSPRequester.h"

class CPostRTSP : public QOVA::QOVABaseThread, public CRTSPRequester {
  public:
    enum TunnelState : int32_t {
        kNone = 0,
        kDescribe = 2,
        kSetup = 5,
        kPlay = 7,
        kStreaming = 8,
        kTeardown = 9,
    };
    // The extra header line of the back-channel requests (the builders end it).
    static constexpr const char* kRequireLine = "Require: www.onvif.org/ver20/backchannel";
    static constexpr uint32_t kConnectWaitMs = 100;
    static constexpr size_t kMaxQueuedBytes = 64 * 1024;
    // SendRequest's result when the queue's bound refused the request.
    static constexpr int kQueueFull = -2;
    static constexpr int kSliceMs = 100;  // the loop's wait when nothing happens

    CPostRTSP(int32_t make, const std::string& model, const std::string& path);
    ~CPostRTSP() override;

    // Stores the camera, sets the request URL and starts the thread; true when it started.
    bool Open(const std::string& host, uint16_t port);
    // Builds the request of the current state and sends it. Returns the bytes the last send
    // took (the rest, if any, stays queued); 0 when nothing was to be sent or the socket took
    // nothing yet (the request waits in the queue); -1 without a connection or when the
    // connection failed; kQueueFull when the request would take the queue past
    // kMaxQueuedBytes: it is dropped whole (with a trace line), nothing of it queued.
    int SendRequest();
    void SetTunnelState(int32_t state) { tunnelState_.store(state); }
    int32_t TunnelState() const { return tunnelState_.load(); }
    // A 401 through the tunnel: hands the request layer the credentials and the challenge.
    void TakeChallenge(const std::string& user, const std::string& password,
                       std::string_view reply);
    // The DESCRIBE reply as the talk client read it (it may begin with other bytes).
    void TakeDescribe(std::string_view reply);
    // The back-channel SETUP reply: Session id, timeout and interleaved channels.
    void TakeSetup(std::string_view reply);
    std::string BackChannelSession();
    // The interleaved channel the audio goes out on: the SETUP reply's, else the one asked
    // for, else 0.
    int32_t BackChannel();
    bool Connected();
    // Bytes built and not yet taken by the socket.
    size_t QueuedBytes();

    // The text the next send puts on the wire (tests): the POST header first time, then the
    // Base64 form of the RTSP request of the state.
    std::string BuildRequest();
    // The RTSP request of the state before encoding.
    std::string BuildRtsp();
    // The request URL for a host and path: "http://host" + path, or "http://" + what follows
    // "##" in the path.
    static std::string TunnelUrl(const std::string& host, const std::string& path);
    // Tests on a loaded machine give the connection longer than kConnectWaitMs to come up.
    static void SetConnectWaitForTest(uint32_t ms);
    // Tests: a long slice shows that a wait ended on the stop rather than at the slice's end.
    static void SetSliceForTest(int ms);

  protected:
    uint32_t Run() override;
    void OnStopRequested() override;

  private:
    std::string BuildRequestLocked();
    std::string BuildRtspLocked();
    // Sends what is queued: the bytes the last send took; 0 when nothing was queued or the
    // socket took nothing now (the rest waits for the next writable event); -1 when the
    // connection failed (the queue is then emptied).
    int FlushLocked();
    // SendRequest under outLock_ (held by g, released while it waits for the connection);
    // waited tells that the connection was not up when the state of the request was set, so
    // its first writable event builds that request.
    int SendRequestLocked(std::unique_lock<std::mutex>& g, bool waited);
    void CloseSocketLocked();

    const int32_t make_;
    const std::string model_;
    const std::string path_;
    std::string host_;    // set while no thread runs
    uint16_t port_ = 80;  // set while no thread runs

    std::mutex outLock_;  // guards the request layer and everything below
    std::condition_variable connectedCv_;
    bool firstRequest_ = true;
    bool connected_ = false;
    std::string queued_;
    QOVA::QOVASocket socket_{QOVA::QOVASocket::kStream};
    QOVA::QOVAWSAEvent event_;

    std::atomic<int32_t> tunnelState_{kNone};
};
