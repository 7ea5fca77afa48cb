// The small web client of the NVR login and device pages (libcurl).
//
// One session: construct, Connect(url), one Login or Request (Login itself follows a success
// with a GET of "/index.htm" on the same handle), Close, destroy. One easy handle per session;
// every session of the process shares one cookie store, so the login's cookie goes with the
// device-page requests that later sessions make.
//
// Requests: GET, User-Agent "Tarvella Library", no proxy (none from the environment either),
// "Connection: Keep-Alive", connect time-out 5 s, and a request that moves no byte for 10 s
// times out (no total limit). Certificate errors are ignored and never retried. Login follows
// no redirect and reads the Location header raw; Request follows up to kMaxRedirects. A body is
// kept up to kMaxBodyBytes; a larger one fails the request.
//
// Results: 0 success, -1 no connection or any other failure, -2 time-out, -101 HTTP 404,
// -301 login refused (a redirect to "/login.htm", or HTTP 401). Nothing is thrown.
//
// Threads: a session is used by one thread (the player's connect thread). The optional cancel
// token ends a request at once from another thread (result -1).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/NvrLoginInfo.h"

class CancelToken;

class NvrCgiSession {
  public:
    static constexpr int kOk = 0;
    static constexpr int kFailed = -1;
    static constexpr int kTimedOut = -2;
    static constexpr int kNotFound = -101;
    static constexpr int kRefused = -301;
    static constexpr size_t kMaxBodyBytes = 4u * 1024 * 1024;
    static constexpr long kMaxRedirects = 10;

    explicit NvrCgiSession(CancelToken* cancel = nullptr);
    ~NvrCgiSession();
    NvrCgiSession(const NvrCgiSession&) = delete;
    NvrCgiSession& operator=(const NvrCgiSession&) = delete;

    // Splits the URL into server and port and keeps them as the connection; a URL that gives
    // no server or a port outside 1..65535 leaves the session without one. Returns 0.
    int Connect(const std::string& url);
    int Login(const NvrLoginInfo& info);
    // One GET of a path with its query ("/" is put in front when missing); on 0, *out holds
    // the body up to its first zero byte.
    int Request(const std::string& path, std::string* out);
    void Close();

    struct Server {
        std::string host;  // as it stands in the URL ("[::1]" keeps its brackets)
        int port = 0;
    };
    // The URL of an NVR's web interface: "http://host:port" with the port written with at
    // least two digits (8 gives "08").
    static std::string Url(const std::string& host, int port);
    // URL "http://host:port": a bracketed IPv6 host keeps its brackets; otherwise the host
    // is the text before the last ':'.
    static bool SplitUrl(std::string_view url, Server* out);
    // The login request's path and query for a user name and password (each URL-encoded once,
    // '&' included, so a credential holding '&' arrives whole).
    static std::string LoginPath(std::string_view user, std::string_view password);

    // Test hook: connect time-out and no-progress limit of every session from now on
    // (<= 0 restores 5000 ms and 10 s).
    static void SetTimeoutsForTest(int connectMs, int stallSeconds);

    // What the libcurl callbacks of one request fill.
    struct Exchange;

  private:
    int Perform(const std::string& path, bool login, std::string* body, long* status,
                std::string* location);

    CancelToken* cancel_;
    void* handle_ = nullptr;  // CURL*
    std::string baseUrl_;     // "http://host:port"; empty without a connection

    static std::atomic<int> testConnectMs_;
    static std::atomic<int> testStallSeconds_;
};
