// Copies a remote recording ("http:" or "https:" address) to a local file without freezing the
// window: the transfer (libcurl) runs on a worker thread, one download at a time, and reports
// its progress and its end to the user-interface thread.
//
// The bytes go to a temporary file beside the target (the target's name with ".part" and a
// random tail), which becomes the target by a rename once every byte has arrived, and is removed
// when the transfer fails (an error status, a connection that drops before the stated length, a
// write error, a stalled peer) or is cancelled. A target that exists is replaced only by a whole
// copy. Redirects are followed, at most kMaxRedirects of them, to "http:" and "https:" only; no
// proxy is taken from the environment.
//
// Waits: the connect has a time-out and a peer that sends nothing for the stall time fails the
// transfer; Cancel wakes the worker's wait at once and joins it.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

class RemoteDownload : public QObject {
    Q_OBJECT
  public:
    static constexpr long kMaxRedirects = 5;

    struct Options {
        long connectTimeoutMs = 30000;
        long stallSeconds = 60;  // a peer silent this long fails the transfer
    };

    explicit RemoteDownload(QObject* parent = nullptr);
    ~RemoteDownload() override;
    RemoteDownload(const RemoteDownload&) = delete;
    RemoteDownload& operator=(const RemoteDownload&) = delete;

    void SetOptions(const Options& options) { options_ = options; }

    // Starts copying url to target. False, with nothing started, while another download runs,
    // for an address that is not "http:" or "https:", or when the temporary file cannot be
    // created beside the target.
    bool Start(const QString& url, const QString& target);
    // The same for a local file (an absolute path): copied on the worker through the same
    // temporary file, so a failed copy leaves nothing at the target either.
    bool StartLocalCopy(const QString& path, const QString& target);
    // Stops a running download, waits for its thread and removes its temporary file; Finished
    // is not emitted for it. Nothing happens when no download runs.
    void Cancel();
    bool Busy() const { return busy_; }
    // The temporary file of the running download (empty when none runs).
    QString PartialFile() const { return partial_; }

  signals:
    // Bytes received so far and the whole length (0 while unknown); at most every 100 ms.
    void Progress(qint64 received, qint64 total);
    // The download has ended: ok when the target now holds the whole recording.
    void Finished(bool ok, const QString& target);

  private:
    struct Transfer;
    bool Begin(const std::string& url, const QString& target, bool local);
    void Run(Transfer* t);
    void Join();

    Options options_;
    bool busy_ = false;
    QString partial_;
    QString target_;
    // Each start gets a number; reports of an earlier (cancelled) download are dropped.
    uint64_t generation_ = 0;

    std::mutex transferLock_;  // guards transfer_ (Cancel wakes its wait while the worker runs)
    Transfer* transfer_ = nullptr;
    std::thread worker_;
};
