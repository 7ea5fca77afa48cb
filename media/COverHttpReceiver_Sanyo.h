// Receiver of a SANYO camera's HTTP stream: the HTTP receiver's framings behind a session-
// cookie handshake over separate connections.
//
// Contract:
// - Handshake: the stream request (state 1) is answered with a 200 that says "Connection:
//   close": the receiver enters the cookie phase (state 2) and ends the connection as a lost
//   stream, so the owner reopens it; the reopened connection asks "GET /" and takes the
//   cookie from "Set-Cookie: NOBSESS=" (up to ";" or the line end), goes back to state 1 and
//   ends that connection the same way; the next stream request carries "Cookie: NOBSESS=".
//   Close and Reopen keep the cookie phase. A reply that ended the connection for the
//   handshake is not examined further, so the phase it entered stays.
// - A stream reply that says "Connection: close" while a cookie is stored and that names a
//   boundary is taken as the stream: a camera that closes every stream reply is not sent
//   round the handshake for ever.
// - The Host header is the "host:port" behind "##" in the path (empty without one).
// - Pause stops the parsing, and the data tick is no longer renewed: a pause longer than the
//   time-out ends in a loss report and a reopen; the unparsed bytes stay bounded.
// - "Server: PDR" starts a stream that hands nothing over; "octet-stream" is no framing
//   here, and the length spellings are four ("DataLen: " is not among them).
// - Every loss is reported as a lost video stream; a failed send is a loss like a close.
#pragma once

#include <atomic>
#include <string>

#include "media/COverHttpReceiver.h"

class COverHttpReceiver_Sanyo : public COverHttpReceiver {
  public:
    explicit COverHttpReceiver_Sanyo(int32_t cameraMake);
    ~COverHttpReceiver_Sanyo() override;

    bool OpenStream(const std::string& host, uint16_t port, const std::string& path,
                    const std::string& user, const std::string& password, bool useUdp,
                    int32_t urlKind) override;
    void SetPause(bool paused) override { sanyoPaused_.store(paused); }
    std::string BuildRequest() override;
    void Feed(const uint8_t* data, size_t length) override;

    const std::string& HostText() const { return hostText_; }
    const std::string& Cookie() const { return cookie_; }
    // The Host text of a path: between "##" and the next "/" behind it.
    static std::string HostTextOf(const std::string& path);

  protected:
    int32_t ClosedState() const override;
    int32_t ReopenState() const override;
    void HandleReply() override;

  private:
    std::string hostText_;  // set by OpenStream (owner thread, before the thread starts)
    std::string cookie_;    // receive thread only, kept for the receiver's life
    std::atomic<bool> sanyoPaused_{false};
};
