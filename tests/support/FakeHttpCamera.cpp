/*
 * Plays an HTTP camera on the loopback address for tests. A listener thread accepts connections
 * and starts a thread running Serve for each; Serve gathers a request, logs it, walks through the
 * configured answers and logins, and then streams pictures or prepared units at a fixed pace. The
 * test's thread changes the behaviour through atomic switches and through members guarded by
 * logLock_, which also guards the logs. listenLock_ guards the listening socket and threadsLock_
 * the list of connection threads. Stop must join the threads before the object goes, because they
 * use its members.
 */
#include "tests/support/FakeHttpCamera.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

#include "tests/support/HttpFramings.h"

extern "C" {
#include <libavutil/base64.h>
#include <libavutil/md5.h>
}

namespace tarv::test {

namespace {

constexpr const char* kRealm = "FakeCamera";
constexpr const char* kNonce = "5f3a9c0d7e1b";

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Md5Hex(const std::string& text) {
    uint8_t digest[16];
    av_md5_sum(digest, reinterpret_cast<const uint8_t*>(text.data()),
               static_cast<int>(text.size()));
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string Base64(const std::string& text) {
    // AV_BASE64_SIZE counts the closing zero byte too, so the text is cut back to its real length
    // after encoding.
    std::string out(AV_BASE64_SIZE(text.size()), '\0');
    av_base64_encode(out.data(), static_cast<int>(out.size()),
                     reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The value of one header line ("Name: value"), empty when absent.
std::string HeaderValue(const std::string& request, const std::string& name) {
    // The leading line break ties the name to the start of a header line and keeps the request
    // line out of the search. The match is case sensitive.
    const size_t at = request.find("\r\n" + name + ":");
    if (at == std::string::npos) {
        return {};
    }
    size_t from = at + 2 + name.size() + 1;
    while (from < request.size() && request[from] == ' ') {
        ++from;
    }
    const size_t end = request.find("\r\n", from);
    return request.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The parameters of a Digest header: key=value or key="value", comma separated.
std::map<std::string, std::string> DigestParams(const std::string& value) {
    std::map<std::string, std::string> out;
    // Starts at the space behind the scheme word, so "Digest" is not taken for part of the first
    // key.
    size_t p = value.find(' ');
    while (p != std::string::npos && p < value.size()) {
        while (p < value.size() && (value[p] == ' ' || value[p] == ',')) {
            ++p;
        }
        const size_t eq = value.find('=', p);
        if (eq == std::string::npos) {
            break;
        }
        const std::string key = value.substr(p, eq - p);
        size_t q = eq + 1;
        std::string v;
        if (q < value.size() && value[q] == '"') {
            const size_t close = value.find('"', q + 1);
            // Without a closing quote the count is larger than what is left, so substr takes the
            // rest, and p then ends the loop.
            v = value.substr(q + 1, close - q - 1);
            p = close == std::string::npos ? close : close + 1;
        } else {
            const size_t comma = value.find(',', q);
            v = value.substr(q, comma == std::string::npos ? std::string::npos : comma - q);
            p = comma;
        }
        out[key] = v;
    }
    return out;
}

}  // namespace

FakeHttpCamera::FakeHttpCamera(FakeCameraRow row, std::vector<std::vector<uint8_t>> jpegs,
                               std::vector<uint8_t> pcmu)
    : row_(std::move(row)), jpegs_(std::move(jpegs)), pcmu_(std::move(pcmu)) {
    // Kept apart from row_, because SetPassword may change it while connections are being served.
    password_ = row_.password;
    nonce_ = kNonce;
    // A negative staleAnswers leaves 0 here; CallStale tells that case by looking at row_ again.
    staleLeft_ = std::max(row_.staleAnswers, 0);
    startMs_ = SteadyMs();
    if (!BindAndListen()) {
        ADD_FAILURE() << "fake camera cannot listen: " << errno;
        return;
    }
    // Started last, since the thread uses the members set above at once.
    listener_ = std::thread(&FakeHttpCamera::Listen, this);
}

FakeHttpCamera::~FakeHttpCamera() {
    Stop();
}

int64_t FakeHttpCamera::NowMs() const {
    return SteadyMs() - startMs_;
}

bool FakeHttpCamera::BindAndListen() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const int one = 1;
    // Lets the port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return false;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The number actually bound is kept, so a later SetRefuse(false) comes back on the port that
    // clients already know.
    port_ = ntohs(a.sin_port);
    std::lock_guard<std::mutex> lock(listenLock_);
    listenFd_ = fd;
    return true;
}

void FakeHttpCamera::SetRefuse(bool on) {
    if (on) {
        // With the listening socket closed, new connection attempts are refused, while connections
        // already accepted go on in their own threads.
        std::lock_guard<std::mutex> lock(listenLock_);
        if (listenFd_ >= 0) {
            close(listenFd_);
            listenFd_ = -1;
        }
        return;
    }
    // 50 attempts with 20 ms between them give the port about a second to become free.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (BindAndListen()) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "fake camera cannot listen again on " << port_;
}

void FakeHttpCamera::SetPassword(const std::string& password) {
    std::lock_guard<std::mutex> lock(logLock_);
    password_ = password;
}

void FakeHttpCamera::DropConnections() {
    // Each Serve compares this count with the one it read at its start, so connections open now
    // end, and those that start later read the new value and live on.
    dropGeneration_.fetch_add(1);
}

// May be called again, as the destructor does after an explicit call: the listener is then no
// longer joinable, the thread list is empty and the socket is already closed.
void FakeHttpCamera::Stop() {
    stop_.store(true);
    if (listener_.joinable()) {
        // The listener goes first because it is the one that adds connection threads; after this
        // join the list cannot grow.
        listener_.join();
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(threadsLock_);
        threads.swap(connectionThreads_);
    }
    for (auto& t : threads) {
        t.join();
    }
    std::lock_guard<std::mutex> lock(listenLock_);
    if (listenFd_ >= 0) {
        close(listenFd_);
        listenFd_ = -1;
    }
}

std::vector<FakeHttpCamera::PictureSent> FakeHttpCamera::PicturesSentLog() const {
    std::lock_guard<std::mutex> lock(logLock_);
    return sentLog_;
}

std::vector<FakeRequest> FakeHttpCamera::Requests() const {
    std::lock_guard<std::mutex> lock(logLock_);
    return requests_;
}

void FakeHttpCamera::Listen() {
    while (!stop_.load()) {
        int fd = -1;
        {
            std::lock_guard<std::mutex> lock(listenLock_);
            fd = listenFd_;
        }
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        // The short timeout lets the loop notice stop_ or a changed listening socket within about
        // 20 ms.
        if (poll(&p, 1, 20) <= 0) {
            continue;
        }
        // Held across the check and accept4, so SetRefuse cannot close the socket between the two.
        std::lock_guard<std::mutex> lock(listenLock_);
        if (listenFd_ != fd) {
            continue;  // closed meanwhile
        }
        const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            continue;
        }
        const int id = connections_.fetch_add(1) + 1;
        std::lock_guard<std::mutex> threads(threadsLock_);
        connectionThreads_.emplace_back(&FakeHttpCamera::Serve, this, conn, id);
    }
}

std::string FakeHttpCamera::PartBoundary() const {
    // A boundary "cam" becomes "--cam", while "--cam" is used as it stands, for cameras that
    // announce the dashes as part of the name.
    return row_.boundary.find("--") != std::string::npos ? row_.boundary : "--" + row_.boundary;
}

// Decides whether a Digest request is turned away with a fresh nonce, even when its credentials
// are right. With staleAnswers 2, the first two authorized requests are refused as stale and the
// third passes; the count is shared by all connections. A negative value makes every Digest
// request stale, authorized or not.
bool FakeHttpCamera::CallStale(bool authorized) {
    if (row_.auth != FakeCameraRow::Auth::Digest && row_.auth != FakeCameraRow::Auth::DigestSess) {
        return false;
    }
    std::lock_guard<std::mutex> lock(logLock_);
    if (row_.staleAnswers >= 0 && (!authorized || staleLeft_ == 0)) {
        return false;
    }
    if (staleLeft_ > 0) {
        --staleLeft_;
    }
    // Replacing the nonce makes answers computed from the old one fail in Authorized, so the
    // client has to take up the new challenge.
    nonce_ = std::string(kNonce) + "-" + std::to_string(++nonces_);
    return true;
}

std::string FakeHttpCamera::Challenge(bool stale) const {
    std::string text = "HTTP/1.1 401 Unauthorized\r\n";
    if (row_.auth == FakeCameraRow::Auth::Basic) {
        text += std::string("WWW-Authenticate: Basic realm=\"") + kRealm + "\"\r\n";
    } else {
        std::string nonce;
        {
            // Another connection may replace the nonce in CallStale, so it is copied under the
            // lock.
            std::lock_guard<std::mutex> lock(logLock_);
            nonce = nonce_;
        }
        text += std::string("WWW-Authenticate: Digest realm=\"") + kRealm + "\", qop=\"auth\", " +
                "nonce=\"" + nonce + "\", algorithm=" +
                (row_.auth == FakeCameraRow::Auth::DigestSess ? "\"MD5-sess\"" : "\"MD5\"") +
                (stale ? ", stale=TRUE" : "") + "\r\n";
    }
    text += row_.closeOn401 ? "Connection: close\r\n" : "";
    // The zero length marks the end of the answer, so the client can send its next request on the
    // same connection.
    text += "Content-Length: 0\r\n\r\n";
    return text;
}

bool FakeHttpCamera::Authorized(const std::string& request) {
    std::string password;
    std::string nonce;
    {
        // Password and nonce are copied together, so the whole check uses one consistent pair.
        std::lock_guard<std::mutex> lock(logLock_);
        password = password_;
        nonce = nonce_;
    }
    const std::string value = HeaderValue(request, "Authorization");
    switch (row_.auth) {
        case FakeCameraRow::Auth::None:
            return true;
        case FakeCameraRow::Auth::Basic:
            return value == "Basic " + Base64(row_.user + ":" + password);
        case FakeCameraRow::Auth::Digest:
        case FakeCameraRow::Auth::DigestSess: {
            if (value.rfind("Digest ", 0) != 0) {
                return false;
            }
            auto p = DigestParams(value);
            // For plain MD5 this is the hash of user:realm:password; the session form below hashes
            // it once more with the nonce and the client's cnonce.
            std::string ha1 = Md5Hex(row_.user + ":" + kRealm + ":" + password);
            if (row_.auth == FakeCameraRow::Auth::DigestSess) {
                ha1 = Md5Hex(ha1 + ":" + nonce + ":" + p["cnonce"]);
            }
            const std::string ha2 = Md5Hex("GET:" + p["uri"]);
            // A parameter the client left out reads as an empty string from the map, so no
            // separate check for presence is needed.
            const std::string want = Md5Hex(ha1 + ":" + nonce + ":" + p["nc"] + ":" + p["cnonce"] +
                                            ":" + p["qop"] + ":" + ha2);
            // The request line must name the very uri that was hashed, or a valid response for one
            // path would open another.
            const std::string line = request.substr(0, request.find("\r\n"));
            return p["username"] == row_.user && p["realm"] == kRealm && p["nonce"] == nonce &&
                   p["qop"] == "auth" && line == "GET " + p["uri"] + " HTTP/1.1" &&
                   p["response"] == want;
        }
    }
    return false;
}

bool FakeHttpCamera::SendBytes(int fd, const std::string& bytes) {
    // With writeSplit 4, ten bytes go out in pieces of 4, 4 and 2, which makes a reader cope with
    // data cut at odd places. An empty text never enters the loop, so a step of 0 does no harm.
    const size_t step = row_.writeSplit == 0 ? bytes.size() : row_.writeSplit;
    for (size_t at = 0; at < bytes.size(); at += step) {
        const size_t n = std::min(step, bytes.size() - at);
        size_t done = 0;
        while (done < n) {
            if (stop_.load()) {
                return false;
            }
            pollfd p{fd, POLLOUT, 0};
            // The timeout lets the loop look at stop_ again while the peer is not reading.
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            // MSG_NOSIGNAL turns a connection closed by the peer into an error return; a SIGPIPE
            // would end the test program. send may take fewer bytes than offered, so done keeps
            // the position.
            const ssize_t w = send(fd, bytes.data() + at + done, n - done, MSG_NOSIGNAL);
            if (w <= 0) {
                return false;
            }
            done += static_cast<size_t>(w);
            bytes_.fetch_add(w);
        }
    }
    return true;
}

// Sends the units round and round, one each periodMs, until the connection is dropped or a send
// fails. An empty list returns at once.
void FakeHttpCamera::ServeUnits(int fd, const std::vector<std::string>& units, int periodMs,
                                const std::function<bool()>& dropped) {
    int64_t nextMs = SteadyMs();
    size_t index = 0;
    while (!dropped() && !units.empty()) {
        if (stall_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Moving the due time along during a stall prevents a burst of overdue units when it
            // ends.
            nextMs = SteadyMs();
            continue;
        }
        const int64_t now = SteadyMs();
        if (now < nextMs) {
            // Sleeps at most 5 ms at a time, so a drop or a stall is noticed soon even with a long
            // period.
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::min<int64_t>(nextMs - now, 5)));
            continue;
        }
        // Counts from the due time and not from now: with a period of 40 ms, a unit sent 10 ms
        // late is followed by the next after 30 ms, so the average rate holds.
        nextMs += periodMs;
        const int64_t sentAt = NowMs();
        // The picture wraps round with the list, but the unwrapped index goes to BodyUnit, so a
        // repeated unit can be cut at another place.
        if (!SendBytes(fd, BodyUnit(units[index % units.size()], index))) {
            return;
        }
        pictures_.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(logLock_);
            // Keeps the log bounded: at 4096 entries the oldest 1024 go and 3072 stay, so a long
            // run loses its earliest pictures.
            if (sentLog_.size() >= 4096) {
                sentLog_.erase(sentLog_.begin(), sentLog_.begin() + 1024);
            }
            sentLog_.push_back({index % units.size(), sentAt});
        }
        ++index;
    }
}

std::string FakeHttpCamera::ReplyHeader(std::string header) const {
    return row_.chunked ? ChunkedReply(header) : header;
}

std::string FakeHttpCamera::BodyUnit(const std::string& unit, size_t k) const {
    if (!row_.chunked) {
        return unit;
    }
    // An edge in the head, and one in the middle of the picture or samples behind it.
    return Chunks(unit, {k % std::max<size_t>(1, row_.chunkEdgeSpan), unit.size() / 2});
}

// Answers one request of the kind of audio that is fetched block by block after a login. block and
// dueMs belong to the calling Serve and carry the position and the pace from request to request.
// False tells Serve to close the connection.
bool FakeHttpCamera::ServeLoginAudio(int fd, const std::string& line, size_t* block,
                                     int64_t* dueMs) {
    if (line.find("audio_login=user") != std::string::npos) {
        *dueMs = SteadyMs();
        const std::string login = "LOGIN_SUCCESS:4711\r\n";
        if (row_.chunked) {
            return SendBytes(fd,
                             ReplyHeader("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n") +
                                 BodyUnit(login, *block + 7) + LastChunk());
        }
        return SendBytes(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + login);
    }
    if (line.find("audio_user_id=4711") == std::string::npos || row_.audioUnits.empty()) {
        return SendBytes(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
    // The answer is held back until the block is due, so a client that asks without pause still
    // gets audio at its real pace.
    while (SteadyMs() < *dueMs) {
        if (stop_.load()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    *dueMs += row_.audioUnitMs;
    const std::string& unit = row_.audioUnits[*block % row_.audioUnits.size()];
    // Raised before the block is sent, so in the chunked form the first block carries "X-Block:
    // 1".
    ++*block;
    if (row_.chunked) {
        return SendBytes(
            fd, ReplyHeader("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n") +
                    BodyUnit(unit, *block) +
                    LastChunk("X-Block: " + std::to_string(*block) + "\r\n"));
    }
    return SendBytes(fd,
                     "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     "Content-Length: " +
                         std::to_string(unit.size()) + "\r\n\r\n" + unit);
}

// Runs one connection from accept to close on its own thread and owns fd. Until streaming is set,
// each pass reads and answers a request; afterwards each pass sends one picture. Every break leads
// to the closing lines at the end.
void FakeHttpCamera::Serve(int fd, int id) {
    open_.fetch_add(1);
    const int generation = dropGeneration_.load();
    auto dropped = [&] { return stop_.load() || dropGeneration_.load() != generation; };
    std::string pending;
    bool streaming = false;
    size_t frame = 0;
    // Used in two ways: as the block count for login audio, and as the running sample position for
    // audio parts. nextMs likewise holds the due time of a block or of a picture.
    size_t audioAt = 0;
    int64_t nextMs = SteadyMs();
    while (!dropped()) {
        if (!streaming) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0) {
                break;
            }
            // A request may arrive in several pieces, so bytes gather here until the blank line;
            // what follows it stays for the next request.
            pending.append(chunk, static_cast<size_t>(got));
            const size_t end = pending.find("\r\n\r\n");
            if (end == std::string::npos) {
                continue;
            }
            const std::string request = pending.substr(0, end + 4);
            pending.erase(0, end + 4);
            {
                // Logged before any answer is chosen, so refused and unauthorized requests appear
                // in Requests too.
                std::lock_guard<std::mutex> lock(logLock_);
                requests_.push_back({id, NowMs(), request});
            }
            // The error switches come before the login check, so they answer with or without
            // credentials.
            if (serve503_.load()) {
                SendBytes(fd, "HTTP/1.0 503 Service Unavailable\r\n\r\n");
                break;
            }
            if (serve404_.load()) {
                SendBytes(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                break;
            }
            const std::string line = request.substr(0, request.find("\r\n"));
            if (row_.loginAudio && (line.find("audio_login=user") != std::string::npos ||
                                    line.find("get_audio=user") != std::string::npos)) {
                if (!ServeLoginAudio(fd, line, &audioAt, &nextMs)) {
                    break;
                }
                // The connection stays open, because the login and the blocks that follow may
                // share it.
                continue;
            }
            // Audio on its own path is answered before the login check, so no credentials are
            // asked for here.
            if (!row_.audioPath.empty() && line.find(row_.audioPath) != std::string::npos) {
                if (row_.audio404) {
                    SendBytes(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                    break;
                }
                if (SendBytes(fd, ReplyHeader(row_.audioReply))) {
                    ServeUnits(fd, row_.audioUnits, row_.audioUnitMs, dropped);
                }
                break;
            }
            if (!row_.sanyoCookie.empty()) {
                // The root page hands out the session cookie and closes; the client has to bring
                // the cookie on a new connection.
                if (line == "GET / HTTP/1.1") {
                    SendBytes(fd, "HTTP/1.1 200 OK\r\nSet-Cookie: NOBSESS=" + row_.sanyoCookie +
                                      "; path=/\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
                    break;
                }
                // Without the cookie the client gets the normal reply header but no pictures, and
                // the connection ends. With it, the request goes on to the login check below.
                if (request.find("\r\nCookie: NOBSESS=" + row_.sanyoCookie + "\r\n") ==
                    std::string::npos) {
                    std::string header = row_.replyHeader;
                    const size_t b = header.find("{b}");
                    if (b != std::string::npos) {
                        header.replace(b, 3, row_.boundary);
                    }
                    header.insert(header.find("\r\n") + 2, "Connection: close\r\n");
                    SendBytes(fd, header);
                    break;
                }
            }
            const bool authorized = Authorized(request);
            // Called after Authorized, which must judge the request by the nonce the client was
            // given, before this call replaces it.
            const bool stale = CallStale(authorized);
            if (!authorized || stale) {
                if (!SendBytes(fd, Challenge(stale)) || row_.closeOn401) {
                    break;
                }
                // The client may try again on this same connection.
                continue;
            }
            if (slowReply_.load()) {
                // The header is begun and never finished: one more line follows about every second
                // until the switch is cleared or the connection drops, so the client keeps
                // receiving data without ever getting a complete reply.
                SendBytes(fd, "HTTP/1.1 200 OK\r\n");
                int64_t lineMs = SteadyMs();
                while (!dropped() && slowReply_.load()) {
                    if (SteadyMs() - lineMs >= 1000) {
                        lineMs = SteadyMs();
                        if (!SendBytes(fd, "X-Wait: 1\r\n")) {
                            break;
                        }
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                break;
            }
            if (endlessReply_.load()) {
                SendBytes(fd, "HTTP/1.1 200 OK\r\n");
                // Each filler line is 1012 bytes and one goes out about every millisecond, so the
                // unfinished header grows quickly and tests a client's limit on header size.
                const std::string filler = "X-Filler: " + std::string(1000, 'f') + "\r\n";
                while (!dropped() && endlessReply_.load()) {
                    if (!SendBytes(fd, filler)) {
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                break;
            }
            std::string header = row_.replyHeader;
            const size_t b = header.find("{b}");
            if (b != std::string::npos) {
                header.replace(b, 3, row_.boundary);
            }
            if (row_.connectionClose) {
                // The first line break ends the status line, so the new line becomes the first
                // header field.
                header.insert(header.find("\r\n") + 2, "Connection: close\r\n");
            }
            if (!SendBytes(fd, ReplyHeader(header))) {
                break;
            }
            if (!row_.units.empty()) {
                // At 25 fps the period is 40 ms; an fps of 0 or less counts as 1 and gives 1000
                // ms.
                ServeUnits(fd, row_.units, 1000 / std::max(1, row_.fps), dropped);
                break;
            }
            // From here on the socket is no longer read, so a client that has gone away shows up
            // as a failed send.
            streaming = true;
            nextMs = SteadyMs();
            continue;
        }
        if (stall_.load() || jpegs_.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // As in ServeUnits, the due time follows the clock during a stall, so no burst comes
            // after it.
            nextMs = SteadyMs();
            continue;
        }
        const int64_t now = SteadyMs();
        if (now < nextMs) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::min<int64_t>(nextMs - now, 5)));
            continue;
        }
        nextMs += 1000 / std::max(1, row_.fps);
        const auto& jpeg = jpegs_[frame % jpegs_.size()];
        ++frame;
        std::string part = PartBoundary() + "\r\nContent-Type: image/jpeg\r\n";
        // In the other framings the part carries no length, and the reader has to find the
        // picture's end by itself.
        if (row_.framing == FakeCameraRow::Framing::Multipart) {
            part += "Content-Length: " + std::to_string(jpeg.size()) + "\r\n";
        }
        part += "\r\n";
        part.append(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
        part += "\r\n";
        if (row_.audioParts && !pcmu_.empty()) {
            // One frame's share of 8000 one-byte samples a second: 320 at 25 fps, and no more than
            // the recording holds.
            const size_t n = std::min<size_t>(8000 / std::max(1, row_.fps), pcmu_.size());
            std::string samples;
            for (size_t i = 0; i < n; ++i) {
                // Reading wraps at the end of the recording, and audioAt carries on from part to
                // part, so the sound continues without a gap.
                samples += static_cast<char>(pcmu_[(audioAt + i) % pcmu_.size()]);
            }
            audioAt += n;
            part += PartBoundary() + "\r\nContent-Type: audio/PCMU\r\n";
            if (row_.framing == FakeCameraRow::Framing::Multipart) {
                part += "Content-Length: " + std::to_string(n) + "\r\n";
            }
            part += "\r\n" + samples + "\r\n";
        }
        const int64_t sentAt = NowMs();
        // frame was already raised above, so frame - 1 is the picture just built, here and in the
        // log entry.
        if (!SendBytes(fd, BodyUnit(part, frame - 1))) {
            break;
        }
        pictures_.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(logLock_);
            if (sentLog_.size() >= 4096) {
                sentLog_.erase(sentLog_.begin(), sentLog_.begin() + 1024);
            }
            sentLog_.push_back({(frame - 1) % jpegs_.size(), sentAt});
        }
    }
    shutdown(fd, SHUT_RDWR);
    close(fd);
    // Lowered after the close, so a connection no longer counted as open has already given up its
    // socket.
    open_.fetch_sub(1);
}

}  // namespace tarv::test
