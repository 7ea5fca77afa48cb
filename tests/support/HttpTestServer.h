// A scriptable HTTP/1.1 server on 127.0.0.1 for the suites of every HTTP client of the engine.
//
// Contract:
// - The constructor binds an ephemeral loopback port and starts the accept thread; plain HTTP
//   or HTTPS with a self-signed certificate made in memory. Each accepted connection runs on a
//   thread of its own (keep-alive: several requests per connection); every thread is joined.
// - Routes are keyed by path (the request target without its query; a route set for the full
//   target, query included, wins). SetRoute may be called at any time from the test thread;
//   the connection threads copy the route they serve under the server's lock.
// - Every request is captured (raw bytes, request line, headers, body) and counted per path.
// - The destructor wakes stalled replies, closes every socket and joins every thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarv::test {

struct HttpRequest {
    std::string raw;          // request line, header lines and body, byte for byte
    std::string requestLine;  // without its line end
    std::string method;
    std::string target;                                        // as sent: path and query
    std::string path;                                          // target up to '?'
    std::string query;                                         // after '?', empty without one
    std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
    std::string body;

    // Value of the first header of that name (case-insensitive), empty when absent.
    std::string Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const;
};

// What a route answers.
struct HttpReply {
    enum class RangeMode {
        None,    // Range headers are ignored: the whole body with the status given
        Serve,   // a single byte range gives 206 with Content-Range, 416 when unsatisfiable
        Ignore,  // Range is read but refused: 200 with the whole body
        Refuse,  // any Range gives 416 with an empty body; without Range, 200 with the whole body
    };

    int status = 200;
    std::string reason;  // empty: the usual phrase of the status
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    RangeMode ranges = RangeMode::None;
    bool contentLength = true;  // false: no Content-Length, the body ends with the connection
    bool close = false;         // close the connection after this reply
    // Stalls: < 0 holds until the server shuts down; real milliseconds otherwise.
    int stallBeforeHeadersMs = 0;
    int stallAfterHeadersMs = 0;  // headers sent, body held
    // Hostile bodies: > 0 sends the body this many bytes a second (in pieces every 100 ms);
    // endless sends zero bytes after the body until the peer goes or the server stops.
    int trickleBytesPerSecond = 0;
    bool endless = false;
    // When not empty, written verbatim in place of the formatted reply (malformed peers).
    std::string raw;
};

class HttpTestServer {
  public:
    using Handler = std::function<HttpReply(const HttpRequest&)>;

    explicit HttpTestServer(bool tls = false);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    uint16_t Port() const { return port_; }
    bool Tls() const { return tls_; }
    // "http://127.0.0.1:port" + target (or https).
    std::string Url(std::string_view target = "/") const;

    void SetRoute(const std::string& path, HttpReply reply);
    // Computes each answer from the request (runs on the connection thread).
    void SetHandler(const std::string& path, Handler handler);
    // Bytes served with byte ranges (mode Serve) or with Range refused (mode Ignore).
    void ServeBytes(const std::string& path, std::string bytes,
                    HttpReply::RangeMode mode = HttpReply::RangeMode::Serve);
    void Redirect(const std::string& path, int status, const std::string& location);
    // Answer for paths without a route; 404 with an empty body by default.
    void SetDefault(HttpReply reply);

    std::vector<HttpRequest> Requests() const;
    std::vector<HttpRequest> RequestsFor(const std::string& path) const;
    int RequestCount(const std::string& path) const;
    // Values of the Cookie headers of the requests to a path, in arrival order.
    std::vector<std::string> CookiesFor(const std::string& path) const;
    int ConnectionCount() const;
    // Body bytes the server has written, all replies together (endless ones included).
    uint64_t BodyBytesSent() const { return bodyBytesSent_.load(); }
    // Ends every stall, those running and those to come: stalled replies go on as if their
    // time had passed.
    void ReleaseStalls();

  private:
    struct Conn;
    void AcceptLoop();
    void Serve(Conn* conn);
    bool ReadRequest(Conn& conn, std::string& pending, HttpRequest& req);
    HttpReply ReplyFor(const HttpRequest& req);
    bool Stall(int ms);
    void SendReply(Conn& conn, const HttpRequest& req, HttpReply reply);

    const bool tls_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    void* sslCtx_ = nullptr;  // SSL_CTX*, read-only once built

    mutable std::mutex lock_;  // guards everything below except the threads' own sockets
    std::condition_variable stallCv_;
    std::atomic<bool> stopping_{false};  // set under lock_ so stall waits see it
    std::atomic<uint64_t> bodyBytesSent_{0};
    bool stallsReleased_ = false;
    std::map<std::string, HttpReply> routes_;
    std::map<std::string, Handler> handlers_;
    HttpReply default_;
    std::vector<HttpRequest> requests_;
    std::map<std::string, int> counts_;
    std::vector<std::unique_ptr<Conn>> conns_;
    int connectionCount_ = 0;

    std::thread acceptThread_;
};

}  // namespace tarv::test
