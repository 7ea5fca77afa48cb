// A TCP client thread that turns one connection into virtual calls.
//
// Contract:
// - The derived class sets host_ and port_ (before Start, or while no thread runs) and starts
//   the thread with QOVABaseThread::Start. Run connects without blocking and then, in slices
//   of 100 ms, calls on the client's own thread:
//     OnReceive (readable), OnSend (writable: once after the connect, again only after a
//     send met EAGAIN), OnClose (the peer closed; called after every readable byte has been
//     read, the socket is already closed, the loop then ends), OnConnect (the connect
//     completed; networkEvents_.iErrorCode[FD_CONNECT_BIT] holds its error, 10061 when
//     refused; a refused connect is not a close), OnIdle (after every pass and every empty
//     100 ms slice).
//   A connect that fails at once clears the running flag and calls OnClose.
// - QOVABaseThread::Stop ends the loop at once, without OnClose: its OnStopRequested wakes
//   the loop's socket wait and ends SleepUnlessStopped (the delay before connecting, and sleeps
//   of the derived class). A derived class that overrides OnStopRequested calls this class's.
//   Clearing the running flag alone ends the loop at the end of its slice. There is no
//   reconnect inside the loop: start the thread again.
// - Another thread that sends on the connection uses SendLocked, which holds socketZone_,
//   the lock under which the loop creates and closes the socket.
// - Derived classes call Stop() in their destructor, since the loop calls their hooks.
#pragma once

#include <cstdint>
#include <string>

#include "base/QOVABaseThread.h"
#include "base/QOVASocket.h"
#include "base/QOVAWSAEvent.h"
#include "base/QOVA_CRITICAL_ZONE.h"
#include "platform/Event.h"

namespace QOVA {

class QOVAEventClient : public QOVABaseThread {
  public:
    static constexpr int kSliceMs = 100;

    QOVAEventClient();
    ~QOVAEventClient() override;

    // Tests: the slice the loops of this process wait in when nothing happens (kSliceMs). A
    // long slice shows that a wait ended on the stop rather than at the slice's end.
    static void SetSliceForTest(int ms);

  protected:
    uint32_t Run() override;
    void OnStopRequested() override;

    virtual void OnConnect() {}
    virtual void OnReceive() {}
    virtual void OnSend() {}
    virtual void OnClose() {}
    virtual void OnIdle() {}
    virtual void LoopStep() {}
    virtual void LoopPrepare() {}

    // Sleeps up to ms through the process clock, on the client's thread; a stop ends the
    // sleep at once. True when a stop ended it.
    bool SleepUnlessStopped(uint32_t ms);
    // One send on the connection from any thread; -1 when no socket is open.
    int SendLocked(const void* bytes, int length);
    // The connect event's error code of the last pass (0 for success).
    int ConnectError() const { return networkEvents_.iErrorCode[FD_CONNECT_BIT]; }

    QOVASocket socket_{QOVASocket::kStream};  // created and closed under socketZone_
    QOVAWSAEvent event_;
    NetworkEvents networkEvents_;    // loop thread only
    std::string host_;               // set while no thread runs
    uint16_t port_ = 80;             // set while no thread runs
    bool ipv6_ = false;              // loop thread only
    bool customLoop_ = false;        // set while no thread runs
    bool delay_ = false;             // wait 3000 ms before connecting; set while no thread runs
    QOVA_CRITICAL_ZONE socketZone_;  // guards socket_ opening and closing against SendLocked

  private:
    void DrainBeforeClose();
    void CloseSocket();

    // Set by a stop request, reset when a loop starts: ends SleepUnlessStopped.
    tarv::Event stopped_{tarv::Event::Mode::Manual, false};
};

}  // namespace QOVA
