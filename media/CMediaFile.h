// Random-access reader of one recording: a local file, a recording on a web server read with
// HTTP byte ranges, or one read forward as a stream, through a bounded window, when the server
// does not serve ranges.
//
// Contract:
// - One thread at a time uses an object (the parser, one pass of the file-list mode, one
//   preview); there is no lock inside.
// - Positions and the length are 64-bit; files of 4 GiB and more are read whole.
// - Remote mode: the first request asks for bytes 0-8 with a Range header. A 206 reply puts the
//   reader in ranged mode, the length taken from the reply's Content-Range total. A 200 reply
//   (the server ignored Range), or the reply of a second plain request after any other status
//   (416 and the like), puts it in streamed mode: the reply is read forward as the reads need
//   it, and only a window of it is held (kMaxHeldBytes in blocks of kBlockBytes, the first
//   block always among them); a read behind the window asks for the recording again from its
//   start. A streamed recording's length is the reply's Content-Length; a reply without one
//   must end within kMaxHeldBytes, or the open fails (neither ranges nor an end).
// - Every request of one object goes out on one libcurl easy handle, so the connection is kept
//   alive between reads. No proxy is taken from the environment.
// - A URL is sent escaped: bytes that may not stand in a URL (a blank in a folder name) become
//   "%XX", escapes already present are kept. Path() gives the text as the caller passed it.
// - Redirects are followed, at most kMaxRedirects in a row and only to http and https; once the
//   open has found where the recording is, later reads ask there directly.
// - Limits (SetLimits): the owner's cancel token and a deadline end any transfer at once, the
//   waits for a silent or trickling server included; the transfer then fails and Interrupted()
//   is true until the next Open. Without limits a transfer ends only by the per-phase
//   time-outs (connecting, and a stretch without progress).
// - Read never writes more than the count asked for and never past the length; it returns the
//   bytes delivered. Bytes it could not deliver stay as the caller left them.
// - A read that fails (a remote read without its range: no connection, an error status, a
//   reply of other bytes, an interrupted transfer; a local read error) is remembered:
//   ReadFailed() is true from then on and later reads deliver nothing without asking the
//   server again, so a walk over the file can stop instead of sending one request per
//   position. Open and Close clear it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CancelToken;

// What ends the network waits of a remote recording early: the cancel token of the player that
// reads it (a stop, a destruction) and the deadline of the open it belongs to.
struct RemoteLimits {
    CancelToken* cancel = nullptr;  // not owned; may be null
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

    // True once the token is cancelled or the deadline has passed.
    bool Over() const;
};

class CMediaFile {
  public:
    enum class Mode { Closed, Local, Streamed, Ranged };

    // Streamed mode holds the recording in blocks of this size...
    static constexpr size_t kBlockBytes = 256 * 1024;
    // ...and never more than this of it (the block being received included): enough for the
    // headers, the index reads of the parser (which go forward) and a window of frames, and
    // small enough for sixteen panes to play from servers without ranges at once.
    static constexpr size_t kMaxHeldBytes = 8 * 1024 * 1024;
    // Redirects followed in a row before an open gives up.
    static constexpr long kMaxRedirects = 5;

    CMediaFile();
    ~CMediaFile();
    CMediaFile(const CMediaFile&) = delete;
    CMediaFile& operator=(const CMediaFile&) = delete;

    // Opens a local path or an "http://" / "https://" URL. True when a non-zero length is known.
    // The mode text is accepted for the callers' sake ("rb"); reading is always binary.
    bool Open(const std::string& path, const char* mode = "rb");
    // Copies up to count bytes at position into dst; returns the bytes delivered.
    size_t Read(int64_t position, void* dst, size_t count);
    // Releases whatever is open; safe to call twice.
    void Close();

    int64_t Length() const { return length_; }
    Mode GetMode() const { return mode_; }
    // True for a recording read over HTTP (ranged or streamed).
    bool IsRemote() const { return mode_ == Mode::Streamed || mode_ == Mode::Ranged; }
    const std::string& Path() const { return path_; }
    // True once a read has failed; see the contract above.
    bool ReadFailed() const { return readFailed_; }
    // True when a transfer since the last Open was ended by the limits.
    bool Interrupted() const { return interrupted_; }
    // Bytes of a streamed recording held in memory now (0 in the other modes).
    size_t BytesHeld() const;

    // Per-phase HTTP time-outs: connect, and the time without progress that ends a transfer.
    void SetHttpTimeouts(long connectMs, long stallSeconds);
    // Limits of the transfers from now on (see the contract above).
    void SetLimits(const RemoteLimits& limits) { limits_ = limits; }

  private:
    struct Http;
    struct Block {
        std::vector<uint8_t> bytes;
        uint64_t lastUse = 0;
    };
    bool OpenLocal(const std::string& path);
    bool OpenRemote(const std::string& url);
    bool StartStream(bool viaProbe);
    size_t ReadRanged(int64_t position, uint8_t* dst, size_t count);
    size_t ReadStreamed(int64_t position, uint8_t* dst, size_t count);
    bool FetchBlock(int64_t index);
    // The transfer's body bytes in streamed mode, and the end of its transfer.
    size_t OnStreamBytes(const char* data, size_t len);
    void OnStreamEnd();
    void CommitFill();
    const Block* FindBlock(int64_t index);

    Mode mode_ = Mode::Closed;
    std::string path_;
    int64_t length_ = 0;  // streamed: -1 while an open reads a reply without Content-Length
    bool readFailed_ = false;
    bool interrupted_ = false;
    int fd_ = -1;
    std::unique_ptr<Http> http_;  // the kept-alive easy handle of a remote recording
    long connectTimeoutMs_ = 5000;
    long stallTimeoutSeconds_ = 10;
    RemoteLimits limits_;

    // Streamed mode: the blocks held, the block being received and where the stream stands.
    std::map<int64_t, Block> blocks_;
    std::vector<uint8_t> fill_;
    int64_t streamPos_ = 0;       // body bytes the current transfer has delivered
    int64_t targetBlock_ = 0;     // the block the reads wait for; blocks far behind it are not kept
    bool keepAllBlocks_ = false;  // while an open reads a reply of unknown length
    uint64_t useClock_ = 0;
};

// True when the path names a remote recording ("http://" or "https://", any letter case).
bool IsHttpPath(const std::string& path);

// A new open reader, or null when the path is empty or the open fails.
std::unique_ptr<CMediaFile> OpenMediaFile(const std::string& path, const char* mode = "rb");
