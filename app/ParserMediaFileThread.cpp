/*
 * Runs media probes on a bounded pool of threads. Start creates the workers behind a closed gate
 * and opens it once their number is settled; each worker then claims job indexes from one atomic
 * counter until none is left, and the last one out signals the completion event. An index goes to
 * a single worker, so the jobs need no lock, but their results may be read only after that signal.
 */
#include "app/ParserMediaFileThread.h"

#include <algorithm>
#include <condition_variable>

#include "app/WaitForObjectsPumpingMessages.h"
#include "platform/Clock.h"

namespace {

std::mutex g_probeLock;  // guards g_probe
ParserMediaFileThread::ProbeFunction g_probe;

// Hands out a copy, so the lock is released before the probe runs; holding it longer would make
// the workers probe one at a time.
ParserMediaFileThread::ProbeFunction CurrentProbe() {
    std::lock_guard<std::mutex> lock(g_probeLock);
    if (g_probe) {
        return g_probe;
    }
    return [](const QString& path) { return ProbeMediaFile(path); };
}

}  // namespace

void ParserMediaFileThread::SetProbeForTest(ProbeFunction probe) {
    std::lock_guard<std::mutex> lock(g_probeLock);
    g_probe = std::move(probe);
}

ParserMediaFileThread::ParserMediaFileThread(std::unique_ptr<MediaItem> item, int jobNumber)
    : item_(std::move(item)), jobNumber_(jobNumber) {}

void ParserMediaFileThread::Run() {
    if (!item_) {
        result_ = kProbeNotRun;
        return;
    }
    const MediaProbeResult r = CurrentProbe()(item_->path);
    // Stored before the item's fields are filled, so the result alone does not tell another thread
    // that the item is complete.
    result_ = r.code;
    if (r.code != kProbeAccepted) {
        return;
    }
    item_->kind = static_cast<int32_t>(r.kind);
    item_->remote = r.remote ? 1 : 0;
    item_->password = r.password;
    if (!r.cameraName.isEmpty()) {
        item_->cameraName = r.cameraName;
    }
    if (r.hasTimes) {
        item_->startTime = r.startTime;
        item_->endTime = r.endTime;
    }
}

ProbeBatch::ProbeBatch(std::vector<std::unique_ptr<ParserMediaFileThread>> jobs, Options options)
    : jobs_(std::move(jobs)), options_(std::move(options)) {}

ProbeBatch::~ProbeBatch() {
    Join();
}

void ProbeBatch::Start(CompletionEvent* done) {
    done_ = done;
    startMs_ = tarv::Clock().NowMs();
    int limit = options_.maxThreads;
    if (limit <= 0) {
        // hardware_concurrency may return 0 when the count is unknown, which becomes 2 here; 16
        // becomes 8.
        limit = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 8);
    }
    limit = std::min<int>(limit, static_cast<int>(jobs_.size()));
    if (jobs_.empty()) {
        Finish(false);
        return;
    }
    // Workers wait until every thread has been created, so a worker that ends early cannot
    // finish the batch while the starter still counts threads.
    running_.store(limit);
    for (int i = 0; i < limit; ++i) {
        bool started = !options_.mayStartThread || options_.mayStartThread();
        if (started) {
            try {
                workers_.emplace_back([this] { WorkerLoop(); });
            } catch (const std::system_error&) {
                started = false;
            }
        }
        if (!started) {
            // Gives back the share of the missing worker: with a limit of 4 and one failure, 3 are
            // left to count down.
            running_.fetch_sub(1);
        }
    }
    {
        // Changed under the lock, so a worker between its test and its wait cannot miss the
        // notification.
        std::lock_guard<std::mutex> lock(startLock_);
        starting_ = false;
    }
    started_.notify_all();
    if (workers_.empty()) {
        // Not one worker: every job counts as a failed probe, and the waiter is still told.
        for (auto& job : jobs_) {
            job->SetResult(kProbeNotRun);
        }
        Finish(false);  // never sleep on the user-interface thread
    }
}

void ProbeBatch::WorkerLoop() {
    {
        std::unique_lock<std::mutex> lock(startLock_);
        started_.wait(lock, [this] { return !starting_; });
    }
    for (;;) {
        const size_t i = next_.fetch_add(1);
        if (i >= jobs_.size()) {
            break;
        }
        const int now = active_.fetch_add(1) + 1;
        int peak = peak_.load();
        // A failed exchange reloads peak, so the loop ends once another worker has stored a value
        // at least as high.
        while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
        }
        jobs_[i]->Run();
        active_.fetch_sub(1);
    }
    // fetch_sub returns the value before the subtraction, so 1 means that the other workers have
    // already left.
    if (running_.fetch_sub(1) == 1) {
        Finish(true);  // the last worker out
    }
}

void ProbeBatch::Finish(bool applyMinimum) {
    const uint64_t elapsed = tarv::Clock().NowMs() - startMs_;
    // With a minimum of 1000 and 300 ms elapsed, the last worker sleeps 700 ms; the test also
    // keeps the unsigned subtraction from wrapping.
    if (applyMinimum && elapsed < options_.minimumMs) {
        tarv::Clock().SleepMs(static_cast<uint32_t>(options_.minimumMs - elapsed));
    }
    if (done_) {
        done_->Signal();
    }
}

void ProbeBatch::Join() {
    for (auto& t : workers_) {
        if (t.joinable()) {
            t.join();
        }
    }
}
