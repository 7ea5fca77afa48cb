// A UDP client thread that turns one bound datagram socket into virtual calls.
//
// Contract:
// - Open (owner's thread, while no thread runs) binds the socket and starts the thread.
//   Run then calls, on the client's own thread, OnReceive when a datagram is readable and
//   OnIdle after every pass and every empty 100 ms slice (LoopStep instead, when the derived
//   class set customLoop_; LoopStep must then block or sleep by itself).
// - StopRequest clears the running flag and wakes the loop's wait; owners call it and then
//   QOVABaseThread::Stop (which wakes it too). The loop ends at once and closes the socket.
// - Derived classes receive with recvfrom on socket_.Handle() in OnReceive and send with
//   socket_.SendTo while the thread runs. They call Stop() in their destructor.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "base/QOVABaseThread.h"
#include "base/QOVASocket.h"
#include "base/QOVAWSAEvent.h"

namespace QOVA {

class QOVAUDPClient : public QOVABaseThread {
  public:
    static constexpr int kReceiveBufferBytes = 131072;
    static constexpr int kSliceMs = 100;

    QOVAUDPClient();
    ~QOVAUDPClient() override;

    // Tests: the slice the loops of this process started from now on wait in when nothing
    // happens (kSliceMs). A long slice shows that a wait ended on the stop, not at its end.
    static void SetSliceForTest(int ms);

    // Stores the remote host text, binds the local port when no socket exists yet (port 0
    // takes a free port) and starts the thread. False when binding or starting failed.
    bool Open(const std::string& remoteHost, uint16_t localPort);
    // Opens an IPv4 datagram socket with a 128 KiB receive buffer bound to the local address
    // at the port; on failure closes it and returns false.
    bool Bind(uint16_t localPort);
    virtual void StopRequest() {
        SetRunning(false);
        event_.Wake();
    }

    // The bound local port (the one the system chose for port 0).
    uint16_t LocalPort() const { return port_; }
    // The address that Bind binds to, in host order; any address unless set.
    void SetBindAddress(uint32_t hostOrderAddress) { bindAddress_ = hostOrderAddress; }

  protected:
    uint32_t Run() override;
    void OnStopRequested() override { event_.Wake(); }

    virtual void OnReserved() {}
    virtual void OnReceive() {}
    virtual void OnIdle() {}
    virtual void LoopStep() {}

    QOVASocket socket_{
        QOVASocket::kDatagram};  // owner's thread while stopped, loop thread while running
    QOVAWSAEvent event_;
    NetworkEvents networkEvents_;  // loop thread only
    std::string remoteHost_;       // kept for the derived class
    uint16_t port_ = 80;
    sockaddr_in localAddress_{};
    int addressLength_ = sizeof(sockaddr_in);  // for the derived classes' recvfrom
    bool customLoop_ = false;                  // set while no thread runs

  private:
    uint32_t bindAddress_ = INADDR_ANY;
};

}  // namespace QOVA
