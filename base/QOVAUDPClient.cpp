/*
 * Runs a datagram socket on its own thread and turns readiness into virtual calls. Open binds on
 * the owner's thread and starts Run, which selects the socket for reading and loops until the
 * running flag clears, then closes the socket and clears the event.
 */
#include "base/QOVAUDPClient.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>

namespace QOVA {

namespace {
std::atomic<int> g_sliceMs{QOVAUDPClient::kSliceMs};
}  // namespace

void QOVAUDPClient::SetSliceForTest(int ms) {
    g_sliceMs.store(ms);
}

QOVAUDPClient::QOVAUDPClient() = default;

QOVAUDPClient::~QOVAUDPClient() {
    // The thread has to end before socket_ and event_ are destroyed, as Run uses both.
    Stop();
}

bool QOVAUDPClient::Open(const std::string& remoteHost, uint16_t localPort) {
    remoteHost_ = remoteHost;
    // With a socket already open, localPort is ignored and just the stored host changes.
    if (!socket_.IsOpen()) {
        port_ = localPort;
        if (!Bind(localPort)) {
            return false;
        }
    }
    return Start() == 2;
}

bool QOVAUDPClient::Bind(uint16_t localPort) {
    if (socket_.CreateDatagram() != 0) {
        return false;
    }
    const int fd = socket_.Handle();
    const int size = kReceiveBufferBytes;
    localAddress_ = sockaddr_in{};
    localAddress_.sin_family = AF_INET;
    localAddress_.sin_addr.s_addr = htonl(bindAddress_);
    localAddress_.sin_port = htons(localPort);
    sockaddr_in bound{};
    socklen_t boundLen = sizeof bound;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&localAddress_), sizeof localAddress_) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) {
        // Reached when any of the three calls fails; closing makes IsOpen false, so a later Open
        // binds afresh.
        socket_.Shutdown();
        socket_.Close();
        return false;
    }
    // Port 0 becomes the system's choice here, for example 50000. The value in bound is in network
    // order, so localAddress_ takes it unswapped.
    port_ = ntohs(bound.sin_port);
    localAddress_.sin_port = bound.sin_port;
    return true;
}

uint32_t QOVAUDPClient::Run() {
    if (event_.Select(socket_, FD_READ) != 0) {
        // The loop never ran: it has ended, and the flag says so.
        SetRunning(false);
        return 1;
    }
    const int slice = g_sliceMs.load();
    while (IsRunning()) {
        if (customLoop_) {
            LoopStep();
            continue;
        }
        if (!event_.Wait(slice, networkEvents_)) {
            // A wake also lands here, so OnIdle runs once more after a stop request before the
            // loop condition is tested.
            OnIdle();
            continue;
        }
        if (networkEvents_.Has(FD_READ)) {
            OnReceive();
        }
        OnIdle();
    }
    socket_.Shutdown();
    socket_.Close();
    event_.Clear();
    return 0;
}

}  // namespace QOVA
