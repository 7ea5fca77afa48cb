// Loopback stand-ins for the talk endpoints of cameras: a TCP endpoint that takes one
// connection after another and a UDP endpoint for RTP. No real peer speaks every make's
// protocol, so each test plays the camera's side of the conversation through these.
//
// Contract: every call runs on the test's thread and blocks at most its time-out; nothing runs
// in the background. Bytes read are consumed in order (ReadRequest, ReadBytes).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarv::test {

// One accepted connection of a fake camera.
class FakeTalkConnection {
  public:
    explicit FakeTalkConnection(int fd) : fd_(fd) {}
    ~FakeTalkConnection();
    FakeTalkConnection(const FakeTalkConnection&) = delete;
    FakeTalkConnection& operator=(const FakeTalkConnection&) = delete;

    // One request: the header block through the blank line, then as many body bytes as its
    // Content-Length names (at most maxBody), or bodyBytes when given. Empty on time-out.
    std::string ReadRequest(int timeoutMs = 20000, size_t bodyBytes = 0, size_t maxBody = 4096);
    // Exactly n bytes (fewer on time-out or close).
    std::string ReadBytes(size_t n, int timeoutMs = 20000);
    bool Send(const std::string& bytes);
    // True when the client closed its side within the time-out (bytes before the close are
    // consumed and dropped).
    bool WaitForClientClose(int timeoutMs = 20000);
    // What arrived and was not consumed yet, after waiting up to timeoutMs for more.
    std::string Pending(int timeoutMs = 0);

  private:
    bool Fill(int timeoutMs);

    int fd_;
    bool closed_ = false;
    std::string buffer_;
};

class FakeTalkCamera {
  public:
    // Listens on the loopback address given (127.0.0.1 unless another is asked for).
    explicit FakeTalkCamera(const std::string& address = "127.0.0.1");
    ~FakeTalkCamera();
    FakeTalkCamera(const FakeTalkCamera&) = delete;
    FakeTalkCamera& operator=(const FakeTalkCamera&) = delete;

    uint16_t Port() const { return port_; }
    const std::string& Host() const { return address_; }

    // Accepts the next connection as the current one, closing the one before; false on
    // time-out.
    bool Accept(int timeoutMs = 20000);
    // Accepts a further connection and hands it over; null on time-out.
    std::unique_ptr<FakeTalkConnection> AcceptOther(int timeoutMs = 20000);
    // The current connection (Accept must have succeeded).
    FakeTalkConnection& Conn() { return *current_; }
    void CloseConnection() { current_.reset(); }

    static std::string Ok(const std::string& headers = "", const std::string& body = "");
    static std::string DigestChallenge();
    static std::string BasicChallenge();

  private:
    std::string address_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::unique_ptr<FakeTalkConnection> current_;
};

class FakeTalkUdpCamera {
  public:
    // Binds address:port (port 0: the system chooses).
    explicit FakeTalkUdpCamera(const std::string& address, uint16_t port = 0);
    ~FakeTalkUdpCamera();
    FakeTalkUdpCamera(const FakeTalkUdpCamera&) = delete;
    FakeTalkUdpCamera& operator=(const FakeTalkUdpCamera&) = delete;
    uint16_t Port() const { return port_; }
    // One datagram and the source port; empty on time-out.
    std::vector<uint8_t> Receive(int timeoutMs, uint16_t* fromPort = nullptr);

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A microphone for SDL's disk driver: writes a fixture of s16le 8000 Hz mono samples whose
// 800-sample blocks all differ, and points SDL's capture at it for the object's life.
class MicrophoneFixture {
  public:
    static constexpr size_t kBlockSamples = 800;
    explicit MicrophoneFixture(const std::string& file, size_t blocks = 60);
    ~MicrophoneFixture();
    const std::vector<int16_t>& Samples() const { return samples_; }
    // The mu-law of block k (800 bytes).
    std::string MuLawBlock(size_t k) const;
    // The mu-law of n samples from sample `first`.
    std::string MuLawRange(size_t first, size_t n) const;
    // The PCM bytes of block k (1600 bytes).
    std::string PcmBlock(size_t k) const;
    // Index of the fixture block a received block equals; -1 for silence; -2 for no match.
    int FindMuLawBlock(const std::string& block) const;
    int FindPcmBlock(const std::string& block) const;
    // Every block of `bytes` (blockBytes each) is a fixture block, later than the one before
    // it, or silence after the fixture ran out. Returns an empty text or what failed.
    std::string CheckMuLawStream(const std::string& bytes, size_t blockBytes = 800) const;
    std::string CheckPcmStream(const std::string& bytes) const;

  private:
    std::vector<int16_t> samples_;
    std::string oldDriver_;
    bool hadDriver_ = false;
};

}  // namespace tarv::test
