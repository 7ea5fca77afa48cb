// One server-push connection of an NVR playback: the long-lived control connection (control
// requests, acknowledgements, the play-start command) or thumbnail connection (preview
// requests), or the short-lived connection of one preview of its own.
//
// Contract:
// - Open starts the connection with the connection request and waits up to kConnectWaitMs
//   for its answer; a connection that does not answer stays in use (its requests then find
//   no answer within their waits). OpenWithoutRequest starts it with nothing to send and
//   waits up to kConnectWaitMs until it is connected (a preview's own connection).
// - Request sends one whole request and waits for its answer. requestLock_ is held across the
//   send, the wait and the taking of the reply, so requests of several threads (host commands,
//   the acknowledgement thread, the stream's play-start command) never interleave their bytes
//   and never take or wipe each other's answers.
// - An answer that has not come within its wait is still owed: the next request first waits
//   for it, at most until kLateAnswerMs after the owed request went out, and drops it, so a
//   late answer (typically to ACK_CMD, whose wait is 20 ms) is not taken for the next
//   request's. An answer later than that can still be taken by the next request: the replies
//   carry nothing that pairs them with their requests.
// - The abort events end a wait early (the session's stop, its cancel token); the request is
//   then reported as unanswered.
// - Kick sends the two kick requests and waits up to kKickWaitMs for each answer; it ignores
//   the abort events so that the NVR hears both in order.
// - The destructor clears the listener and ends the connection's thread. Users hold the
//   connection by shared pointer, so a concurrent stop never frees it under a request.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/CServerPushClient.h"
#include "platform/Event.h"

class NvrControlConnection {
  public:
    static constexpr int kConnectWaitMs = 1000;
    static constexpr int kReplyWaitMs = 5000;
    static constexpr int kFrameWaitMs = 3000;
    static constexpr int kKickWaitMs = 200;
    static constexpr int kAckWaitMs = 20;
    static constexpr int kLateAnswerMs = 1000;
    static constexpr const char* kConnectionRequest =
        "GET/ login.cgi/cgi_main.cgi HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n";
    static constexpr const char* kAck = "ACK_CMD\r\n";

    struct Reply {
        bool answered = false;
        std::string header;               // the reply's header block
        std::vector<unsigned char> body;  // the reply's body, when asked for
        bool Ok() const;                  // a 200 status line in either HTTP version
    };

    // host and port name the NVR's web port; listener (optional) hears pushed notifications.
    NvrControlConnection(std::string host, uint16_t port, IServerPushListener* listener);
    ~NvrControlConnection();
    NvrControlConnection(const NvrControlConnection&) = delete;
    NvrControlConnection& operator=(const NvrControlConnection&) = delete;

    void Open(const std::vector<tarv::Event*>& aborts);
    void OpenWithoutRequest(const std::vector<tarv::Event*>& aborts);
    // withBody: the reply's body comes with its header (binary bodies included).
    Reply Request(const std::string& text, int waitMs, const std::vector<tarv::Event*>& aborts,
                  bool withBody = false);
    // The kick requests for the session's thread id: role "Thumbnail Socket", then "Control
    // Socket". hostText is the NVR host as the session's profile holds it.
    void Kick(const std::string& threadId, const std::string& hostText);

    static std::string KickRequest(const std::string& threadId, const std::string& hostText,
                                   const char* role);

  private:
    // The server-push client, telling when its connection is up.
    class Client : public QOVA::CServerPushClient {
      public:
        ~Client() override { Stop(); }  // OnConnect uses connected_
        tarv::Event& ConnectedEvent() { return connected_; }

      protected:
        void OnConnect() override;

      private:
        tarv::Event connected_{tarv::Event::Mode::Manual, false};
    };

    // Sends and waits; requestLock_ held.
    Reply RequestLocked(const std::string& text, int waitMs,
                        const std::vector<tarv::Event*>& aborts, bool drainOwed,
                        bool withBody = false);

    const std::string host_;
    const uint16_t port_;
    std::mutex requestLock_;  // held across one request's send, wait and reply; guards owed*
    bool owed_ = false;       // an answer of an earlier request may still arrive
    int64_t owedSinceMs_ = 0;
    Client client_;
};
