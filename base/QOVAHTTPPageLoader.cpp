#include "base/QOVAHTTPPageLoader.h"

#include <curl/curl.h>

#include <mutex>
#include <string_view>

#include "base/CurlGlobal.h"
#include "base/UrlEncode.h"

namespace QOVA {

namespace {

constexpr const char* kAgent = "Tarvella_Agent";

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerCopy(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = Lower(c);
    }
    return out;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool IsTokenChar(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (!IsTokenChar(c)) {
            return false;
        }
    }
    return true;
}

// A host name, an IPv4 address or an IPv6 address (bare or in brackets). Anything else could
// change what the URL means (user info, another path, a fragment), so it is refused.
bool HostForUrl(std::string_view host, std::string& out) {
    if (host.empty() || host.size() > 255) {
        return false;
    }
    if (host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (host.empty()) {
            return false;
        }
    }
    bool colon = false;
    for (char c : host) {
        const bool alnum =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (c == ':') {
            colon = true;
        } else if (!alnum && c != '.' && c != '-' && c != '_') {
            return false;
        }
    }
    out = colon ? "[" + std::string(host) + "]" : std::string(host);
    return true;
}

// The path as a request target: it starts with '/', and every byte that cannot stand in a
// request line (controls, space, non-ASCII, delimiters such as '#') is percent-encoded, so a
// path can never split the request or lose its tail as a fragment. Other printable characters
// ('%', quotes, braces) are sent as given: the path may already be encoded, and recorders read
// quoted values raw.
std::string TargetFromPath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size() + 1);
    if (path.empty() || path.front() != '/') {
        out += '/';
    }
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || ch == '#') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += ch;
        }
    }
    return out;
}

// The caller's header lines as libcurl header entries: a line may hold several lines joined
// by line ends (each becomes its own), a later line replaces an earlier one of the same name,
// lines without a name are dropped.
std::vector<std::pair<std::string, std::string>> HeaderEntries(
    const std::vector<std::string>& lines) {
    std::vector<std::pair<std::string, std::string>> out;  // lower-case name, line
    for (const std::string& joined : lines) {
        std::string_view rest = joined;
        while (!rest.empty()) {
            const size_t end = rest.find_first_of("\r\n");
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos) {
                continue;
            }
            const std::string_view name = Trim(line.substr(0, colon));
            if (!IsToken(name)) {
                continue;
            }
            const std::string_view value = Trim(line.substr(colon + 1));
            // libcurl reads "Name:" as "remove this header"; "Name;" sends it empty.
            std::string entry = value.empty() ? std::string(name) + ";"
                                              : std::string(name) + ": " + std::string(value);
            const std::string key = LowerCopy(name);
            bool replaced = false;
            for (auto& e : out) {
                if (e.first == key) {
                    e.second = std::move(entry);
                    replaced = true;
                    break;
                }
            }
            if (!replaced) {
                out.emplace_back(key, std::move(entry));
            }
        }
    }
    return out;
}

uint32_t ErrorFromCurl(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return 0;
        case CURLE_OPERATION_TIMEDOUT:
            return QOVAHTTPPageLoader::kErrorTimeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return QOVAHTTPPageLoader::kErrorNameNotResolved;
        case CURLE_COULDNT_CONNECT:
            return QOVAHTTPPageLoader::kErrorCannotConnect;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return QOVAHTTPPageLoader::kErrorInvalidUrl;
        case CURLE_ABORTED_BY_CALLBACK:
            return QOVAHTTPPageLoader::kErrorOperationCancelled;
        case CURLE_OUT_OF_MEMORY:
            return QOVAHTTPPageLoader::kErrorNotEnoughMemory;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            return QOVAHTTPPageLoader::kErrorInvalidServerResponse;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            return QOVAHTTPPageLoader::kErrorSecureFailure;
        default:
            return QOVAHTTPPageLoader::kErrorConnectionError;
    }
}

// State the libcurl callbacks share with the exchange.
struct Transfer {
    CURL* handle = nullptr;
    QOVAHTTPPageLoader* loader = nullptr;
    std::string* body = nullptr;
    bool discarded = false;  // a body of an answer other than 200 was met and dropped
    bool tooLarge = false;
};

// Ends the exchange once the headers of an answer other than 200 are in: its body is never
// read, so one that is slow or endless cannot hold the caller.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    const bool blank =
        (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
    if (blank) {
        long code = 0;
        curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200 && code != 200) {
            t->discarded = true;
            return 0;
        }
        if (code == 200) {
            curl_off_t length = -1;
            curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            if (length > static_cast<curl_off_t>(t->loader->MaxBodyBytes())) {
                t->tooLarge = true;  // refused before a byte of it is read
                return 0;
            }
            if (length > 0 && t->body->empty()) {
                t->body->reserve(static_cast<size_t>(length));
            }
        }
    }
    return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
        // Only a 200 answer's body is kept; stop reading any other at once.
        t->discarded = true;
        return 0;
    }
    if (t->body->size() > t->loader->MaxBodyBytes() ||
        n > t->loader->MaxBodyBytes() - t->body->size()) {
        t->tooLarge = true;
        return 0;
    }
    t->body->append(data, n);
    return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Non-zero aborts the transfer: the owner is being destroyed.
    return static_cast<Transfer*>(user)->loader->IsRunning() ? 0 : 1;
}

}  // namespace

QOVAHTTPPageLoader::QOVAHTTPPageLoader() {
    QOVA::EnsureCurlInitialised();
}

QOVAHTTPPageLoader::~QOVAHTTPPageLoader() {
    // Cancels a request in progress and joins the worker.
    Cancel();
    Stop();
}

void QOVAHTTPPageLoader::Cancel() {
    std::lock_guard<std::mutex> guard(wakeLock_);
    SetRunning(false);
    if (wakeHandle_ != nullptr) {
        curl_multi_wakeup(static_cast<CURLM*>(wakeHandle_));
    }
}

bool QOVAHTTPPageLoader::SetProxy(const std::string& server, const std::string& user,
                                  const std::string& password) {
    proxyServer_ = server;
    proxyUser_ = user;
    proxyPassword_ = password;
    return true;
}

bool QOVAHTTPPageLoader::LoadPage(const std::string& verb, const std::string& user,
                                  const std::string& password, const std::string& host, int port,
                                  const std::string& path, const std::string& body,
                                  bool plainHttp) {
    // The worker reads these fields; a request still running (or ended and not yet waited
    // for) keeps them.
    if (HasThread()) {
        return false;
    }
    verb_ = verb;
    user_ = user;
    password_ = password;
    host_ = host;
    port_ = port;
    path_ = path;
    body_ = body;
    plainHttp_ = plainHttp;
    statusCode_ = 0;
    statusText_.clear();
    bodyText_.clear();
    lastError_ = 0;
    return Start() == 2;
}

int QOVAHTTPPageLoader::WaitForResult() {
    if (HasThread()) {
        // Wait for the end first: Stop alone would clear the running flag, which cancels.
        ThreadEnded().Wait();
        Stop();
    }
    return statusCode_;
}

uint32_t QOVAHTTPPageLoader::Run() {
    Exchange();
    SetRunning(false);
    return 0;
}

void QOVAHTTPPageLoader::Exchange() {
    const std::string path = EncodeCredentialParams(path_);
    body_ = EncodeCredentialParams(body_);

    std::string host;
    const std::string verb = verb_.empty() ? "GET" : verb_;
    // What the session, connection or request could not be opened with ends the exchange
    // with status 0 and no error.
    if (!HostForUrl(host_, host) || port_ < 1 || port_ > 65535 || !IsToken(verb)) {
        return;
    }
    CURL* h = curl_easy_init();
    if (h == nullptr) {
        return;
    }
    const std::string url = std::string(plainHttp_ ? "http://" : "https://") + host + ":" +
                            std::to_string(port_) + TargetFromPath(path);

    Transfer t;
    t.handle = h;
    t.loader = this;
    t.body = &bodyText_;

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kAgent);
    // An empty proxy text also keeps libcurl from taking one from the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, proxyServer_.c_str());
    if (!proxyServer_.empty() && !proxyUser_.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxyUser_.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxyPassword_.c_str());
    }
    if (!user_.empty() || !password_.empty()) {
        // Basic is sent with the first request, without waiting for a challenge.
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(h, CURLOPT_USERNAME, user_.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, password_.c_str());
    }
    if (timeoutMs_ > 0) {
        // Connect (name resolution included), then any stretch of the exchange without a byte
        // moving, each bounded by the time-out; a long transfer that keeps moving is never cut.
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs_));
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>((timeoutMs_ + 999) / 1000));
    }
    if (!plainHttp_) {
        // Recorders carry self-signed or expired certificates and old TLS versions.
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_0));
        curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:@SECLEVEL=0");
    }

    // Headers: the caller's lines, and no header libcurl would add on its own beyond Host,
    // Authorization, User-Agent and Content-Length.
    const auto entries = HeaderEntries(extraHeaders_);
    auto has = [&](std::string_view key) {
        for (const auto& e : entries) {
            if (e.first == key) {
                return true;
            }
        }
        return false;
    };
    curl_slist* headers = nullptr;
    auto append = [&](const std::string& line) {
        if (curl_slist* next = curl_slist_append(headers, line.c_str())) {
            headers = next;
        }
    };
    for (const auto& e : entries) {
        append(e.second);
    }
    append("Expect:");
    if (!has("accept")) {
        append("Accept:");
    }
    const bool sendsBody = verb != "HEAD" && (verb == "POST" || !body_.empty());
    if (sendsBody && !has("content-type")) {
        append("Content-Type:");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    if (verb == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (sendsBody) {
        // The body goes with any verb; an empty POST still says Content-Length: 0.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_.data());
        if (verb != "POST") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
        }
    } else if (verb != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    // The transfer runs on a multi handle so that Cancel can wake its wait at once; the
    // progress callback stays as the guard of a plain Stop.
    CURLcode res = CURLE_ABORTED_BY_CALLBACK;
    CURLM* multi = curl_multi_init();
    if (multi != nullptr && curl_multi_add_handle(multi, h) == CURLM_OK) {
        {
            std::lock_guard<std::mutex> guard(wakeLock_);
            wakeHandle_ = multi;
        }
        int active = 1;
        while (IsRunning()) {
            if (curl_multi_perform(multi, &active) != CURLM_OK || active == 0) {
                break;
            }
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        {
            std::lock_guard<std::mutex> guard(wakeLock_);
            wakeHandle_ = nullptr;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
                res = msg->data.result;
            }
        }
        curl_multi_remove_handle(multi, h);
    } else {
        res = CURLE_OUT_OF_MEMORY;
    }
    if (multi != nullptr) {
        curl_multi_cleanup(multi);
    }
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);

    if (code > 0) {
        statusCode_ = static_cast<int>(code);
        statusText_ = std::to_string(code) + "\r\n";
        if (code == 302) {
            curl_header* location = nullptr;
            if (curl_easy_header(h, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK &&
                location != nullptr && location->value != nullptr) {
                statusText_ += "location: ";
                statusText_ += location->value;
                statusText_ += "\r\n";
            }
        }
    }
    const bool dropped = res == CURLE_WRITE_ERROR && t.discarded;
    if (res != CURLE_OK && !dropped) {
        lastError_ = t.tooLarge ? kErrorNotEnoughMemory : ErrorFromCurl(res);
        // A body cut short is not the page: never hand half of it on as if it were whole.
        bodyText_.clear();
    }
    if (code != 200) {
        bodyText_.clear();
    }

    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
}

}  // namespace QOVA
