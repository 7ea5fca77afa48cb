// Undoes chunked transfer coding from fuzzed bytes. The first byte picks the chunk bound (a
// small one, so the bound is met); the rest is cut into reads, each preceded by a 16-bit
// length (cut to what is left). The same bytes decoded in one read must give the same data,
// the same end and the same bytes taken: a split never changes what comes out.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/HttpChunkDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    static const uint64_t kBounds[] = {1, 15, 16, 255, 4096, 65536, 1 << 24, UINT64_MAX};
    const uint64_t bound = kBounds[data[0] & 7];
    HttpChunkDecoder pieces(bound);
    std::vector<uint8_t> coded;
    std::vector<uint8_t> out;
    size_t taken = 0;
    HttpChunkDecoder::Result result = HttpChunkDecoder::Result::kMore;
    size_t at = 1;
    while (at + 2 <= size) {
        size_t n = (size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        if (n > size - at) {
            n = size - at;
        }
        // A copy of exactly the read, so any access past it is caught.
        const std::vector<uint8_t> read(data + at, data + at + n);
        coded.insert(coded.end(), read.begin(), read.end());
        at += n;
        size_t used = 0;
        const size_t before = out.size();
        result = pieces.Decode(read.data(), read.size(), &out, &used);
        if (used > read.size() || out.size() - before > used) {
            __builtin_trap();
        }
        taken += used;
        if (result != HttpChunkDecoder::Result::kMore) {
            break;
        }
    }
    HttpChunkDecoder whole(bound);
    std::vector<uint8_t> wholeOut;
    size_t wholeUsed = 0;
    const HttpChunkDecoder::Result wholeResult =
        whole.Decode(coded.data(), coded.size(), &wholeOut, &wholeUsed);
    if (wholeResult != result || wholeOut != out ||
        (result == HttpChunkDecoder::Result::kEnd && wholeUsed != taken)) {
        __builtin_trap();
    }
    return 0;
}
