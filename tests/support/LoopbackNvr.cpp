#include "tests/support/LoopbackNvr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "base/Base64.h"

namespace tarv::test {

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr int kPollSliceMs = 50;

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

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

const char* Reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

std::string RandomCookie() {
    std::random_device device;
    char text[20];
    std::snprintf(text, sizeof text, "%08x%08x", device(), device());
    return text;
}

bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string BasicOf(const std::string& user, const std::string& password) {
    const std::string pair = user + ":" + password;
    std::string out(4 * ((pair.size() + 2) / 3) + 1, '\0');
    const int n = Base64Encode(out.data(), reinterpret_cast<const uint8_t*>(pair.data()),
                               static_cast<int>(pair.size()));
    out.resize(static_cast<size_t>(n));
    return "Basic " + out;
}

}  // namespace

struct LoopbackNvr::Conn {
    int fd = -1;
    int number = 0;
    std::thread thread;
};

std::string UrlDecode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else if (text[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string QueryValue(std::string_view query, std::string_view name) {
    size_t at = 0;
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string_view::npos) {
            end = query.size();
        }
        const std::string_view pair = query.substr(at, end - at);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
            pair[name.size()] == '=') {
            return UrlDecode(pair.substr(name.size() + 1));
        }
        at = end + 1;
    }
    return std::string();
}

std::string LoopbackNvr::Request::Header(std::string_view name) const {
    for (const auto& h : headers) {
        if (IEquals(h.first, name)) {
            return h.second;
        }
    }
    return std::string();
}

bool LoopbackNvr::Request::HasHeader(std::string_view name) const {
    for (const auto& h : headers) {
        if (IEquals(h.first, name)) {
            return true;
        }
    }
    return false;
}

const char* LoopbackNvr::Name(Service service) {
    switch (service) {
        case Service::Login:
            return "login";
        case Service::Index:
            return "index";
        case Service::PreOut:
            return "pre_out";
        case Service::Network:
            return "Network";
        case Service::Firmware:
            return "firmware";
        case Service::RecordInfo:
            return "rpb_info";
        case Service::Bookmarks:
            return "bookmark_info";
        case Service::Pos:
            return "POS";
        case Service::Gps:
            return "GPS";
        case Service::Metadata:
            return "metadata";
        case Service::Other:
            return "other";
    }
    return "?";
}

LoopbackNvr::LoopbackNvr(Family family) : family_(family), cookie_(RandomCookie()) {
    networkPage_ = "Host Name=NVR-Hall\nMac Address=00:11:22:33:44:55\nIP Address=" + Host() + "\n";
    firmwarePage_ = "nvr.system.product.firmware.version=1.0.0.74-1\n";
    const bool v6 = family_ == Family::IPv6;
    listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) {
        throw std::runtime_error("LoopbackNvr: socket");
    }
    const int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int bound = -1;
    if (v6) {
        ::setsockopt(listenFd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        bound = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin6_port);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    if (bound != 0 || ::listen(listenFd_, 64) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("LoopbackNvr: bind/listen");
    }
    acceptThread_ = std::thread(&LoopbackNvr::AcceptLoop, this);
}

LoopbackNvr::~LoopbackNvr() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_.store(true);
    }
    holdCv_.notify_all();
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    ::close(listenFd_);
    std::vector<std::unique_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> guard(lock_);
        conns = std::move(conns_);
    }
    for (auto& c : conns) {
        ::shutdown(c->fd, SHUT_RDWR);
    }
    for (auto& c : conns) {
        if (c->thread.joinable()) {
            c->thread.join();
        }
        ::close(c->fd);
    }
}

std::string LoopbackNvr::Host() const {
    return family_ == Family::IPv6 ? "::1" : "127.0.0.1";
}

void LoopbackNvr::SetCredentials(std::string user, std::string password) {
    std::lock_guard<std::mutex> guard(lock_);
    user_ = std::move(user);
    password_ = std::move(password);
}

void LoopbackNvr::SetLoginLocation(std::string location) {
    std::lock_guard<std::mutex> guard(lock_);
    loginLocation_ = std::move(location);
}

void LoopbackNvr::SetNetworkPage(std::string text) {
    std::lock_guard<std::mutex> guard(lock_);
    networkPage_ = std::move(text);
}

void LoopbackNvr::SetFirmwarePage(std::string text) {
    std::lock_guard<std::mutex> guard(lock_);
    firmwarePage_ = std::move(text);
}

void LoopbackNvr::SetRecordInfoReply(std::string text) {
    std::lock_guard<std::mutex> guard(lock_);
    recordInfo_ = std::move(text);
}

void LoopbackNvr::SetBookmarkReply(std::string text) {
    std::lock_guard<std::mutex> guard(lock_);
    bookmarks_ = std::move(text);
}

void LoopbackNvr::SetPosReply(std::string text) {
    std::lock_guard<std::mutex> guard(lock_);
    pos_ = std::move(text);
}

void LoopbackNvr::SetGpsFile(const std::string& date, std::string text) {
    std::lock_guard<std::mutex> guard(lock_);
    gps_[date] = std::move(text);
}

void LoopbackNvr::SetMetadataFile(const std::string& date, int channel, std::string text) {
    std::lock_guard<std::mutex> guard(lock_);
    metadata_[{date, channel}] = std::move(text);
}

void LoopbackNvr::SetFault(Service service, Fault fault) {
    std::lock_guard<std::mutex> guard(lock_);
    faults_[service] = fault;
}

void LoopbackNvr::SetSilent(bool silent) {
    std::lock_guard<std::mutex> guard(lock_);
    silent_ = silent;
}

std::vector<LoopbackNvr::Request> LoopbackNvr::Requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return log_;
}

std::vector<LoopbackNvr::Request> LoopbackNvr::RequestsOf(Service service) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Request> out;
    for (const Request& r : log_) {
        if (r.service == service) {
            out.push_back(r);
        }
    }
    return out;
}

int LoopbackNvr::Count(Service service) const {
    return static_cast<int>(RequestsOf(service).size());
}

std::vector<LoopbackNvr::Service> LoopbackNvr::Order() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Service> out;
    for (const Request& r : log_) {
        out.push_back(r.service);
    }
    return out;
}

void LoopbackNvr::ClearLog() {
    std::lock_guard<std::mutex> guard(lock_);
    log_.clear();
}

void LoopbackNvr::AcceptLoop() {
    while (!stopping_.load()) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, kPollSliceMs) <= 0) {
            continue;
        }
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_.load()) {
            ::close(fd);
            break;
        }
        auto conn = std::make_unique<Conn>();
        conn->fd = fd;
        conn->number = ++connectionCount_;
        Conn* raw = conn.get();
        conns_.push_back(std::move(conn));
        raw->thread = std::thread(&LoopbackNvr::Serve, this, raw);
    }
}

bool LoopbackNvr::Hold(int ms) {
    std::unique_lock<std::mutex> guard(lock_);
    if (ms < 0) {
        holdCv_.wait(guard, [&] { return stopping_.load(); });
        return false;
    }
    return !holdCv_.wait_for(guard, std::chrono::milliseconds(ms),
                             [&] { return stopping_.load(); });
}

bool LoopbackNvr::ReadRequest(Conn& conn, std::string& pending, Request& req) {
    auto fill = [&]() {
        while (!stopping_.load()) {
            pollfd p{conn.fd, POLLIN, 0};
            const int r = ::poll(&p, 1, kPollSliceMs);
            if (r == 0) {
                continue;
            }
            if (r < 0) {
                return false;
            }
            char buffer[16384];
            const ssize_t n = ::recv(conn.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return false;
            }
            pending.append(buffer, static_cast<size_t>(n));
            return true;
        }
        return false;
    };
    size_t end = pending.find("\r\n\r\n");
    while (end == std::string::npos) {
        if (pending.size() > kMaxHeaderBytes || !fill()) {
            return false;
        }
        end = pending.find("\r\n\r\n");
    }
    const std::string head = pending.substr(0, end);
    size_t lineEnd = head.find("\r\n");
    req.requestLine = head.substr(0, lineEnd);
    const size_t sp1 = req.requestLine.find(' ');
    const size_t sp2 = req.requestLine.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) {
        return false;
    }
    req.method = req.requestLine.substr(0, sp1);
    req.target = req.requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    size_t contentLength = 0;
    while (lineEnd != std::string::npos && lineEnd < head.size()) {
        const size_t from = lineEnd + 2;
        const size_t next = head.find("\r\n", from);
        const std::string_view line = std::string_view(head).substr(
            from, (next == std::string::npos ? head.size() : next) - from);
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            const std::string name(Trim(line.substr(0, colon)));
            const std::string value(Trim(line.substr(colon + 1)));
            if (IEquals(name, "content-length")) {
                contentLength = static_cast<size_t>(std::strtoull(value.c_str(), nullptr, 10));
            }
            req.headers.emplace_back(name, value);
        }
        lineEnd = next;
    }
    if (contentLength > kMaxBodyBytes) {
        return false;
    }
    while (pending.size() < end + 4 + contentLength) {
        if (!fill()) {
            return false;
        }
    }
    req.body = pending.substr(end + 4, contentLength);
    req.raw = pending.substr(0, end + 4 + contentLength);
    pending.erase(0, end + 4 + contentLength);

    // Sorted by what the NVR's web interface serves.
    const bool get = req.method == "GET";
    if (get && req.path == "/login.cgi/cgi_main.cgi") {
        const std::string cgi = QueryValue(req.query, "cgiName");
        if (cgi == "login.cgi") {
            req.service = Service::Login;
        } else if (cgi == "get_info_nvr.cgi" && QueryValue(req.query, "group") == "Network") {
            req.service = Service::Network;
        }
    } else if (get && req.path == "/index.htm") {
        req.service = Service::Index;
    } else if (get && req.path == "/pre_out.htm") {
        req.service = Service::PreOut;
    } else if (get && req.path == "/cgi-bin/remotect" &&
               QueryValue(req.query, "function") == "system") {
        req.service = Service::Firmware;
    } else if (req.method == "POST" && req.path == "/login.cgi/cgi_main.cgi") {
        if (req.body.find("<REQUESTNAME>rpb_info</REQUESTNAME>") != std::string::npos) {
            req.service = Service::RecordInfo;
        } else if (req.body.find("<REQUESTNAME>bookmark_info</REQUESTNAME>") != std::string::npos) {
            req.service = Service::Bookmarks;
        }
    } else if (get && req.path == "/remotect" && QueryValue(req.query, "function") == "pos") {
        req.service = Service::Pos;
    } else if (get && req.path.rfind("/GPS/GPS_", 0) == 0) {
        req.service = Service::Gps;
    } else if (get && req.path.rfind("/httpin_metadata/", 0) == 0) {
        req.service = Service::Metadata;
    }
    return true;
}

LoopbackNvr::Answer LoopbackNvr::AnswerFor(const Request& req) {
    std::lock_guard<std::mutex> guard(lock_);
    Answer a;
    auto redirect = [&](const char* location) {
        a.status = 302;
        a.headers.emplace_back("Location", location);
    };
    const bool hasCookie = req.Header("Cookie").find("NVRSESSION=" + cookie_) != std::string::npos;
    const bool hasBasic = req.Header("Authorization") == BasicOf(user_, password_);
    switch (req.service) {
        case Service::Login:
            if (!loginLocation_.empty()) {
                redirect(loginLocation_.c_str());
            } else if (QueryValue(req.query, "userName") == user_ &&
                       QueryValue(req.query, "userPasswd") == password_) {
                redirect("/index.htm");
                a.headers.emplace_back("Set-Cookie", "NVRSESSION=" + cookie_ + "; Path=/");
            } else {
                redirect("/login.htm");
            }
            break;
        case Service::Index:
            a.body = "<html><body>index</body></html>";
            break;
        case Service::PreOut:
        case Service::Network:
        case Service::Firmware:
            if (!hasCookie) {
                redirect("/login.htm");
            } else if (req.service == Service::PreOut) {
                a.body = "<html><body>pre_out</body></html>";
            } else {
                a.body = req.service == Service::Network ? networkPage_ : firmwarePage_;
            }
            break;
        case Service::RecordInfo:
        case Service::Bookmarks:
        case Service::Pos:
        case Service::Gps:
        case Service::Metadata:
            if (!hasBasic) {
                a.status = 401;
                a.headers.emplace_back("WWW-Authenticate", "Basic realm=\"NVR\"");
            } else if (req.service == Service::RecordInfo) {
                a.body = recordInfo_;
            } else if (req.service == Service::Bookmarks) {
                a.body = bookmarks_;
            } else if (req.service == Service::Pos) {
                a.body = pos_;
            } else if (req.service == Service::Gps) {
                // /GPS/GPS_YYYYMMDD.txt
                const std::string date = req.path.substr(9, req.path.size() > 13 ? 8 : 0);
                auto found = gps_.find(date);
                if (found == gps_.end() || req.path != "/GPS/GPS_" + date + ".txt") {
                    a.status = 404;
                } else {
                    a.body = found->second;
                }
            } else {
                // /httpin_metadata/YYYYMMDD/metadata_CH<n>.txt
                a.status = 404;
                for (const auto& [key, text] : metadata_) {
                    if (req.path == "/httpin_metadata/" + key.first + "/metadata_CH" +
                                        std::to_string(key.second) + ".txt") {
                        a.status = 200;
                        a.body = text;
                    }
                }
            }
            break;
        case Service::Other:
            a.status = 404;
            break;
    }
    return a;
}

void LoopbackNvr::Serve(Conn* conn) {
    std::string pending;
    while (!stopping_.load()) {
        Request req;
        if (!ReadRequest(*conn, pending, req)) {
            break;
        }
        req.connection = conn->number;
        Fault fault;
        bool silent = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            log_.push_back(req);
            auto found = faults_.find(req.service);
            if (found != faults_.end()) {
                fault = found->second;
            }
            silent = silent_;
        }
        if (silent || fault.kind == Fault::Kind::Stall) {
            Hold(-1);
            break;
        }
        if (fault.kind == Fault::Kind::Close) {
            break;
        }
        if (fault.kind == Fault::Kind::Delay && !Hold(fault.delayMs)) {
            break;
        }
        Answer a = AnswerFor(req);
        if (fault.kind == Fault::Kind::Status) {
            a = Answer{};
            a.status = fault.status;
        }
        std::string reply = "HTTP/1.1 " + std::to_string(a.status) + " " + Reason(a.status) +
                            "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n";
        for (const auto& h : a.headers) {
            reply += h.first + ": " + h.second + "\r\n";
        }
        reply += "\r\n";
        reply += a.body;
        if (!SendAll(conn->fd, reply)) {
            break;
        }
    }
    ::shutdown(conn->fd, SHUT_RDWR);
}

}  // namespace tarv::test
