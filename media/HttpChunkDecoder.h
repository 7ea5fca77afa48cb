// Undoes the chunked transfer coding of an HTTP/1.1 message body, read by read: each chunk's
// size line (hexadecimal size, optional blanks and chunk extensions, CR LF), its data and the
// CR LF behind it, up to the last chunk (size 0), its trailer lines and the closing blank line.
// A bare LF is taken as a line end as well.
//
// Contract:
// - One decoder per message body; Reset starts the next one. Not thread-safe: the caller's
//   thread (the receive thread) is the only one that feeds it.
// - Every length from the peer is bounded: a chunk larger than the bound given at construction,
//   a size line (with its extensions) or a trailer line longer than kMaxLineBytes, trailers
//   longer than kMaxTrailerBytes, a size that is no hexadecimal number, or chunk data not
//   followed by a line end is an error. An error is final: the body cannot be resynchronised,
//   and Error() says what was wrong.
// - Decode appends only chunk data to the output and keeps no bytes of its own: a chunk split
//   over reads is handed out piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class HttpChunkDecoder {
  public:
    static constexpr size_t kMaxLineBytes = 4096;
    static constexpr size_t kMaxTrailerBytes = 64 * 1024;
    static constexpr uint64_t kDefaultMaxChunkBytes = 16 * 1024 * 1024;

    enum class Result {
        kMore,   // all bytes given were taken; the body goes on
        kEnd,    // the body ended: `used` bytes were taken, the rest belongs to what follows
        kError,  // the coding is broken (see Error())
    };

    explicit HttpChunkDecoder(uint64_t maxChunkBytes = kDefaultMaxChunkBytes);

    // Takes bytes of the coded body, appends the chunk data among them to `out` and sets
    // `used` to the bytes taken (all of them unless the body ended or an error was found).
    Result Decode(const uint8_t* data, size_t length, std::vector<uint8_t>* out, size_t* used);
    void Reset();
    bool Ended() const { return state_ == State::kEnd; }
    bool Failed() const { return state_ == State::kError; }
    const std::string& Error() const { return error_; }

    // True when a message header names chunked as its final transfer coding
    // ("Transfer-Encoding: ..., chunked"; names and values in any case).
    static bool IsChunked(std::string_view header);

  private:
    enum class State {
        kSize,       // hexadecimal digits of a size line
        kSizeTail,   // blanks after the digits, before ';' or the line end
        kExtension,  // a chunk extension, up to the line end
        kSizeLf,     // CR seen at the end of a size line
        kData,
        kDataCr,  // the line end behind the data
        kDataLf,
        kTrailer,    // a trailer line (or the closing blank line)
        kTrailerLf,  // CR seen in a trailer line
        kEnd,
        kError,
    };
    Result Fail(const char* what, size_t at, size_t* used);
    // Ends a size line: the data follows, or, for size 0, the trailer.
    void SizeLineDone();

    uint64_t maxChunkBytes_;
    State state_ = State::kSize;
    uint64_t size_ = 0;     // the chunk size read so far, then the data still to come
    size_t digits_ = 0;     // digits of the size line
    size_t lineBytes_ = 0;  // bytes of the current size or trailer line
    size_t trailerBytes_ = 0;
    std::string error_;
};
