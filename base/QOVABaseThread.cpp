#include "base/QOVABaseThread.h"

#include <system_error>

#include "base/DebugTrace.h"

namespace QOVA {

namespace {
std::atomic<bool> g_failNextCreation{false};
std::atomic<uint32_t> g_nextThreadId{1};
}  // namespace

QOVABaseThread::QOVABaseThread() = default;

QOVABaseThread::~QOVABaseThread() {
    running_.store(false);
    ZoneGuard g(threadZone_);
    JoinLocked();
}

void QOVABaseThread::FailNextThreadCreationForTest() {
    g_failNextCreation.store(true);
}

bool QOVABaseThread::HasThread() {
    ZoneGuard g(threadZone_);
    return thread_.joinable();
}

bool QOVABaseThread::IsWorkerThread() const {
    return workerId_.load() == std::this_thread::get_id();
}

int QOVABaseThread::Start() {
    // The check and the creation happen under one lock, so two racing Starts cannot both
    // create a thread.
    ZoneGuard g(threadZone_);
    if (running_.load() || thread_.joinable()) {
        return 1;
    }
    if (g_failNextCreation.exchange(false)) {
        return 0;
    }
    ended_.Reset();
    // The flag is set before the thread runs, so Run's first test always sees it.
    running_.store(true);
    try {
        thread_ = std::thread(&QOVABaseThread::ThreadProc, this);
    } catch (const std::system_error&) {
        running_.store(false);
        return 0;
    }
    threadId_.store(g_nextThreadId.fetch_add(1));
    return 2;
}

uint32_t QOVABaseThread::ThreadProc(QOVABaseThread* self) {
    self->workerId_.store(std::this_thread::get_id());
    const uint32_t code = self->Run();
    // However Run ended, no loop runs any more: an owner that restarts a loop which is not
    // running must not be told otherwise.
    self->running_.store(false);
    self->workerId_.store(std::thread::id{});
    self->exitCode_.store(code);
    self->ended_.Set();
    return code;
}

void QOVABaseThread::JoinLocked() {
    if (thread_.joinable()) {
        running_.store(false);
        if (thread_.get_id() == std::this_thread::get_id()) {
            // A worker asked to stop its own object: it cannot wait for itself. Leave the
            // thread to finish; the owner's destructor reaps it.
            return;
        }
        thread_.join();
        threadId_.store(0);
    }
}

void QOVABaseThread::Stop() {
    running_.store(false);
    OnStopRequested();
    if (IsWorkerThread()) {
        // The owner may hold the zone while it joins this very thread: taking it here would
        // deadlock, and joining would wait for ourselves. Clearing the flag is all we can do.
        DebugTrace("[thread] Stop called on its own worker; the owner reaps it\n");
        return;
    }
    ZoneGuard g(threadZone_);
    JoinLocked();
}

}  // namespace QOVA
