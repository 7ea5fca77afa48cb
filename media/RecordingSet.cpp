#include "media/RecordingSet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/WaitForObjectsPumpingMessages.h"
#include "media/CMediaFile.h"

namespace {

std::atomic<int> testOpenDeadlineMs{0};

}  // namespace

int RecordingSet::OpenDeadlineMs() {
    const int ms = testOpenDeadlineMs.load();
    return ms > 0 ? ms : kOpenDeadlineMs;
}

void RecordingSet::SetOpenDeadlineForTest(int ms) {
    testOpenDeadlineMs.store(ms > 0 ? ms : 0);
}

void RunRecordingParseJob(RecordingParseJob& job) {
    CMediaFile file;
    file.SetLimits(job.limits);
    if (IsHttpPath(job.path) && job.limits.Over()) {
        job.interrupted = true;  // the build is over: no new request
    } else if (!job.path.empty() && file.Open(job.path, "rb")) {
        auto info = std::make_unique<RecordingFileInfo>();
        info->path = job.path;
        if (ParseRecordingFile(*info, file, IndexLoad::WhenUsed)) {
            job.result = std::move(info);
        }
    } else if (PathEndsWithNoCase(job.path, ".nodata")) {
        auto info = std::make_unique<RecordingFileInfo>();
        if (MakeNoDataRecording(job.path, *info)) {
            job.result = std::move(info);
        }
    }
    if (file.Interrupted()) {
        job.interrupted = true;
        job.result.reset();
    }
    file.Close();
    if (job.done != nullptr) {
        job.done->Set();
    }
}

bool ReadRecordingList(const std::string& listPath, std::vector<std::string>& paths) {
    // O_NONBLOCK: opening a FIFO without a writer returns at once instead of waiting for one;
    // the regular-file check then refuses it, like devices and directories.
    const int fd = ::open(listPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    std::string line;
    bool tooLong = false;
    bool hasNul = false;  // a line holding a zero byte cannot name a file: it is dropped
    bool first = true;
    auto finish = [&] {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            line.erase(0, 3);  // a UTF-8 byte order mark before the first path
        }
        first = false;
        if (!tooLong && !hasNul && !line.empty()) {
            paths.push_back(line);
        }
        line.clear();
        tooLong = false;
        hasNul = false;
    };
    char buf[4096];
    size_t total = 0;
    bool cut = false;  // the file holds more than kMaxListBytes
    for (;;) {
        const size_t room = RecordingSet::kMaxListBytes - total;
        const ssize_t got = ::read(fd, buf, room == 0 ? 1 : std::min(sizeof buf, room));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        if (room == 0) {
            cut = true;
            break;
        }
        total += static_cast<size_t>(got);
        // Piece by piece between line feeds: the piece joins the line up to the bound.
        const char* at = buf;
        const char* const end = buf + got;
        while (at < end) {
            const char* feed = static_cast<const char*>(std::memchr(at, '\n', end - at));
            const char* pieceEnd = feed != nullptr ? feed : end;
            const size_t piece = static_cast<size_t>(pieceEnd - at);
            const size_t room = RecordingSet::kMaxListLine - line.size();
            const size_t kept = std::min(piece, room);
            hasNul = hasNul || std::memchr(at, '\0', kept) != nullptr;
            line.append(at, kept);
            tooLong = tooLong || piece > room;
            at = pieceEnd;
            if (feed != nullptr) {
                finish();
                ++at;
            }
        }
    }
    ::close(fd);
    if (!cut) {
        finish();  // a last line without line feed; a line cut by the bound is dropped
    }
    return true;
}

RecordingSet::RecordingSet(const std::string& path, CancelToken* cancel) : path_(path) {
    if (path.empty()) {
        return;
    }
    limits_.cancel = cancel;
    limits_.deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(OpenDeadlineMs());
    if (PathEndsWithNoCase(path, ".da")) {
        BuildFromList();
    } else if (PathEndsWithNoCase(path, ".avi") || PathEndsWithNoCase(path, ".nvr")) {
        BuildFromRecording();
    }
}

RecordingSet::~RecordingSet() = default;

void RecordingSet::BuildFromRecording() {
    RecordingParseJob job;
    job.path = path_;
    job.limits = limits_;
    RunRecordingParseJob(job);
    interrupted_ = job.interrupted;
    if (job.result && !interrupted_) {
        items_.push_back(std::move(job.result));
    }
}

void RecordingSet::BuildFromList() {
    std::vector<std::string> paths;
    if (!ReadRecordingList(path_, paths) || paths.empty()) {
        return;
    }
    std::vector<RecordingParseJob> jobs(paths.size());
    std::vector<std::unique_ptr<tarv::Event>> events;
    std::vector<tarv::Event*> waits;
    events.reserve(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].path = std::move(paths[i]);
        events.push_back(std::make_unique<tarv::Event>(tarv::Event::Mode::Auto, false));
        jobs[i].done = events.back().get();
        jobs[i].limits = limits_;
        waits.push_back(jobs[i].done);
    }
    // Each worker takes the next line in turn, so at most kParseThreads recordings are open at
    // once and a slow one does not hold up a whole batch.
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i = next.fetch_add(1); i < jobs.size(); i = next.fetch_add(1)) {
            RunRecordingParseJob(jobs[i]);
        }
    };
    const size_t threads = std::min(kParseThreads, jobs.size());
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (size_t t = 0; t < threads; ++t) {
        try {
            pool.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // the threads already running share the work
        }
    }
    if (pool.empty()) {
        worker();  // no thread could be made: parse on the caller's thread
    }
    WaitForObjectsPumpingMessages(waits);
    for (std::thread& t : pool) {
        t.join();
    }
    for (const RecordingParseJob& job : jobs) {
        interrupted_ = interrupted_ || job.interrupted;
    }
    if (interrupted_) {
        return;  // the open was stopped or took too long: none of it counts
    }
    for (RecordingParseJob& job : jobs) {
        if (job.result) {
            items_.push_back(std::move(job.result));
        }
    }
}
