#include "base/QOVAEventClient.h"

#include <sys/ioctl.h>

#include "platform/Clock.h"

namespace QOVA {

namespace {
constexpr int kSliceMs = 100;
constexpr uint32_t kDelayMs = 3000;
}  // namespace

QOVAEventClient::QOVAEventClient() = default;

QOVAEventClient::~QOVAEventClient() {
    // The loop uses the socket, the event and the hooks until it has ended.
    Stop();
}

int QOVAEventClient::SendLocked(const void* bytes, int length) {
    ZoneGuard g(socketZone_);
    return socket_.Send(bytes, length);
}

void QOVAEventClient::CloseSocket() {
    ZoneGuard g(socketZone_);
    socket_.Shutdown();
    socket_.Close();
    event_.Clear();
}

void QOVAEventClient::DrainBeforeClose() {
    // Bytes that arrived together with the close are handed to OnReceive first. A handler
    // that stops consuming ends the drain, so a stuck handler cannot spin here.
    int before = 0;
    while (IsRunning() && ioctl(socket_.Handle(), FIONREAD, &before) == 0 && before > 0) {
        OnReceive();
        int after = 0;
        if (ioctl(socket_.Handle(), FIONREAD, &after) != 0 || after >= before) {
            break;
        }
    }
}

uint32_t QOVAEventClient::Run() {
    if (customLoop_) {
        while (IsRunning()) {
            LoopPrepare();
            LoopStep();
        }
        return 0;
    }
    ipv6_ = host_.find(':') != std::string::npos;
    {
        ZoneGuard g(socketZone_);
        // A loop that cannot start has ended: the flag must say so, or an owner that
        // reconnects when the loop is not running would wait on a dead connection.
        if (socket_.Create(ipv6_) != 0) {
            SetRunning(false);
            return 1;
        }
        if (event_.Select(socket_, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE) != 0) {
            socket_.Close();
            SetRunning(false);
            return 1;
        }
    }
    if (delay_) {
        // Slept in slices so that a stop is still seen promptly.
        for (uint32_t slept = 0; slept < kDelayMs && IsRunning(); slept += kSliceMs) {
            tarv::Clock().SleepMs(kSliceMs);
        }
        delay_ = false;
    }
    const int rc = socket_.Connect(host_, port_);
    if (rc != 0 && rc != WSAEWOULDBLOCK) {
        SetRunning(false);
        CloseSocket();
        OnClose();
        return 1;
    }
    while (IsRunning()) {
        if (!event_.Wait(kSliceMs, networkEvents_)) {
            OnIdle();
            continue;
        }
        const NetworkEvents& ev = networkEvents_;
        if (ev.Has(FD_READ)) {
            OnReceive();
        }
        if (ev.Has(FD_WRITE)) {
            OnSend();
        }
        if (ev.Has(FD_CLOSE)) {
            DrainBeforeClose();
            CloseSocket();
            OnClose();
            // The loop has ended: IsRunning must not claim otherwise.
            SetRunning(false);
            return 0;
        }
        if (ev.Has(FD_CONNECT)) {
            OnConnect();
        }
        OnIdle();
    }
    CloseSocket();
    return 0;
}

}  // namespace QOVA
