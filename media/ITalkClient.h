// What the receiver's talk switch asks of a two-way-audio client: the client carries the
// microphone to one live camera in that camera make's upload protocol. media/ holds only this
// interface; the client itself (talk/CAudioInReceiver) is created through the factory that the
// engine installs (media/MediaPlugIns.h).
//
// Contract:
// - The receiver owns the client and calls every operation from its owners' threads under its
//   talk lock: SetCallback, StartCapture (skipped for make 8 with kTalkUdpModel), Configure and
//   Open, in that order, once; later Restart, IsStreaming and, before it deletes the client,
//   Stop. The receiver clears the callback with SetCallback(nullptr).
// - The client reports the end of a session through ICameraControl::OnTalkClosed on its own
//   thread, under its own callback lock, and only while a callback is set; after SetCallback
//   returns no call reaches the callback that was replaced.
// - Stop and Restart join the client's thread; the destructor stops what still runs.
#pragma once

#include <cstdint>
#include <string>

class ICameraControl;

// The camera model whose talk goes as RTP over UDP after a call handshake; its client opens
// the microphone itself once the call stands.
inline constexpr const char* kTalkUdpModel = "SPD-200-S 30X";

// What the talk switch gives the client before it opens.
struct TalkTarget {
    std::string user;
    std::string password;
    std::string digestUri;  // the path as the uri of a Digest answer
    std::string path;       // the request target
    std::string hostText;   // value of the "Host: " line
    int32_t make = 0;       // CameraMakeCode
    std::string model;
};

class ITalkClient {
  public:
    virtual ~ITalkClient() = default;

    virtual void SetCallback(ICameraControl* callback) = 0;
    // Opens the microphone; false when no device opened.
    virtual bool StartCapture() = 0;
    // While no thread runs.
    virtual void Configure(const TalkTarget& target) = 0;
    // Stores host and port and starts the client's thread; true when it started.
    virtual bool Open(const std::string& host, uint16_t port) = 0;
    // A fresh connection in the current state; true when the thread started again.
    virtual bool Restart() = 0;
    virtual bool IsStreaming() = 0;
    // Ends the session, the thread and the capture. Harmless on an idle client.
    virtual bool Stop() = 0;
};
