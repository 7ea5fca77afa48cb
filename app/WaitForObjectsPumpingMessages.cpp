#include "app/WaitForObjectsPumpingMessages.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QEventLoop>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <utility>

namespace {

// User-interface thread only: the nesting depth of running waits, the actions deferred until
// the outermost one returns, and the test hook.
int g_waitDepth = 0;
std::deque<std::function<void()>> g_deferred;
std::function<void()> g_hook;

}  // namespace

CompletionEvent::CompletionEvent(QObject* parent) : QObject(parent) {
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ >= 0) {
        auto* notifier = new QSocketNotifier(fd_, QSocketNotifier::Read);
        connect(notifier, &QSocketNotifier::activated, this, [this] { Deliver(); });
        notifier_.reset(notifier);
    }
}

CompletionEvent::~CompletionEvent() {
    notifier_.reset();
    if (fd_ >= 0)
        ::close(fd_);
}

void CompletionEvent::Signal() {
    if (signalled_.exchange(true, std::memory_order_acq_rel))
        return;
    if (fd_ < 0)
        return;  // no descriptor: the wait finds the flag by itself
    // The wake-up is the last thing a worker does with the event.
    const uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(fd_, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

void CompletionEvent::Deliver() {
    uint64_t value = 0;
    ssize_t r;
    do {
        r = ::read(fd_, &value, sizeof value);
    } while (r < 0 && errno == EINTR);
    // The flag is set before the descriptor is written, so it is seen set here.
    if (!delivered_ && signalled_.load(std::memory_order_acquire)) {
        delivered_ = true;
        emit signalled();
    }
}

void CompletionEvent::Reset() {
    delivered_ = false;
    signalled_.store(false, std::memory_order_release);
}

int WaitForObjectsPumpingMessages(const std::vector<CompletionEvent*>& events) {
    std::vector<CompletionEvent*> live;
    for (CompletionEvent* e : events)
        if (e)
            live.push_back(e);
    if (live.empty())
        return 0;

    PumpingWaitScope scope;
    if (g_hook)
        g_hook();

    // An event without a descriptor cannot wake the loop: it is polled here instead.
    for (CompletionEvent* e : live) {
        if (e->fd_ >= 0)
            continue;
        while (!e->signalled_.load(std::memory_order_acquire))
            ::usleep(1000);
        e->delivered_ = true;
        emit e->signalled();
    }

    auto allDelivered = [&live] {
        for (CompletionEvent* e : live)
            if (!e->IsSignalled())
                return false;
        return true;
    };
    if (!allDelivered()) {
        QEventLoop loop;
        std::vector<QMetaObject::Connection> connections;
        for (CompletionEvent* e : live)
            connections.push_back(QObject::connect(e, &CompletionEvent::signalled, &loop, [&] {
                if (allDelivered())
                    loop.quit();
            }));
        loop.exec();
        for (auto& c : connections)
            QObject::disconnect(c);
    }
    return static_cast<int>(live.size());
}

PumpingWaitScope::PumpingWaitScope() {
    ++g_waitDepth;
}

PumpingWaitScope::~PumpingWaitScope() {
    if (--g_waitDepth != 0)
        return;
    while (!g_deferred.empty()) {
        std::function<void()> action = std::move(g_deferred.front());
        g_deferred.pop_front();
        action();
    }
}

bool PumpingWaitActive() {
    return g_waitDepth > 0;
}

void RunAfterPumpingWait(std::function<void()> action) {
    if (!action)
        return;
    if (g_waitDepth == 0) {
        action();
        return;
    }
    g_deferred.push_back(std::move(action));
}

void SetPumpingWaitHookForTest(std::function<void()> onWaitStarted) {
    g_hook = std::move(onWaitStarted);
}
