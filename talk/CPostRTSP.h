// The POST half of an RTSP-over-HTTP tunnel to a camera's audio back channel: a second TCP
// connection that carries the RTSP requests Base64-encoded, while the talk client reads the
// replies on its GET connection.
//
// Contract:
// - The talk client creates it with the make, model and upload path, sets the tunnel state
//   and calls Open; the first writable event sends the POST header and the request of the
//   state. Later requests go out when the talk client changes the state and calls
//   SendRequest. Only make 66 sends anything.
// - DESCRIBE, SETUP of "trackID=audio_back" (interleaved 0-1) and PLAY carry the back-channel
//   "Require:" line; PLAY and TEARDOWN carry the Session id that TakeSession read from the
//   SETUP reply. After a challenge (SetCredentials, ParseAuthenticate of the request layer)
//   requests carry the request layer's Authorization line.
// - outLock_ serialises building and sending, and the socket's creation and closing, between
//   the tunnel's thread and the talk client's thread.
// - The destructor sends the TEARDOWN while the thread still runs, then stops and joins it.
#pragma once

#include <atomic>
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
    static constexpr const char* kRequireLine = "Require: www.onvif.org/ver20/backchannel\r\n";
    static constexpr size_t kMaxSessionId = 256;

    CPostRTSP(int32_t make, const std::string& model, const std::string& path);
    ~CPostRTSP() override;

    // Stores the camera, sets the request URL and starts the thread; true when it started.
    bool Open(const std::string& host, uint16_t port);
    // Builds and sends the request of the current state; the last send result, 0 when
    // nothing was to be sent, -1 without a connection.
    int SendRequest();
    void SetTunnelState(int32_t state) { tunnelState_.store(state); }
    int32_t TunnelState() const { return tunnelState_.load(); }
    // A 401 through the tunnel: hands the request layer the credentials and the challenge of
    // the reply, under the lock that building takes.
    void TakeChallenge(const std::string& user, const std::string& password,
                       std::string_view reply);
    // Reads the Session id (up to ";" or the line end) of a SETUP reply.
    void TakeSession(std::string_view reply);
    std::string BackChannelSession();

    // The text the next send puts on the wire (tests): the POST header first time, then the
    // Base64 form of the RTSP request of the state.
    std::string BuildRequest();
    // The RTSP request of the state before encoding.
    std::string BuildRtsp();
    // The request URL for a host and path: "http://host" + path, or "http://" + what follows
    // "##" in the path.
    static std::string TunnelUrl(const std::string& host, const std::string& path);

  protected:
    uint32_t Run() override;

  private:
    std::string BuildRequestLocked();
    std::string BuildRtspLocked();
    void CloseSocketLocked();

    const int32_t make_;
    const std::string model_;
    const std::string path_;
    std::string host_;    // set while no thread runs
    uint16_t port_ = 80;  // set while no thread runs
    std::string url_;     // set while no thread runs

    std::mutex outLock_;  // guards everything below: the text, the counters, the socket
    bool firstRequest_ = true;
    int32_t cseq_ = 0;
    std::string session_;
    QOVA::QOVASocket socket_{QOVA::QOVASocket::kStream};
    QOVA::QOVAWSAEvent event_;

    std::atomic<int32_t> tunnelState_{kNone};
};
