#include "base/QOVAEventClient.h"

#include <sys/ioctl.h>

#include <atomic>

#include "platform/Clock.h"

namespace QOVA {

namespace {
constexpr uint32_t kDelayMs = 3000;
std::atomic<int> g_sliceMs{QOVAEventClient::kSliceMs};
}  // namespace

void QOVAEventClient::SetSliceForTest(int ms) {
    g_sliceMs.store(ms);
}

QOVAEventClient::QOVAEventClient() = default;

QOVAEventClient::~QOVAEventClient() {
    // The loop uses the socket, the event and the hooks until it has ended.
    Stop();
}

void QOVAEventClient::OnStopRequested() {
    // The flag is already clear: the loop sees it as soon as its wait or sleep ends.
    stopped_.Set();
    event_.Wake();
}

bool QOVAEventClient::SleepUnlessStopped(uint32_t ms) {
    return tarv::Clock().WaitMs(stopped_, ms);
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
    // A stop of an earlier loop left the event set. A stop from now on clears the flag before
    // it sets the event, so the checks of the flag below cannot miss it.
    stopped_.Reset();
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
        if (IsRunning()) {
            SleepUnlessStopped(kDelayMs);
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
    const int slice = g_sliceMs.load();
    while (IsRunning()) {
        if (!event_.Wait(slice, networkEvents_)) {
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
