/*
 * Runs the HTTP page loader against a loopback server and checks both ends: what the server
 * received and what the loader reports as status, text, body and error. Most tests describe a
 * request with a Load, pass it to RunLoad, which starts the loader and waits for it, and then read
 * the results. Tests of proxies, overlap, cancelling and destruction drive the loader by hand,
 * because they must act while a request is still held. The closing tests use a raw socket client
 * to check the server itself, since the loader tests depend on its ranges, stalls, captured
 * requests and counts.
 */
#include "base/QOVAHTTPPageLoader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/HttpTestServer.h"
#include "tests/support/WaitFor.h"

namespace {

using QOVA::QOVAHTTPPageLoader;
using tarv::test::HttpReply;
using tarv::test::HttpRequest;
using tarv::test::HttpTestServer;

// "admin:secret" in base64.
constexpr const char* kAdminAuth = "Basic YWRtaW46c2VjcmV0";

// Waits for a started loader with a generous bound, so a loader that never ends fails the
// test instead of hanging it.
int WaitBounded(QOVAHTTPPageLoader& loader) {
    EXPECT_TRUE(loader.ThreadEnded().Wait(60000)) << "the request never ended";
    // The result is the status code, as the callers show: 200 or 404 after an answer, 0 when none
    // came.
    return loader.WaitForResult();
}

// Describes one request, with defaults that suit most rows, so a test names only what differs. The
// setters return a reference to the same object for chaining. A chain that begins with To works on
// a temporary, so its result must be copied, as the tables do, or used within the same full
// expression, as in a direct RunLoad call.
struct Load {
    std::string verb = "GET";
    std::string path = "/";
    std::string body;
    std::string user = "admin";
    std::string password = "secret";
    std::string host = "127.0.0.1";
    int timeoutMs = 5000;
    std::vector<std::string> headers;

    static Load To(std::string p) {
        Load l;
        l.path = std::move(p);
        return l;
    }
    Load& Verb(std::string v) {
        verb = std::move(v);
        return *this;
    }
    Load& Body(std::string b) {
        body = std::move(b);
        return *this;
    }
    Load& NoCredentials() {
        user.clear();
        password.clear();
        return *this;
    }
    Load& Host(std::string h) {
        host = std::move(h);
        return *this;
    }
    Load& Timeout(int ms) {
        timeoutMs = ms;
        return *this;
    }
    Load& Headers(std::vector<std::string> h) {
        headers = std::move(h);
        return *this;
    }
};

// The headers are an ordered list of pairs, so a reply can carry names such as Location or
// Set-Cookie without HttpReply having a field for each.
HttpReply MakeReply(int status, std::string body = {},
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// Runs one request against the server and returns the finished loader.
std::unique_ptr<QOVAHTTPPageLoader> RunLoad(const HttpTestServer& server, const Load& l,
                                            int port = -1) {
    // The loader lives on the heap so that the caller can own it after the run. By the time it is
    // returned the request has ended, and its results can be read without further waiting.
    auto loader = std::make_unique<QOVAHTTPPageLoader>();
    loader->SetTimeout(l.timeoutMs);
    for (const auto& h : l.headers) {
        loader->AddHeader(h);
    }
    // A start is expected to succeed even for an unusable host, port or verb; such a request shows
    // its failure only in the results. Any negative port selects the server's own, while 0 and
    // 70000 pass through unchanged. The last argument is true for plain HTTP, hence the negated
    // Tls().
    EXPECT_TRUE(loader->LoadPage(l.verb, l.user, l.password, l.host,
                                 port < 0 ? server.Port() : port, l.path, l.body, !server.Tls()));
    WaitBounded(*loader);
    return loader;
}

TEST(QOVAHTTPPageLoader, AnswersByStatus) {
    struct Row {
        const char* what;
        HttpReply reply;
        int status;
        std::string statusText;
        std::string body;
    };
    // The status text is the code and a line end; only a 302 with a Location adds a second line,
    // with the name in lower case. A 301 gets no such line even though it has a target. The body
    // with a zero byte is built with an explicit length of 3, since a string made from the bare
    // literal would end after "a". The large body is 3 << 20 = 3145728 bytes, too much for a
    // single small read.
    const std::vector<Row> rows = {
        {"200 keeps its body", MakeReply(200, "<xml>ok</xml>"), 200, "200\r\n", "<xml>ok</xml>"},
        {"200 body with a zero byte is kept whole", MakeReply(200, std::string("a\0b", 3)), 200,
         "200\r\n", std::string("a\0b", 3)},
        {"large 200 body arrives whole", MakeReply(200, std::string(3 << 20, 'x')), 200, "200\r\n",
         std::string(3 << 20, 'x')},
        {"404 drops its body", MakeReply(404, "not here"), 404, "404\r\n", ""},
        {"500 drops its body", MakeReply(500, "oops"), 500, "500\r\n", ""},
        {"302 names its target and is not followed",
         MakeReply(302, "moved", {{"Location", "/login.htm?from=a b"}}), 302,
         "302\r\nlocation: /login.htm?from=a b\r\n", ""},
        {"302 with an absolute target", MakeReply(302, "", {{"Location", "http://10.1.2.3/x"}}),
         302, "302\r\nlocation: http://10.1.2.3/x\r\n", ""},
        {"302 without Location", MakeReply(302, ""), 302, "302\r\n", ""},
        {"301 is not followed either", MakeReply(301, "", {{"Location", "/login.htm"}}), 301,
         "301\r\n", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A new server for each row starts the request counts at zero, so a followed redirect in
        // one row cannot be blamed on another.
        HttpTestServer server;
        server.SetRoute("/page", row.reply);
        // The redirect target really exists here. A loader that followed the redirect would get an
        // answer and raise this route's count, which the last check of the loop would catch.
        server.SetRoute("/login.htm", HttpReply{});
        auto loader = RunLoad(server, Load::To("/page"));
        EXPECT_EQ(loader->LastError(), 0u);
        EXPECT_EQ(loader->StatusCode(), row.status);
        EXPECT_EQ(loader->StatusText(), row.statusText);
        EXPECT_EQ(loader->BodyText(), row.body);
        EXPECT_EQ(server.RequestCount("/login.htm"), 0);
    }
}

TEST(QOVAHTTPPageLoader, StalledServerTimesOut) {
    struct Row {
        const char* what;
        HttpReply reply;
        int status;
    };
    HttpReply before;
    // A stall of -1 has no time limit: the server holds the reply until ReleaseStalls is called or
    // the server is destroyed. Only the loader's own time-out can therefore end these requests.
    before.stallBeforeHeadersMs = -1;
    HttpReply after;
    after.body = "partial page that never comes";
    after.stallAfterHeadersMs = -1;
    const std::vector<Row> rows = {
        {"no answer at all", before, 0},
        // The status line came, the body did not: the caller must see the failure, not a
        // 200 with an empty or partial page.
        {"headers, then no body", after, 200},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        HttpTestServer server;
        server.SetRoute("/slow", row.reply);
        auto loader = RunLoad(server, Load::To("/slow").Timeout(1000));
        EXPECT_EQ(loader->LastError(), QOVAHTTPPageLoader::kErrorTimeout);
        // A status line that arrived before the time-out stays readable, so a caller must look at
        // LastError as well: the second row ends with status 200 and a time-out error together.
        EXPECT_EQ(loader->StatusCode(), row.status);
        EXPECT_EQ(loader->BodyText(), "");
    }
}

TEST(QOVAHTTPPageLoader, BodyOfOtherAnswersIsNotAwaited) {
    // A 404 whose body never comes is complete once its status is known.
    HttpTestServer server;
    HttpReply r;
    r.status = 404;
    r.body = "held";
    r.stallAfterHeadersMs = -1;
    server.SetRoute("/gone", r);
    // Waiting for the held body would run into the 3000 ms limit and turn the expected error of 0
    // into a time-out.
    auto loader = RunLoad(server, Load::To("/gone").Timeout(3000));
    EXPECT_EQ(loader->LastError(), 0u);
    EXPECT_EQ(loader->StatusCode(), 404);
    EXPECT_EQ(loader->StatusText(), "404\r\n");
}

// The header names and values of a captured request, sorted, for comparing as a set.
std::vector<std::string> HeaderSet(const HttpRequest& req) {
    std::vector<std::string> out;
    for (const auto& h : req.headers) {
        out.push_back(h.first + ": " + h.second);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(QOVAHTTPPageLoader, PostRequestOnTheWire) {
    HttpTestServer server;
    server.SetRoute("/login.cgi/cgi_main.cgi", HttpReply{});
    auto loader =
        RunLoad(server, Load::To("/login.cgi/cgi_main.cgi?userName=j d&x=1")
                            .Verb("POST")
                            .Body("userName=j d&userPasswd=p w&q=a b")
                            .Headers({"Accept: text/html, application/xhtml+xml, */*",
                                      "Content-Type: Application/x-www-form-urlencoded"}));
    ASSERT_EQ(loader->StatusCode(), 200);
    const auto requests = server.Requests();
    // A client that waited for a 401 before sending its credentials would show two requests here.
    ASSERT_EQ(requests.size(), 1u) << "credentials go with the first request";
    const HttpRequest& req = requests[0];
    EXPECT_EQ(req.requestLine, "POST /login.cgi/cgi_main.cgi?userName=j%20d&x=1 HTTP/1.1");
    // The body is not encoded as a whole: the spaces in the userName and userPasswd values become
    // %20, while the one in q stays.
    const std::string body = "userName=j%20d&userPasswd=p%20w&q=a b";
    EXPECT_EQ(req.body, body);
    // The loader reports the body as sent, after the encoding, not as it was passed in.
    EXPECT_EQ(loader->Body(), body);
    // This is the complete list, so a header added by the transfer library would also fail the
    // test. The length counts the encoded body: 33 bytes as passed in, plus 2 for each of the two
    // replaced spaces, gives 37.
    std::vector<std::string> expected = {
        "Accept: text/html, application/xhtml+xml, */*",
        "Authorization: Basic YWRtaW46c2VjcmV0",
        "Content-Length: " + std::to_string(body.size()),
        "Content-Type: Application/x-www-form-urlencoded",
        "Host: 127.0.0.1:" + std::to_string(server.Port()),
        "User-Agent: Tarvella_Agent",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(HeaderSet(req), expected);
    // Checks the raw bytes as well, because a parsed body would not reveal something sent after it
    // or a wrong header end.
    EXPECT_TRUE(req.raw.ends_with("\r\n\r\n" + body));
}

TEST(QOVAHTTPPageLoader, RequestShapes) {
    struct Row {
        const char* what;
        Load load;
        std::string requestLine;
        std::string body;
        std::vector<std::string> present;  // header lines that must be there
        std::vector<std::string> absent;   // header names that must not be there
    };
    // Each row fixes the exact request line. Spaces, line ends and the fragment mark are escaped,
    // whereas braces, quotes, dot segments and an existing %41 pass untouched, so nothing is
    // expanded, normalised or escaped twice. In the PUT row "userName=a b" grows from 12 to 14
    // bytes, and Content-Length must state the 14.
    const std::vector<Row> rows = {
        {"GET without a body sends no length and no libcurl defaults",
         Load::To("/gps/a.txt"),
         "GET /gps/a.txt HTTP/1.1",
         "",
         {"Authorization: " + std::string(kAdminAuth)},
         {"Content-Length", "Content-Type", "Accept", "Expect", "Proxy-Connection"}},
        {"POST with an empty body sends a zero length",
         Load::To("/p").Verb("POST"),
         "POST /p HTTP/1.1",
         "",
         {"Content-Length: 0"},
         {"Content-Type", "Expect"}},
        {"no credentials, no Authorization",
         Load::To("/p").NoCredentials(),
         "GET /p HTTP/1.1",
         "",
         {},
         {"Authorization"}},
        {"credential quoted in the query",
         Load::To("/q?Username=\"j d\"&k=v"),
         "GET /q?Username=\"j%20d\"&k=v HTTP/1.1",
         "",
         {},
         {}},
        {"line ends in the path cannot add a header",
         Load::To("/a\r\nX-Evil: 1"),
         "GET /a%0D%0AX-Evil:%201 HTTP/1.1",
         "",
         {},
         {"X-Evil"}},
        {"a fragment mark stays in the path; a path without slash gets one",
         Load::To("a#b"),
         "GET /a%23b HTTP/1.1",
         "",
         {},
         {}},
        {"dot segments, quotes, braces and escapes are sent as given",
         Load::To("/a/../b?x={1}|\"q\"&y=%41"),
         "GET /a/../b?x={1}|\"q\"&y=%41 HTTP/1.1",
         "",
         {},
         {}},
        {"a body goes with any verb",
         Load::To("/p").Verb("PUT").Body("userName=a b"),
         "PUT /p HTTP/1.1",
         "userName=a%20b",
         {"Content-Length: 14"},
         {"Content-Type"}},
        {"a later header replaces an earlier one; joined lines are split",
         Load::To("/p").Headers({"X-One: 1", "x-one: 2", "X-Two: a\r\nX-Three: b", "bad"}),
         "GET /p HTTP/1.1",
         "",
         {"x-one: 2", "X-Two: a", "X-Three: b"},
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        HttpTestServer server;
        // Answers any path, which the rows need because their paths differ and some are rewritten
        // on the way.
        server.SetDefault(HttpReply{});
        auto loader = RunLoad(server, row.load);
        EXPECT_EQ(loader->StatusCode(), 200);
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        const HttpRequest& req = requests[0];
        EXPECT_EQ(req.requestLine, row.requestLine);
        EXPECT_EQ(req.body, row.body);
        const auto headers = HeaderSet(req);
        // A line must match in full, including the case of its name, so "x-one: 2" also proves
        // that the later spelling won.
        for (const auto& line : row.present) {
            EXPECT_NE(std::find(headers.begin(), headers.end(), line), headers.end()) << line;
        }
        for (const auto& name : row.absent) {
            EXPECT_FALSE(req.HasHeader(name)) << name;
        }
        // Both spellings count as one header, and sending the two together would give 2. Rows that
        // set neither give 0, which is why the check is an upper bound.
        int ones = 0;
        for (const auto& h : req.headers) {
            ones += h.first == "X-One" || h.first == "x-one";
        }
        EXPECT_LE(ones, 1);
    }
}

// A loopback port with nothing listening on it.
int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Sets environment variables for a scope and restores them.
class ScopedEnv {
  public:
    // The old value is copied before setenv runs, because the text getenv points to may be changed
    // or released by it. Whether the variable existed is kept apart from its value, so that an
    // unset variable is not restored as an empty one.
    void Set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // Going backwards matters when one name was set twice: the entry saved first holds the
        // value from before the scope and must be written last.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had) {
                ::setenv(it->name, it->value.c_str(), 1);
            } else {
                ::unsetenv(it->name);
            }
        }
    }

  private:
    struct Saved {
        // Only the pointer is kept, so the name must outlive the scope object; the callers pass
        // string literals.
        const char* name;
        bool had;
        std::string value;
    };
    std::vector<Saved> saved_;
};

TEST(QOVAHTTPPageLoader, NoProxyFromTheEnvironment) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(ClosedPort());
    // Declared outside the loop, so the variables stay changed until the servers and loaders of
    // both passes are gone.
    ScopedEnv env;
    // Libcurl looks up these variables by scheme and mostly accepts either case, so all spellings
    // are set. The proxy port is closed: a loader that obeyed any of them would fail to connect
    // instead of reading "direct".
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        env.Set(name, proxy);
    }
    // An exemption for loopback inherited from the surrounding environment would hide a loader
    // that obeys the proxy variables, so both spellings are overwritten too.
    env.Set("no_proxy", "");
    env.Set("NO_PROXY", "");
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        HttpTestServer server(tls);
        server.SetRoute("/p", MakeReply(200, "direct"));
        auto loader = RunLoad(server, Load::To("/p"));
        EXPECT_EQ(loader->LastError(), 0u);
        EXPECT_EQ(loader->BodyText(), "direct");
    }
}

TEST(QOVAHTTPPageLoader, GivenProxyIsUsed) {
    // The proxy named by SetProxy is closed: the request fails there and never reaches the
    // server directly.
    HttpTestServer server;
    QOVAHTTPPageLoader loader;
    loader.SetProxy("127.0.0.1:" + std::to_string(ClosedPort()), "", "");
    ASSERT_TRUE(loader.LoadPage("GET", "", "", "127.0.0.1", server.Port(), "/p", "", true));
    // No status line ever came, so the result is 0; the reason is only in LastError.
    EXPECT_EQ(WaitBounded(loader), 0);
    EXPECT_EQ(loader.LastError(), QOVAHTTPPageLoader::kErrorCannotConnect);
    EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(QOVAHTTPPageLoader, HttpsToSelfSignedServer) {
    // A TLS server makes RunLoad start the request with the plain-HTTP argument false; the rest of
    // the path is the same as for HTTP.
    HttpTestServer server(true);
    server.SetRoute("/secure", MakeReply(200, "<ok/>"));
    auto loader = RunLoad(server, Load::To("/secure").Verb("POST").Body("a=1"));
    EXPECT_EQ(loader->LastError(), 0u);
    EXPECT_EQ(loader->StatusCode(), 200);
    EXPECT_EQ(loader->BodyText(), "<ok/>");
    const auto requests = server.Requests();
    // As with plain HTTP, the credentials and the body must both arrive in the first and only
    // request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Authorization"), kAdminAuth);
    EXPECT_EQ(requests[0].body, "a=1");
}

TEST(QOVAHTTPPageLoader, FailuresBeforeAnAnswer) {
    struct Row {
        const char* what;
        Load load;
        int port;  // -1: the server's
        // Only the refused connection leaves an error code. Requests turned down for their host,
        // port or verb end with error 0, so a caller recognises them by a status of 0 alone.
        uint32_t error;
    };
    const int closed = ClosedPort();
    const std::vector<Row> rows = {
        {"refused connection", Load::To("/p"), closed, QOVAHTTPPageLoader::kErrorCannotConnect},
        {"host that would carry user info", Load::To("/p").Host("evil@127.0.0.1"), -1, 0},
        {"host that would carry a path", Load::To("/p").Host("127.0.0.1/x?"), -1, 0},
        {"empty host", Load::To("/p").Host(""), -1, 0},
        {"port out of range", Load::To("/p"), 70000, 0},
        {"port zero", Load::To("/p"), 0, 0},
        {"verb with a space", Load::To("/p").Verb("GET /x"), -1, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        HttpTestServer server;
        auto loader = RunLoad(server, row.load, row.port);
        EXPECT_EQ(loader->StatusCode(), 0);
        EXPECT_EQ(loader->StatusText(), "");
        EXPECT_EQ(loader->LastError(), row.error);
        // For the bad host, port and verb rows this shows that the text was not pasted into a URL
        // or a request line and sent anyway.
        EXPECT_EQ(server.Requests().size(), 0u);
    }
}

TEST(QOVAHTTPPageLoader, MalformedAnswer) {
    HttpTestServer server;
    HttpReply r;
    r.raw = "garbage that is no status line\r\n\r\n";
    server.SetRoute("/p", r);
    auto loader = RunLoad(server, Load::To("/p"));
    EXPECT_EQ(loader->StatusCode(), 0);
    // Only the presence of an error is checked: with status 0 and error 0 this case would look
    // like a request that was never sent.
    EXPECT_NE(loader->LastError(), 0u);
}

TEST(QOVAHTTPPageLoader, OneRequestAtATimeAndReuse) {
    HttpTestServer server;
    HttpReply slow;
    slow.body = "first";
    // The held reply keeps the first request running for certain while the second LoadPage is
    // tried; a quick answer would make the overlap a matter of timing.
    slow.stallBeforeHeadersMs = -1;
    server.SetRoute("/slow", slow);
    server.SetRoute("/fast", MakeReply(404));

    QOVAHTTPPageLoader loader;
    ASSERT_TRUE(loader.LoadPage("GET", "", "", "127.0.0.1", server.Port(), "/slow", "", true));
    // A second request while the first runs is refused and leaves the first alone.
    EXPECT_FALSE(loader.LoadPage("GET", "", "", "127.0.0.1", server.Port(), "/fast", "", true));
    // The first request can finish only after this, so it has to come before the wait.
    server.ReleaseStalls();
    EXPECT_EQ(WaitBounded(loader), 200);
    EXPECT_EQ(loader.BodyText(), "first");
    // The refused call must not be queued either: the first request has ended by now, and /fast
    // has still seen nothing.
    EXPECT_EQ(server.RequestCount("/fast"), 0);

    // Once waited for, the loader serves another request with fresh results.
    ASSERT_TRUE(loader.LoadPage("GET", "", "", "127.0.0.1", server.Port(), "/fast", "", true));
    EXPECT_EQ(WaitBounded(loader), 404);
    EXPECT_EQ(loader.StatusText(), "404\r\n");
    // The 404 drops its own body, so an empty text also shows that "first" from the previous
    // request was cleared.
    EXPECT_EQ(loader.BodyText(), "");
}

TEST(QOVAHTTPPageLoader, DestructionCancelsARunningRequest) {
    // The NVR services wait up to ten minutes; tearing a loader down must not.
    HttpTestServer server;
    HttpReply held;
    held.stallBeforeHeadersMs = -1;
    server.SetRoute("/held", held);
    auto loader = std::make_unique<QOVAHTTPPageLoader>();
    // 600000 ms is ten minutes, far beyond the 10000 ms allowed for the destruction below, so a
    // time-out cannot be mistaken for a cancel.
    loader->SetTimeout(600000);
    ASSERT_TRUE(loader->LoadPage("POST", "", "", "127.0.0.1", server.Port(), "/held", "x", true));
    // The server counts a request on arrival, before the stall ends, so leaving this loop means
    // that the transfer is under way and waiting for its answer.
    while (server.RequestCount("/held") == 0) {
        ::usleep(1000);
    }
    // Destroyed on another thread, so that a destructor that waits for the held request
    // fails here instead of hanging the suite.
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        loader.reset();  // returns once the worker has given up and been joined
        destroyed = true;
    });
    const bool prompt = tarv::test::WaitFor([&] { return destroyed.load(); }, 10000);
    if (!prompt) {
        // This must come before the join: a destructor still waiting for the held reply would
        // otherwise keep the join waiting as well.
        server.ReleaseStalls();  // lets a destructor that waits for the answer finish
    }
    destroyer.join();
    EXPECT_TRUE(prompt) << "destruction waited for the held request";
}

TEST(QOVAHTTPPageLoader, CancelEndsAWaitingRequestAtOnce) {
    // A peer that accepts and never answers: the request would wait for its ten minutes.
    // Cancel wakes the transfer's wait instead of leaving it to the next progress tick.
    HttpTestServer server;
    HttpReply held;
    held.stallBeforeHeadersMs = -1;
    server.SetRoute("/held", held);
    QOVAHTTPPageLoader loader;
    loader.SetTimeout(600000);
    // If this early cancel were remembered, the next request would end at once, possibly before
    // the server had counted it.
    loader.Cancel();  // nothing runs yet: no effect on the next request
    ASSERT_TRUE(loader.LoadPage("POST", "", "", "127.0.0.1", server.Port(), "/held", "x", true));
    while (server.RequestCount("/held") == 0) {
        ::usleep(1000);
    }
    // Let the worker settle into its wait for the answer.
    ::usleep(300000);
    // The clock starts after the settling pause, so the measured time covers only the cancel and
    // the end of the worker.
    const auto before = std::chrono::steady_clock::now();
    loader.Cancel();
    EXPECT_EQ(WaitBounded(loader), 0);
    const auto waited = std::chrono::steady_clock::now() - before;
    // Cancelling has an error code of its own, so a caller can tell it from a time-out, although
    // both leave the result at 0.
    EXPECT_EQ(loader.LastError(), QOVAHTTPPageLoader::kErrorOperationCancelled);
    // The time-out is ten minutes: a cancel that sat the wait out would take them.
    EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST(QOVAHTTPPageLoader, WaitWithoutRequest) {
    QOVAHTTPPageLoader loader;
    // With nothing started the wait must return at once, and the error stays 0.
    EXPECT_EQ(loader.WaitForResult(), 0);
    EXPECT_EQ(loader.LastError(), 0u);
    EXPECT_EQ(loader.Timeout(), 5000);
}

// --- The loopback server itself: what the later suites rely on. ---

// Sends raw bytes on one connection and reads one reply (headers and Content-Length body).
class RawClient {
  public:
    // Receives give up after 10 seconds, so a silent server makes a read fail instead of blocking
    // the test. The outcome of the connect is only stored, because a fatal gtest assertion cannot
    // be used in a constructor; Send checks it.
    explicit RawClient(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { ::close(fd_); }

    // Returns void because the fatal assertions need it; a failure leaves only this function, and
    // the calling test goes on. MSG_NOSIGNAL turns a write to a closed connection into an error
    // instead of a SIGPIPE that would end the process.
    void Send(const std::string& bytes) {
        ASSERT_TRUE(connected_);
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // One reply; empty when the server closed without answering.
    std::string Reply() {
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill()) {
                return {};
            }
        }
        size_t length = 0;
        const size_t cl = buf_.find("Content-Length: ");
        // The header counts only if it stands before the blank line; the same text in a body or in
        // a following reply must not set the length. The 16 skips "Content-Length: ", and stoul
        // stops at the line end.
        if (cl != std::string::npos && cl < end) {
            length = std::stoul(buf_.substr(cl + 16));
        }
        // A whole reply is the header text up to end, the 4 bytes of the blank line and the body:
        // a match at 80 with length 10 needs 94 bytes.
        while (buf_.size() < end + 4 + length) {
            if (!Fill()) {
                return {};
            }
        }
        std::string out = buf_.substr(0, end + 4 + length);
        // Only the returned reply is removed. Bytes of the next one may have come in the same read
        // and must stay for the next call.
        buf_.erase(0, out.size());
        return out;
    }
    // True only for an orderly close with no data pending on the socket. A received byte, a reset
    // or the receive time-out gives false, and bytes already moved into buf_ are not considered.
    bool ClosedByPeer() {
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }

  private:
    // Treats a close, an error and a time-out alike, so Reply returns an empty string for each of
    // them, even if part of a reply is buffered.
    bool Fill() {
        char tmp[4096];
        const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) {
            return false;
        }
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

// An empty range leaves the header out altogether, which differs from sending one without a value.
std::string Get(const std::string& path, const std::string& range) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n";
    if (!range.empty()) {
        req += "Range: " + range + "\r\n";
    }
    return req + "\r\n";
}

TEST(HttpTestServer, ByteRanges) {
    struct Row {
        const char* range;
        HttpReply::RangeMode mode;
        std::string statusLine;
        std::string contentRange;  // empty: none expected
        std::string body;
    };
    using M = HttpReply::RangeMode;
    // The file has 10 bytes, at positions 0 to 9. An end past the last byte is cut back, so 8-100
    // gives 8-9, and a suffix of 30 gives the whole file, still as a 206. A start at 10 or a
    // suffix of 0 selects nothing and gets a 416. Ranges that are reversed, multiple, in another
    // unit, too large for 64 bits or without numbers are ignored and answered with the full 200.
    const std::vector<Row> rows = {
        {"bytes=0-3", M::Serve, "HTTP/1.1 206", "bytes 0-3/10", "0123"},
        {"bytes=0-8", M::Serve, "HTTP/1.1 206", "bytes 0-8/10", "012345678"},
        {"bytes=5-", M::Serve, "HTTP/1.1 206", "bytes 5-9/10", "56789"},
        {"bytes=-3", M::Serve, "HTTP/1.1 206", "bytes 7-9/10", "789"},
        {"bytes=-30", M::Serve, "HTTP/1.1 206", "bytes 0-9/10", "0123456789"},
        {"bytes=8-100", M::Serve, "HTTP/1.1 206", "bytes 8-9/10", "89"},
        {"bytes=9-9", M::Serve, "HTTP/1.1 206", "bytes 9-9/10", "9"},
        {"bytes=10-12", M::Serve, "HTTP/1.1 416", "bytes */10", ""},
        {"bytes=-0", M::Serve, "HTTP/1.1 416", "bytes */10", ""},
        {"bytes=3-1", M::Serve, "HTTP/1.1 200", "", "0123456789"},
        {"bytes=0-1,4-5", M::Serve, "HTTP/1.1 200", "", "0123456789"},
        {"items=0-1", M::Serve, "HTTP/1.1 200", "", "0123456789"},
        {"bytes=99999999999999999999-", M::Serve, "HTTP/1.1 200", "", "0123456789"},
        {"bytes=-", M::Serve, "HTTP/1.1 200", "", "0123456789"},
        {"bytes=0-3", M::Ignore, "HTTP/1.1 200", "", "0123456789"},
        {"", M::Serve, "HTTP/1.1 200", "", "0123456789"},
        {"bytes=0-8", M::Refuse, "HTTP/1.1 416", "bytes */10", ""},
        {"", M::Refuse, "HTTP/1.1 200", "", "0123456789"},
    };
    HttpTestServer server;
    server.ServeBytes("/rec.avi", "0123456789", M::Serve);
    server.ServeBytes("/whole.avi", "0123456789", M::Ignore);
    server.ServeBytes("/refused.avi", "0123456789", M::Refuse);
    RawClient client(server.Port());  // all on one kept-alive connection
    for (const auto& row : rows) {
        const char* path = row.mode == M::Serve    ? "/rec.avi"
                           : row.mode == M::Ignore ? "/whole.avi"
                                                   : "/refused.avi";
        SCOPED_TRACE(std::string(row.range) + " on " + path);
        client.Send(Get(path, row.range));
        const std::string reply = client.Reply();
        EXPECT_TRUE(reply.starts_with(row.statusLine)) << reply;
        const size_t cr = reply.find("Content-Range: ");
        if (row.contentRange.empty()) {
            EXPECT_EQ(cr, std::string::npos);
        } else {
            // The line end is part of the search, so a longer total such as 100 would not pass for
            // 10.
            EXPECT_NE(reply.find("Content-Range: " + row.contentRange + "\r\n"), std::string::npos);
        }
        EXPECT_TRUE(reply.ends_with("\r\n\r\n" + row.body)) << reply;
    }
    // One connection for all rows shows that the server keeps it open after 206, 200 and 416
    // alike.
    EXPECT_EQ(server.ConnectionCount(), 1);
    // Three of the 18 rows go to the other two paths, one to /whole.avi and two to /refused.avi,
    // which leaves 15.
    EXPECT_EQ(server.RequestCount("/rec.avi"), static_cast<int>(rows.size()) - 3);
}

TEST(HttpTestServer, CapturesRawRequestsCookiesAndCounts) {
    HttpTestServer server;
    server.SetRoute("/login", MakeReply(200, "", {{"Set-Cookie", "sid=42; path=/"}}));
    server.SetHandler("/echo", [](const HttpRequest& req) {
        return MakeReply(200, req.method + " " + req.query + " " + req.body);
    });
    RawClient client(server.Port());
    const std::string first = "GET /login HTTP/1.1\r\nHost: x\r\n\r\n";
    // The cookie is written by hand here; RawClient does not carry over the one set by the first
    // reply.
    const std::string second =
        "POST /echo?a=1 HTTP/1.1\r\nHost: x\r\nCookie: sid=42\r\nContent-Length: 5\r\n\r\nhello";
    // Both requests in one write: the server must split them by their lengths.
    client.Send(first + second);
    EXPECT_NE(client.Reply().find("Set-Cookie: sid=42; path=/\r\n"), std::string::npos);
    EXPECT_TRUE(client.Reply().ends_with("\r\n\r\nPOST a=1 hello"));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Comparing the captured bytes shows where the split fell: one byte too many or too few would
    // change both requests.
    EXPECT_EQ(requests[0].raw, first);
    EXPECT_EQ(requests[1].raw, second);
    // The path is captured without its query; routes, counts and cookies are looked up by that
    // form.
    EXPECT_EQ(requests[1].path, "/echo");
    EXPECT_EQ(server.CookiesFor("/echo"), std::vector<std::string>{"sid=42"});
    EXPECT_EQ(server.RequestCount("/echo"), 1);
    EXPECT_EQ(server.RequestCount("/nothing"), 0);
}

TEST(HttpTestServer, HostileRequestsCloseTheConnection) {
    struct Row {
        const char* what;
        std::string bytes;
    };
    // 70 * 1024 = 71680 bytes exceed the 65536 allowed for a header block, and no blank line ever
    // follows, so the server has to give up on size alone.
    const std::vector<Row> rows = {
        {"header block without end beyond 64 KiB",
         "GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a')},
        {"huge Content-Length", "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n"},
        {"negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n"},
        {"request line without target", "GARBAGE\r\n\r\n"},
        {"chunked request body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        HttpTestServer server;
        RawClient client(server.Port());
        client.Send(row.bytes);
        // This also shows that no error reply was sent, since a first received byte would make the
        // check false.
        EXPECT_TRUE(client.ClosedByPeer());
        EXPECT_EQ(server.Requests().size(), 0u);
    }
}

TEST(HttpTestServer, StallsEndOnReleaseAndShutdown) {
    HttpTestServer server;
    HttpReply r;
    r.body = "late";
    r.stallAfterHeadersMs = -1;
    server.SetRoute("/s", r);
    {
        RawClient client(server.Port());
        client.Send(Get("/s", ""));
        // The count rises while the reply is held, so the release below acts on a stall that
        // belongs to this request.
        while (server.RequestCount("/s") == 0) {
            ::usleep(1000);
        }
        server.ReleaseStalls();
        EXPECT_TRUE(client.Reply().ends_with("\r\n\r\nlate"));
    }
    // A stall still held when the server goes must not hold up its destructor.
    auto other = std::make_unique<HttpTestServer>(true);
    HttpReply held;
    held.stallBeforeHeadersMs = -1;
    other->SetRoute("/h", held);
    QOVAHTTPPageLoader loader;
    ASSERT_TRUE(loader.LoadPage("GET", "", "", "127.0.0.1", other->Port(), "/h", "", false));
    // The server may go only after the request has reached it; otherwise the test could pass
    // without any stall being held.
    while (other->RequestCount("/h") == 0) {
        ::usleep(1000);
    }
    other.reset();
    WaitBounded(loader);
    // The held stall comes before the headers, so the loader must end with an error and no status,
    // not with an empty success.
    EXPECT_EQ(loader.StatusCode(), 0);
    EXPECT_NE(loader.LastError(), 0u);
}

}  // namespace
