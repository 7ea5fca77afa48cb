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

#include "base/CancelToken.h"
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

bool RemoteLimits::Over() const {
    if (cancel != nullptr && cancel->IsCancelled()) {
        return true;
    }
    return deadline != std::chrono::steady_clock::time_point::max() &&
           std::chrono::steady_clock::now() >= deadline;
}

// One kept-alive libcurl easy handle, the multi handle that drives its transfers (and keeps its
// connection between them), and the state of the transfer in progress.
struct CMediaFile::Http {
    enum class Sink {
        Probe,   // first request: 206 fills dst, 200 becomes the stream
        Stream,  // plain request: a 200 body becomes the stream
        Buffer,  // ranged read into the caller's buffer
    };

    CMediaFile* owner = nullptr;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    std::string url;
    curl_slist* headers = nullptr;
    bool attached = false;  // easy is on multi: a transfer runs or has ended unread
    bool done = false;      // the transfer has ended
    CURLcode result = CURLE_OK;

    // Reply of the transfer in progress (reset on each status line, so 1xx replies are dropped).
    long status = 0;
    int64_t contentLength = -1;
    int64_t rangeStart = -1;
    int64_t rangeTotal = -1;  // -1 when the total is unknown ("*")

    Sink sink = Sink::Buffer;
    bool streaming = false;  // the body goes to the owner's stream
    uint8_t* dst = nullptr;
    size_t capacity = 0;
    size_t written = 0;
    int64_t expectedStart = 0;
    bool refused = false;     // the write callback ended the transfer on purpose
    bool wrongReply = false;  // ...because the reply was not the one asked for

    ~Http() {
        Detach();
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
        }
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
        if (h->status >= 300 && h->status < 400) {
            return len;  // the body of a redirect being followed
        }
        switch (h->sink) {
            case Sink::Probe:
                if (h->status == 206) {
                    return h->ToBuffer(data, len);
                }
                if (h->status == 200) {
                    h->streaming = true;
                    return h->owner->OnStreamBytes(data, len);
                }
                // An error page is not read: it may be slow or endless.
                h->refused = true;
                return 0;
            case Sink::Stream:
                if (h->status == 200) {
                    h->streaming = true;
                    return h->owner->OnStreamBytes(data, len);
                }
                h->refused = true;
                h->wrongReply = true;
                return 0;
            case Sink::Buffer:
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

    // Ends the transfer on the multi handle, finished or not (a connection in the middle of a
    // reply is closed, a finished one is kept for the next request).
    void Detach() {
        if (attached) {
            curl_multi_remove_handle(multi, easy);
            attached = false;
        }
        if (headers != nullptr) {
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
            curl_slist_free_all(headers);
            headers = nullptr;
        }
    }

    // Starts one GET; first < 0 sends no Range header.
    bool Begin(int64_t first, int64_t last) {
        Detach();
        status = 0;
        contentLength = -1;
        rangeStart = -1;
        rangeTotal = -1;
        written = 0;
        refused = false;
        wrongReply = false;
        streaming = false;
        done = false;
        result = CURLE_OK;
        headers = curl_slist_append(nullptr, "Accept: */*");
        char range[80];
        if (first >= 0 && headers != nullptr) {
            std::snprintf(range, sizeof range, "Range: bytes=%" PRId64 "-%" PRId64, first, last);
            headers = curl_slist_append(headers, range);
        }
        if (headers != nullptr) {
            headers = curl_slist_append(headers, "Connection: keep-alive");
        }
        if (headers == nullptr) {
            return false;
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            return false;
        }
        attached = true;
        return true;
    }

    // Drives the transfer until enough() holds or it ends. False when the limits ended it (the
    // transfer is then detached).
    template <typename Enough>
    bool Drive(const RemoteLimits& limits, Enough&& enough) {
        CancelToken::Hook hook(limits.cancel, [m = multi] { curl_multi_wakeup(m); });
        while (!done) {
            if (limits.Over()) {
                Detach();
                done = true;
                result = CURLE_ABORTED_BY_CALLBACK;
                return false;
            }
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                done = true;
                result = CURLE_RECV_ERROR;
                break;
            }
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                    done = true;
                    result = msg->data.result;
                }
            }
            if (done || enough()) {
                break;
            }
            int waitMs = 1000;
            if (limits.deadline != std::chrono::steady_clock::time_point::max()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      limits.deadline - std::chrono::steady_clock::now())
                                      .count();
                waitMs = static_cast<int>(std::clamp<int64_t>(left + 1, 0, 1000));
            }
            curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
        }
        return true;
    }

    // True when the transfer ended well or was ended on purpose by the write callback.
    bool EndedWell() const {
        return done && (result == CURLE_OK || (result == CURLE_WRITE_ERROR && refused));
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

size_t CMediaFile::BytesHeld() const {
    size_t held = fill_.capacity();
    for (const auto& [index, block] : blocks_) {
        held += block.bytes.capacity();
    }
    return held;
}

bool CMediaFile::Open(const std::string& path, const char* /*mode*/) {
    Close();
    if (path.empty()) {
        return false;
    }
    const bool ok = IsHttpPath(path) ? OpenRemote(EscapeUrl(path)) : OpenLocal(path);
    if (!ok || length_ <= 0) {
        const bool interrupted = interrupted_;
        Close();
        interrupted_ = interrupted;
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
    http->owner = this;
    http->easy = curl_easy_init();
    http->multi = curl_multi_init();
    if (http->easy == nullptr || http->multi == nullptr) {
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
    http_ = std::move(http);
    Http& h = *http_;

    // First nine bytes: "RIFF", the RIFF size and one more byte.
    uint8_t head[9] = {};
    h.sink = Http::Sink::Probe;
    h.dst = head;
    h.capacity = sizeof head;
    if (limits_.Over() || !h.Begin(0, 8)) {
        interrupted_ = limits_.Over();
        return false;
    }
    // A 200 reply is the stream itself: the probe waits for its head, not for its end.
    if (!h.Drive(limits_, [&h, this] { return h.streaming && streamPos_ >= 9; })) {
        interrupted_ = true;
        return false;
    }
    // After redirects, later requests go where the recording was found.
    const char* effective = nullptr;
    if (curl_easy_getinfo(h.easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
        effective != nullptr && h.url != effective) {
        h.url = effective;
        curl_easy_setopt(h.easy, CURLOPT_URL, h.url.c_str());
    }

    if (h.EndedWell() && h.status == 206 && h.rangeStart == 0) {
        h.Detach();
        if (h.rangeTotal > 0) {
            length_ = h.rangeTotal;
        } else if (h.written >= 8) {
            // No total in the reply: the RIFF size tells the length of a finished recording.
            length_ = int64_t{head[4]} | int64_t{head[5]} << 8 | int64_t{head[6]} << 16 |
                      int64_t{head[7]} << 24;
            length_ += 8;
        }
        mode_ = Mode::Ranged;
        return length_ > 0;
    }
    if (h.status == 200 && h.streaming) {
        // The server ignored Range and sends the whole recording: read it as a stream.
        return StartStream(true);
    }
    if (h.done && !h.EndedWell()) {
        return false;  // no connection, or the transfer broke
    }
    // Range refused (416 and the like): ask for the whole recording without Range.
    return StartStream(false);
}

bool CMediaFile::StartStream(bool viaProbe) {
    Http& h = *http_;
    mode_ = Mode::Streamed;
    if (!viaProbe) {
        blocks_.clear();
        fill_.clear();
        streamPos_ = 0;
        h.sink = Http::Sink::Stream;
        if (limits_.Over() || !h.Begin(-1, -1)) {
            interrupted_ = limits_.Over();
            return false;
        }
    }
    h.sink = Http::Sink::Stream;
    if (!h.Drive(limits_, [&h, this] { return h.streaming && streamPos_ >= 9; })) {
        interrupted_ = true;
        return false;
    }
    if (h.status != 200 || (h.done && !h.EndedWell()) || h.wrongReply) {
        return false;
    }
    if (h.done) {
        OnStreamEnd();  // a short recording came whole with the open
    }
    if (h.contentLength > 0) {
        length_ = h.contentLength;
    } else {
        // No length: the reply must end within what a streamed recording may hold, as a
        // whole; an endless one (neither ranges nor an end) is refused.
        length_ = -1;
        keepAllBlocks_ = true;
        const bool drove = h.Drive(limits_, [this] {
            return streamPos_ > static_cast<int64_t>(kMaxHeldBytes - kBlockBytes);
        });
        keepAllBlocks_ = false;
        if (!drove) {
            interrupted_ = true;
            return false;
        }
        if (!h.done || h.result != CURLE_OK || streamPos_ <= 0 ||
            streamPos_ > static_cast<int64_t>(kMaxHeldBytes - kBlockBytes)) {
            DebugTrace("CMediaFile: %s gives neither ranges nor an end\n", h.url.c_str());
            return false;
        }
        length_ = streamPos_;
        OnStreamEnd();
    }
    if (streamPos_ < 9 && streamPos_ < length_) {
        return false;  // not even the head of the recording came
    }
    return true;
}

size_t CMediaFile::OnStreamBytes(const char* data, size_t len) {
    size_t left = len;
    while (left > 0) {
        if (length_ > 0 && streamPos_ >= length_) {
            break;  // past the length the open found: the reply is not that recording
        }
        if (fill_.capacity() < kBlockBytes) {
            fill_.reserve(kBlockBytes);
        }
        const size_t n = std::min(left, kBlockBytes - fill_.size());
        fill_.insert(fill_.end(), data, data + n);
        data += n;
        left -= n;
        streamPos_ += static_cast<int64_t>(n);
        if (fill_.size() == kBlockBytes) {
            CommitFill();
        }
        if (keepAllBlocks_ && static_cast<size_t>(streamPos_) > kMaxHeldBytes - kBlockBytes) {
            break;  // an open of a reply without length: more than may be held
        }
    }
    if (left > 0) {
        http_->refused = true;
        return 0;
    }
    return len;
}

void CMediaFile::CommitFill() {
    if (fill_.empty()) {
        return;
    }
    const int64_t index = (streamPos_ - 1) / static_cast<int64_t>(kBlockBytes);
    // Kept: the head, and blocks from a little before the one the reads wait for (a reader
    // steps back a frame or reads a chunk head again). Blocks a restart skips over are dropped.
    constexpr int64_t kKeptBehind = 4;
    const bool keep = keepAllBlocks_ || index == 0 || index + kKeptBehind >= targetBlock_;
    if (!keep) {
        fill_.clear();
        return;
    }
    Block& block = blocks_[index];
    block.bytes.swap(fill_);
    block.lastUse = ++useClock_;
    fill_.clear();
    // Held: the blocks and the block being received.
    const size_t maxBlocks = kMaxHeldBytes / kBlockBytes - 1;
    while (blocks_.size() > maxBlocks) {
        auto oldest = blocks_.end();
        for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
            if (it->first == 0 || it->first == index) {
                continue;
            }
            if (oldest == blocks_.end() || it->second.lastUse < oldest->second.lastUse) {
                oldest = it;
            }
        }
        if (oldest == blocks_.end()) {
            break;
        }
        if (fill_.capacity() == 0) {
            fill_.swap(oldest->second.bytes);  // reused for the next block
            fill_.clear();
        }
        blocks_.erase(oldest);
    }
}

const CMediaFile::Block* CMediaFile::FindBlock(int64_t index) {
    auto it = blocks_.find(index);
    if (it == blocks_.end()) {
        return nullptr;
    }
    it->second.lastUse = ++useClock_;
    return &it->second;
}

bool CMediaFile::FetchBlock(int64_t index) {
    Http& h = *http_;
    const int64_t blockStart = index * static_cast<int64_t>(kBlockBytes);
    targetBlock_ = index;
    bool restarted = false;
    for (;;) {
        const int64_t fillIndex = streamPos_ / static_cast<int64_t>(kBlockBytes);
        const bool passed = streamPos_ > blockStart && fillIndex != index;
        if (h.done || !h.attached || passed) {
            // The stream has ended or has gone past the block: ask again from the start, once
            // per block (a server that cannot give it a second time fails the read).
            if (restarted) {
                return false;
            }
            restarted = true;
            fill_.clear();
            streamPos_ = 0;
            h.sink = Http::Sink::Stream;
            if (limits_.Over() || !h.Begin(-1, -1)) {
                interrupted_ = interrupted_ || limits_.Over();
                return false;
            }
        }
        if (!h.Drive(limits_, [this, index] { return blocks_.count(index) != 0; })) {
            interrupted_ = true;
            return false;
        }
        if (h.done && h.EndedWell() && !h.wrongReply) {
            OnStreamEnd();
        }
        if (blocks_.count(index) != 0) {
            return true;
        }
        if (h.wrongReply || (h.done && !h.EndedWell() && restarted)) {
            return false;
        }
    }
}

void CMediaFile::OnStreamEnd() {
    // The last block of the recording is shorter than the others.
    if (!fill_.empty()) {
        CommitFill();
    }
    http_->Detach();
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
        case Mode::Streamed:
            return ReadStreamed(position, out, count);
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
    bool drove = false;
    if (!limits_.Over() && h.Begin(position, position + static_cast<int64_t>(count) - 1)) {
        drove = h.Drive(limits_, [] { return false; });
        h.Detach();
    }
    if (!drove || !h.EndedWell() || h.wrongReply || h.status != 206) {
        // The server did not give the range: asking again for the next position would only
        // repeat the failure, one request per read.
        interrupted_ = interrupted_ || !drove || limits_.Over();
        DebugTrace("CMediaFile: read at %" PRId64 " of %s failed (status %ld, curl %d)\n", position,
                   h.url.c_str(), h.status, static_cast<int>(h.result));
        readFailed_ = true;
        return h.wrongReply ? 0 : h.written;  // what arrived before the transfer broke
    }
    return h.written;
}

size_t CMediaFile::ReadStreamed(int64_t position, uint8_t* dst, size_t count) {
    size_t done = 0;
    while (done < count) {
        const int64_t at = position + static_cast<int64_t>(done);
        const int64_t index = at / static_cast<int64_t>(kBlockBytes);
        const Block* block = FindBlock(index);
        if (block == nullptr) {
            if (!FetchBlock(index) || (block = FindBlock(index)) == nullptr) {
                readFailed_ = true;
                break;
            }
        }
        const size_t offset = static_cast<size_t>(at - index * static_cast<int64_t>(kBlockBytes));
        if (offset >= block->bytes.size()) {
            readFailed_ = true;  // the reply ended before the length it announced
            break;
        }
        const size_t n = std::min(block->bytes.size() - offset, count - done);
        std::memcpy(dst + done, block->bytes.data() + offset, n);
        done += n;
    }
    return done;
}

void CMediaFile::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    http_.reset();
    blocks_.clear();
    fill_ = std::vector<uint8_t>();
    streamPos_ = 0;
    targetBlock_ = 0;
    keepAllBlocks_ = false;
    length_ = 0;
    readFailed_ = false;
    interrupted_ = false;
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
