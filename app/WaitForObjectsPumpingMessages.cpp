#include "app/WaitForObjectsPumpingMessages.h"

#include <QEventLoop>
#include <QMetaObject>
#include <deque>
#include <utility>

namespace {

// User-interface thread only: the nesting depth of running waits, the actions deferred until
// the outermost one returns, and the test hook.
int g_waitDepth = 0;
std::deque<std::function<void()>> g_deferred;
std::function<void()> g_hook;

}  // namespace

CompletionEvent::CompletionEvent(QObject* parent) : QObject(parent) {}

CompletionEvent::~CompletionEvent() = default;

void CompletionEvent::Signal() {
    if (signalled_.exchange(true, std::memory_order_acq_rel))
        return;
    // The emission happens on the owner thread; a worker never calls into the owner's objects.
    QMetaObject::invokeMethod(
        this, [this] { emit signalled(); }, Qt::QueuedConnection);
}

int WaitForObjectsPumpingMessages(const std::vector<CompletionEvent*>& events) {
    std::vector<CompletionEvent*> live;
    for (CompletionEvent* e : events)
        if (e)
            live.push_back(e);
    if (live.empty())
        return 0;

    auto allSignalled = [&live] {
        for (CompletionEvent* e : live)
            if (!e->IsSignalled())
                return false;
        return true;
    };

    ++g_waitDepth;
    if (g_hook)
        g_hook();
    if (!allSignalled()) {
        QEventLoop loop;
        std::vector<QMetaObject::Connection> connections;
        for (CompletionEvent* e : live)
            connections.push_back(QObject::connect(e, &CompletionEvent::signalled, &loop, [&] {
                if (allSignalled())
                    loop.quit();
            }));
        // A signal may have arrived between the check and the connections.
        if (!allSignalled())
            loop.exec();
        for (auto& c : connections)
            QObject::disconnect(c);
    }
    --g_waitDepth;

    if (g_waitDepth == 0) {
        while (!g_deferred.empty()) {
            std::function<void()> action = std::move(g_deferred.front());
            g_deferred.pop_front();
            action();
        }
    }
    return static_cast<int>(live.size());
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
