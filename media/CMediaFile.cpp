#include "media/CMediaFile.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/CurlGlobal.h"
#include "base/DebugTrace.h"
#include "base/UrlEncode.h"

namespace {

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (text.size() < n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

// Parses a decimal number that must fill the whole text (after trimming blanks).
bool ParseDecimal(const char* begin, const char* end, int64_t& out) {
    while (begin < end && (*begin == ' ' || *begin == '\t')) {
        ++begin;
    }
    while (end > begin &&
           (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n')) {
        --end;
    }
    if (begin == end) {
        return false;
    }
    int64_t value = 0;
    for (const char* p = begin; p < end; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        if (value > (INT64_MAX - 9) / 10) {
            return false;
        }
        value = value * 10 + (*p - '0');
    }
    out = value;
    return true;
}

}  // namespace

bool IsHttpPath(const std::string& path) {
    return StartsWithNoCase(path, "http://") || StartsWithNoCase(path, "https://");
}

// One kept-alive libcurl easy handle and the state of the transfer in progress.
struct CMediaFile::Http {
    enum class Sink {
        Probe,   // first request: 206 fills probe[], 200 fills the memory copy
        Memory,  // plain request: the whole body into the memory copy
        Buffer,  // ranged read into the caller's buffer
    };

    CURL* easy = nullptr;
    std::string url;

    // Reply of the transfer in progress (reset on each status line, so 1xx replies are dropped).
    long status = 0;
    int64_t contentLength = -1;
    int64_t rangeStart = -1;
    int64_t rangeTotal = -1;  // -1 when the total is unknown ("*")

    Sink sink = Sink::Buffer;
    std::vector<uint8_t>* memory = nullptr;
    uint8_t* dst = nullptr;
    size_t capacity = 0;
    size_t written = 0;
    int64_t expectedStart = 0;
    bool refused = false;     // the write callback ended the transfer on purpose
    bool wrongReply = false;  // ...because the reply was not the range asked for

    ~Http() {
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
    }

    static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
        auto* h = static_cast<Http*>(self);
        const size_t len = size * n;
        const char* end = data + len;
        if (len >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
            h->status = 0;
            h->contentLength = -1;
            h->rangeStart = -1;
            h->rangeTotal = -1;
            const char* sp = static_cast<const char*>(std::memchr(data, ' ', len));
            int64_t code = 0;
            if (sp != nullptr && end - sp >= 4 && ParseDecimal(sp + 1, sp + 4, code)) {
                h->status = static_cast<long>(code);
            }
            return len;
        }
        const char* colon = static_cast<const char*>(std::memchr(data, ':', len));
        if (colon == nullptr) {
            return len;
        }
        const std::string name(data, static_cast<size_t>(colon - data));
        if (strcasecmp(name.c_str(), "Content-Length") == 0) {
            int64_t v = 0;
            if (ParseDecimal(colon + 1, end, v)) {
                h->contentLength = v;
            }
        } else if (strcasecmp(name.c_str(), "Content-Range") == 0) {
            // "bytes first-last/total" or "bytes first-last/*"
            std::string value(colon + 1, static_cast<size_t>(end - colon - 1));
            const size_t b = value.find("bytes");
            const size_t dash = value.find('-');
            const size_t slash = value.find('/');
            if (b != std::string::npos && dash != std::string::npos && slash != std::string::npos &&
                b + 5 < dash && dash < slash) {
                int64_t first = 0;
                int64_t total = 0;
                if (ParseDecimal(value.data() + b + 5, value.data() + dash, first)) {
                    h->rangeStart = first;
                }
                if (ParseDecimal(value.data() + slash + 1, value.data() + value.size(), total)) {
                    h->rangeTotal = total;
                }
            }
        }
        return len;
    }

    static size_t OnBody(char* data, size_t size, size_t n, void* self) {
        auto* h = static_cast<Http*>(self);
        const size_t len = size * n;
        switch (h->sink) {
            case Sink::Probe:
                if (h->status == 206) {
                    return h->ToBuffer(data, len);
                }
                if (h->status == 200) {
                    return h->ToMemory(data, len);
                }
                return len;  // an error page: dropped
            case Sink::Memory:
                if (h->status == 200) {
                    return h->ToMemory(data, len);
                }
                return len;
            case Sink::Buffer:
                if (h->status >= 300 && h->status < 400) {
                    return len;  // the body of a redirect being followed
                }
                if (h->status != 206 || h->rangeStart != h->expectedStart) {
                    // Not the range asked for (a 200 carries the file from byte 0): stop now
                    // instead of downloading a whole recording into nowhere.
                    h->refused = true;
                    h->wrongReply = true;
                    return 0;
                }
                return h->ToBuffer(data, len);
        }
        return 0;
    }

    size_t ToBuffer(const char* data, size_t len) {
        const size_t room = capacity - written;
        if (len > room) {
            // More than the range asked for: keep what fits and end the transfer.
            std::memcpy(dst + written, data, room);
            written += room;
            refused = true;
            return 0;
        }
        std::memcpy(dst + written, data, len);
        written += len;
        return len;
    }

    size_t ToMemory(const char* data, size_t len) {
        if (contentLength > kMaxMemoryCopy ||
            static_cast<int64_t>(memory->size() + len) > kMaxMemoryCopy) {
            refused = true;
            return 0;
        }
        if (memory->empty() && contentLength > 0) {
            memory->reserve(static_cast<size_t>(contentLength));
        }
        memory->insert(memory->end(), data, data + len);
        return len;
    }

    // Runs one GET; range < 0 sends no Range header.
    CURLcode Get(int64_t first, int64_t last) {
        status = 0;
        contentLength = -1;
        rangeStart = -1;
        rangeTotal = -1;
        written = 0;
        refused = false;
        wrongReply = false;
        curl_slist* headers = curl_slist_append(nullptr, "Accept: */*");
        char range[80];
        if (first >= 0) {
            std::snprintf(range, sizeof range, "Range: bytes=%" PRId64 "-%" PRId64, first, last);
            headers = curl_slist_append(headers, range);
        }
        headers = curl_slist_append(headers, "Connection: keep-alive");
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        const CURLcode rc = curl_easy_perform(easy);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);
        return rc;
    }
};

CMediaFile::CMediaFile() = default;

CMediaFile::~CMediaFile() {
    Close();
}

void CMediaFile::SetHttpTimeouts(long connectMs, long stallSeconds) {
    connectTimeoutMs_ = connectMs;
    stallTimeoutSeconds_ = stallSeconds;
}

bool CMediaFile::Open(const std::string& path, const char* /*mode*/) {
    Close();
    if (path.empty()) {
        return false;
    }
    const bool ok = IsHttpPath(path) ? OpenRemote(EscapeUrl(path)) : OpenLocal(path);
    if (!ok || length_ <= 0) {
        Close();
        return false;
    }
    path_ = path;
    return true;
}

bool CMediaFile::OpenLocal(const std::string& path) {
    // Only regular files are recordings. A FIFO, a device or a socket is refused before it is
    // opened: opening a FIFO without a writer, or reading a device, would block for ever.
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) {
        return false;
    }
    // The open itself must not block either, should the path have been replaced since.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != before.st_dev ||
        st.st_ino != before.st_ino) {
        ::close(fd);
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    fd_ = fd;
    length_ = static_cast<int64_t>(st.st_size);
    mode_ = Mode::Local;
    return true;
}

bool CMediaFile::OpenRemote(const std::string& url) {
    QOVA::EnsureCurlInitialised();
    auto http = std::make_unique<Http>();
    http->easy = curl_easy_init();
    if (http->easy == nullptr) {
        return false;
    }
    http->url = url;
    CURL* e = http->easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_USERAGENT, "CMediaFile");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs_);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, stallTimeoutSeconds_);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Http::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, http.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Http::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, http.get());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

    // First nine bytes: "RIFF", the RIFF size and one more byte.
    uint8_t head[9] = {};
    http->sink = Http::Sink::Probe;
    http->dst = head;
    http->capacity = sizeof head;
    http->memory = &memory_;
    CURLcode rc = http->Get(0, 8);
    const bool transferOk = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && http->refused);
    // After redirects, later requests go where the recording was found.
    const char* effective = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
        effective != nullptr && http->url != effective) {
        http->url = effective;
        curl_easy_setopt(e, CURLOPT_URL, http->url.c_str());
    }

    if (transferOk && http->status == 206 && http->rangeStart == 0) {
        if (http->rangeTotal > 0) {
            length_ = http->rangeTotal;
        } else if (http->written >= 8) {
            // No total in the reply: the RIFF size tells the length of a finished recording.
            length_ = int64_t{head[4]} | int64_t{head[5]} << 8 | int64_t{head[6]} << 16 |
                      int64_t{head[7]} << 24;
            length_ += 8;
        }
        mode_ = Mode::Ranged;
        http_ = std::move(http);
        return length_ > 0;
    }
    if (http->status == 200) {
        // The server ignored Range and sent the whole recording: keep it.
        if (rc != CURLE_OK || memory_.empty() ||
            (http->contentLength >= 0 &&
             static_cast<int64_t>(memory_.size()) != http->contentLength)) {
            DebugTrace("CMediaFile: whole reply of %s refused or incomplete\n", url.c_str());
            memory_.clear();
            return false;
        }
        length_ = static_cast<int64_t>(memory_.size());
        mode_ = Mode::Memory;
        http_ = std::move(http);
        return true;
    }
    if (rc != CURLE_OK && !http->refused) {
        return false;  // no connection, or the transfer broke
    }
    // Range refused (416 and the like): ask for the whole recording without Range.
    memory_.clear();
    http->sink = Http::Sink::Memory;
    rc = http->Get(-1, -1);
    if (rc != CURLE_OK || http->status != 200 || memory_.empty() ||
        (http->contentLength >= 0 && static_cast<int64_t>(memory_.size()) != http->contentLength)) {
        memory_.clear();
        return false;
    }
    length_ = static_cast<int64_t>(memory_.size());
    mode_ = Mode::Memory;
    http_ = std::move(http);
    return true;
}

size_t CMediaFile::Read(int64_t position, void* dst, size_t count) {
    if (mode_ == Mode::Closed || readFailed_ || dst == nullptr || count == 0 || position < 0 ||
        position >= length_) {
        return 0;
    }
    count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), length_ - position));
    auto* out = static_cast<uint8_t*>(dst);
    switch (mode_) {
        case Mode::Local: {
            size_t done = 0;
            while (done < count) {
                const ssize_t got =
                    ::pread(fd_, out + done, count - done, static_cast<off_t>(position + done));
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got < 0) {
                    readFailed_ = true;  // a read error, not the end of a file that shrank
                }
                if (got <= 0) {
                    break;
                }
                done += static_cast<size_t>(got);
            }
            return done;
        }
        case Mode::Memory:
            std::memcpy(out, memory_.data() + position, count);
            return count;
        case Mode::Ranged:
            return ReadRanged(position, out, count);
        case Mode::Closed:
            break;
    }
    return 0;
}

size_t CMediaFile::ReadRanged(int64_t position, uint8_t* dst, size_t count) {
    Http& h = *http_;
    h.sink = Http::Sink::Buffer;
    h.dst = dst;
    h.capacity = count;
    h.expectedStart = position;
    const CURLcode rc = h.Get(position, position + static_cast<int64_t>(count) - 1);
    const bool transferOk = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && h.refused);
    if (!transferOk || h.wrongReply || h.status != 206) {
        // The server did not give the range: asking again for the next position would only
        // repeat the failure, one request per read.
        DebugTrace("CMediaFile: read at %" PRId64 " of %s failed (status %ld, curl %d)\n", position,
                   h.url.c_str(), h.status, static_cast<int>(rc));
        readFailed_ = true;
        return h.wrongReply ? 0 : h.written;  // what arrived before the transfer broke
    }
    return h.written;
}

void CMediaFile::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    memory_.clear();
    memory_.shrink_to_fit();
    http_.reset();
    length_ = 0;
    readFailed_ = false;
    mode_ = Mode::Closed;
    path_.clear();
}

std::unique_ptr<CMediaFile> OpenMediaFile(const std::string& path, const char* mode) {
    if (path.empty()) {
        return nullptr;
    }
    auto file = std::make_unique<CMediaFile>();
    if (!file->Open(path, mode)) {
        return nullptr;
    }
    return file;
}
