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
// - A request is sent at once, whatever answers are still on their way. Replies come in the
//   order of their requests, so each is paired with its request by counting: a request whose
//   answer has not come within its wait stays owed until kLateAnswerMs after its wait, and the
//   replies that come meanwhile answer the owed requests first. An owed request that is not
//   answered by then is taken as never answered.
// - ACK_CMD (Acknowledge) is a request like the others, but an NVR may answer it late or never,
//   and nothing tells which but its own habit. The connection learns it: an acknowledgement
//   answered (in its wait or later) shows an NVR that answers them; one owed past
//   kLateAnswerMs with no answer shows an NVR that does not, whose acknowledgements are then
//   no longer counted as owed. Until the first unanswered acknowledgement has shown which, a
//   request sent behind it whose reply could be either answer waits until kLateAnswerMs after
//   the acknowledgement's wait, or until a second reply tells them apart, so a late answer to
//   ACK_CMD is not taken for its own. An answer later than kLateAnswerMs can still be taken by
//   a later request: the replies carry nothing that pairs them with their requests.
// - The abort events end a wait early (the session's stop, its cancel token); the request is
//   then reported as unanswered.
// - Kick sends the two kick requests and waits up to kKickWaitMs for each answer; it ignores
//   the abort events so that the NVR hears both in order.
// - The destructor clears the listener and ends the connection's thread. Users hold the
//   connection by shared pointer, so a concurrent stop never frees it under a request.
#pragma once

#include <cstdint>
#include <deque>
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
    // Sends ACK_CMD and waits up to kAckWaitMs for its answer, which is not examined.
    void Acknowledge(const std::vector<tarv::Event*>& aborts);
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

    // What an NVR does with ACK_CMD, as far as the connection has seen.
    enum class AckHabit { kUnknown, kAnswers, kSilent };
    // A request whose answer did not come within its wait and may still come.
    struct Owed {
        bool ack = false;
        int64_t untilMs = 0;  // after this its answer is taken as never coming
    };

    // Sends and waits; requestLock_ held.
    Reply RequestLocked(const std::string& text, int waitMs,
                        const std::vector<tarv::Event*>& aborts, bool ack, bool withBody = false);
    // requestLock_ held. Pairs the replies counted up to `received` with the owed requests,
    // oldest first, and lets go of owed requests whose time is over at nowMs.
    void SettleLocked(uint64_t received, int64_t nowMs);
    // requestLock_ held. The owed request at the front is let go unanswered.
    void DropFrontOwedLocked();

    const std::string host_;
    const uint16_t port_;
    // Held across one request's send, wait and reply; guards owed_, paired_ and ackHabit_.
    std::mutex requestLock_;
    std::deque<Owed> owed_;  // oldest first
    uint64_t paired_ = 0;    // replies counted so far that were paired with a request
    AckHabit ackHabit_ = AckHabit::kUnknown;
    Client client_;
};
