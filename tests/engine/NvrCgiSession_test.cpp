// The NVR web login client against the loopback NVR: results by answer, the URL forms, the
// login query, the process-wide cookies, bodies and cancellation.
#include "engine/NvrCgiSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/CancelToken.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LoopbackNvr.h"

namespace {

using tarv::test::LoopbackNvr;
using Service = LoopbackNvr::Service;
using Fault = LoopbackNvr::Fault;

// Joins the port as a plain number, without the two-digit padding that NvrCgiSession::Url applies.
std::string UrlOf(const LoopbackNvr& nvr) {
    return "http://" + nvr.Host() + ":" + std::to_string(nvr.Port());
}

// Runs one whole login in a session of its own: Connect, Login, Close. As the session is gone on
// return, whatever a later session still knows of the login is kept outside it. A cancel token is
// optional and must outlive the call.
int LoginTo(const LoopbackNvr& nvr, const std::string& user, const std::string& password,
            CancelToken* cancel = nullptr) {
    NvrCgiSession session(cancel);
    session.Connect(UrlOf(nvr));
    NvrLoginInfo info;
    info.host = nvr.Host();
    info.port = nvr.Port();
    info.user = user;
    info.password = password;
    const int result = session.Login(info);
    session.Close();
    return result;
}

// Each row starts a new NVR, so the request counts begin at zero. The login is answered by
// redirect even when the password is wrong, so the result depends on the target of the redirect
// and not on the status code alone.
TEST(NvrCgiSession, LoginResultTable) {
    const struct {
        const char* name;
        const char* password;
        Fault fault;
        int result;
        bool indexFollows;
    } rows[] = {
        {"redirect to /index.htm", "secret", Fault::None(), 0, true},
        {"redirect to /login.htm", "wrong", Fault::None(), NvrCgiSession::kRefused, false},
        {"200 without Location", "secret", Fault::Answer(200), NvrCgiSession::kFailed, false},
        {"401", "secret", Fault::Answer(401), NvrCgiSession::kRefused, false},
        {"404", "secret", Fault::Answer(404), NvrCgiSession::kNotFound, false},
        {"500", "secret", Fault::Answer(500), NvrCgiSession::kFailed, false},
        {"closed without an answer", "secret", Fault::Close(), NvrCgiSession::kFailed, false},
    };
    for (const auto& row : rows) {
        LoopbackNvr nvr;
        nvr.SetFault(Service::Login, row.fault);
        EXPECT_EQ(LoginTo(nvr, "admin", row.password), row.result) << row.name;
        EXPECT_EQ(nvr.Count(Service::Login), 1) << row.name;  // one attempt, no retry
        // A successful login goes on to fetch the index page within the same call; a failed one
        // must stop after the login request.
        EXPECT_EQ(nvr.Count(Service::Index), row.indexFollows ? 1 : 0) << row.name;
    }
}

TEST(NvrCgiSession, StalledAnswerTimesOut) {
    LoopbackNvr nvr;
    nvr.SetFault(Service::Login, Fault::Stall());
    // The time-outs are static and apply to the whole process, so they would outlast this test.
    // The call with zeros at the end is there for the tests that follow. The second value is in
    // seconds: here the stalled answer is given up after one second.
    NvrCgiSession::SetTimeoutsForTest(1000, 1);
    EXPECT_EQ(LoginTo(nvr, "admin", "secret"), NvrCgiSession::kTimedOut);
    NvrCgiSession::SetTimeoutsForTest(0, 0);
}

TEST(NvrCgiSession, LocationIgnoresLetterCaseOnly) {
    // Answers of a scriptable login: the Location decides.
    const struct {
        // The whole value is compared apart from letter case. /index.html is no match although it
        // begins with /index.htm, and the absolute URL fails although it names the same page.
        // Values that match neither page give kFailed, not kRefused.
        const char* location;
        int result;
    } rows[] = {
        {"/INDEX.HTM", 0},
        {"/Login.htm", NvrCgiSession::kRefused},
        {"http://127.0.0.1/index.htm", NvrCgiSession::kFailed},
        {"/index.html", NvrCgiSession::kFailed},
    };
    for (const auto& row : rows) {
        LoopbackNvr nvr;
        nvr.SetLoginLocation(row.location);
        EXPECT_EQ(LoginTo(nvr, "admin", "secret"), row.result) << row.location;
    }
}

// Checks the padding and then the way back: port 8 is written as 08 and must be read as decimal 8.
// A reading that took the leading zero for octal would not accept the digit 8.
TEST(NvrCgiSession, PortsOfTheUrlHaveTwoDigitsAtLeast) {
    const struct {
        const char* host;
        int port;
        const char* url;
    } rows[] = {
        {"10.1.2.3", 8, "http://10.1.2.3:08"},
        {"nvr", 80, "http://nvr:80"},
        {"::1", 8, "http://::1:08"},
        {"[::1]", 65535, "http://[::1]:65535"},
    };
    // The host must come back exactly as it went in, with brackets kept and none added. For ::1
    // without brackets this means that the last colon is the one that separates the port.
    for (const auto& row : rows) {
        EXPECT_EQ(NvrCgiSession::Url(row.host, row.port), row.url);
        NvrCgiSession::Server server;
        ASSERT_TRUE(NvrCgiSession::SplitUrl(NvrCgiSession::Url(row.host, row.port), &server));
        EXPECT_EQ(server.host, row.host);
        EXPECT_EQ(server.port, row.port);
    }
}

// Covers the limits of the port: 65535 is accepted, 65536, 0 and a negative number are not. A
// missing port gives 80 for the dotted address but fails for the plain name nvr, and an empty host
// fails too.
TEST(NvrCgiSession, UrlTable) {
    const struct {
        const char* url;
        bool ok;
        const char* host;
        int port;
    } rows[] = {
        {"http://127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"http://10.1.2.3:08", true, "10.1.2.3", 8},
        {"http://10.1.2.3", true, "10.1.2.3", 80},
        {"http://[::1]:8080", true, "[::1]", 8080},
        {"http://[fe80::1]:08", true, "[fe80::1]", 8},
        {"http://::1:8080", true, "::1", 8080},
        {"http://nvr.example:554", true, "nvr.example", 554},
        {"http://nvr:65535", true, "nvr", 65535},
        {"http://nvr:65536", false, "", 0},
        {"http://nvr:0", false, "", 0},
        {"http://nvr:-5", false, "", 0},
        {"http://nvr", false, "", 0},
        {"http://:80", false, "", 0},
    };
    for (const auto& row : rows) {
        NvrCgiSession::Server server;
        EXPECT_EQ(NvrCgiSession::SplitUrl(row.url, &server), row.ok) << row.url;
        // The output is compared only after success, so the table makes no promise about its
        // content after a failure.
        if (row.ok) {
            EXPECT_EQ(server.host, row.host) << row.url;
            EXPECT_EQ(server.port, row.port) << row.url;
        }
    }
}

// A space, an ampersand, a percent sign and bytes outside ASCII become %XX with capital digits,
// while =, / and . stay as they are. Once matters for the percent sign: 50% becomes 50%25, and a
// second pass would turn that into 50%2525.
TEST(NvrCgiSession, LoginQueryEncodesEachCredentialOnce) {
    const struct {
        const char* user;
        const char* password;
        const char* query;  // the two values as sent
    } rows[] = {
        {"admin", "secret", "userName=admin&userPasswd=secret"},
        {"a b", "p&q", "userName=a%20b&userPasswd=p%26q"},
        {"J\xC3\xBCrgen", "50%", "userName=J%C3%BCrgen&userPasswd=50%25"},
        {"x=y", "a/b.c", "userName=x=y&userPasswd=a/b.c"},
    };
    for (const auto& row : rows) {
        // The whole path is compared as text, so the order of the fields and the empty
        // remember_account at the end are fixed as well.
        EXPECT_EQ(NvrCgiSession::LoginPath(row.user, row.password),
                  std::string("/login.cgi/cgi_main.cgi?cgiName=login.cgi&page=/index.htm&action="
                              "none&") +
                      row.query +
                      "&browserType=chrome&unNeedLogged=true&ad_login=0&remember_account=")
            << row.user;
    }
}

TEST(NvrCgiSession, CredentialsWithAmpersandSpaceAndNonAsciiLogIn) {
    // The names are UTF-8 bytes written as hex escapes. Such an escape runs on for as long as hex
    // digits follow, so \xBC may stand before r, but a letter from a to f there would need the
    // literal to be split.
    const struct {
        const char* user;
        const char* password;
    } rows[] = {
        {"admin", "a&b"},
        {"night shift", "pass word"},
        {"J\xC3\xBCrgen", "\xE5\xAF\x86\xE7\xA0\x81&1"},
    };
    for (const auto& row : rows) {
        LoopbackNvr nvr;
        // The NVR is given the raw credentials, so the login works only if what it reads from the
        // query equals them. Sent bare, the ampersand in a&b would end the password after the a.
        nvr.SetCredentials(row.user, row.password);
        EXPECT_EQ(LoginTo(nvr, row.user, row.password), 0) << row.user;
    }
}

TEST(NvrCgiSession, RequestHeadersOnTheWire) {
    LoopbackNvr nvr;
    ASSERT_EQ(LoginTo(nvr, "admin", "secret"), 0);
    // at() throws when no such request was recorded, which fails the test instead of reading past
    // the end of the list.
    const auto login = nvr.RequestsOf(Service::Login).at(0);
    EXPECT_EQ(login.requestLine,
              "GET " + NvrCgiSession::LoginPath("admin", "secret") + " HTTP/1.1");
    EXPECT_EQ(login.Header("User-Agent"), "Tarvella Library");
    EXPECT_EQ(login.Header("Connection"), "Keep-Alive");
    EXPECT_EQ(login.Header("Accept"), "text/html, application/xhtml+xml, */*");
    EXPECT_EQ(login.Header("Content-Type"), "Application/x-www-form-urlencoded");
    // The credentials travel in the query of the request line checked above, not in an HTTP
    // authentication header.
    EXPECT_FALSE(login.HasHeader("Authorization"));
    const auto index = nvr.RequestsOf(Service::Index).at(0);
    EXPECT_EQ(index.requestLine, "GET /index.htm HTTP/1.1");
    // The two requests send different Accept strings, and each is compared character by character,
    // so neither can be replaced by the other.
    EXPECT_EQ(index.Header("Accept"), "text/html, applicatiion/xhtml+xml, */*");
    EXPECT_FALSE(index.HasHeader("Content-Type"));
    // The cookie handed out with the login answer must already be on the index request that
    // follows it in the same session.
    EXPECT_EQ(index.Header("Cookie"), "NVRSESSION=" + nvr.SessionCookie());
}

// LoginTo has closed its session before the loop starts, and each path gets a new one that does
// not log in. The cookie can reach these requests only through the store shared by the process.
TEST(NvrCgiSession, LoginCookieReachesLaterSessions) {
    LoopbackNvr nvr;
    ASSERT_EQ(LoginTo(nvr, "admin", "secret"), 0);
    for (const char* path : {"/pre_out.htm",
                             "login.cgi/cgi_main.cgi?cgiName=get_info_nvr.cgi&"
                             "group=Network",
                             "cgi-bin/remotect?action=list&function=system"}) {
        NvrCgiSession session;
        session.Connect(UrlOf(nvr));
        std::string page;
        EXPECT_EQ(session.Request(path, &page), 0) << path;
        // A page made only of spaces would count as missing here: find_first_not_of gives npos for
        // it, as it does for an empty string.
        EXPECT_NE(page.find_first_not_of(' '), std::string::npos) << path;
    }
    for (Service s : {Service::PreOut, Service::Network, Service::Firmware}) {
        const auto requests = nvr.RequestsOf(s);
        ASSERT_EQ(requests.size(), 1u) << LoopbackNvr::Name(s);
        EXPECT_EQ(requests[0].Header("Cookie"), "NVRSESSION=" + nvr.SessionCookie());
        // Two of the paths above are passed without a leading slash, so the session has to add it
        // before the request goes out.
        EXPECT_EQ(requests[0].target.front(), '/');
    }
}

TEST(NvrCgiSession, RequestResultTable) {
    const struct {
        const char* name;
        Fault fault;
        int result;
    } rows[] = {
        {"200", Fault::None(), 0},
        {"404", Fault::Answer(404), NvrCgiSession::kNotFound},
        {"401", Fault::Answer(401), NvrCgiSession::kRefused},
        {"500", Fault::Answer(500), NvrCgiSession::kFailed},
        {"closed", Fault::Close(), NvrCgiSession::kFailed},
    };
    for (const auto& row : rows) {
        LoopbackNvr nvr;
        nvr.SetFault(Service::Index, row.fault);
        NvrCgiSession session;
        session.Connect(UrlOf(nvr));
        // Filled beforehand to show that a failed request leaves the caller's string untouched,
        // even when the server did send an answer with an error status.
        std::string page = "stale";
        EXPECT_EQ(session.Request("/index.htm", &page), row.result) << row.name;
        if (row.result != 0) {
            EXPECT_EQ(page, "stale") << row.name;
        }
    }
    NvrCgiSession unconnected;
    std::string page;
    EXPECT_EQ(unconnected.Request("/index.htm", &page), NvrCgiSession::kFailed);
    // 70000 is above the highest port, 65535. Connect reports nothing about it here; the failure
    // shows in the result of the next request.
    NvrCgiSession badPort;
    badPort.Connect("http://127.0.0.1:70000");
    EXPECT_EQ(badPort.Request("/index.htm", &page), NvrCgiSession::kFailed);
}

// The device pages used to be read into a fixed buffer of 100 KB; a body of any size up to
// the cap arrives whole, without a zero byte or with one, and one above the cap fails.
TEST(NvrCgiSession, BodiesTable) {
    // The row with the zero byte gives the length 16 (11 characters, the zero, then 4), since a
    // string built from the bare literal would end at the zero. The last row is one byte above the
    // cap, the smallest size that must fail, and its text is empty because page starts empty and
    // stays so.
    const struct {
        const char* name;
        std::string body;
        int result;
        std::string text;
    } rows[] = {
        {"1 MiB", std::string(1 << 20, 'a'), 0, std::string(1 << 20, 'a')},
        {"100 KB and a byte", std::string(102401, 'b'), 0, std::string(102401, 'b')},
        {"zero byte ends the text", std::string("Host Name=A\0tail", 16), 0, "Host Name=A"},
        {"above the cap", std::string(NvrCgiSession::kMaxBodyBytes + 1, 'c'),
         NvrCgiSession::kFailed, ""},
    };
    for (const auto& row : rows) {
        LoopbackNvr nvr;
        ASSERT_EQ(LoginTo(nvr, "admin", "secret"), 0);
        nvr.SetNetworkPage(row.body);
        NvrCgiSession session;
        session.Connect(UrlOf(nvr));
        std::string page;
        EXPECT_EQ(
            session.Request("login.cgi/cgi_main.cgi?cgiName=get_info_nvr.cgi&group=Network", &page),
            row.result)
            << row.name;
        // Compares inside EXPECT_TRUE and prints only the size, because EXPECT_EQ would write
        // bodies of a megabyte into the log on a mismatch.
        EXPECT_TRUE(page == row.text) << row.name << ": " << page.size();
    }
}

// Certificate errors are never retried: checks are off, so a redirect to HTTPS with a
// self-signed certificate is followed once.
TEST(NvrCgiSession, RedirectToSelfSignedHttpsIsFollowedOnce) {
    // The HTTPS server comes first because the redirect of the plain one needs its URL, port
    // included.
    tarv::test::HttpTestServer secure(true);
    tarv::test::HttpReply page;
    page.body = "Host Name=Secure\n";
    secure.SetRoute("/page", page);
    tarv::test::HttpTestServer plain;
    plain.Redirect("/page", 302, secure.Url("/page"));
    NvrCgiSession session;
    session.Connect("http://127.0.0.1:" + std::to_string(plain.Port()));
    std::string text;
    EXPECT_EQ(session.Request("/page", &text), 0);
    EXPECT_EQ(text, "Host Name=Secure\n");
    // A retry after the certificate check would ask for the page again and raise this count above
    // one.
    EXPECT_EQ(secure.RequestCount("/page"), 1);
}

TEST(NvrCgiSession, IPv6Loopback) {
    LoopbackNvr nvr(LoopbackNvr::Family::IPv6);
    for (const std::string host : {"::1", "[::1]"}) {
        NvrCgiSession session;
        // The address is joined by hand so that both spellings, with and without brackets, go
        // through the parser. Host and port of the login info stay unset: the connection uses what
        // Connect was given.
        session.Connect("http://" + host + ":" + std::to_string(nvr.Port()));
        NvrLoginInfo info;
        info.user = "admin";
        info.password = "secret";
        EXPECT_EQ(session.Login(info), 0) << host;
    }
}

TEST(NvrCgiSession, CancelEndsAWaitAtOnce) {
    LoopbackNvr nvr;
    nvr.SetSilent(true);
    // Two minutes without progress before the transfer gives up: a cancel that sat the wait out
    // would take them; one that ends it takes milliseconds, far below the 10 s bound.
    NvrCgiSession::SetTimeoutsForTest(1000, 120);
    CancelToken token;
    // Starts at 1 so that a login that did not store its result would fail the check. The thread
    // writes it and the test reads it only after join, so the two accesses cannot overlap.
    int result = 1;
    std::thread login([&] { result = LoginTo(nvr, "admin", "secret", &token); });
    // Waits until the NVR has recorded the request. Cancelling earlier could hit a login that has
    // not been sent yet, and the count of one at the end would not hold.
    while (nvr.Count(Service::Login) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Lets the client settle into waiting for the answer, so that the cancel has to end a wait
    // already under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto before = std::chrono::steady_clock::now();
    token.Cancel();
    login.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    // Called after the join, when the login that used the long time-out has ended.
    NvrCgiSession::SetTimeoutsForTest(0, 0);
    EXPECT_EQ(result, NvrCgiSession::kFailed);
    // Later requests of the cancelled token are not sent.
    EXPECT_EQ(LoginTo(nvr, "admin", "secret", &token), NvrCgiSession::kFailed);
    EXPECT_EQ(nvr.Count(Service::Login), 1);
}

}  // namespace
