/*
 * Runs a state machine over the coded body, one byte at a time except for chunk data, which is
 * copied in runs. State, remaining size and line counters live in members, so a size line, a line
 * end or a chunk may be split between calls at any byte. Decode goes from size line to data to
 * line end and round again, until a size of 0 leads to the trailer and its blank line ends the
 * body. After that, or after an error, it takes nothing until Reset. IsChunked needs no decoder
 * and works on header text alone.
 */
#include "media/HttpChunkDecoder.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace {

// Returns -1 for anything but a hexadecimal digit, which lets the size state tell a digit from a
// delimiter in one call.
int HexValue(uint8_t c) {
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
}

// Also drops a trailing CR, because IsChunked splits the header at LF and leaves the CR on each
// line. The result still points into the caller's text.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// Folds only ASCII A to Z, so the locale has no say. Comparing the sizes first keeps std::equal
// from reading past the end of b.
bool SameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

}  // namespace

HttpChunkDecoder::HttpChunkDecoder(uint64_t maxChunkBytes) : maxChunkBytes_(maxChunkBytes) {}

// The chunk bound from construction stays in force.
void HttpChunkDecoder::Reset() {
    state_ = State::kSize;
    size_ = 0;
    digits_ = 0;
    lineBytes_ = 0;
    trailerBytes_ = 0;
    error_.clear();
}

// Decode has already stepped past the offending byte, so the count reported includes it. Chunk
// data appended earlier in the same call stays in the output.
HttpChunkDecoder::Result HttpChunkDecoder::Fail(const char* what, size_t at, size_t* used) {
    state_ = State::kError;
    error_ = what;
    *used = at;
    return Result::kError;
}

// Leaves size_ alone, since the data state counts it down: after "1A" and a line end, 26 bytes of
// data are due.
void HttpChunkDecoder::SizeLineDone() {
    lineBytes_ = 0;
    digits_ = 0;
    if (size_ == 0) {
        trailerBytes_ = 0;
        state_ = State::kTrailer;
    } else {
        state_ = State::kData;
    }
}

HttpChunkDecoder::Result HttpChunkDecoder::Decode(const uint8_t* data, size_t length,
                                                  std::vector<uint8_t>* out, size_t* used) {
    *used = 0;
    if (state_ == State::kError) {
        return Result::kError;
    }
    if (state_ == State::kEnd) {
        return Result::kEnd;
    }
    size_t i = 0;
    while (i < length) {
        if (state_ == State::kData) {
            // The minimum is taken in 64 bits and cannot exceed the bytes left, so the cast loses
            // nothing. With size_ 10 and 4 bytes left, 4 are copied and 6 stay due for the next
            // call.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(size_, length - i));
            out->insert(out->end(), data + i, data + i + n);
            i += n;
            size_ -= n;
            // size_ must be back at 0 before the next size line, which builds its number on top of
            // it.
            if (size_ == 0) {
                state_ = State::kDataCr;
            }
            continue;
        }
        const uint8_t c = data[i++];
        // Counts the byte before it is interpreted, so endless extensions, leading zeros or
        // trailers run into a bound whatever they contain.
        switch (state_) {
            case State::kSize:
            case State::kSizeTail:
            case State::kExtension:
            case State::kSizeLf:
                if (++lineBytes_ > kMaxLineBytes) {
                    return Fail("chunk-size line too long", i, used);
                }
                break;
            case State::kTrailer:
            case State::kTrailerLf:
                if (++lineBytes_ > kMaxLineBytes) {
                    return Fail("trailer line too long", i, used);
                }
                // Unlike lineBytes_, this count runs over all trailer lines and their line ends,
                // so many short lines are bounded too.
                if (++trailerBytes_ > kMaxTrailerBytes) {
                    return Fail("trailer too long", i, used);
                }
                break;
            default:
                break;
        }
        switch (state_) {
            case State::kSize: {
                const int v = HexValue(c);
                if (v >= 0) {
                    // Multiplying by 16 would push out the top four bits, so they must be clear.
                    // This matters when the bound is itself close to the 64-bit maximum and the
                    // check below could not catch a wrapped value.
                    if (size_ > (std::numeric_limits<uint64_t>::max() >> 4)) {
                        return Fail("chunk size above the bound", i, used);
                    }
                    size_ = size_ * 16 + static_cast<uint64_t>(v);
                    // Tells a size of "0" from no size at all, as size_ is 0 in both cases.
                    ++digits_;
                    if (size_ > maxChunkBytes_) {
                        return Fail("chunk size above the bound", i, used);
                    }
                } else if (digits_ == 0) {
                    return Fail("malformed chunk size", i, used);
                } else if (c == ' ' || c == '\t') {
                    state_ = State::kSizeTail;
                } else if (c == ';') {
                    state_ = State::kExtension;
                } else if (c == '\r') {
                    state_ = State::kSizeLf;
                } else if (c == '\n') {
                    SizeLineDone();
                } else {
                    return Fail("malformed chunk size", i, used);
                }
                break;
            }
            // Once a blank has ended the number, no further digit is accepted: "1 0" is malformed,
            // not 16.
            case State::kSizeTail:
                if (c == ';') {
                    state_ = State::kExtension;
                } else if (c == '\r') {
                    state_ = State::kSizeLf;
                } else if (c == '\n') {
                    SizeLineDone();
                } else if (c != ' ' && c != '\t') {
                    return Fail("malformed chunk size", i, used);
                }
                break;
            // Extensions are skipped unread; only their length counts.
            case State::kExtension:
                if (c == '\r') {
                    state_ = State::kSizeLf;
                } else if (c == '\n') {
                    SizeLineDone();
                }
                break;
            case State::kSizeLf:
                if (c != '\n') {
                    return Fail("malformed chunk size line (CR without LF)", i, used);
                }
                SizeLineDone();
                break;
            case State::kDataCr:
                if (c == '\r') {
                    state_ = State::kDataLf;
                } else if (c == '\n') {
                    state_ = State::kSize;
                } else {
                    return Fail("chunk data not followed by a line end", i, used);
                }
                break;
            case State::kDataLf:
                if (c != '\n') {
                    return Fail("chunk data not followed by a line end", i, used);
                }
                state_ = State::kSize;
                break;
            // Trailer fields are discarded; only the length of each line matters, since an empty
            // one ends the body.
            case State::kTrailer:
                if (c == '\r') {
                    state_ = State::kTrailerLf;
                    --lineBytes_;  // the line end is not part of the line
                } else if (c == '\n') {
                    // Takes back the count of the LF itself, so 0 means a blank line. For CR LF
                    // alone, each of the two bytes is counted and taken back, which leaves 0; "A:
                    // b" leaves 4 and the trailer goes on.
                    --lineBytes_;
                    if (lineBytes_ == 0) {
                        state_ = State::kEnd;
                        *used = i;
                        return Result::kEnd;
                    }
                    lineBytes_ = 0;
                }
                break;
            case State::kTrailerLf:
                if (c != '\n') {
                    return Fail("malformed trailer line (CR without LF)", i, used);
                }
                --lineBytes_;
                if (lineBytes_ == 0) {
                    state_ = State::kEnd;
                    *used = i;
                    return Result::kEnd;
                }
                lineBytes_ = 0;
                state_ = State::kTrailer;
                break;
            default:
                break;
        }
    }
    *used = i;
    // The input ran out inside the body; the members hold the place where the next call resumes.
    return Result::kMore;
}

// Each matching line overwrites the verdict, so the last Transfer-Encoding line decides. Lines
// without a colon, such as the status line, are passed over.
bool HttpChunkDecoder::IsChunked(std::string_view header) {
    bool chunked = false;
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find('\n', at);
        if (end == std::string_view::npos) {
            end = header.size();
        }
        const std::string_view line = header.substr(at, end - at);
        // For a last line without LF this lands beyond the header's end, which stops the loop
        // before another substr.
        at = end + 1;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos ||
            !SameLetters(Trim(line.substr(0, colon)), "transfer-encoding")) {
            continue;
        }
        // Only the coding after the last comma counts: "gzip, chunked" is chunked, "chunked, gzip"
        // is not.
        std::string_view value = line.substr(colon + 1);
        const size_t comma = value.rfind(',');
        if (comma != std::string_view::npos) {
            value = value.substr(comma + 1);
        }
        chunked = SameLetters(Trim(value), "chunked");
    }
    return chunked;
}
