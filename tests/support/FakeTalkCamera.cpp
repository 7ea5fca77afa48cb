/*
 * Plays the camera's side of talk conversations over blocking loopback sockets, and makes and
 * checks the microphone audio that should arrive there. On a TCP connection one poll-and-receive
 * step appends to a buffer and the readers take bytes from its front, so what arrives early stays
 * for the next read. The microphone part writes known samples to a file, points SDL at it through
 * environment variables, and later matches received blocks against those same samples. Its mu-law
 * reference is computed here, so a test compares two independent encoders.
 */
#include "tests/support/FakeTalkCamera.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "tests/support/TempDir.h"

namespace tarv::test {

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// G.711 mu-law as the CCITT reference code computes it on the 14-bit scale (the sample's top
// 14 bits, bias 33, clip 8159), written apart from the engine's encoder.
uint8_t ReferenceMuLaw(int16_t sample) {
    int v = sample >> 2;
    const bool negative = v < 0;
    if (negative) {
        v = -v;
    }
    if (v > 8159) {
        v = 8159;
    }
    // The bias lifts even magnitude 0 to 33, so there is a leading 1 bit above the four mantissa
    // bits in exponent 0, which covers 33 to 63.
    v += 33;
    int exponent = 0;
    // Finds the segment by its upper bound: 63, 127, 255, 511 and so on. Sample 1000 gives 250,
    // with the bias 283, so exponent 3; the mantissa is (283 >> 4) & 15 = 1 and the code 0x31.
    while (exponent < 7 && v > (0x40 << exponent) - 1) {
        ++exponent;
    }
    const int mantissa = (v >> (exponent + 1)) & 0x0F;
    const int code = (exponent << 4) | mantissa;
    // The code goes out inverted, with the top bit set for positive samples: 0x31 becomes 0xCE for
    // 1000 and 0x4E for -1000. Sample 0 becomes 0xFF, the byte FindMuLawBlock takes as silence.
    return static_cast<uint8_t>(negative ? (code ^ 0x7F) : (code ^ 0xFF));
}

}  // namespace

FakeTalkCamera::FakeTalkCamera(const std::string& address) : address_(address) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // From here on the kernel queues connects, so a client may connect before the test calls
    // Accept.
    listen(listen_, 8);
    // The bind left the port at 0, so the system chose one; it has to be read back for Port().
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

FakeTalkCamera::~FakeTalkCamera() {
    current_.reset();
    if (listen_ >= 0) {
        close(listen_);
    }
}

// Leaves current_ alone. A poll error and a time-out both give null, and the returned object owns
// the socket and closes it.
std::unique_ptr<FakeTalkConnection> FakeTalkCamera::AcceptOther(int timeoutMs) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) {
        return nullptr;
    }
    const int fd = accept(listen_, nullptr, nullptr);
    if (fd < 0) {
        return nullptr;
    }
    return std::make_unique<FakeTalkConnection>(fd);
}

bool FakeTalkCamera::Accept(int timeoutMs) {
    // The old connection closes before the wait, so its client sees the end at once. After a
    // time-out there is no current connection and Conn() must not be called.
    current_.reset();
    current_ = AcceptOther(timeoutMs);
    return current_ != nullptr;
}

FakeTalkConnection::~FakeTalkConnection() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

// Returns false both when nothing came in time and when the peer is gone; only the second sets
// closed_, which is how the callers tell the two apart. Bytes already buffered stay readable after
// a close.
bool FakeTalkConnection::Fill(int timeoutMs) {
    if (fd_ < 0 || closed_) {
        return false;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) {
        return false;
    }
    char bytes[8192];
    const ssize_t n = recv(fd_, bytes, sizeof bytes, 0);
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    buffer_.append(bytes, static_cast<size_t>(n));
    return true;
}

std::string FakeTalkConnection::ReadRequest(int timeoutMs, size_t bodyBytes, size_t maxBody) {
    // One deadline covers header and body, so a client that trickles bytes cannot stretch the
    // wait.
    const int64_t end = NowMs() + timeoutMs;
    size_t head = std::string::npos;
    while ((head = buffer_.find("\r\n\r\n")) == std::string::npos) {
        const int64_t left = end - NowMs();
        if (left <= 0 || (!Fill(static_cast<int>(left)) && closed_)) {
            return {};
        }
    }
    size_t total = head + 4;
    size_t body = bodyBytes;
    // A bodyBytes other than 0 overrides the header's length.
    if (body == 0) {
        const size_t cl = buffer_.find("Content-Length: ");
        // The match must lie before the blank line, or the same text in a body would count. The
        // spelling is matched exactly, and 16 is its length with the space.
        if (cl != std::string::npos && cl < head) {
            body = std::strtoul(buffer_.c_str() + cl + 16, nullptr, 10);
            // A length above maxBody yields the header block alone; body bytes stay buffered for
            // ReadBytes.
            if (body > maxBody) {
                body = 0;
            }
        }
    }
    total += body;
    while (buffer_.size() < total) {
        const int64_t left = end - NowMs();
        if (left <= 0 || (!Fill(static_cast<int>(left)) && closed_)) {
            return {};
        }
    }
    std::string request = buffer_.substr(0, total);
    // Only this request is removed, so the start of a following one is kept. The time-out paths
    // above remove nothing.
    buffer_.erase(0, total);
    return request;
}

std::string FakeTalkConnection::ReadBytes(size_t n, int timeoutMs) {
    const int64_t end = NowMs() + timeoutMs;
    while (buffer_.size() < n) {
        const int64_t left = end - NowMs();
        if (left <= 0 || (!Fill(static_cast<int>(left)) && closed_)) {
            break;
        }
    }
    // After a time-out or close this hands over, and consumes, the shorter rest.
    const size_t take = std::min(n, buffer_.size());
    std::string out = buffer_.substr(0, take);
    buffer_.erase(0, take);
    return out;
}

std::string FakeTalkConnection::Pending(int timeoutMs) {
    const int64_t end = NowMs() + timeoutMs;
    // Keeps gathering until the deadline, ending early only when a Fill fails. With a time-out of
    // 0 the loop does not run and just the buffered bytes are returned.
    while (NowMs() < end && Fill(static_cast<int>(std::max<int64_t>(1, end - NowMs())))) {
    }
    std::string out;
    out.swap(buffer_);
    return out;
}

bool FakeTalkConnection::Send(const std::string& bytes) {
    size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the test process. A send may take only part of the bytes, hence the loop.
        const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return sent == bytes.size();
}

bool FakeTalkConnection::WaitForClientClose(int timeoutMs) {
    const int64_t end = NowMs() + timeoutMs;
    while (!closed_) {
        const int64_t left = end - NowMs();
        if (left <= 0) {
            return false;
        }
        Fill(static_cast<int>(left));
        buffer_.clear();
    }
    return true;
}

// Each line in headers must end with CRLF, because Content-Length is appended directly behind it.
std::string FakeTalkCamera::Ok(const std::string& headers, const std::string& body) {
    return "HTTP/1.1 200 OK\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string FakeTalkCamera::DigestChallenge() {
    return "HTTP/1.1 401 Unauthorized\r\n"
           "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n"
           "Content-Length: 0\r\n\r\n";
}

std::string FakeTalkCamera::BasicChallenge() {
    return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
           "Content-Length: 0\r\n\r\n";
}

FakeTalkUdpCamera::FakeTalkUdpCamera(const std::string& address, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

FakeTalkUdpCamera::~FakeTalkUdpCamera() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::vector<uint8_t> FakeTalkUdpCamera::Receive(int timeoutMs, uint16_t* fromPort) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) {
        return {};
    }
    // Larger than any UDP payload over IPv4, so no datagram is cut. An empty datagram looks like a
    // time-out to the caller.
    std::vector<uint8_t> bytes(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) {
        return {};
    }
    bytes.resize(static_cast<size_t>(n));
    if (fromPort != nullptr) {
        *fromPort = ntohs(from.sin_port);
    }
    return bytes;
}

MicrophoneFixture::MicrophoneFixture(const std::string& file, size_t blocks) {
    samples_.resize(blocks * kBlockSamples);
    uint32_t x = 12345;
    for (size_t i = 0; i < samples_.size(); ++i) {
        // A fixed seed and unsigned wrap-around give the same samples on every run. Fourteen bits
        // less 0x2000 give values from -8192 to 8191.
        x = x * 1103515245u + 12345u;
        // Never 0, so that no fixture block reads as silence.
        int16_t v = static_cast<int16_t>(static_cast<int32_t>((x >> 8) & 0x3FFF) - 0x2000);
        samples_[i] = v == 0 ? 1 : v;
    }
    std::string raw(samples_.size() * 2, '\0');
    // Copies the samples in host byte order, which is s16le on a little-endian machine.
    std::memcpy(raw.data(), samples_.data(), raw.size());
    WriteFile(file, raw);
    const char* old = std::getenv("SDL_AUDIODRIVER");
    // Remembers unset apart from empty, so that the destructor can restore either.
    hadDriver_ = old != nullptr;
    oldDriver_ = old != nullptr ? old : "";
    // SDL reads these variables when its audio starts, so the fixture must be built before that.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILEIN", file.c_str(), 1);
}

MicrophoneFixture::~MicrophoneFixture() {
    if (hadDriver_) {
        setenv("SDL_AUDIODRIVER", oldDriver_.c_str(), 1);
    } else {
        unsetenv("SDL_AUDIODRIVER");
    }
    unsetenv("SDL_DISKAUDIOFILEIN");
}

// Block k covers samples k * 800 to k * 800 + 799; k is not checked and must lie within the
// fixture.
std::string MicrophoneFixture::MuLawBlock(size_t k) const {
    std::string out(kBlockSamples, '\0');
    for (size_t i = 0; i < kBlockSamples; ++i) {
        out[i] = static_cast<char>(ReferenceMuLaw(samples_[k * kBlockSamples + i]));
    }
    return out;
}

// Stops at the fixture's end, so the result may be shorter than n.
std::string MicrophoneFixture::MuLawRange(size_t first, size_t n) const {
    std::string out;
    for (size_t i = first; i < first + n && i < samples_.size(); ++i) {
        out += static_cast<char>(ReferenceMuLaw(samples_[i]));
    }
    return out;
}

std::string MicrophoneFixture::PcmBlock(size_t k) const {
    std::string out(kBlockSamples * 2, '\0');
    std::memcpy(out.data(), samples_.data() + k * kBlockSamples, out.size());
    return out;
}

int MicrophoneFixture::FindMuLawBlock(const std::string& block) const {
    if (block.find_first_not_of('\xFF') == std::string::npos) {
        return -1;
    }
    for (size_t k = 0; k < samples_.size() / kBlockSamples; ++k) {
        // Compares only as many bytes as were received, so a shorter piece matches when it equals
        // the start of a fixture block, not its middle.
        if (MuLawBlock(k).compare(0, block.size(), block) == 0) {
            return static_cast<int>(k);
        }
    }
    return -2;
}

int MicrophoneFixture::FindPcmBlock(const std::string& block) const {
    if (block.find_first_not_of('\0') == std::string::npos) {
        return -1;
    }
    for (size_t k = 0; k < samples_.size() / kBlockSamples; ++k) {
        if (PcmBlock(k) == block) {
            return static_cast<int>(k);
        }
    }
    return -2;
}

// Gaps are allowed, repeats and steps back are not, and after the first silent block only silence
// may follow. Indexes 3, 5, silence pass; 4, 4 fails, and so does 3, silence, 5. An empty stream
// passes.
std::string MicrophoneFixture::CheckMuLawStream(const std::string& bytes, size_t blockBytes) const {
    if (bytes.size() % blockBytes != 0) {
        return "not block aligned: " + std::to_string(bytes.size());
    }
    int last = -1;
    bool silent = false;
    for (size_t at = 0; at < bytes.size(); at += blockBytes) {
        const int k = FindMuLawBlock(bytes.substr(at, blockBytes));
        if (k == -2) {
            return "block at " + std::to_string(at) + " is no fixture block";
        }
        if (k == -1) {
            silent = true;
            continue;
        }
        if (silent || k <= last) {
            return "block " + std::to_string(k) + " out of order after " + std::to_string(last);
        }
        last = k;
    }
    return {};
}

std::string MicrophoneFixture::CheckPcmStream(const std::string& bytes) const {
    if (bytes.size() % (kBlockSamples * 2) != 0) {
        return "not block aligned: " + std::to_string(bytes.size());
    }
    int last = -1;
    for (size_t at = 0; at < bytes.size(); at += kBlockSamples * 2) {
        const int k = FindPcmBlock(bytes.substr(at, kBlockSamples * 2));
        if (k == -2) {
            return "block at " + std::to_string(at) + " is no fixture block";
        }
        // Silent blocks are passed over wherever they stand, so 3, silence, 5 is accepted here.
        if (k >= 0) {
            if (k <= last) {
                return "block " + std::to_string(k) + " out of order";
            }
            last = k;
        }
    }
    return {};
}

}  // namespace tarv::test
