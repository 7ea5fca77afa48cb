// A fake HTTP camera on 127.0.0.1 (ephemeral port), driven by one table row: the reply it
// gives, the parts it streams (JPEG pictures and PCMU audio that FFmpeg's encoders made, or
// the units of another framing), its separate audio request and make 64's audio login, how
// it splits its writes, whether it asks for credentials (Basic, or Digest with qop auth and
// MD5-sess, whose nonce may be called stale), whether it keeps or closes the connection after a
// 401. While it runs a test
// can make it stall, drop its connections, refuse connections, or answer 503 or 404, and reads
// its request log.
//
// Contract: a listener thread and one thread per connection run in the background; every
// thread is joined by Stop or the destructor. The request log and counters are safe to read
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarv::test {

struct FakeCameraRow {
    enum class Auth { None, Basic, Digest, DigestSess };
    enum class Framing {
        Multipart,          // boundary parts with Content-Type and Content-Length
        MultipartNoLength,  // boundary parts without Content-Length
    };
    std::string name = "multipart";
    Auth auth = Auth::None;
    std::string user = "admin";
    std::string password = "secret";
    bool closeOn401 = false;
    // Digest: how many answers in a row that carry the right credentials the camera calls
    // stale (a 401 with a new nonce and stale=TRUE) before it takes one; -1: every request,
    // with or without credentials, gets such a 401.
    int staleAnswers = 0;
    Framing framing = Framing::Multipart;
    // Reply header of an accepted request, up to and including the blank line; "{b}" stands
    // for the boundary parameter.
    std::string replyHeader =
        "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary={b}\r\n\r\n";
    std::string boundary = "myboundary";  // parameter; parts use "--" + it unless it has "--"
    size_t writeSplit = 0;                // bytes per write; 0 writes each part at once
    int fps = 25;
    bool audioParts = false;       // a PCMU part of 1/fps seconds after every picture
    bool connectionClose = false;  // the reply says "Connection: close"
    // Another framing: when set, the reply header is sent as it stands and these units
    // follow, one per 1/fps seconds, in turn (see HttpFramings.h).
    std::vector<std::string> units;
    // The camera's separate audio request: a request line that contains audioPath gets
    // audioReply and then audioUnits, one per audioUnitMs (or a 404 with audio404).
    std::string audioPath;
    std::string audioReply;
    std::vector<std::string> audioUnits;
    int audioUnitMs = 40;
    bool audio404 = false;
    // Make 64's audio login: "audio_login=user" is answered with "LOGIN_SUCCESS:4711", and
    // each "get_audio=user" request on the same connection with one block of audioUnits
    // (paced by audioUnitMs) behind a Content-Length header.
    bool loginAudio = false;
    // Chunked transfer coding of every accepted reply's body: its header says
    // "Transfer-Encoding: chunked", and unit k of a connection (a picture's part with its
    // sound part, a unit of another framing, an audio part) goes out as chunks split at
    // offset k % chunkEdgeSpan and in its middle, so over the units a chunk edge falls on
    // every offset of a boundary and a part header, and inside every picture. Make 64's replies
    // each end with a last chunk (its audio blocks with a trailer line) instead of a
    // Content-Length.
    bool chunked = false;
    size_t chunkEdgeSpan = 64;
    // SANYO's session cookie: "GET /" is answered with "Set-Cookie: NOBSESS=<sanyoCookie>"
    // and a close; a stream request without that cookie gets the stream's reply header with
    // "Connection: close", and the connection is closed.
    std::string sanyoCookie;
};

struct FakeRequest {
    int connection = 0;
    int64_t atMs = 0;  // since the camera started
    std::string text;
};

class FakeHttpCamera {
  public:
    // jpegs: the pictures served in turn; pcmu: 8 kHz mu-law bytes served in turn.
    FakeHttpCamera(FakeCameraRow row, std::vector<std::vector<uint8_t>> jpegs,
                   std::vector<uint8_t> pcmu = {});
    ~FakeHttpCamera();
    FakeHttpCamera(const FakeHttpCamera&) = delete;
    FakeHttpCamera& operator=(const FakeHttpCamera&) = delete;

    uint16_t Port() const { return port_; }
    void Stop();

    // Behaviour switches, effective at once.
    void SetStall(bool on) { stall_.store(on); }
    // Closes every open connection.
    void DropConnections();
    // Stops listening (connects are refused) or listens again on the same port.
    void SetRefuse(bool on);
    void SetServe503(bool on) { serve503_.store(on); }
    void SetServe404(bool on) { serve404_.store(on); }
    // Accepted requests get a 200 header that never ends while bytes keep flowing.
    void SetEndlessReply(bool on) { endlessReply_.store(on); }
    // Accepted requests get a 200 header that never ends: one short line a second (a
    // receiver's reply bound then lasts for hours) until the connection is dropped or this is
    // turned off, which closes it.
    void SetSlowReply(bool on) { slowReply_.store(on); }
    void SetPassword(const std::string& password);

    std::vector<FakeRequest> Requests() const;
    int Connections() const { return connections_.load(); }
    int OpenConnections() const { return open_.load(); }
    int PicturesSent() const { return pictures_.load(); }
    int64_t BytesSent() const { return bytes_.load(); }
    int64_t NowMs() const;
    // When each picture left (NowMs), with the index of its JPEG; the newest 4096 are kept.
    struct PictureSent {
        size_t jpeg = 0;
        int64_t atMs = 0;
    };
    std::vector<PictureSent> PicturesSentLog() const;

  private:
    void Listen();
    bool BindAndListen();
    void Serve(int fd, int id);
    bool Authorized(const std::string& request);
    // Whether this request gets a stale challenge (a new nonce is then made).
    bool CallStale(bool authorized);
    std::string Challenge(bool stale) const;
    bool SendBytes(int fd, const std::string& bytes);
    std::string PartBoundary() const;
    // Serves one unit after another, one per periodMs, until the connection is dropped.
    void ServeUnits(int fd, const std::vector<std::string>& units, int periodMs,
                    const std::function<bool()>& dropped);
    // Answers make 64's audio requests on one connection; false when it ended.
    bool ServeLoginAudio(int fd, const std::string& request, size_t* block, int64_t* dueMs);
    // A 200 reply header as the row sends it, and unit k of a body.
    std::string ReplyHeader(std::string header) const;
    std::string BodyUnit(const std::string& unit, size_t k) const;

    FakeCameraRow row_;
    std::vector<std::vector<uint8_t>> jpegs_;
    std::vector<uint8_t> pcmu_;
    uint16_t port_ = 0;
    int64_t startMs_ = 0;

    std::mutex listenLock_;  // guards listenFd_
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> stall_{false};
    std::atomic<bool> serve503_{false};
    std::atomic<bool> serve404_{false};
    std::atomic<bool> endlessReply_{false};
    std::atomic<bool> slowReply_{false};
    std::atomic<int> dropGeneration_{0};
    std::atomic<int> connections_{0};
    std::atomic<int> open_{0};
    std::atomic<int> pictures_{0};
    std::atomic<int64_t> bytes_{0};

    mutable std::mutex logLock_;  // guards requests_, sentLog_, password_ and the nonce
    std::vector<FakeRequest> requests_;
    std::vector<PictureSent> sentLog_;
    std::string password_;
    std::string nonce_;  // the Digest nonce handed out now
    int nonces_ = 0;     // nonces made after the first
    int staleLeft_ = 0;  // answers still to call stale

    std::mutex threadsLock_;  // guards connectionThreads_
    std::vector<std::thread> connectionThreads_;
    std::thread listener_;
};

}  // namespace tarv::test
