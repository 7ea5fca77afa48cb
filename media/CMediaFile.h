// Random-access reader of one recording: a local file, a recording on a web server read with
// HTTP byte ranges, or a remote recording held whole in memory when the server does not serve
// ranges.
//
// Contract:
// - One thread at a time uses an object (the parser, one pass of the file-list mode, one
//   preview); there is no lock inside.
// - Positions and the length are 64-bit; files of 4 GiB and more are read whole.
// - Remote mode: the first request asks for bytes 0-8 with a Range header. A 206 reply puts the
//   reader in ranged mode, the length taken from the reply's Content-Range total. A 200 reply
//   (the server ignored Range) is taken whole as the memory copy, as is the reply of a second
//   plain request after any other status (416 and the like). The memory copy is bounded by
//   kMaxMemoryCopy; a longer recording fails to open rather than exhausting memory.
// - Every request of one object goes out on one libcurl easy handle, so the connection is kept
//   alive between reads. No proxy is taken from the environment.
// - A URL is sent escaped: bytes that may not stand in a URL (a blank in a folder name) become
//   "%XX", escapes already present are kept. Path() gives the text as the caller passed it.
// - Redirects are followed, at most kMaxRedirects in a row and only to http and https; once the
//   open has found where the recording is, later reads ask there directly.
// - Read never writes more than the count asked for and never past the length; it returns the
//   bytes delivered. Bytes it could not deliver stay as the caller left them.
// - A read that fails (a remote read without its range: no connection, an error status, a
//   reply of other bytes; a local read error) is remembered: ReadFailed() is true from then on
//   and later reads deliver nothing without asking the server again, so a walk over the file
//   can stop instead of sending one request per position. Open and Close clear it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CMediaFile {
  public:
    enum class Mode { Closed, Local, Memory, Ranged };

    // Largest remote recording read whole into memory (1 GiB).
    static constexpr int64_t kMaxMemoryCopy = int64_t{1} << 30;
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
    // True for a recording read over HTTP (ranged or held in memory).
    bool IsRemote() const { return mode_ == Mode::Memory || mode_ == Mode::Ranged; }
    const std::string& Path() const { return path_; }
    // True once a read has failed; see the contract above.
    bool ReadFailed() const { return readFailed_; }

    // Per-phase HTTP time-outs: connect, and the time without progress that ends a transfer.
    void SetHttpTimeouts(long connectMs, long stallSeconds);

  private:
    struct Http;
    bool OpenLocal(const std::string& path);
    bool OpenRemote(const std::string& url);
    size_t ReadRanged(int64_t position, uint8_t* dst, size_t count);

    Mode mode_ = Mode::Closed;
    std::string path_;
    int64_t length_ = 0;
    bool readFailed_ = false;
    int fd_ = -1;
    std::vector<uint8_t> memory_;  // the whole recording in memory mode
    std::unique_ptr<Http> http_;   // the kept-alive easy handle of a remote recording
    long connectTimeoutMs_ = 5000;
    long stallTimeoutSeconds_ = 10;
};

// True when the path names a remote recording ("http://" or "https://", any letter case).
bool IsHttpPath(const std::string& path);

// A new open reader, or null when the path is empty or the open fails.
std::unique_ptr<CMediaFile> OpenMediaFile(const std::string& path, const char* mode = "rb");
