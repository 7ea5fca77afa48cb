// Probing media files off the user-interface thread.
//
// ParserMediaFileThread is one probe job: the item to examine and, once run, the probe's result,
// with the facts written into the item. ProbeBatch runs many jobs on a small bounded pool of
// threads and signals one CompletionEvent when every job has a result; the user-interface thread
// waits for it with the message-pumping wait, then reads the results in job order and appends the
// accepted items itself (workers never touch the media list or any widget).
//
// A batch never ends sooner than one second after it started (the loading box stays readable);
// the minimum applies once per batch, so a batch of 1,500 files is not 1,500 seconds long.
// A worker thread that cannot be created costs nothing but parallelism; when not one can be
// created, every job ends with kProbeNotRun and the batch still signals.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/MediaFileProbe.h"
#include "app/MediaItem.h"

class CompletionEvent;

// Result of a job whose probe never ran (no thread could be started for it).
constexpr int kProbeNotRun = -1;

class ParserMediaFileThread {
  public:
    ParserMediaFileThread(std::unique_ptr<MediaItem> item, int jobNumber);
    virtual ~ParserMediaFileThread() = default;

    // Probes the item's path and, on success, writes kind, remote flag, password, camera name
    // (when the file holds one) and times (when found) into the item. Any thread.
    void Run();

    MediaItem* Item() const { return item_.get(); }
    std::unique_ptr<MediaItem> TakeItem() { return std::move(item_); }
    int Result() const { return result_; }
    void SetResult(int result) { result_ = result; }
    int JobNumber() const { return jobNumber_; }

    // The probe that Run calls; tests replace it (null restores ProbeMediaFile).
    using ProbeFunction = std::function<MediaProbeResult(const QString&)>;
    static void SetProbeForTest(ProbeFunction probe);

  private:
    std::unique_ptr<MediaItem> item_;
    int jobNumber_;
    int result_ = kProbeNotRun;
};

class ProbeBatch {
  public:
    struct Options {
        int maxThreads = 0;         // 0: the processor count, at least 2 and at most 8
        uint32_t minimumMs = 1000;  // the batch's shortest duration
        // Asked before each worker thread is created; false counts as a failed creation.
        std::function<bool()> mayStartThread;
    };

    ProbeBatch(std::vector<std::unique_ptr<ParserMediaFileThread>> jobs, Options options);
    ~ProbeBatch();  // joins the workers
    ProbeBatch(const ProbeBatch&) = delete;
    ProbeBatch& operator=(const ProbeBatch&) = delete;

    // Starts the workers; done is signalled once every job has a result. Owner thread.
    void Start(CompletionEvent* done);
    // Joins the workers (after done was signalled). Owner thread.
    void Join();
    // The jobs in their order; read after done was signalled.
    std::vector<std::unique_ptr<ParserMediaFileThread>>& Jobs() { return jobs_; }
    // Worker threads that were started, at most the option's limit.
    int ThreadsStarted() const { return static_cast<int>(workers_.size()); }
    // The most jobs that ran at the same time (tests check the bound).
    int PeakConcurrency() const { return peak_.load(); }

  private:
    void WorkerLoop();
    // Signals done; a worker first waits out the rest of the batch's minimum.
    void Finish(bool applyMinimum);

    std::vector<std::unique_ptr<ParserMediaFileThread>> jobs_;
    Options options_;
    CompletionEvent* done_ = nullptr;
    uint64_t startMs_ = 0;
    std::vector<std::thread> workers_;
    std::atomic<size_t> next_{0};  // the next job to take
    std::atomic<int> running_{0};  // workers still looping
    std::atomic<int> active_{0};   // jobs running now
    std::atomic<int> peak_{0};     // most jobs running at once
    std::mutex startLock_;         // guards starting_ (workers wait until all are created)
    bool starting_ = true;
    std::condition_variable started_;
};
