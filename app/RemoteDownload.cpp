/*
 * Runs one libcurl transfer at a time on a worker thread and hands its outcome back through calls
 * queued to the owner's thread. Begin prepares a Transfer with its temporary file and curl
 * handles, then starts Run, during which OnBody stores the bytes and OnProgress posts reports. Run
 * renames or removes the file and posts the closing step, which calls Join and emits Finished. The
 * worker leaves busy_, target_ and generation_ to those queued calls, so these need no lock.
 */
#include "app/RemoteDownload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>
#include <QDir>
#include <QUrl>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr auto kProgressEvery = std::chrono::milliseconds(100);
// The longest a transfer's wait lasts before it looks at the stop flag on its own (Cancel also
// wakes it at once).
constexpr int kPollMs = 1000;

void InitialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsHttpAddress(const QString& url) {
    return url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

}  // namespace

// Once started, this belongs to the worker, except that Cancel sets stop and wakes multi. Join
// deletes it after the thread has ended.
struct RemoteDownload::Transfer {
    RemoteDownload* owner = nullptr;
    uint64_t generation = 0;
    std::string url;
    std::string partial;
    std::string target;
    int fd = -1;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::atomic<bool> stop{false};
    bool local = false;  // a file copy: no response status
    bool writeFailed = false;
    std::chrono::steady_clock::time_point lastReport{};

    // Begin may drop a half-built Transfer, so each part is tested. The easy handle leaves the
    // multi handle before either is freed.
    ~Transfer() {
        if (multi != nullptr && easy != nullptr)
            curl_multi_remove_handle(multi, easy);
        if (easy != nullptr)
            curl_easy_cleanup(easy);
        if (multi != nullptr)
            curl_multi_cleanup(multi);
        if (fd >= 0)
            ::close(fd);
    }

    // write may take less than it is given, so the loop goes on from done: of 16384 bytes, 10000
    // may go first and 6384 next. A return other than the full count makes curl fail the transfer.
    static size_t OnBody(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const size_t bytes = size * count;
        size_t done = 0;
        while (done < bytes) {
            const ssize_t n = ::write(t->fd, data + done, bytes - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                t->writeFailed = true;
                return 0;  // ends the transfer with a write error
            }
            done += static_cast<size_t>(n);
        }
        return bytes;
    }

    static int OnProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
        auto* t = static_cast<Transfer*>(user);
        if (t->stop)
            return 1;  // aborts the transfer
        const auto at = std::chrono::steady_clock::now();
        if (now > 0 && at - t->lastReport >= kProgressEvery) {
            t->lastReport = at;
            // The values are copied out of t because Join may have deleted it by the time the
            // queued call runs.
            RemoteDownload* owner = t->owner;
            const uint64_t generation = t->generation;
            const qint64 received = now;
            const qint64 whole = total;
            QMetaObject::invokeMethod(
                owner,
                [owner, generation, received, whole] {
                    if (owner->busy_ && owner->generation_ == generation)
                        emit owner->Progress(received, whole);
                },
                Qt::QueuedConnection);
        }
        return 0;
    }
};

RemoteDownload::RemoteDownload(QObject* parent) : QObject(parent) {
    InitialiseCurlOnce();
}

RemoteDownload::~RemoteDownload() {
    Cancel();
}

bool RemoteDownload::Start(const QString& url, const QString& target) {
    if (!IsHttpAddress(url))
        return false;
    return Begin(url.toStdString(), target, false);
}

bool RemoteDownload::StartLocalCopy(const QString& path, const QString& target) {
    if (!QDir::isAbsolutePath(path))
        return false;
    return Begin(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded).toStdString(), target,
                 true);
}

bool RemoteDownload::Begin(const std::string& url, const QString& target, bool local) {
    if (busy_ || target.isEmpty())
        return false;
    auto t = std::make_unique<Transfer>();
    t->owner = this;
    t->local = local;
    t->url = url;
    t->target = target.toStdString();
    // mkostemp writes the random tail over the X characters in place, so it needs a writable,
    // zero-terminated buffer; the name is read back from it below.
    std::vector<char> name(t->target.begin(), t->target.end());
    const std::string tail = ".part-XXXXXX";
    name.insert(name.end(), tail.begin(), tail.end());
    name.push_back('\0');
    t->fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (t->fd < 0)
        return false;
    t->partial = name.data();
    t->multi = curl_multi_init();
    t->easy = curl_easy_init();
    // On this return the Transfer's destructor closes the descriptor and frees whichever handle
    // was made, but the file itself must be unlinked here.
    if (t->multi == nullptr || t->easy == nullptr) {
        ::unlink(t->partial.c_str());
        return false;
    }
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, local ? "file" : "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, options_.connectTimeoutMs);
    // Together the two limits fail a transfer that stays below one byte a second for stallSeconds.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, options_.stallSeconds);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    if (curl_multi_add_handle(t->multi, e) != CURLM_OK) {
        ::unlink(t->partial.c_str());
        return false;
    }

    // Every step that can return false is behind, so a failed start leaves the object's state
    // alone. The generation must be stored before the thread starts, as the worker reads it
    // without a lock.
    busy_ = true;
    partial_ = QString::fromStdString(t->partial);
    target_ = target;
    t->generation = ++generation_;
    Transfer* running = t.release();
    {
        std::lock_guard<std::mutex> lock(transferLock_);
        transfer_ = running;
    }
    worker_ = std::thread([this, running] { Run(running); });
    return true;
}

void RemoteDownload::Run(Transfer* t) {
    int still = 1;
    while (!t->stop) {
        if (curl_multi_perform(t->multi, &still) != CURLM_OK || still == 0)
            break;
        if (curl_multi_poll(t->multi, nullptr, 0, kPollMs, nullptr) != CURLM_OK)
            break;
    }
    // Stands as the result when the loop ends without a completion message, so a stopped or broken
    // transfer counts as failed.
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(t->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == t->easy)
            result = msg->data.result;
    }
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    // CURLOPT_FAILONERROR acts only from status 400 up, so a 304 could still end with CURLE_OK;
    // the range check refuses it.
    bool ok = !t->stop && result == CURLE_OK && !t->writeFailed &&
              (t->local || (status >= 200 && status < 300));
    // The copy is whole on the disk before it takes the target's name.
    if (ok && ::fsync(t->fd) != 0)
        ok = false;
    // Clearing t->fd keeps the destructor from closing the descriptor again. The close comes
    // before the rename because it too can report a write error.
    const int fd = t->fd;
    t->fd = -1;
    if (::close(fd) != 0)
        ok = false;
    if (ok && std::rename(t->partial.c_str(), t->target.c_str()) != 0)
        ok = false;
    if (!ok)
        ::unlink(t->partial.c_str());
    if (t->stop)
        return;  // Cancel reports nothing
    const uint64_t generation = t->generation;
    // Posted, not called directly, because Join waits for this very thread and a thread cannot
    // join itself.
    QMetaObject::invokeMethod(
        this,
        [this, generation, ok] {
            if (!busy_ || generation_ != generation)
                return;
            Join();
            // The name is copied and the state cleared before the signal, so a slot may call Start
            // at once without its new target_ being wiped.
            const QString target = target_;
            busy_ = false;
            partial_.clear();
            target_.clear();
            emit Finished(ok, target);
        },
        Qt::QueuedConnection);
}

void RemoteDownload::Join() {
    if (worker_.joinable())
        worker_.join();
    std::lock_guard<std::mutex> lock(transferLock_);
    delete transfer_;
    transfer_ = nullptr;
}

void RemoteDownload::Cancel() {
    if (!busy_)
        return;
    {
        std::lock_guard<std::mutex> lock(transferLock_);
        if (transfer_ != nullptr) {
            // stop is set before the wakeup so that the woken loop sees it. The lock keeps the
            // transfer from being deleted between the two calls.
            transfer_->stop = true;
            curl_multi_wakeup(transfer_->multi);
        }
    }
    Join();
    busy_ = false;
    partial_.clear();
    target_.clear();
    ++generation_;  // reports already posted are dropped
}
