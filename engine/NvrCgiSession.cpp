/*
 * Runs single HTTP GETs against a device's web pages on one reusable libcurl handle and turns each
 * outcome into a small set of result codes. Connect only works out the base URL; Login and Request
 * then build a path and pass it to Perform, which drives the transfer while OnHeader and OnBody
 * fill an Exchange on its stack. Login judges the answer by its Location header, Request by the
 * status alone. Sessions share their cookies through one process-wide store, whose locks libcurl
 * takes by callback, so sessions on different threads can use it together.
 */
#include "engine/NvrCgiSession.h"

#include <curl/curl.h>

#include <mutex>

#include "base/CurlGlobal.h"
#include "base/TextConversions.h"
#include "base/UrlEncode.h"
#include "engine/CParseXML.h"
#include "engine/CancelToken.h"

// Zero in either value makes Perform use the built-in limit.
std::atomic<int> NvrCgiSession::testConnectMs_{0};
std::atomic<int> NvrCgiSession::testStallSeconds_{0};

namespace {

constexpr const char* kAgent = "Tarvella Library";
constexpr long kConnectTimeoutMs = 5000;
constexpr long kStallSeconds = 10;

// The process's cookie store, shared by every session as WinInet shared its cookies.
class CookieShare {
  public:
    CookieShare() {
        // libcurl's global set-up has to come before the share handle is made.
        QOVA::EnsureCurlInitialised();
        share_ = curl_share_init();
        if (share_ != nullptr) {
            // The lock callbacks are set before any handle uses the share, since libcurl does no
            // locking of its own there.
            curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CookieShare::Lock);
            curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CookieShare::Unlock);
            curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        }
    }
    ~CookieShare() {
        if (share_ != nullptr) {
            curl_share_cleanup(share_);
        }
    }
    CURLSH* Handle() const { return share_; }

  private:
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<CookieShare*>(user)->locks_[Index(data)].lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<CookieShare*>(user)->locks_[Index(data)].unlock();
    }
    static size_t Index(curl_lock_data data) {
        const auto i = static_cast<size_t>(data);
        // A kind beyond the known ones falls back to the last mutex instead of running past the
        // array.
        return i < kLocks ? i : kLocks - 1;
    }

    static constexpr size_t kLocks = CURL_LOCK_DATA_LAST + 1;
    CURLSH* share_ = nullptr;
    std::mutex locks_[kLocks];  // one per kind of shared data, as libcurl asks
};

CookieShare& Cookies() {
    // Built at the first call, and only once even when several threads arrive together.
    static CookieShare share;
    return share;
}

// Folds ASCII letters only, so the process locale has no influence.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// Line ends are cut only at the back, as libcurl passes a header line with its CR LF.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

int Port(std::string_view text) {
    return CParseXML::TextToInt32(text);
}

}  // namespace

// State the libcurl callbacks share with one request.
struct NvrCgiSession::Exchange {
    std::string* body = nullptr;
    bool tooLarge = false;
    std::string location;
};

namespace {

// Called once per header line; the data has no terminating zero, so its length must come from size
// and count.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<NvrCgiSession::Exchange*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
        x->location.clear();  // a new answer (after a redirect or an interim answer)
    } else if (line.size() > 9 && EqualsNoCase(line.substr(0, 9), "location:")) {
        x->location.assign(Trim(line.substr(9)));
    }
    return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* x = static_cast<NvrCgiSession::Exchange*>(user);
    const size_t n = size * count;
    // Subtracting from the limit avoids an overflowing sum, and the body never exceeds the limit,
    // so the difference cannot wrap. With 4194000 bytes kept, 304 more still fit and 305 do not.
    if (n > NvrCgiSession::kMaxBodyBytes - x->body->size()) {
        x->tooLarge = true;
        // Taking fewer bytes than offered makes libcurl end the transfer with a write error, which
        // Perform reports as kFailed.
        return 0;
    }
    x->body->append(data, n);
    return n;
}

}  // namespace

NvrCgiSession::NvrCgiSession(CancelToken* cancel) : cancel_(cancel) {
    // Creates the shared store first, which also initialises libcurl before the easy handle is
    // made.
    Cookies();
    CURL* h = curl_easy_init();
    handle_ = h;
    if (h == nullptr) {
        return;
    }
    // What every request of the session shares; the rest is set per request.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps "/../" and "/./" in a path as written; libcurl would otherwise resolve them.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // Keeps libcurl from using signals for its time-outs, which would not suit a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kAgent);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_SHARE, Cookies().Handle());
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
}

NvrCgiSession::~NvrCgiSession() {
    Close();
    if (handle_ != nullptr) {
        curl_easy_cleanup(static_cast<CURL*>(handle_));
    }
}

void NvrCgiSession::SetTimeoutsForTest(int connectMs, int stallSeconds) {
    testConnectMs_.store(connectMs > 0 ? connectMs : 0);
    testStallSeconds_.store(stallSeconds > 0 ? stallSeconds : 0);
}

bool NvrCgiSession::SplitUrl(std::string_view url, Server* out) {
    Server server;
    size_t dots = 0;
    for (char c : url) {
        dots += c == '.' ? 1 : 0;
    }
    const size_t scheme = url.find("://");
    if (dots == 3) {
        // A URL of the usual form: host, then ":port" up to the path (80 without one).
        std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
        rest = rest.substr(0, rest.find('/'));
        const size_t colon = rest.rfind(':');
        const size_t bracket = rest.rfind(']');
        // A colon before the closing bracket belongs to an IPv6 address and starts no port.
        if (colon != std::string_view::npos &&
            (bracket == std::string_view::npos || colon > bracket)) {
            server.host.assign(rest.substr(0, colon));
            server.port = Port(rest.substr(colon + 1));
        } else {
            server.host.assign(rest);
            server.port = 80;
        }
    } else {
        const size_t open = url.find('[');
        const size_t close = url.find(']');
        if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
            server.host.assign(url.substr(open, close - open + 1));
            server.port = close + 2 <= url.size() ? Port(url.substr(close + 2)) : 0;
        } else {
            if (url.substr(0, 7) == "http://") {
                url.remove_prefix(7);
            }
            const size_t colon = url.rfind(':');
            if (colon == std::string_view::npos) {
                return false;
            }
            server.host.assign(url.substr(0, colon));
            server.port = Port(url.substr(colon + 1));
        }
    }
    // On failure *out is left untouched.
    if (server.host.empty() || server.port < 1 || server.port > 65535) {
        return false;
    }
    *out = std::move(server);
    return true;
}

std::string NvrCgiSession::Url(const std::string& host, int port) {
    return "http://" + host + ":" + FormatTwoPlaces(port);
}

std::string NvrCgiSession::LoginPath(std::string_view user, std::string_view password) {
    // The default safe set without '&': a credential's '&' must not end its value.
    static constexpr std::string_view kSafe =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ:/.?_-=";
    return "/login.cgi/cgi_main.cgi?cgiName=login.cgi&page=/index.htm&action=none&userName=" +
           UrlEncode(user, kSafe) + "&userPasswd=" + UrlEncode(password, kSafe) +
           "&browserType=chrome&unNeedLogged=true&ad_login=0&remember_account=";
}

// Makes no network contact. A URL that cannot be split shows up later, when Login or Request finds
// no base URL and returns kFailed.
int NvrCgiSession::Connect(const std::string& url) {
    baseUrl_.clear();
    Server server;
    if (!SplitUrl(url, &server)) {
        return 0;
    }
    std::string host = server.host;
    if (host.find(':') != std::string::npos && host.front() != '[') {
        host = "[" + host + "]";
    }
    baseUrl_ = "http://" + host + ":" + std::to_string(server.port);
    return 0;
}

void NvrCgiSession::Close() {
    baseUrl_.clear();
}

// Runs one GET and waits for its end. The path is joined straight to the base URL, so it must
// begin with '/'. body and status must not be null, location may be; status and location are left
// unwritten when there is no handle or connection, or when the token is already cancelled.
int NvrCgiSession::Perform(const std::string& path, bool login, std::string* body, long* status,
                           std::string* location) {
    CURL* h = static_cast<CURL*>(handle_);
    if (h == nullptr || baseUrl_.empty()) {
        return kFailed;
    }
    if (cancel_ != nullptr && cancel_->IsCancelled()) {
        return kFailed;
    }
    const std::string url = baseUrl_ + path;
    Exchange x;
    x.body = body;
    const int connectMs = testConnectMs_.load();
    const int stallSeconds = testStallSeconds_.load();

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(connectMs > 0 ? connectMs : kConnectTimeoutMs));
    // Less than one byte a second for the whole period below ends the transfer with the same code
    // as a connect time-out, so both become kTimedOut.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(stallSeconds > 0 ? stallSeconds : kStallSeconds));
    // Login has to see the redirect itself, because its target tells whether the login was
    // accepted.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, login ? 0L : 1L);
    curl_slist* headers = nullptr;
    for (const char* line : {"Connection: Keep-Alive",
                             login ? "Accept: text/html, application/xhtml+xml, */*"
                                   : "Accept: text/html, applicatiion/xhtml+xml, */*",
                             login ? "Content-Type: Application/x-www-form-urlencoded" : nullptr}) {
        if (line == nullptr) {
            continue;
        }
        // A failed append returns null and leaves the old list valid, so the list is kept and only
        // that header is missing.
        if (curl_slist* next = curl_slist_append(headers, line)) {
            headers = next;
        }
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    // The handle keeps pointers to this local after the return, so each call must set them again
    // before it transfers.
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);

    // A multi handle lets the cancel token wake the transfer's wait at once.
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    bool cancelled = false;
    CURLM* multi = curl_multi_init();
    if (multi != nullptr && curl_multi_add_handle(multi, h) == CURLM_OK) {
        {
            // The inner scope ends the hook before the multi handle is cleaned up, so the
            // callback's pointer does not outlive its target.
            CancelToken::Hook hook(cancel_, [multi] { curl_multi_wakeup(multi); });
            int active = 1;
            while (true) {
                if (cancel_ != nullptr && cancel_->IsCancelled()) {
                    cancelled = true;
                    break;
                }
                if (curl_multi_perform(multi, &active) != CURLM_OK || active == 0) {
                    break;
                }
                // Sleeps until a socket is ready, a wake-up comes or a second has passed. A
                // wake-up sent between the check above and this call is not lost: libcurl then
                // lets the poll return at once.
                curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
            }
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
                result = msg->data.result;
            }
        }
        // The easy handle must leave the multi handle before that is destroyed; it stays usable
        // for the next request.
        curl_multi_remove_handle(multi, h);
    } else {
        result = CURLE_OUT_OF_MEMORY;
    }
    if (multi != nullptr) {
        curl_multi_cleanup(multi);
    }
    // Detached before the list is freed, since libcurl does not copy it and the handle lives on.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);

    *status = 0;
    // Stays 0 when no answer arrived; after followed redirects it is the last answer's code.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, status);
    if (location != nullptr) {
        *location = x.location;
    }
    // Comes before the other results, so a cancelled request is kFailed even if a status had
    // already arrived.
    if (cancelled) {
        return kFailed;
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
        return kTimedOut;
    }
    if (result != CURLE_OK) {
        return kFailed;
    }
    // 302 counts as success because a login's redirect arrives here unfollowed.
    if (*status == 200 || *status == 302) {
        return kOk;
    }
    if (*status == 404) {
        return kNotFound;
    }
    if (*status == 401) {
        return kRefused;
    }
    return kFailed;
}

int NvrCgiSession::Login(const NvrLoginInfo& info) {
    if (baseUrl_.empty()) {
        return kFailed;
    }
    std::string body;
    long status = 0;
    std::string location;
    int result = Perform(LoginPath(info.user, info.password), true, &body, &status, &location);
    if (result != kOk) {
        return result;
    }
    // The whole header value is compared, apart from letter case, so any other target, or none at
    // all, ends as kFailed.
    if (EqualsNoCase(location, "/login.htm")) {
        result = kRefused;
    } else if (EqualsNoCase(location, "/index.htm")) {
        result = kOk;
    } else {
        result = kFailed;
    }
    if (result == kOk) {
        std::string page;
        // The result is not examined: the login stands even when this page cannot be fetched.
        Request("/index.htm", &page);
    }
    return result;
}

int NvrCgiSession::Request(const std::string& path, std::string* out) {
    std::string target = EncodeCredentialParams(path);
    if (target.empty() || target.front() != '/') {
        target.insert(target.begin(), '/');
    }
    std::string body;
    long status = 0;
    const int result = Perform(target, false, &body, &status, nullptr);
    // On any failure *out keeps what the caller had in it.
    if (result == kOk && out != nullptr) {
        *out = CParseXML::ReplyText(body);
    }
    return result;
}
