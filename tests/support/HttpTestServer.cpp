/*
 * Runs a small HTTP/1.1 or HTTPS server on the loopback address that answers with preset or
 * computed replies and records the requests it parses. AcceptLoop takes connections on one thread
 * and gives each its own thread running Serve, which repeats ReadRequest, ReplyFor and SendReply
 * until the connection has to close. Routes, handlers, captured requests, counts and the
 * connection list are shared with the test's threads under lock_, while reads, writes and handlers
 * run without it. Shutdown rests on stopping_: socket waits are cut into short polls that look at
 * it, stalls sleep on stallCv_, and the destructor shuts the sockets down before it joins the
 * connection threads.
 */
#include "tests/support/HttpTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace tarv::test {

namespace {

// Limit on what may pile up while the blank line that ends a request's header is still awaited. It
// is tested before each read, so the buffer can pass it by one read.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr uint64_t kMaxBodyBytes = 64ull * 1024 * 1024;
// Longest time a thread sits in poll before it looks at stopping_ again, which bounds how long an
// idle connection or the accept loop delays the destructor.
constexpr int kPollSliceMs = 50;

// Folds ASCII letters only, without the locale, which is enough for header names and the tokens
// compared here.
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Strips blanks and tabs, not line ends. The result is a view into the caller's buffer and lives
// no longer than that buffer.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Decimal digits only, no sign, below 10^18; false otherwise.
bool ParseDecimal(std::string_view s, uint64_t& out) {
    // Eighteen digits reach at most 999999999999999999, which fits in 64 bits, so the
    // multiplication below cannot overflow. On failure out keeps its old value.
    if (s.empty() || s.size() > 18) {
        return false;
    }
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    out = v;
    return true;
}

// Statuses outside the list get the filler phrase "Status", so the status line always has a reason
// and the result is never null.
const char* ReasonOf(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 416:
            return "Range Not Satisfiable";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

bool HasHeaderIn(const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string_view name) {
    for (const auto& h : headers) {
        if (IEquals(h.first, name)) {
            return true;
        }
    }
    return false;
}

// Result of reading a Range header against a body of `size` bytes.
struct RangeAnswer {
    // Whole is the starting value, so each early return of ReadRange that leaves kind alone means
    // "ignore the header". first and last count only for Part, and both ends are inclusive.
    enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
    uint64_t first = 0;
    uint64_t last = 0;
};

// One "bytes=" range; anything this cannot read (other units, several ranges, bad syntax)
// is ignored and the whole body is served, as HTTP allows.
RangeAnswer ReadRange(std::string_view value, uint64_t size) {
    RangeAnswer r;
    value = Trim(value);
    if (value.size() < 6 || !IEquals(value.substr(0, 6), "bytes=")) {
        return r;
    }
    std::string_view spec = Trim(value.substr(6));
    if (spec.find(',') != std::string_view::npos) {
        return r;
    }
    const size_t dash = spec.find('-');
    if (dash == std::string_view::npos) {
        return r;
    }
    std::string_view a = Trim(spec.substr(0, dash));
    std::string_view b = Trim(spec.substr(dash + 1));
    uint64_t first = 0;
    uint64_t last = 0;
    // The three readable forms are "-n" (the last n bytes), "a-" (from a to the end) and "a-b". An
    // empty left side selects the first of them.
    if (a.empty()) {
        // Suffix: the last n bytes.
        uint64_t n = 0;
        if (!ParseDecimal(b, n)) {
            return r;
        }
        // The last zero bytes, or a suffix of an empty body, select nothing. Leaving here also
        // keeps size - 1 below from wrapping when size is 0.
        if (n == 0 || size == 0) {
            r.kind = RangeAnswer::Unsatisfiable;
            return r;
        }
        r.kind = RangeAnswer::Part;
        // With size 100, "bytes=-30" gives 70 to 99. A suffix longer than the body, such as
        // "bytes=-500", is cut to the body and gives 0 to 99.
        r.first = size - std::min(n, size);
        r.last = size - 1;
        return r;
    }
    if (!ParseDecimal(a, first)) {
        return r;
    }
    // An open end becomes the largest value and is cut to the body's last byte further down. A
    // range written backwards, such as "9-5", counts as bad syntax and is ignored.
    if (b.empty()) {
        last = UINT64_MAX;
    } else if (!ParseDecimal(b, last) || last < first) {
        return r;
    }
    // A start at or past the end cannot be served. An empty body always leaves here, because first
    // >= 0 holds, so size - 1 below cannot wrap.
    if (first >= size) {
        r.kind = RangeAnswer::Unsatisfiable;
        return r;
    }
    r.kind = RangeAnswer::Part;
    r.first = first;
    // With size 100, "bytes=90-200" and "bytes=90-" both end at 99.
    r.last = std::min(last, size - 1);
    return r;
}

// Builds a P-256 key and a certificate signed with it, both held only in memory. Returns null when
// a checked step fails; otherwise the caller owns the context and must free it.
SSL_CTX* MakeSelfSignedContext() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    SSL_CTX* ctx = nullptr;
    if (key != nullptr && cert != nullptr) {
        // The version field counts from zero, so 2 means X.509 version 3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Validity starts an hour in the past, so a clock that is slightly behind still accepts
        // the certificate, and ends 24 hours from now.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("tarv test server"), -1,
                                   -1, 0);
        // Issuer equal to subject is what makes the certificate self-signed. The signature covers
        // all these fields, so they must be set before X509_sign.
        X509_set_issuer_name(cert, name);
        if (X509_sign(cert, key, EVP_sha256()) > 0) {
            ctx = SSL_CTX_new(TLS_server_method());
        }
        if (ctx != nullptr &&
            (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)) {
            SSL_CTX_free(ctx);
            ctx = nullptr;
        }
    }
    // The context holds its own references to the certificate and key, so the local ones are
    // dropped on success and failure alike. Both free calls accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

}  // namespace

// An absent header and one with an empty value both give an empty string; HasHeader tells them
// apart.
std::string HttpRequest::Header(std::string_view name) const {
    for (const auto& h : headers) {
        if (IEquals(h.first, name)) {
            return h.second;
        }
    }
    return {};
}

bool HttpRequest::HasHeader(std::string_view name) const {
    return HasHeaderIn(headers, name);
}

// One accepted connection. fd and ssl are used only by the connection's thread, except that
// the server's destructor shuts the socket down (under lock_) to wake a blocked read.
struct HttpTestServer::Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    // Runs Serve for this connection and is joined by the server's destructor, not when the
    // connection ends.
    std::thread thread;

    // Reads some bytes; 0 at the end of the stream, on error or when the server stops.
    size_t ReadSome(char* buf, size_t cap, const std::atomic<bool>& stopping) {
        // Bytes that OpenSSL has already decrypted no longer show up as readable on the socket.
        // Polling while some are pending could wait for data that is already here, so the poll is
        // skipped then.
        if (ssl == nullptr || SSL_pending(ssl) == 0) {
            for (;;) {
                if (stopping.load()) {
                    return 0;
                }
                pollfd p{fd, POLLIN, 0};
                const int n = ::poll(&p, 1, kPollSliceMs);
                if (n > 0) {
                    break;
                }
                if (n < 0 && errno != EINTR) {
                    return 0;
                }
            }
        }
        if (ssl != nullptr) {
            const int n = SSL_read(ssl, buf, static_cast<int>(cap));
            return n > 0 ? static_cast<size_t>(n) : 0;
        }
        for (;;) {
            const ssize_t n = ::recv(fd, buf, cap, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n > 0 ? static_cast<size_t>(n) : 0;
        }
    }

    // Repeats until everything is out, since both send and SSL_write may take only part of the
    // data. False means the peer or the socket failed, possibly after some bytes went out. Empty
    // data succeeds without touching the socket.
    bool WriteAll(std::string_view data) {
        while (!data.empty()) {
            if (ssl != nullptr) {
                const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
                if (n <= 0) {
                    return false;
                }
                data.remove_prefix(static_cast<size_t>(n));
            } else {
                // MSG_NOSIGNAL turns a write to a closed connection into an error return instead
                // of a SIGPIPE.
                const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    return false;
                }
                data.remove_prefix(static_cast<size_t>(n));
            }
        }
        return true;
    }
};

HttpTestServer::HttpTestServer(bool tls) : tls_(tls) {
    default_.status = 404;
    if (tls_) {
        // OpenSSL writes to the socket with plain write(); a client that hangs up must not
        // kill the test process.
        static const bool sigpipeIgnored = [] {
            ::signal(SIGPIPE, SIG_IGN);
            return true;
        }();
        (void)sigpipeIgnored;
        sslCtx_ = MakeSelfSignedContext();
        if (sslCtx_ == nullptr) {
            throw std::runtime_error("HttpTestServer: cannot make the TLS certificate");
        }
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        throw std::runtime_error("HttpTestServer: socket failed");
    }
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port. getsockname then writes the chosen one back into
    // addr, where port_ is read from.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listenFd_);
        // The destructor does not run when a constructor throws, so the socket and the context are
        // released by hand here. The context is null without TLS, which the call accepts.
        SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
        throw std::runtime_error("HttpTestServer: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because the new thread uses the listening socket, and through Serve the TLS
    // context, as soon as it runs.
    acceptThread_ = std::thread(&HttpTestServer::AcceptLoop, this);
}

HttpTestServer::~HttpTestServer() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_.store(true);
    }
    stallCv_.notify_all();
    // Joining the accept thread first means no connection can be added to conns_ after this point,
    // so the loop below reaches every one.
    acceptThread_.join();
    std::vector<std::unique_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& c : conns_) {
            ::shutdown(c->fd, SHUT_RDWR);
        }
        // The list is moved out so that the joins happen without lock_. Connection threads take
        // that lock to record requests, look up replies and stall, so joining them while holding
        // it would deadlock.
        conns.swap(conns_);
    }
    for (auto& c : conns) {
        // The thread must be finished before its SSL object and descriptor go away, because it
        // uses both until it returns.
        c->thread.join();
        if (c->ssl != nullptr) {
            SSL_free(c->ssl);
        }
        ::close(c->fd);
    }
    ::close(listenFd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

std::string HttpTestServer::Url(std::string_view target) const {
    std::string url = tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:";
    url += std::to_string(port_);
    url += target;
    return url;
}

void HttpTestServer::SetRoute(const std::string& path, HttpReply reply) {
    std::lock_guard<std::mutex> g(lock_);
    // A path is kept in only one of the two maps, so the latest SetRoute or SetHandler call for it
    // takes effect.
    handlers_.erase(path);
    routes_[path] = std::move(reply);
}

void HttpTestServer::SetHandler(const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> g(lock_);
    routes_.erase(path);
    handlers_[path] = std::move(handler);
}

void HttpTestServer::ServeBytes(const std::string& path, std::string bytes,
                                HttpReply::RangeMode mode) {
    HttpReply r;
    r.body = std::move(bytes);
    r.ranges = mode;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    if (mode == HttpReply::RangeMode::Serve) {
        r.headers.emplace_back("Accept-Ranges", "bytes");
    }
    SetRoute(path, std::move(r));
}

void HttpTestServer::Redirect(const std::string& path, int status, const std::string& location) {
    HttpReply r;
    r.status = status;
    r.headers.emplace_back("Location", location);
    SetRoute(path, std::move(r));
}

void HttpTestServer::SetDefault(HttpReply reply) {
    std::lock_guard<std::mutex> g(lock_);
    default_ = std::move(reply);
}

std::vector<HttpRequest> HttpTestServer::Requests() const {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
}

std::vector<HttpRequest> HttpTestServer::RequestsFor(const std::string& path) const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<HttpRequest> out;
    for (const auto& r : requests_) {
        if (r.path == path) {
            out.push_back(r);
        }
    }
    return out;
}

int HttpTestServer::RequestCount(const std::string& path) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> HttpTestServer::CookiesFor(const std::string& path) const {
    std::vector<std::string> out;
    // RequestsFor takes lock_ itself and returns copies. The mutex is not recursive, so this
    // method must not hold it here.
    for (const auto& r : RequestsFor(path)) {
        for (const auto& h : r.headers) {
            if (IEquals(h.first, "Cookie")) {
                out.push_back(h.second);
            }
        }
    }
    return out;
}

int HttpTestServer::ConnectionCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return connectionCount_;
}

void HttpTestServer::ReleaseStalls() {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Nothing sets this back to false, so later stalls with a nonzero time also return at
        // once.
        stallsReleased_ = true;
    }
    stallCv_.notify_all();
}

void HttpTestServer::AcceptLoop() {
    while (!stopping_.load()) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, kPollSliceMs) <= 0) {
            continue;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        auto conn = std::make_unique<Conn>();
        conn->fd = fd;
        // The lock is held from the second look at stopping_ until the thread is stored, so a
        // connection is either registered complete with its thread or closed at once.
        std::lock_guard<std::mutex> g(lock_);
        if (stopping_.load()) {
            ::close(fd);
            break;
        }
        ++connectionCount_;
        // conns_ owns the connection through a unique_ptr, so this pointer stays valid when the
        // vector grows. Entries stay there until the destructor takes them.
        Conn* raw = conn.get();
        conns_.push_back(std::move(conn));
        raw->thread = std::thread(&HttpTestServer::Serve, this, raw);
    }
}

void HttpTestServer::Serve(Conn* conn) {
    if (tls_) {
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
        // Stored before the handshake so the destructor frees it however this ends.
        conn->ssl = ssl;
        if (ssl == nullptr || SSL_set_fd(ssl, conn->fd) != 1 || SSL_accept(ssl) != 1) {
            ERR_clear_error();
            ::shutdown(conn->fd, SHUT_RDWR);
            return;
        }
    }
    // Bytes received but not yet used. It outlives each pass of the loop because one read can
    // bring the end of one request and the start of the next.
    std::string pending;
    for (;;) {
        HttpRequest req;
        if (!ReadRequest(*conn, pending, req)) {
            break;
        }
        bool close = false;
        const std::string connection = req.Header("Connection");
        // HTTP/1.1 connections stay open unless the client says "close"; HTTP/1.0 ones close
        // unless it says "keep-alive".
        if (IEquals(connection, "close") ||
            (req.requestLine.ends_with("HTTP/1.0") && !IEquals(connection, "keep-alive"))) {
            close = true;
        }
        {
            // Recorded before the reply is worked out, so a client that has received its answer
            // can already find the request in Requests and RequestCount.
            std::lock_guard<std::mutex> g(lock_);
            requests_.push_back(req);
            ++counts_[req.path];
        }
        HttpReply reply = ReplyFor(req);
        // Without a Content-Length only the end of the connection marks the end of the body, and a
        // raw reply may have any framing, so both force a close. This has to be read before the
        // reply is moved into SendReply.
        close = close || reply.close || !reply.contentLength || !reply.raw.empty();
        SendReply(*conn, req, std::move(reply));
        if (close || stopping_.load()) {
            break;
        }
    }
    if (conn->ssl != nullptr) {
        SSL_shutdown(conn->ssl);
    }
    // OpenSSL's error queue belongs to the thread and is emptied before it ends. The socket is
    // only shut down here; its descriptor stays open until the destructor closes it, so the number
    // cannot be reused while the destructor may still call shutdown on it.
    ERR_clear_error();
    ::shutdown(conn->fd, SHUT_RDWR);
}

// Takes one complete request off the front of pending, reading more only when needed. False means
// the stream ended, the server is stopping or the request was not accepted; Serve then ends the
// connection without a reply.
bool HttpTestServer::ReadRequest(Conn& conn, std::string& pending, HttpRequest& req) {
    char buf[16 * 1024];
    size_t headEnd = std::string::npos;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        if (pending.size() > kMaxHeaderBytes) {
            return false;
        }
        const size_t n = conn.ReadSome(buf, sizeof buf, stopping_);
        if (n == 0) {
            return false;
        }
        pending.append(buf, n);
    }
    std::string_view head(pending.data(), headEnd);
    size_t lineEnd = head.find("\r\n");
    req.requestLine = std::string(head.substr(0, lineEnd));
    {
        std::string_view line = req.requestLine;
        // The target is what lies between the first and the last blank; a line with fewer than two
        // blanks is refused. "GET /a?b=1 HTTP/1.1" gives method "GET", target "/a?b=1", path "/a"
        // and query "b=1".
        const size_t sp1 = line.find(' ');
        const size_t sp2 = line.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 == sp1) {
            return false;
        }
        req.method = std::string(line.substr(0, sp1));
        req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        const size_t q = req.target.find('?');
        req.path = req.target.substr(0, q);
        req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    }
    // head stops before the blank line, so its last header line has no line end. Finding none sets
    // lineEnd to npos, which takes the rest of head as the line and ends the loop. Lines without a
    // colon are skipped.
    while (lineEnd != std::string_view::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string_view line = head.substr(
            start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        req.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(Trim(line.substr(colon + 1))));
    }
    uint64_t bodyLen = 0;
    if (req.HasHeader("Transfer-Encoding")) {
        return false;  // request bodies are sent with a length by every client under test
    }
    if (req.HasHeader("Content-Length") &&
        (!ParseDecimal(req.Header("Content-Length"), bodyLen) || bodyLen > kMaxBodyBytes)) {
        return false;
    }
    // The 4 is the CR LF CR LF behind the header. With headEnd 50 and a Content-Length of 10 the
    // request takes 64 bytes; without that header the body is empty.
    const size_t total = headEnd + 4 + static_cast<size_t>(bodyLen);
    while (pending.size() < total) {
        const size_t n = conn.ReadSome(buf, sizeof buf, stopping_);
        if (n == 0) {
            return false;
        }
        pending.append(buf, n);
    }
    req.raw = pending.substr(0, total);
    req.body = pending.substr(headEnd + 4, static_cast<size_t>(bodyLen));
    // Drops just this request, so bytes of a following one stay for the next call.
    pending.erase(0, total);
    return true;
}

HttpReply HttpTestServer::ReplyFor(const HttpRequest& req) {
    Handler handler;
    {
        std::lock_guard<std::mutex> g(lock_);
        // The full target is tried before the bare path, so an entry for "/a?b=1" wins over one
        // for "/a".
        for (const std::string* key : {&req.target, &req.path}) {
            if (auto h = handlers_.find(*key); h != handlers_.end()) {
                handler = h->second;
                break;
            }
            if (auto r = routes_.find(*key); r != routes_.end()) {
                return r->second;
            }
        }
        if (!handler) {
            return default_;
        }
    }
    // Called on a copy and without lock_, so a handler may use the server's own methods, and
    // replacing it meanwhile does not disturb this call. An empty handler has already fallen back
    // to the default reply.
    return handler(req);
}

// Returns false only when the server is stopping, which tells the caller to give up the reply.
// Zero does not wait, a negative time waits for a stop or ReleaseStalls, and a positive one also
// ends by itself.
bool HttpTestServer::Stall(int ms) {
    if (ms == 0) {
        return !stopping_.load();
    }
    std::unique_lock<std::mutex> g(lock_);
    auto done = [&] { return stopping_.load() || stallsReleased_; };
    if (ms < 0) {
        stallCv_.wait(g, done);
    } else {
        stallCv_.wait_for(g, std::chrono::milliseconds(ms), done);
    }
    return !stopping_.load();
}

void HttpTestServer::SendReply(Conn& conn, const HttpRequest& req, HttpReply reply) {
    if (!Stall(reply.stallBeforeHeadersMs)) {
        return;
    }
    // A raw reply bypasses Range and HEAD handling, the later stall, trickling and the byte
    // counter.
    if (!reply.raw.empty()) {
        conn.WriteAll(reply.raw);
        return;
    }
    // A view into reply, which this call owns. Narrowing or emptying it leaves reply.body intact,
    // so the Content-Range lines can still give the full size.
    std::string_view body = reply.body;
    int status = reply.status;
    std::vector<std::pair<std::string, std::string>> extra;
    const std::string range = req.Header("Range");
    if (reply.ranges == HttpReply::RangeMode::Refuse && !range.empty()) {
        status = 416;
        body = {};
        extra.emplace_back("Content-Range", "bytes */" + std::to_string(reply.body.size()));
    } else if (reply.ranges == HttpReply::RangeMode::Serve && !range.empty()) {
        const RangeAnswer r = ReadRange(range, reply.body.size());
        if (r.kind == RangeAnswer::Part) {
            status = 206;
            // last is inclusive, hence the + 1: for "bytes=0-9" of 100 bytes this sends 10 bytes
            // and "bytes 0-9/100".
            body = body.substr(static_cast<size_t>(r.first),
                               static_cast<size_t>(r.last - r.first + 1));
            extra.emplace_back("Content-Range", "bytes " + std::to_string(r.first) + "-" +
                                                    std::to_string(r.last) + "/" +
                                                    std::to_string(reply.body.size()));
        } else if (r.kind == RangeAnswer::Unsatisfiable) {
            status = 416;
            body = {};
            extra.emplace_back("Content-Range", "bytes */" + std::to_string(reply.body.size()));
        }
    }
    std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
    // The route's own phrase belongs to its own status, so it is dropped when Range handling
    // changed the status to 206 or 416.
    head += reply.reason.empty() || status != reply.status ? ReasonOf(status) : reply.reason;
    head += "\r\n";
    for (const auto* list : {&reply.headers, &extra}) {
        for (const auto& h : *list) {
            head += h.first + ": " + h.second + "\r\n";
        }
    }
    // A Content-Length set by the route goes out as given, even if it differs from the body.
    // Otherwise the length is that of the part really selected.
    if (reply.contentLength && !HasHeaderIn(reply.headers, "Content-Length")) {
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    if (!reply.contentLength || reply.close) {
        head += "Connection: close\r\n";
    }
    head += "\r\n";
    // Emptied only after the length was written, so a HEAD reply announces the size a GET would
    // have without sending the body.
    if (req.method == "HEAD") {
        body = {};
    }
    // The ordinary case sends header and body in one write and counts the body only if all of it
    // went out.
    if (reply.stallAfterHeadersMs == 0 && reply.trickleBytesPerSecond <= 0 && !reply.endless) {
        head.append(body);
        if (conn.WriteAll(head)) {
            bodyBytesSent_ += body.size();
        }
        return;
    }
    if (!conn.WriteAll(head) || !Stall(reply.stallAfterHeadersMs)) {
        return;
    }
    if (reply.trickleBytesPerSecond > 0) {
        // A tenth of the rate goes out every 100 ms: 1000 bytes a second means pieces of 100. The
        // minimum of 1 keeps the loop moving at rates below 10. After ReleaseStalls the pauses
        // vanish and the rest follows at once.
        const size_t piece =
            std::max<size_t>(1, static_cast<size_t>(reply.trickleBytesPerSecond) / 10);
        while (!body.empty()) {
            const size_t n = std::min(piece, body.size());
            if (!conn.WriteAll(body.substr(0, n))) {
                return;
            }
            bodyBytesSent_ += n;
            if (!Stall(100)) {
                return;
            }
            body.remove_prefix(n);
        }
    } else if (!conn.WriteAll(body)) {
        return;
    } else {
        bodyBytesSent_ += body.size();
    }
    const std::string zeros(64 * 1024, '\0');
    // Ends when a write fails or the server stops. A write blocked on a peer that does not read is
    // woken by the destructor's shutdown of the socket.
    while (reply.endless && !stopping_.load()) {
        if (!conn.WriteAll(zeros)) {
            return;
        }
        bodyBytesSent_ += zeros.size();
    }
}

}  // namespace tarv::test
