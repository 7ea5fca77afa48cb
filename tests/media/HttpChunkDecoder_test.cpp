// The chunked transfer coding undone alone: good codings (extensions, trailers, sizes in any
// case and with leading zeros, bare LF line ends) give their data whatever the reads and stop
// at the body's end; a table of hostile codings ends in an error that names the fault, with
// nothing of the broken part handed out and memory bounded; the header test.
#include "media/HttpChunkDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What one run of Decode gathers. The result starts as kMore, so an empty coding, for which no
// read is made, reports a body that has not ended.
struct Decoded {
    HttpChunkDecoder::Result result = HttpChunkDecoder::Result::kMore;
    std::string data;
    size_t used = 0;  // bytes taken over all reads
    std::string error;
};

// Feeds `coded` in reads of `split` bytes (0: all at once) until the body ends or fails.
Decoded Decode(const std::string& coded, size_t split, uint64_t maxChunk = 1 << 20) {
    HttpChunkDecoder decoder(maxChunk);
    Decoded d;
    std::vector<uint8_t> out;
    const size_t step = split == 0 ? coded.size() : split;
    for (size_t at = 0; at < coded.size(); at += step) {
        const size_t n = std::min(step, coded.size() - at);
        size_t used = 0;
        // The same `out` goes into every read and is not cleared here, so comparing it with the
        // whole expected data holds only if the decoder appends.
        d.result =
            decoder.Decode(reinterpret_cast<const uint8_t*>(coded.data()) + at, n, &out, &used);
        d.used += used;
        if (d.result != HttpChunkDecoder::Result::kMore) {
            break;
        }
        // The loop moves on by whole steps, not by `used`. A kMore that left bytes behind would
        // lose them, so the decoder has to keep a half-read line or a lone CR in its own state.
        EXPECT_EQ(used, n);
    }
    d.data.assign(out.begin(), out.end());
    d.error = decoder.Error();
    return d;
}

TEST(HttpChunkDecoder, GoodCodingsGiveTheirDataInAnyReads) {
    struct Case {
        const char* name;
        std::string coded;
        std::string data;
        bool ends;
    };
    // 70000 is 0x11170, the size written in its case below, and stays under Decode's default bound
    // of 1 << 20 (1048576).
    const std::string big(70000, 'b');
    const Case cases[] = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello", true},
        {"several chunks", "3\r\nabc\r\n1\r\nd\r\n2\r\nef\r\n0\r\n\r\n", "abcdef", true},
        {"upper and lower case", "A\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n",
         "0123456789abcdefghij", true},
        {"leading zeros", "0000004\r\nwxyz\r\n000\r\n\r\n", "wxyz", true},
        {"extensions", "4;name=value;q=\"a;b\"\r\nwxyz\r\n0;last\r\n\r\n", "wxyz", true},
        {"blanks before an extension", "4 \t;x\r\nwxyz\r\n0 \r\n\r\n", "wxyz", true},
        {"trailer lines", "2\r\nhi\r\n0\r\nX-Sum: 12\r\nX-Other: y\r\n\r\n", "hi", true},
        {"bare LF line ends", "2\nhi\n0\nX: 1\n\n", "hi", true},
        {"data holding CR LF", "6\r\n\r\n\r\n\r\n\r\n0\r\n\r\n", "\r\n\r\n\r\n", true},
        {"a large chunk", "11170\r\n" + big + "\r\n0\r\n\r\n", big, true},
        {"a body that goes on", "3\r\nabc\r\n4\r\nde", "abcde", false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // One byte a read puts a boundary between CR and LF and inside each size of several
        // digits; 2 and 7 move the boundaries elsewhere, and 0 makes the decoder stop by itself in
        // the middle of a single read.
        for (size_t split : {size_t{0}, size_t{1}, size_t{2}, size_t{7}}) {
            SCOPED_TRACE(split);
            // Bytes behind the body belong to what follows: they are left.
            const Decoded d = Decode(t.ends ? t.coded + "HTTP/1.1 200 OK\r\n" : t.coded, split);
            EXPECT_EQ(d.data, t.data);
            if (t.ends) {
                EXPECT_EQ(d.result, HttpChunkDecoder::Result::kEnd);
                EXPECT_EQ(d.used, t.coded.size());
            } else {
                // The open body still gives "de" of its four-byte chunk: data goes out as it
                // comes, without waiting for the chunk to be complete.
                EXPECT_NE(d.result, HttpChunkDecoder::Result::kEnd);
            }
        }
    }
}

TEST(HttpChunkDecoder, HostileCodingsFailNamingTheFault) {
    struct Case {
        const char* name;
        std::string coded;
        std::string error;  // a part of the error text
        std::string data;   // what came out before the fault
    };
    // The bound passed below is 0xFFFFF (1048575), so 100001 in hex, 1048577, is just over it. A 1
    // with sixteen zeros is 2 to the 64th: kept in 64 bits without a check it would wrap to 0 and
    // pass for the last chunk.
    const Case cases[] = {
        {"a size above the bound", "100001\r\n", "above the bound", ""},
        {"a size of twenty digits", "FFFFFFFFFFFFFFFFFFFF\r\n", "above the bound", ""},
        {"a size that overflows 64 bits", "1" + std::string(16, '0') + "\r\n", "above the bound",
         ""},
        {"no digits", "\r\nab\r\n", "malformed chunk size", ""},
        {"a sign", "-4\r\nabcd\r\n", "malformed chunk size", ""},
        {"a plus sign", "+4\r\nabcd\r\n", "malformed chunk size", ""},
        {"0x in front", "0x4\r\nabcd\r\n", "malformed chunk size", ""},
        {"a blank in front", " 4\r\nabcd\r\n", "malformed chunk size", ""},
        {"a letter behind", "4g\r\nabcd\r\n", "malformed chunk size", ""},
        {"digits after a blank", "4 4\r\nabcd\r\n", "malformed chunk size", ""},
        {"a CR without LF", "4\rabcd\r\n", "CR without LF", ""},
        {"a size line that never ends", "4;" + std::string(5000, 'e'), "line too long", ""},
        {"zeros without end", std::string(5000, '0'), "line too long", ""},
        {"data longer than its size", "2\r\nabc\r\n", "not followed by a line end", "ab"},
        {"data with a CR but no LF", "2\r\nab\rX", "not followed by a line end", "ab"},
        {"a second chunk that lies", "2\r\nab\r\n1\r\ncd\r\n", "not followed by a line end", "abc"},
        {"a trailer line that never ends", "0\r\nX: " + std::string(5000, 't'),
         "trailer line too long", ""},
        {"trailers without end",
         [] {
             // Each line is 53 bytes with its CR LF. 2000 of them make 106000 bytes, so this case
             // needs a limit on the trailer as a whole, apart from the one on a single line.
             std::string s = "0\r\n";
             for (int i = 0; i < 2000; ++i) {
                 s += "X-Trailer: " + std::string(40, 't') + "\r\n";
             }
             return s;
         }(),
         "trailer too long", ""},
        {"a trailer CR without LF", "0\r\nX: 1\rY", "CR without LF", ""},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        for (size_t split : {size_t{0}, size_t{1}, size_t{3}}) {
            SCOPED_TRACE(split);
            // A proper last chunk follows each fault. A decoder that went on past the fault could
            // reach it and report kEnd; the 5000 zeros, for one, would simply read as a size of 0.
            const Decoded d = Decode(t.coded + "0\r\n\r\n", split, 0xFFFFF);
            EXPECT_EQ(d.result, HttpChunkDecoder::Result::kError);
            EXPECT_NE(d.error.find(t.error), std::string::npos) << d.error;
            // The same output is wanted for each split, so bytes in front of the fault must come
            // out even when one read holds both.
            EXPECT_EQ(d.data, t.data);
        }
    }
    // An error is final: nothing more is taken until a reset.
    HttpChunkDecoder decoder;
    std::vector<uint8_t> out;
    // Not 0 from the start, so the 0 checked below must have been written by the decoder.
    size_t used = 7;
    const std::string bad = "zz\r\n";
    const std::string good = "1\r\na\r\n0\r\n\r\n";
    EXPECT_EQ(decoder.Decode(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), &out, &used),
              HttpChunkDecoder::Result::kError);
    EXPECT_TRUE(decoder.Failed());
    EXPECT_EQ(
        decoder.Decode(reinterpret_cast<const uint8_t*>(good.data()), good.size(), &out, &used),
        HttpChunkDecoder::Result::kError);
    EXPECT_EQ(used, 0u);
    decoder.Reset();
    EXPECT_EQ(
        decoder.Decode(reinterpret_cast<const uint8_t*>(good.data()), good.size(), &out, &used),
        HttpChunkDecoder::Result::kEnd);
    // `out` was not cleared after the two failed calls, so a single "a" also shows that they added
    // nothing.
    EXPECT_EQ(std::string(out.begin(), out.end()), "a");
}

// Chunked counts only at the end of the list, since the coding applied last is undone first. Names
// match in any case, with or without blanks around the value, but as a whole: X-Transfer-Encoding
// is another field.
TEST(HttpChunkDecoder, AHeaderSaysChunkedWhenItIsTheLastCoding) {
    const std::pair<const char*, bool> cases[] = {
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding:CHUNKED\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding:  gzip, chunked \r\n\r\n", true},
        {"HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n", true},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Type: text/chunked\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false},
    };
    for (const auto& [header, chunked] : cases) {
        EXPECT_EQ(HttpChunkDecoder::IsChunked(header), chunked) << header;
    }
}

}  // namespace
