// One TCP connection to an NVR that carries request-reply pairs and pushed notifications.
//
// Contract:
// - The caller's thread calls Start, SendRequest, GetReply and GetReplyBody, and waits on
//   ReplyEvent() with its own time limit. The client's thread (the event-client loop) sends
//   the pending request at the connection's first writable moment, parses what arrives and
//   signals ReplyEvent() once per reply, or when the connection closes (the caller then
//   finds an empty reply).
// - One lock (zone_) guards the pending request, the reply text, the reply body and the
//   reply flags, so a send on the caller's thread never races the receive thread.
// - Pushed notifications (a body holding "<CONN" or "--myboundary") go to the listener on the
//   client's thread, outside every lock of the client. The owner clears the listener before
//   the listener goes away. A listener must not call SendRequest on a closed client.
// - SendRequest after the connection ended reconnects to the remembered host and port.
// - Replies are counted (RepliesReceived), so that a caller with several requests on their way
//   can tell which reply the slot holds: replies come in the order of their requests. Only the
//   last reply is kept.
// - The destructor stops the thread and waits for it without a time limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/QOVADynamicBuffer.h"
#include "base/QOVAEventClient.h"
#include "base/QOVA_CRITICAL_ZONE.h"
#include "platform/Event.h"

class IServerPushListener {
  public:
    virtual ~IServerPushListener() = default;
    virtual void OnServerPushEvent(const std::string& text) = 0;
};

namespace QOVA {

class CServerPushClient : public QOVAEventClient {
  public:
    // Bytes received per readable event.
    static constexpr int kReadChunk = 10240;
    // Largest body a Content-Length may announce; a larger one ends the connection.
    static constexpr int kMaxContentLength = 16 * 1024 * 1024;
    // Largest header block; a longer one without its blank line ends the connection.
    static constexpr int kMaxHeaderBlock = 64 * 1024;

    CServerPushClient();
    ~CServerPushClient() override;

    // Remembers host and port, makes the request pending and starts the connection; true
    // when the thread started.
    bool Start(const std::string& host, int port, const std::string& request);
    // Sends the request now when connected, else reconnects and sends it once writable.
    // Returns the number of replies received before the request was made pending.
    uint64_t SendRequest(const std::string& request);
    // Replies received so far, over every connection of this client (pushed notifications and
    // the wake of a close are not replies).
    uint64_t RepliesReceived();
    // Connections started so far: Start, and each reconnect of SendRequest.
    uint64_t ConnectionsStarted();
    // Prepares a wait on ReplyEvent() for the reply that makes RepliesReceived() reach count:
    // resets the event and returns true, unless that many replies have arrived or the
    // connection has ended (then false: there is nothing to wait for).
    bool ArmReplyEventFor(uint64_t count);
    // The last reply's header block; marks the reply as taken.
    std::string GetReply();
    // A copy of the last reply's body (zero bytes included for "8@" framed replies).
    std::vector<unsigned char> GetReplyBody();
    tarv::Event& ReplyEvent() { return replyEvent_; }
    void SetListener(IServerPushListener* listener) { listener_.store(listener); }

    // Length of the header block at the start of bytes, through its blank line (LF LF or
    // LF CR LF); 0 when no blank line is complete yet; -1 when a byte below 128 that is
    // neither printable nor CR nor LF comes first (its index in *badIndex when given).
    static int FindHeaderBlockEnd(const unsigned char* bytes, int length, int* badIndex = nullptr);

  protected:
    void OnConnect() override;
    void OnReceive() override;
    void OnSend() override;
    void OnClose() override;

  private:
    enum class Step { kDone, kNeedMore, kFailed };
    Step ParseOne();
    void ClearReplyLocked();
    void SendPendingLocked();
    void ResetParse();
    void FailConnection();
    void Notify(const std::string& text);

    // Client thread only: the bytes received and the state of the message being parsed.
    QOVAByteBuffer receive_;
    std::string header_;
    std::string eventHeader_;
    bool headerParsed_ = false;
    bool hasContentLength_ = false;
    int32_t contentLength_ = 0;
    bool skippingBrokenBlock_ = false;

    // Caller's thread only.
    std::string rememberedHost_;
    int rememberedPort_ = 0;

    // guards pending_, sent_, replyDone_, replyText_, replyBody_, replies_, connections_, ended_
    QOVA_CRITICAL_ZONE zone_;
    std::string pending_;
    bool sent_ = false;
    bool replyDone_ = false;  // a reply arrived, was taken, or the connection closed
    std::string replyText_;
    std::vector<unsigned char> replyBody_;
    uint64_t replies_ = 0;
    uint64_t connections_ = 0;
    bool ended_ = false;  // the connection closed or failed to connect

    tarv::Event replyEvent_{tarv::Event::Mode::Manual, false};
    std::atomic<IServerPushListener*> listener_{nullptr};
};

}  // namespace QOVA
