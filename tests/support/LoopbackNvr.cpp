/*
 * Plays a network video recorder on the loopback address for tests: it accepts connections, sorts
 * each HTTP-like request into a Service, logs it and sends a configured answer. One thread accepts
 * and each connection gets a thread of its own, which reads requests in a loop until the
 * connection becomes a stream or ends. Playback commands arrive on other connections than the
 * stream they steer, and the two meet in a Playback record found by thread ID. Commands change
 * that record, and the stream's loop takes the changes between frames. One mutex guards settings,
 * log and playback records, and it is released before data is sent or a thread is joined.
 */
#include "tests/support/LoopbackNvr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "base/Base64.h"
#include "tests/support/NvrStreamPeer.h"

namespace tarv::test {

namespace {

// ReadRequest gives up on a header block that has grown past this without its blank line.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// A stated Content-Length above this ends the connection before any memory is used for the body.
constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;
// Upper bound of one poll, so a waiting thread looks at stopping_ at least about every 50 ms and
// the destructor does not wait long.
constexpr int kPollSliceMs = 50;

// Changes ASCII letters only and does not depend on the locale, which suits HTTP header names.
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

// A status without a case here still gets a well-formed status line, with the word "Status" as its
// reason.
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

// Sixteen hex digits and the terminator take 17 of the 20 bytes. Each server draws its own value,
// so a session cookie kept from an earlier server is practically never accepted.
std::string RandomCookie() {
    std::random_device device;
    char text[20];
    std::snprintf(text, sizeof text, "%08x%08x", device(), device());
    return text;
}

// send may take only part of the data, so the rest is offered again until none is left.
// MSG_NOSIGNAL turns a write to a closed peer into an error result, where SIGPIPE would end the
// test program.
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

// Builds the Authorization value a client must send, so checking credentials is a plain comparison
// of strings. For "admin:secret", 12 bytes, the buffer is 4 * ((12 + 2) / 3) + 1 = 17 bytes. The
// text takes 16 of them and the resize cuts the string to the returned length.
std::string BasicOf(const std::string& user, const std::string& password) {
    const std::string pair = user + ":" + password;
    std::string out(4 * ((pair.size() + 2) / 3) + 1, '\0');
    const int n = Base64Encode(out.data(), reinterpret_cast<const uint8_t*>(pair.data()),
                               static_cast<int>(pair.size()));
    out.resize(static_cast<size_t>(n));
    return "Basic " + out;
}

}  // namespace

// State of one accepted connection. It is held by unique_ptr in conns_ and stays there until the
// server is destroyed, so the raw pointer its thread works with remains valid.
struct LoopbackNvr::Conn {
    enum class Kind { Unknown, Web, Push, Stream };
    // The threads only shut the socket down. It is closed in the destructor after the thread was
    // joined, so the descriptor's number cannot go to another socket while CloseStreams or
    // ResetPushConnections may still use it.
    int fd = -1;
    int number = 0;
    std::thread thread;
    Kind kind = Kind::Unknown;  // set by the connection's thread from its first request
    // Set before the server shuts the socket down, so the connection's thread can tell that from a
    // client hanging up and leaves the closing out of the log.
    std::atomic<bool> closedByNvr{false};
};

namespace {

// The text of attribute `name="..."` in a body ("" when absent).
std::string AttributeOf(const std::string& body, const std::string& name) {
    const std::string key = name + "=\"";
    size_t at = body.find(key);
    // A whole attribute name: preceded by a blank, '<' or the start.
    while (at != std::string::npos && at > 0 && body[at - 1] != ' ' && body[at - 1] != '<') {
        // Skips hits inside a longer name. Looking for Time in <A SelTime="5" Time="7"> first
        // finds the end of SelTime, sees the letter before it and goes on to the second, giving 7.
        at = body.find(key, at + 1);
    }
    if (at == std::string::npos) {
        return {};
    }
    const size_t from = at + key.size();
    const size_t to = body.find('"', from);
    // A value without its closing quote counts as absent.
    return to == std::string::npos ? std::string() : body.substr(from, to - from);
}

// Gives the text between the first open and the next close after it. When either is missing the
// result is empty, the same as for an empty element.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
    const size_t from = text.find(open);
    const size_t to = from == std::string::npos ? from : text.find(close, from + open.size());
    return to == std::string::npos ? std::string()
                                   : text.substr(from + open.size(), to - from - open.size());
}

// Text without leading digits gives 0, so an absent attribute reads as 0. ServeStream relies on
// this for requests that leave out Offset or Bias.
int64_t Number(const std::string& text) {
    return std::strtoll(text.c_str(), nullptr, 10);
}

constexpr char kAckText[] = "ACK_CMD\r\n";

}  // namespace

// Turns "a%20b+c" into "a b c". An escape that is cut short or has no hex digits is copied as it
// stands, so "100%" stays "100%".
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

// Walks the pairs between '&' and needs the whole name followed by '='. In "userName=a&user=b" a
// search for user passes over the first pair, because an N follows the four letters, and gives b.
// An absent name and an empty value both give an empty string.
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
        // For the last pair end is the query's size, so this steps one past it and ends the loop.
        at = end + 1;
    }
    return std::string();
}

// The first header of that name wins, and letter case is ignored. HasHeader tells an empty value
// from a missing header.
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
        case Service::PushConnect:
            return "connection request";
        case Service::Ack:
            return "ACK_CMD";
        case Service::Kick:
            return "kick";
        case Service::Pause:
            return "rpb_pause";
        case Service::Rewind:
            return "rpb_rewind";
        case Service::Scale:
            return "rpb_scale";
        case Service::Step:
            return "rpb_step";
        case Service::Seek:
            return "rpb_seek";
        case Service::PlayCommand:
            return "rpb_play.cmd.server";
        case Service::Frame:
            return "rpb_frame";
        case Service::Play:
            return "rpb_play";
        case Service::ClearTemp:
            return "clear_temp_file";
        case Service::Export:
            return "rpb_play EXPORT_CH";
        case Service::Stream:
            return "rpb_play.ch";
        case Service::PushClosed:
            return "push connection closed";
        case Service::StreamClosed:
            return "stream closed";
    }
    return "?";
}

// Opens the listening socket on the loopback address and starts the accept thread last, when the
// pages, the socket and the port are ready for it.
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
        // The address was zeroed, so its port is 0 and the kernel picks a free one. getsockname
        // reads it back into port_, which lets several servers run side by side.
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
        // The socket is closed by hand just before this, since the destructor does not run for an
        // object whose constructor throws.
        throw std::runtime_error("LoopbackNvr: bind/listen");
    }
    acceptThread_ = std::thread(&LoopbackNvr::AcceptLoop, this);
}

// The order matters: stop, join the accept thread so that no connection is added any more, then
// shut down, join and close every connection.
LoopbackNvr::~LoopbackNvr() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Set while holding lock_ because Hold tests this flag under the same lock. Set without
        // it, the flag could change between Hold's test and its wait, and the wake-up would be
        // missed.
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
        // The list is moved out so that the joins below run without lock_. A connection's thread
        // may need the lock to finish, and joining it with the lock held would never end.
        conns = std::move(conns_);
    }
    // All sockets are shut down before the first join. That wakes threads blocked in a send to a
    // client that no longer reads.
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

// Like the other setters, this takes lock_ because the connection threads read these values while
// they answer. Both parts change under one lock, so no request is checked against the new user
// with the old password.
void LoopbackNvr::SetCredentials(std::string user, std::string password) {
    std::lock_guard<std::mutex> guard(lock_);
    user_ = std::move(user);
    password_ = std::move(password);
}

// While this is not empty, every login is redirected there without its credentials being looked at
// and without a session cookie.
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

void LoopbackNvr::SetExportReply(std::string text) {
    std::lock_guard<std::mutex> guard(lock_);
    export_ = std::move(text);
}

// The payload is returned by a rpb_frame request whose SelTime is exactly this number. Another
// time gets an empty body.
void LoopbackNvr::SetPreviewFrame(int64_t selTime, std::string payload) {
    std::lock_guard<std::mutex> guard(lock_);
    previewFrames_[selTime] = std::move(payload);
}

void LoopbackNvr::SetGpsFile(const std::string& date, std::string text) {
    std::lock_guard<std::mutex> guard(lock_);
    gps_[date] = std::move(text);
}

void LoopbackNvr::SetMetadataFile(const std::string& date, int channel, std::string text) {
    std::lock_guard<std::mutex> guard(lock_);
    metadata_[{date, channel}] = std::move(text);
}

// Turns on generated GPS files for dates that have no file of their own from SetGpsFile. A bytes
// value of 0 turns them off.
void LoopbackNvr::SetDenseGpsDays(DenseDays days) {
    std::lock_guard<std::mutex> guard(lock_);
    denseGps_ = std::move(days);
}

// As for GPS, a file from SetMetadataFile comes first. The generated ones exist for the single
// channel named in days.
void LoopbackNvr::SetDenseMetadataDays(DenseDays days) {
    std::lock_guard<std::mutex> guard(lock_);
    denseMetadata_ = std::move(days);
}

int LoopbackNvr::DenseDaysSent() const {
    std::lock_guard<std::mutex> guard(lock_);
    return denseSent_;
}

bool LoopbackNvr::DenseStalled() const {
    std::lock_guard<std::mutex> guard(lock_);
    return denseStalled_;
}

namespace {

// 10-digit seconds of 2001..2286, then the form's own bytes.
constexpr size_t kSecondsDigits = 10;

// Must give exactly the length AppendDenseLine writes, because Content-Length is computed from it
// before any line is made. A text of 5 bytes gives 10 + 5 + 4 = 19 for GPS and 10 + 5 + 22 = 37
// for metadata.
size_t DenseLineBytes(const std::string& text, bool gps) {
    return kSecondsDigits + text.size() + (gps ? 4 : 22);  // "|0|" "\n" or the two tags "\n"
}

void AppendDenseLine(std::string& out, int64_t seconds, const std::string& text, bool gps) {
    char digits[32];
    // Zero padding and the fixed count in the append below keep every line equally long, whatever
    // the second is.
    std::snprintf(digits, sizeof digits, "%010lld", static_cast<long long>(seconds));
    out.append(digits, kSecondsDigits);
    if (gps) {
        out += "|0|";
        out += text;
    } else {
        out += "<tarvdata>";
        out += text;
        out += "</tarvdata>";
    }
    out += '\n';
}

// UTC seconds of a "YYYYMMDD" date at 00:00:00; -1 when it is not one.
int64_t DateSeconds(std::string_view date) {
    // Eight digits are required first, so the stoi calls below cannot throw.
    if (date.size() != 8 || date.find_first_not_of("0123456789") != std::string_view::npos) {
        return -1;
    }
    const int y = std::stoi(std::string(date.substr(0, 4)));
    const unsigned m = static_cast<unsigned>(std::stoi(std::string(date.substr(4, 2))));
    const unsigned d = static_cast<unsigned>(std::stoi(std::string(date.substr(6, 2))));
    // Days from civil (proleptic Gregorian).
    const int yy = y - (m <= 2 ? 1 : 0);
    // The calendar repeats every 400 years, which are 146097 days, and 719468 moves the zero point
    // to 1 January 1970. For 19700101, yy is 1969, era 4, yoe 369 and doy 306. Then doe is 135080,
    // and 4 * 146097 + 135080 - 719468 = 0.
    const int era = (yy >= 0 ? yy : yy - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(yy - era * 400);
    // Months are counted from March, so the leap day falls at the end of the counted year and
    // January and February belong to the year before.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return (int64_t{era} * 146097 + static_cast<int64_t>(doe) - 719468) * 86400;
}

}  // namespace

// Counts whole lines only. 100 bytes of GPS lines with a text of 5 bytes give 100 / 19 = 5 lines,
// which are 95 bytes.
size_t LoopbackNvr::DenseLineCount(size_t bytes, const std::string& text, bool gps) {
    return bytes / DenseLineBytes(text, gps);
}

// Sends a generated day file if the request asks for one. False means nothing was sent and
// AnswerFor must reply, which covers wrong credentials, a path of another form and files set one
// by one. True means the request is dealt with here, and *ended then says whether the connection
// must end.
bool LoopbackNvr::ServeDense(Conn& conn, const Request& req, bool* ended) {
    *ended = false;
    // The settings are copied under the lock so that a long transfer runs without it.
    DenseDays days;
    std::string date;
    const bool gps = req.service == Service::Gps;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (req.Header("Authorization") != BasicOf(user_, password_)) {
            return false;
        }
        if (gps) {
            // /GPS/GPS_YYYYMMDD.txt
            if (req.path.size() != 21 || req.path.rfind("/GPS/GPS_", 0) != 0 ||
                req.path.compare(17, 4, ".txt") != 0) {
                return false;
            }
            // The fixed head takes 9 characters, the date 8 and ".txt" 4, which adds up to the 21
            // checked above.
            date = req.path.substr(9, 8);
            if (denseGps_.bytes == 0 || gps_.count(date) != 0) {
                return false;
            }
            days = denseGps_;
        } else {
            // /httpin_metadata/YYYYMMDD/metadata_CH<n>.txt
            static const std::string kHead = "/httpin_metadata/";
            if (req.path.rfind(kHead, 0) != 0 || req.path.size() < kHead.size() + 8) {
                return false;
            }
            date = req.path.substr(kHead.size(), 8);
            // Comparing with the whole expected path also turns down other channels and anything
            // after the file name.
            const std::string file =
                kHead + date + "/metadata_CH" + std::to_string(denseMetadata_.channel) + ".txt";
            if (denseMetadata_.bytes == 0 || req.path != file ||
                metadata_.count({date, denseMetadata_.channel}) != 0) {
                return false;
            }
            days = denseMetadata_;
        }
    }
    const int64_t dayStart = DateSeconds(date);
    if (dayStart < 0) {
        return false;
    }
    const size_t lines = DenseLineCount(days.bytes, days.text, gps);
    const size_t length = lines * DenseLineBytes(days.text, gps);
    const bool stall = !days.stallDate.empty() && days.stallDate == date;
    // The header travels in the first chunk, so it counts towards sent and stallAfter as well.
    std::string chunk = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    size_t sent = 0;
    for (size_t i = 0; i < lines && !stopping_.load(); ++i) {
        // Spreads the lines evenly over the day. With 5 lines they fall on seconds 0, 17280,
        // 34560, 51840 and 69120 after midnight.
        AppendDenseLine(chunk, dayStart + static_cast<int64_t>(i * 86400 / lines), days.text, gps);
        // Lines are gathered to about 64 KiB for each send. The last line falls through so that
        // the remainder goes out too.
        if (chunk.size() < 64 * 1024 && i + 1 < lines) {
            continue;
        }
        if (stall && sent + chunk.size() > days.stallAfter) {
            // Cuts the chunk so that exactly stallAfter bytes leave in all. With 70000 sent, a
            // limit of 100000 and a chunk of 66000, 30000 more go out. The client then waits for
            // the rest of the stated length.
            chunk.resize(days.stallAfter > sent ? days.stallAfter - sent : 0);
            SendAll(conn.fd, chunk);
            {
                std::lock_guard<std::mutex> guard(lock_);
                denseStalled_ = true;
            }
            // Keeps the connection open and quiet until the server is destroyed. The lock was
            // released before, as Hold takes it itself.
            Hold(-1);
            *ended = true;
            return true;
        }
        if (!SendAll(conn.fd, chunk)) {
            *ended = true;
            return true;
        }
        sent += chunk.size();
        chunk.clear();
    }
    std::lock_guard<std::mutex> guard(lock_);
    // A stalled day and one whose send failed have returned earlier and are not counted.
    ++denseSent_;
    return true;
}

// One fault is kept for each service, and a later call replaces it. Serve looks it up afresh for
// each request.
void LoopbackNvr::SetFault(Service service, Fault fault) {
    std::lock_guard<std::mutex> guard(lock_);
    faults_[service] = fault;
}

// While set, each request read is logged and then never answered, and its connection is held until
// the server is destroyed.
void LoopbackNvr::SetSilent(bool silent) {
    std::lock_guard<std::mutex> guard(lock_);
    silent_ = silent;
}

// Returns a copy, so the caller can go through it while connections keep adding to the log.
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

// The list also holds PushClosed and StreamClosed, which no client sent. The server adds them when
// it finds such a connection ended.
std::vector<LoopbackNvr::Service> LoopbackNvr::Order() const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Service> out;
    for (const Request& r : log_) {
        out.push_back(r.service);
    }
    return out;
}

// This and the step, resume, frame number and clip settings are copied when a stream opens. A
// change reaches streams opened later, not one already running.
void LoopbackNvr::SetFramesAfterRewind(int frames) {
    std::lock_guard<std::mutex> guard(lock_);
    framesAfterRewind_ = frames;
}

void LoopbackNvr::SetStepAnswer(StepAnswer answer) {
    std::lock_guard<std::mutex> guard(lock_);
    stepAnswer_ = answer;
}

void LoopbackNvr::SetResumeAnswer(ResumeAnswer answer) {
    std::lock_guard<std::mutex> guard(lock_);
    resumeAnswer_ = answer;
}

void LoopbackNvr::SetRunningFrameIds(bool running) {
    std::lock_guard<std::mutex> guard(lock_);
    runningFrameIds_ = running;
}

void LoopbackNvr::SetStreamClip(std::vector<ClipFrame> frames, int fps, bool loop) {
    std::lock_guard<std::mutex> guard(lock_);
    clip_ = std::move(frames);
    // A rate of 0 or less becomes 25, which keeps the divisions by fps in ServeStream away from
    // zero.
    clipFps_ = fps > 0 ? fps : 25;
    clipLoop_ = loop;
}

// Ends every stream from the server's side. The flag goes up before the shutdown, so ServeStream
// finds it set when its read reports the end and logs no StreamClosed.
void LoopbackNvr::CloseStreams() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& c : conns_) {
        if (c->kind == Conn::Kind::Stream) {
            c->closedByNvr.store(true);
            ::shutdown(c->fd, SHUT_RDWR);
        }
    }
}

// The same for push connections. Their threads end without a PushClosed entry in the log.
void LoopbackNvr::ResetPushConnections() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& c : conns_) {
        if (c->kind == Conn::Kind::Push) {
            c->closedByNvr.store(true);
            ::shutdown(c->fd, SHUT_RDWR);
        }
    }
}

// Gives a copy of the state. An unknown thread ID gives a default one and leaves no new record
// behind.
LoopbackNvr::Playback LoopbackNvr::PlaybackOf(const std::string& threadId) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = playbacks_.find(threadId);
    return found == playbacks_.end() ? Playback{} : found->second;
}

// Empties the log alone. Playback records and connection numbers go on from where they were.
void LoopbackNvr::ClearLog() {
    std::lock_guard<std::mutex> guard(lock_);
    log_.clear();
}

// Waits in short polls so that the flag set by the destructor is noticed even when nobody
// connects.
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
        // Looked at again under the lock, because the destructor may have set it since the loop's
        // test. No new connection thread is started after that.
        if (stopping_.load()) {
            ::close(fd);
            break;
        }
        auto conn = std::make_unique<Conn>();
        conn->fd = fd;
        // Numbers run from 1 in the order of acceptance. Log entries carry them, which lets a test
        // see which requests shared a connection.
        conn->number = ++connectionCount_;
        Conn* raw = conn.get();
        // The connection goes into the list before its thread starts, so its owner is in place for
        // as long as the thread runs.
        conns_.push_back(std::move(conn));
        raw->thread = std::thread(&LoopbackNvr::Serve, this, raw);
    }
}

// Waits without blocking other threads, since the condition variable gives lock_ up meanwhile.
// True means the whole time passed, false that the server is stopping. A negative time waits for
// the stop.
bool LoopbackNvr::Hold(int ms) {
    std::unique_lock<std::mutex> guard(lock_);
    if (ms < 0) {
        holdCv_.wait(guard, [&] { return stopping_.load(); });
        return false;
    }
    return !holdCv_.wait_for(guard, std::chrono::milliseconds(ms),
                             [&] { return stopping_.load(); });
}

// Takes one request off the front of pending and leaves later bytes there for the next call, so
// requests sent back to back are not lost. False means the connection ended, the server is
// stopping, or the request is malformed or too large.
bool LoopbackNvr::ReadRequest(Conn& conn, std::string& pending, Request& req) {
    // Adds at least one byte to pending, or returns false on the end of the connection, an error
    // or a stop.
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
    // ACK_CMD is one line of its own.
    const std::string_view ack(kAckText);
    // While the bytes so far are a beginning of the ACK line, more are needed to decide. "ACK"
    // waits, "GET" goes on to the HTTP parsing at once, and an empty buffer counts as a beginning
    // too.
    while (pending.size() < ack.size() && ack.substr(0, pending.size()) == pending) {
        if (!fill()) {
            return false;
        }
    }
    if (pending.compare(0, ack.size(), ack) == 0) {
        req.service = Service::Ack;
        req.raw = std::string(ack);
        req.requestLine = "ACK_CMD";
        pending.erase(0, ack.size());
        return true;
    }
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
    // The target is what lies between the first and the last blank. A line with a single blank has
    // both at the same place and is refused.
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
    // lineEnd stands at the CRLF that ends the line before. head was cut ahead of the blank line,
    // so the search finds no further CRLF at the last header and the loop ends there.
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
    // raw keeps header and body exactly as they came, then the same count of bytes leaves pending.
    // The 4 stands for the blank line's CRLF CRLF.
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
        } else if (req.body.find("<REQUESTNAME>rpb_play</REQUESTNAME>") != std::string::npos) {
            // An export is a rpb_play request too. The EXPORT_CH tag in its body is what tells the
            // two apart.
            req.service =
                req.body.find("<EXPORT_CH ") != std::string::npos ? Service::Export : Service::Play;
        } else if (req.body.find("<REQUESTNAME>clear_temp_file</REQUESTNAME>") !=
                   std::string::npos) {
            req.service = Service::ClearTemp;
            req.threadId = Between(req.body, "&threadid=", "\"");
        }
    } else if (req.method == "GET/") {
        // The request line has a blank right after "GET/", so the method, which ends at the first
        // blank, includes the slash.
        req.service = Service::PushConnect;
    } else if (get && req.path == "/Forcekick.set") {
        req.service = Service::Kick;
        const size_t id = req.query.find("THREAD_ID=");
        // Takes everything after "THREAD_ID=", which has 10 characters, up to the end of the
        // query.
        req.threadId = id == std::string::npos ? std::string() : req.query.substr(id + 10);
    } else if (req.method == "POST" && req.path.rfind("/nvsmgr/", 0) == 0) {
        static const std::map<std::string, Service> kNames = {
            {"rpb_pause", Service::Pause}, {"rpb_rewind", Service::Rewind},
            {"rpb_scale", Service::Scale}, {"rpb_step", Service::Step},
            {"rpb_seek", Service::Seek},   {"rpb_play.cmd.server", Service::PlayCommand},
            {"rpb_frame", Service::Frame}, {"rpb_play.ch", Service::Stream},
        };
        // The 8 characters of "/nvsmgr/" are cut off and the rest must match a name exactly. An
        // unknown name leaves the service as it was.
        auto found = kNames.find(req.path.substr(8));
        if (found != kNames.end()) {
            req.service = found->second;
        }
    } else if (get && req.path == "/remotect" && QueryValue(req.query, "function") == "pos") {
        req.service = Service::Pos;
    } else if (get && req.path.rfind("/GPS/GPS_", 0) == 0) {
        req.service = Service::Gps;
    } else if (get && req.path.rfind("/httpin_metadata/", 0) == 0) {
        req.service = Service::Metadata;
    }
    // The other requests name their playback in the body. One without the tag keeps an empty ID,
    // and ApplyPlaybackLocked passes it over.
    if (req.threadId.empty()) {
        req.threadId = Between(req.body, "<THREADID>", "</THREADID>");
    }
    return true;
}

// Builds the reply and applies a playback command under the same hold of lock_, so a client that
// has the answer can rely on the command being recorded. It may still wait in the queue of its
// playback.
LoopbackNvr::Answer LoopbackNvr::AnswerFor(const Request& req) {
    std::lock_guard<std::mutex> guard(lock_);
    Answer a;
    auto redirect = [&](const char* location) {
        a.status = 302;
        a.headers.emplace_back("Location", location);
    };
    // Searched for inside the header, as a client may send further cookies with it.
    const bool hasCookie = req.Header("Cookie").find("NVRSESSION=" + cookie_) != std::string::npos;
    const bool hasBasic = req.Header("Authorization") == BasicOf(user_, password_);
    switch (req.service) {
        case Service::Login:
            // A fixed location comes first, then the check of both credentials. Success is told by
            // the redirect to /index.htm with the cookie, failure by the one to /login.htm. Both
            // are status 302.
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
            // These pages go by the session cookie from the login, while the record services below
            // go by Basic credentials.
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
        case Service::Export:
            if (!hasBasic) {
                a.status = 401;
                a.headers.emplace_back("WWW-Authenticate", "Basic realm=\"NVR\"");
            } else {
                a.body = export_;
            }
            break;
        case Service::Frame: {
            // No match leaves the body empty, and the client still gets its reply.
            auto found = previewFrames_.find(Number(AttributeOf(req.body, "SelTime")));
            if (found != previewFrames_.end()) {
                StreamFrameSpec spec;
                spec.time = static_cast<uint32_t>(found->first);
                spec.kind = 1;
                spec.payload = found->second;
                a.body = MakeStreamFrame(spec);
            }
            ApplyPlaybackLocked(req);
            break;
        }
        case Service::Play:
        case Service::ClearTemp:
            if (!hasBasic) {
                a.status = 401;
                a.headers.emplace_back("WWW-Authenticate", "Basic realm=\"NVR\"");
            } else {
                // Playback state changes only after the credentials were accepted. A refused
                // rpb_play leaves the record as it was.
                a.body = "<NVSMGRRESPONSE><RESULT>OK</RESULT></NVSMGRRESPONSE>";
                ApplyPlaybackLocked(req);
            }
            break;
        case Service::PushConnect:
        case Service::Ack:
        case Service::Kick:
        case Service::Pause:
        case Service::Rewind:
        case Service::Scale:
        case Service::Step:
        case Service::Seek:
        case Service::PlayCommand:
        case Service::Stream:
        case Service::PushClosed:
        case Service::StreamClosed:
            // Control commands get an empty body, and their credentials are not looked at. They
            // act through the playback record alone.
            ApplyPlaybackLocked(req);
            break;
    }
    return a;
}

// The caller holds lock_. The request takes effect now or joins the queue of its playback, and the
// first request with a new thread ID creates the record.
void LoopbackNvr::ApplyPlaybackLocked(const Request& req) {
    if (req.threadId.empty()) {
        return;
    }
    Playback& p = playbacks_[req.threadId];
    // Requests are served in turn: a resume, a rewind or a seek taken while steps wait goes on
    // once their frames went out, and so does every one of those and every step after it. A
    // speed is recorded at once.
    // So does one taken while the stream has not taken a seek, resume or rewind before it yet.
    const bool inTurn = req.service == Service::Pause || req.service == Service::Rewind ||
                        req.service == Service::Seek;
    // With one step pending, a resume is queued, and a step after it is queued too because the
    // queue is no longer empty. Without that the second step would overtake the resume. More steps
    // on an empty queue only raise the count.
    const bool waits =
        (inTurn && p.steps > 0) || ((inTurn || req.service == Service::Step) &&
                                    (!p.afterSteps.empty() || (p.streaming && p.untaken)));
    if (waits) {
        p.afterSteps.push_back(req);
        return;
    }
    ApplyNowLocked(p, req);
}

// Lets queued requests through until one of them needs the stream again. A queued step makes steps
// 1, and a queued seek sets untaken, so either stops the loop while a stream is served. The caller
// holds lock_.
void LoopbackNvr::ApplyWaitingLocked(Playback& p) {
    while (p.steps == 0 && !(p.streaming && p.untaken) && !p.afterSteps.empty()) {
        // Copied, because pop_front destroys the element a reference would point to.
        const Request req = p.afterSteps.front();
        p.afterSteps.pop_front();
        ApplyNowLocked(p, req);
    }
}

// Changes the record at once. The stream finds seeks and resumes by comparing the counters with
// those it saw last, and a rewind by the direction.
void LoopbackNvr::ApplyNowLocked(Playback& p, const Request& req) {
    switch (req.service) {
        case Service::Play:
            p.start = Number(AttributeOf(req.body, "StartTime"));
            p.stop = Number(AttributeOf(req.body, "StopTime"));
            break;
        case Service::PlayCommand:
            p.started = true;
            p.scale = AttributeOf(req.body, "Scale");
            p.direction = AttributeOf(req.body, "Direction");
            break;
        case Service::Pause:
            p.paused = AttributeOf(req.body, "Status") == "pause";
            if (!p.paused) {
                ++p.resumes;
                // Tells that the stream has yet to act on this. Later pauses, resumes, rewinds,
                // seeks and steps queue up until TakeRequests clears it.
                p.untaken = true;
            }
            if (!p.paused && p.direction == "-1") {
                // A resume ends backward play. This is counted apart from plain resumes, since the
                // stream then has to find its place again.
                p.direction = "1";
                ++p.resumesForward;
            }
            break;
        case Service::Rewind:
            // A rewind plays backward at once, paused or not (after the steps taken before it).
            p.paused = false;
            p.direction = "-1";
            p.scale = AttributeOf(req.body, "Scale");
            p.untaken = true;
            break;
        case Service::Scale:
            p.scale = AttributeOf(req.body, "Scale");
            break;
        case Service::Seek:
            p.position = Number(AttributeOf(req.body, "Position"));
            // A clip that had run to its end plays again after a seek.
            p.clipDone = false;
            ++p.seeks;
            p.untaken = true;
            break;
        case Service::Step:
            ++p.steps;
            // Directions are kept in the order of the steps, one for each, and the stream takes
            // them from the front.
            p.stepDirections.push_back(req.body.find("<TYPE=\"-1\"") != std::string::npos ? -1 : 1);
            break;
        default:
            break;
    }
}

// Runs on the connection's own thread. Each request passes the same stages: read, class of the
// connection, log, fault, then stream, generated file or plain answer. On leaving, the socket is
// shut down but not closed.
void LoopbackNvr::Serve(Conn* conn) {
    std::string pending;
    while (!stopping_.load()) {
        Request req;
        if (!ReadRequest(*conn, pending, req)) {
            // Logged only for a push connection that the server neither shut itself nor is ending
            // by its own stop.
            const bool logClose =
                !stopping_.load() && !conn->closedByNvr.load() && conn->kind == Conn::Kind::Push;
            if (logClose) {
                Request closed;
                closed.service = Service::PushClosed;
                closed.connection = conn->number;
                std::lock_guard<std::mutex> guard(lock_);
                log_.push_back(closed);
            }
            break;
        }
        req.connection = conn->number;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Set before the request is logged, so a test that finds the request in the log can
            // already reach this connection through CloseStreams or ResetPushConnections. A web
            // connection may still change its kind, while a push connection keeps it.
            if (conn->kind == Conn::Kind::Unknown || conn->kind == Conn::Kind::Web) {
                switch (req.service) {
                    case Service::PushConnect:
                    case Service::Ack:
                    case Service::Kick:
                    case Service::Pause:
                    case Service::Rewind:
                    case Service::Scale:
                    case Service::Step:
                    case Service::Seek:
                    case Service::PlayCommand:
                    case Service::Frame:
                        conn->kind = Conn::Kind::Push;
                        break;
                    case Service::Stream:
                        conn->kind = Conn::Kind::Stream;
                        break;
                    default:
                        conn->kind = Conn::Kind::Web;
                        break;
                }
            }
        }
        Fault fault;
        bool silent = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Logged ahead of the fault, so requests that never get an answer are still visible to
            // the test.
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
        if (fault.kind == Fault::Kind::Ignore) {
            // The request is read and logged, gets no reply, and the connection goes on with the
            // next one.
            continue;
        }
        // Hold gives false when the server stops during the delay, and then no answer is sent.
        if (fault.kind == Fault::Kind::Delay && !Hold(fault.delayMs)) {
            break;
        }
        if (req.service == Service::Stream) {
            // From here the connection carries frames until it ends, so no further request is read
            // from it.
            ServeStream(*conn, req);
            break;
        }
        if ((req.service == Service::Gps || req.service == Service::Metadata) &&
            fault.kind != Fault::Kind::Status) {
            bool ended = false;
            // True with ended unset means the whole file went out and the connection can serve its
            // next request.
            if (ServeDense(*conn, req, &ended)) {
                if (ended) {
                    break;
                }
                continue;
            }
        }
        Answer a;
        if (fault.kind == Fault::Kind::Status) {
            // A forced status skips AnswerFor, so a playback command answered this way does not
            // change the playback.
            a.status = fault.status;
        } else {
            a = AnswerFor(req);
        }
        // The reply's version follows the request's (HTTP/1.0 for ACK_CMD).
        const bool http11 = req.requestLine.size() > 8 &&
                            req.requestLine.compare(req.requestLine.size() - 8, 8, "HTTP/1.1") == 0;
        const bool web = conn->kind == Conn::Kind::Web;
        std::string reply = std::string(web || http11 ? "HTTP/1.1 " : "HTTP/1.0 ") +
                            std::to_string(a.status) + " " + Reason(a.status) +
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

namespace tarv::test {

// Sends the clip as frames at its frame rate and acts on the commands recorded for the same thread
// ID. The Playback record is shared and is touched under lock_, while the place in the clip lives
// in locals of this thread. Each turn of the loop looks for the client's end, takes new requests,
// and sends a step's answer, one backward key frame or one forward video frame with its audio.
void LoopbackNvr::ServeStream(Conn& conn, const Request& req) {
    const std::string threadId = req.threadId;
    const int64_t offset = Number(AttributeOf(req.body, "Offset"));
    const int64_t biasMinutes = Number(AttributeOf(req.body, "Bias"));
    int64_t utcStart = Number(AttributeOf(req.body, "StartTime"));
    std::vector<ClipFrame> clip;
    int fps = 25;
    bool loop = false;
    int framesAfterRewind = 0;
    bool runningIds = false;
    StepAnswer stepAnswer = StepAnswer::OneKeyFrame;
    ResumeAnswer resumeAnswer = ResumeAnswer::KeyFrameOnScreenAgain;
    {
        std::lock_guard<std::mutex> guard(lock_);
        Playback& p = playbacks_[threadId];
        ++p.streamsOpened;
        p.streaming = true;
        stepAnswer = stepAnswer_;
        resumeAnswer = resumeAnswer_;
        if (p.start != 0) {
            // The start given by rpb_play takes the place of the one in the stream's own request,
            // when there is one.
            utcStart = p.start;
        }
        // Position counts seconds from utcStart. A frame's time is utcStart + position - bias *
        // 60.
        p.position = offset;
        // Copied, so a new clip set during the transfer does not change the entries the indexes
        // below refer to.
        clip = clip_;
        fps = clipFps_;
        loop = clipLoop_;
        framesAfterRewind = framesAfterRewind_;
        runningIds = runningFrameIds_;
    }
    // Once no stream is served, requests take effect as they are answered again.
    struct StreamingEnds {
        LoopbackNvr* nvr;
        const std::string& threadId;
        // Runs on every way out of the function. It takes lock_, which is not recursive, so no
        // return below may sit inside a scope that holds the lock.
        ~StreamingEnds() {
            std::lock_guard<std::mutex> guard(nvr->lock_);
            Playback& p = nvr->playbacks_[threadId];
            p.streaming = false;
            // Requests that waited for this stream would otherwise stay queued, as nothing is left
            // to take them.
            nvr->ApplyWaitingLocked(p);
        }
    } streamingEnds{this, threadId};
    // Each clip entry's number among the video frames, for backward play.
    std::vector<uint32_t> videoOrdinal(clip.size(), 0);
    // Audio gets the number of the video frame that follows it. A clip of audio, video, audio,
    // video is numbered 0, 0, 1, 1.
    for (size_t i = 0, n = 0; i < clip.size(); ++i) {
        videoOrdinal[i] = static_cast<uint32_t>(n);
        n += clip[i].audio ? 0 : 1;
    }
    // No Content-Length is stated, as the stream goes on until one side closes.
    if (!SendAll(conn.fd,
                 "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: "
                 "Keep-Alive\r\n\r\n")) {
        return;
    }
    // 25 frames a second give 40 ms between frames.
    const int intervalMs = 1000 / fps;
    size_t index = 0;
    // Video frames sent in the current second. When it reaches fps the position moves on by one
    // second.
    int framesThisSecond = 0;
    // These start at 0 and not at the record's counts, so a seek or resume recorded before the
    // stream opened is taken at its first turn.
    int seeksSeen = 0;
    int resumesSeen = 0;
    int allResumesSeen = 0;
    // The time each clip entry was last sent with going forward (0: not sent yet).
    std::vector<uint32_t> sentTime(clip.size(), 0);
    size_t lastVideo = SIZE_MAX;  // clip entry of the last video frame sent
    int forwardLeft = -1;         // forward frames still to send after a rewind; -1 none seen
    size_t backFrom = SIZE_MAX;   // backward play sends the key frame before this entry
    // Whether backFrom only bounds backward play's first key frame (from a seek's place, or the
    // place a rewind found), none sent yet: a resume then goes on as if it had not turned, from
    // the step's frame it stood at (boundStandAt) or where forward play was.
    bool backFromBound = false;
    size_t boundStandAt = SIZE_MAX;
    size_t standAt = SIZE_MAX;  // the frame the last step went to; cleared by a resume
    // Whether a frame of the place a seek went to was sent: until then the NVR stands before
    // that place's first frame (a key frame), and a step forward goes to that frame.
    bool seekPlaceSent = true;
    // Appends a frame sent out of forward play (backward play, steps), with the time it had going
    // forward; lock_ held. The payload is copied once (a step's answer at 1080p sizes is
    // megabytes, built while the NVR's state is locked).
    auto aloneKeyFrame = [&](std::string& out, Playback& p, size_t key) {
        StreamFrameSpec spec;
        spec.statedLength = static_cast<uint32_t>(clip[key].payload.size());
        spec.kind = clip[key].key ? 1 : 2;
        // A frame not sent yet gets the time its place in the clip implies. At 25 frames a second,
        // frame 60 lies 60 / 25 = 2 whole seconds after utcStart + offset, and a bias of 60
        // minutes takes off 3600.
        spec.time = sentTime[key] != 0
                        ? sentTime[key]
                        : static_cast<uint32_t>(utcStart + offset + videoOrdinal[key] / fps -
                                                biasMinutes * 60);
        if (runningIds) {
            uint32_t id = p.lastFrameId + 1;
            // The numbers 256 to 258 are never used, so 255 is followed by 259. Numbering by place
            // skips the same three by adding 3 from 256 on.
            if (id >= 256 && id <= 258) {
                id = 259;
            }
            spec.frameId = id;
            p.lastFrameId = id;
        } else {
            const uint32_t number = videoOrdinal[key] + 1;
            spec.frameId = number < 256 ? number : number + 3;
        }
        ++p.videoFramesSent;
        // The frame is made with a stated length and no payload, and the payload is appended right
        // after it.
        out += MakeStreamFrame(spec);
        out += clip[key].payload;
    };
    // Takes the seek, resume or rewind answered last, then lets the request that waited behind
    // it through, each in the order answered; lock_ held.
    auto TakeRequests = [&](Playback& p) {
        do {
            // Cleared first, because letting the queue move at the end may set it again. The loop
            // then takes that request too, so no two of them are merged into one.
            p.untaken = false;
            if (p.seeks != seeksSeen) {
                seeksSeen = p.seeks;
                // Every seek replays the clip from its first entry, whatever place was asked for.
                // What the seek changes is the position, and so the times sent.
                index = 0;  // a seek restarts at a key frame
                framesThisSecond = 0;
                lastVideo = 0;  // a rewind before the next frame goes back from the new place
                seekPlaceSent = false;
                standAt = SIZE_MAX;  // the steps' frame is left: play goes on from the new place
                p.standOrdinal = 0;
                if (p.direction == "-1" && forwardLeft == 0) {
                    // Backward play goes on backward from the new place: the key frame at or
                    // before it comes next.
                    const int64_t place = std::max<int64_t>(0, (p.position - offset) * fps);
                    // With offset 100, position 104 and 25 frames a second, place is 100. backFrom
                    // then becomes the first video entry numbered above 100, so the key frame
                    // search below it includes frame 100 itself.
                    backFromBound = true;
                    boundStandAt = SIZE_MAX;
                    backFrom = clip.size();
                    for (size_t i = 0; i < clip.size(); ++i) {
                        if (!clip[i].audio && videoOrdinal[i] > place) {
                            backFrom = i;
                            break;
                        }
                    }
                }
            }
            if (p.resumesForward != resumesSeen) {
                resumesSeen = p.resumesForward;
                if (forwardLeft == 0 && backFromBound) {
                    // Backward play had not sent a frame yet. With no step's frame to return to,
                    // index is left alone and forward play goes on where it was.
                    standAt = boundStandAt;
                } else if (forwardLeft == 0 && backFrom < clip.size()) {
                    // Forward again from the key frame backward play stands at, with its time.
                    // A rewind before the next frame goes out goes back from there too.
                    index = backFrom;
                    lastVideo = backFrom;
                    p.standOrdinal = static_cast<int>(videoOrdinal[backFrom]);
                    if (sentTime[backFrom] != 0) {
                        // The frame time formula solved for position. With utcStart 1000, position
                        // 20 and a bias of 1 minute the time was 960, and 960 + 60 - 1000 gives 20
                        // again.
                        p.position =
                            static_cast<int64_t>(sentTime[backFrom]) + biasMinutes * 60 - utcStart;
                    }
                    // Puts the count where the frame sits within its second. Frame 60 at 25 a
                    // second is 10 frames in, so the position moves on after 15 more.
                    framesThisSecond =
                        static_cast<int>(videoOrdinal[backFrom] % static_cast<uint32_t>(fps));
                }
                forwardLeft = -1;
            }
            if (p.resumes != allResumesSeen) {
                allResumesSeen = p.resumes;
                if (standAt < clip.size()) {
                    // Forward again from the key frame at or before the frame the steps stand
                    // at, or from the frame after it; times go on from the time that frame had.
                    size_t from = standAt;
                    // The frame itself is video, so the search starts one entry further and skips
                    // audio. clip.size() stands for no frame left.
                    if (resumeAnswer == ResumeAnswer::FrameAfter) {
                        from = clip.size();
                        for (size_t i = standAt + 1; i < clip.size(); ++i) {
                            if (!clip[i].audio) {
                                from = i;
                                break;
                            }
                        }
                    } else {
                        // Walks back to the key frame at or before the step's frame, as the frames
                        // in between cannot be decoded without it.
                        while (from > 0 && (clip[from].audio || !clip[from].key)) {
                            --from;
                        }
                    }
                    index = from;
                    // Going on with the frame after, it still stands at the step's frame until
                    // that one goes out (a pause right after the resume keeps it there).
                    lastVideo = resumeAnswer == ResumeAnswer::FrameAfter || from >= clip.size()
                                    ? standAt
                                    : from;
                    p.standOrdinal = static_cast<int>(videoOrdinal[lastVideo]);
                    const int64_t second = static_cast<int64_t>(
                        from < clip.size() ? videoOrdinal[from] / static_cast<uint32_t>(fps)
                                           : videoOrdinal[standAt] / static_cast<uint32_t>(fps));
                    const int64_t standSecond =
                        static_cast<int64_t>(videoOrdinal[standAt] / static_cast<uint32_t>(fps));
                    if (sentTime[standAt] != 0) {
                        // Corrects the time when play goes on in another second. From frame 24 to
                        // frame 25 at 25 a second the seconds are 0 and 1, so the position is one
                        // more than that of the step's frame.
                        p.position = static_cast<int64_t>(sentTime[standAt]) + biasMinutes * 60 -
                                     utcStart + (second - standSecond);
                    }
                    framesThisSecond =
                        from < clip.size()
                            ? static_cast<int>(videoOrdinal[from] % static_cast<uint32_t>(fps))
                            : 0;
                    if (from >= clip.size()) {
                        // No frame follows the one it stands at, so the clip is over, or starts
                        // again from its first entry when it loops.
                        p.clipDone = !loop;
                        index = loop ? 0 : clip.size();
                    }
                    forwardLeft = -1;
                }
                standAt = SIZE_MAX;
            }
            // A rewind goes back from where the stream stands now.
            if (p.started && !p.paused && !p.clipDone && p.direction == "-1" && forwardLeft < 0) {
                // Forward frames go on for this many more. backFrom keeps the place of the rewind
                // itself, so backward play starts from there and not from the last of those
                // frames.
                forwardLeft = framesAfterRewind;
                backFrom = lastVideo;
                backFromBound = true;
                boundStandAt = standAt;
                if (standAt < clip.size()) {
                    // Paused at a step: backward play goes on from its key frame at once.
                    backFrom = standAt;
                    forwardLeft = 0;
                    standAt = SIZE_MAX;
                }
            }
            // With this request taken, the next one in the queue may take effect. If it is one the
            // stream must act on, the loop runs once more.
            ApplyWaitingLocked(p);
        } while (p.untaken);
    };
    auto next = std::chrono::steady_clock::now();
    while (!stopping_.load() && !conn.closedByNvr.load()) {
        pollfd pfd{conn.fd, POLLIN, 0};
        // Sleeps until the next frame is due, clamped to between 0 and 50 ms so that a stop or a
        // new command is noticed soon.
        const int waitMs = static_cast<int>(std::max<int64_t>(
            0,
            std::min<int64_t>(kPollSliceMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                next - std::chrono::steady_clock::now())
                                                .count())));
        const int r = ::poll(&pfd, 1, waitMs);
        if (r < 0) {
            break;
        }
        if (r > 0) {
            char buffer[4096];
            const ssize_t n = ::recv(conn.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            // Zero bytes mean the client closed its side. Data a client sends on the stream is
            // read and dropped, and EAGAIN is no reason to end.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                if (!conn.closedByNvr.load() && !stopping_.load()) {
                    Request closed;
                    closed.service = Service::StreamClosed;
                    closed.connection = conn.number;
                    closed.threadId = threadId;
                    std::lock_guard<std::mutex> guard(lock_);
                    log_.push_back(closed);
                }
                return;
            }
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Done on every turn and not just when a frame is due, so queued requests are not held
            // back for a whole frame interval.
            TakeRequests(playbacks_[threadId]);
        }
        if (std::chrono::steady_clock::now() < next) {
            // Paused, a step is answered at once, whatever pace play had (one frame a second
            // backward).
            std::lock_guard<std::mutex> guard(lock_);
            const Playback& p = playbacks_[threadId];
            if (p.paused && p.steps > 0) {
                next = std::chrono::steady_clock::now();
            }
        }
        // With an empty clip the stream stays open and still takes requests, but never sends a
        // frame.
        if (std::chrono::steady_clock::now() < next || clip.empty()) {
            continue;
        }
        // Counted from the planned time and not from now, so a late turn is made up for and the
        // average rate holds.
        next += std::chrono::milliseconds(intervalMs);
        std::string bytes;
        {
            std::lock_guard<std::mutex> guard(lock_);
            Playback& p = playbacks_[threadId];
            TakeRequests(p);
            const bool stepping = p.paused && p.steps > 0;
            if (!p.started || (!stepping && (p.paused || p.clipDone))) {
                // Nothing to send while not started, paused or at the end. Moving the due time
                // along with the clock keeps a later resume from sending a burst of overdue
                // frames.
                next = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
                continue;
            }
            if (stepping) {
                // The step counts as answered even when no frame is found for it. Its direction is
                // taken off the other list at the same time, so the two stay in step.
                --p.steps;
                int direction = 1;
                if (!p.stepDirections.empty()) {
                    direction = p.stepDirections.front();
                    p.stepDirections.erase(p.stepDirections.begin());
                }
                const bool backwardBegun =
                    p.direction == "-1" && forwardLeft == 0 && backFrom < clip.size();
                // Where the step starts: the last step's frame if there is one, else the key frame
                // backward play reached, else the last video frame sent. Before any frame went out
                // it is SIZE_MAX and the step finds nothing to send.
                const size_t from =
                    standAt < clip.size() ? standAt : (backwardBegun ? backFrom : lastVideo);
                // The frames to send, in file order (clip entries).
                std::vector<size_t> send;
                // Before a frame of a seek's place went out (also when play turned backward
                // there and sent no key frame yet) a step forward sends that place's first frame.
                const bool beforeSeekPlace = !seekPlaceSent && standAt >= clip.size() &&
                                             (!backwardBegun || backFromBound) && direction > 0;
                if (beforeSeekPlace && from < clip.size()) {
                    // A seek has set lastVideo to entry 0, which may be audio, so the first video
                    // entry from there is used.
                    size_t first = from;
                    while (first < clip.size() && clip[first].audio) {
                        ++first;
                    }
                    if (first < clip.size()) {
                        send.push_back(first);
                    }
                } else if (from < clip.size()) {
                    if (stepAnswer == StepAnswer::OneKeyFrame) {
                        size_t key = SIZE_MAX;
                        // With key frames at entries 0, 10 and 20 and the stream at 12, a step
                        // back sends 10 and a step forward sends 20. Standing at 10, a step back
                        // sends 0, since the search starts below the current entry.
                        if (direction < 0) {
                            for (size_t i = from; i-- > 0;) {
                                if (!clip[i].audio && clip[i].key) {
                                    key = i;
                                    break;
                                }
                            }
                        } else {
                            for (size_t i = from + 1; i < clip.size(); ++i) {
                                if (!clip[i].audio && clip[i].key) {
                                    key = i;
                                    break;
                                }
                            }
                        }
                        // At either end of the clip the target is the frame it stands at:
                        // its key frame again (the one at or before it).
                        for (size_t i = from + 1; key == SIZE_MAX && i-- > 0;) {
                            // The loop condition tests key before each pass, so the first key
                            // frame found going down from the current entry ends the search.
                            if (!clip[i].audio && clip[i].key) {
                                key = i;
                            }
                        }
                        if (key != SIZE_MAX) {
                            send.push_back(key);
                        }
                    } else {
                        size_t target = SIZE_MAX;
                        // The other answers aim at the neighbouring video frame, whether it is a
                        // key frame or not.
                        if (direction < 0) {
                            for (size_t i = from; i-- > 0;) {
                                if (!clip[i].audio) {
                                    target = i;
                                    break;
                                }
                            }
                        } else {
                            for (size_t i = from + 1; i < clip.size(); ++i) {
                                if (!clip[i].audio) {
                                    target = i;
                                    break;
                                }
                            }
                        }
                        const bool atEnd = target == SIZE_MAX;
                        if (atEnd && !clip[from].audio) {
                            target = from;  // at either end of the clip: the same frame again
                        }
                        if (target != SIZE_MAX) {
                            if (stepAnswer == StepAnswer::NextFrameAlone && direction > 0 &&
                                !atEnd) {
                                send.push_back(target);
                            } else {
                                // The frames from the key frame up to the target are sent
                                // together, so the target can be decoded. With a key frame at 0
                                // and a target of 3, entries 0 to 3 go out apart from audio. A
                                // target that is a key frame goes out alone.
                                size_t key = target;
                                while (key > 0 && (clip[key].audio || !clip[key].key)) {
                                    --key;
                                }
                                for (size_t i = key; i <= target; ++i) {
                                    if (!clip[i].audio) {
                                        send.push_back(i);
                                    }
                                }
                            }
                        }
                    }
                }
                if (send.empty()) {
                    // The step is used up without an answer, so what waited behind it must be let
                    // through here. The normal path does that after building its answer.
                    ApplyWaitingLocked(p);
                    continue;
                }
                const size_t to = send.back();
                standAt = to;
                seekPlaceSent = true;
                // The NVR stands at the step's frame: forward frames a rewind before the pause
                // still had to send are gone, and a rewind now goes back from here.
                if (forwardLeft > 0) {
                    forwardLeft = -1;
                }
                if (backwardBegun) {
                    // Further backward play goes on from the step's frame, which is now a frame
                    // really sent and not a bound.
                    backFrom = to;
                    backFromBound = false;
                }
                p.stepOrdinals.push_back(static_cast<int>(videoOrdinal[to]));
                p.standOrdinal = static_cast<int>(videoOrdinal[to]);
                std::vector<int> ordinals;
                size_t answerBytes = bytes.size();
                for (const size_t i : send) {
                    // The 64 leaves room for each frame's header. It only sizes the reservation,
                    // so it does not limit what is appended.
                    answerBytes += 64 + clip[i].payload.size();
                }
                bytes.reserve(answerBytes);
                for (const size_t i : send) {
                    ordinals.push_back(static_cast<int>(videoOrdinal[i]));
                    aloneKeyFrame(bytes, p, i);
                    if (sentTime[i] == 0) {
                        // Forward play that goes on from here keeps the time the step showed.
                        sentTime[i] = static_cast<uint32_t>(
                            utcStart + offset + videoOrdinal[i] / fps - biasMinutes * 60);
                    }
                }
                p.stepFrames.push_back(std::move(ordinals));
                // What was asked after this step goes on now (the next frame, or the next
                // step, comes at the next turn of the loop).
                ApplyWaitingLocked(p);
            }
            // A rewind was taken above (TakeRequests), under this lock.
            if (!stepping && p.direction == "-1" && forwardLeft == 0) {
                // Backward: the key frame before the last one sent, one a second.
                size_t key = SIZE_MAX;
                // The search starts below backFrom, so the same key frame is not sent twice. With
                // key frames at 0, 10 and 20 and backFrom at 12 it sends 10, then 0, and then
                // finds none.
                for (size_t i = std::min(backFrom, clip.size()); i-- > 0;) {
                    if (!clip[i].audio && clip[i].key) {
                        key = i;
                        break;
                    }
                }
                // The frame interval was added above already. At 40 ms this adds 960, which makes
                // one second between backward frames.
                next += std::chrono::milliseconds(std::max(0, 1000 - intervalMs));
                // At the start of the clip nothing more is sent, and the stream waits there for
                // another request.
                if (key == SIZE_MAX) {
                    continue;
                }
                backFrom = key;
                backFromBound = false;
                standAt = SIZE_MAX;  // backward play moved on from the frame the steps went to
                p.backwardOrdinals.push_back(static_cast<int>(videoOrdinal[key]));
                p.standOrdinal = static_cast<int>(videoOrdinal[key]);
                aloneKeyFrame(bytes, p, key);
            }
        }
        if (!bytes.empty()) {
            // Sent without the lock, because a slow client can block the send and the other
            // connections need the lock to be answered.
            if (!SendAll(conn.fd, bytes)) {
                return;
            }
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            Playback& p = playbacks_[threadId];
            if (p.direction == "-1" && forwardLeft == 0) {
                continue;
            }
            // Counts down the forward frames a rewind still allows. At 0 the next turn goes over
            // to backward play.
            if (p.direction == "-1" && forwardLeft > 0) {
                --forwardLeft;
            }
            // Audio rides with the video frame after it, sent in the same pass.
            while (index < clip.size()) {
                // index moves past the entry at once, so the current entry is index - 1 from here
                // on.
                const ClipFrame& f = clip[index++];
                StreamFrameSpec spec;
                spec.audio = f.audio;
                spec.audioCode = f.audioCode;
                // Audio gets the time of the second it is sent in, by the same formula as video.
                spec.time = static_cast<uint32_t>(utcStart + p.position - biasMinutes * 60);
                spec.payload = f.payload;
                if (f.audio) {
                    spec.kind = 1;
                    // Audio has frame number 0 and uses up none of the video numbers.
                    spec.frameId = 0;
                    bytes += MakeStreamFrame(spec);
                    continue;
                }
                spec.kind = f.key ? 1 : 2;
                uint32_t id = p.lastFrameId + 1;
                if (!runningIds) {
                    // An NVR that numbers frames by their place: the same number every time
                    // the frame is sent.
                    id = videoOrdinal[index - 1] + 1;
                    id = id < 256 ? id : id + 3;
                } else if (id >= 256 && id <= 258) {
                    id = 259;
                }
                spec.frameId = id;
                // Kept in both ways of numbering, so the record shows the number last sent.
                p.lastFrameId = id;
                lastVideo = index - 1;
                seekPlaceSent = true;
                // Remembered so that a step or backward play sends this frame with the same time
                // again, and a resume can work out its position from it.
                sentTime[lastVideo] = spec.time;
                const int ordinal = static_cast<int>(videoOrdinal[lastVideo]);
                // A frame that does not follow the one before starts a new run. After frames 5 and
                // 6, frame 0 begins a run from 0 and adds one to the runs from the first frame.
                if (p.lastForwardOrdinal < 0 || ordinal != p.lastForwardOrdinal + 1) {
                    p.forwardRunFrom = ordinal;
                    p.forwardRunsFromFirst += ordinal == 0 ? 1 : 0;
                }
                p.lastForwardOrdinal = ordinal;
                p.standOrdinal = p.lastForwardOrdinal;
                ++p.videoFramesSent;
                bytes += MakeStreamFrame(spec);
                // All frames of one second carry the same time. At 25 a second the position moves
                // on after the 25th.
                if (++framesThisSecond >= fps) {
                    framesThisSecond = 0;
                    ++p.position;
                }
                break;
            }
            // Audio after the last video frame is still sent, since the loop above runs to the end
            // of the clip for it.
            if (index >= clip.size()) {
                if (loop) {
                    index = 0;
                } else {
                    // The connection stays open with nothing to send. A seek clears this, and so
                    // does a resume from a step's frame that has a frame to go on with.
                    p.clipDone = true;
                }
            }
        }
        if (!bytes.empty() && !SendAll(conn.fd, bytes)) {
            return;
        }
    }
}

}  // namespace tarv::test
