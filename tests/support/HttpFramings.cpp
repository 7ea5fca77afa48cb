/*
 * Builds the bytes that fake cameras send: a reply header plus a list of body units, usually one
 * per picture or video packet, with any audio for that moment in the same unit. Audio is cut from
 * one buffer at a running offset that wraps, so a short recording serves any number of pictures.
 * Further functions recode such a reply and its units as chunked transfer coding. Nothing keeps
 * state between calls.
 */
#include "tests/support/HttpFramings.h"

#include <algorithm>
#include <cstdio>

namespace tarv::test {

namespace {

// The dashes are part of the boundary parameter itself, and the parts repeat this string with no
// further dashes.
const char* const kBoundary = "--camboundary";

// Wraps at the end: from 8 with n 4 in a 10-byte buffer takes bytes 8, 9, 0, 1. The buffer must
// not be empty unless n is 0.
std::string Slice(const Bytes& b, size_t from, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += static_cast<char>(b[(from + i) % b.size()]);
    }
    return out;
}

std::string Le32(uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return out;
}

}  // namespace

std::string AsText(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// The parts carry no length, so a receiver has to find each picture's end from the data or the
// next boundary.
FramedStream JpegScanStream(const std::vector<Bytes>& jpegs) {
    FramedStream s;
    s.reply = std::string("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=") +
              kBoundary + "\r\n\r\n";
    for (const auto& j : jpegs) {
        s.units.push_back(std::string(kBoundary) + "\r\nContent-Type: image/jpeg\r\n\r\n" +
                          AsText(j) + "\r\n");
    }
    return s;
}

// The number follows spelling directly, so spelling must bring the header name, the colon and any
// space.
FramedStream ContentLengthStream(const std::vector<Bytes>& jpegs, const std::string& spelling) {
    FramedStream s;
    s.reply = std::string("HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=") +
              kBoundary + "\r\n\r\n";
    for (const auto& j : jpegs) {
        s.units.push_back(std::string(kBoundary) + "\r\nContent-Type: image/jpeg\r\n" + spelling +
                          std::to_string(j.size()) + "\r\n\r\n" + AsText(j) + "\r\n");
    }
    return s;
}

std::string MxpegAudioBlock(const std::string& samples) {
    // Counts everything after the two marker bytes: the length field itself (2), the tag (4), 8
    // zero bytes, the samples and 8 closing bytes. 800 samples give 822, sent as 03 36. The field
    // has 16 bits, so at most 65513 samples fit.
    const size_t field = samples.size() + 22;
    std::string block = "\xFF\xED";
    block += static_cast<char>((field >> 8) & 0xFF);
    block += static_cast<char>(field & 0xFF);
    // The explicit length keeps the tag's final zero byte, which a plain literal would lose.
    block += std::string("MXF\0", 4) + std::string(8, '\0');
    block += samples;
    block += std::string(8, '\x11');
    return block;
}

FramedStream MxpegStream(const std::vector<Bytes>& jpegs, const Bytes& alaw,
                         size_t samplesPerPicture) {
    FramedStream s;
    s.reply = std::string("HTTP/1.1 200 OK\r\nContent-type: multipart/x-mixed-replace; boundary=") +
              kBoundary + "\r\n\r\n";
    size_t at = 0;
    for (const auto& j : jpegs) {
        // The audio block sits behind the picture inside the same part, and Content-Length covers
        // both.
        const std::string body = AsText(j) + MxpegAudioBlock(Slice(alaw, at, samplesPerPicture));
        at += samplesPerPicture;
        s.units.push_back(std::string(kBoundary) + "\r\nContent-Type: image/jpeg\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                          "\r\n");
    }
    return s;
}

// Packets go out bare, with no boundary lines, even where the reply header names a boundary.
FramedStream H264Stream(const std::vector<Bytes>& packets, bool mp4vEs) {
    FramedStream s;
    s.reply = mp4vEs ? "HTTP/1.1 200 OK\r\nContent-Type: video/mp4v-es\r\n\r\n"
                     : "HTTP/1.1 200 OK\r\nContent-Type: video/h264; boundary=frame\r\n\r\n";
    for (const auto& p : packets) {
        s.units.push_back(AsText(p));
    }
    return s;
}

FramedStream H264PartsStream(const std::vector<Bytes>& packets) {
    FramedStream s;
    s.reply = std::string("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=") +
              kBoundary + "\r\n\r\n";
    for (const auto& p : packets) {
        s.units.push_back(std::string(kBoundary) + "\r\nContent-Type: video/h264\r\n" +
                          "Content-Length: " + std::to_string(p.size()) + "\r\n\r\n" + AsText(p) +
                          "\r\n");
    }
    return s;
}

FramedStream Mpeg4Stream(const std::vector<Bytes>& packets) {
    FramedStream s;
    s.reply = "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg; boundary=frame\r\n\r\n";
    for (const auto& p : packets) {
        s.units.push_back(AsText(p));
    }
    return s;
}

std::string InterleavedPacket(uint8_t second, const std::string& payload, uint16_t sequence) {
    // The length counts the 12 RTP header bytes too: a 160-byte payload gives 172, sent high byte
    // first as 00 AC.
    const size_t length = payload.size() + 12;
    std::string out = "$";
    out += '\0';
    out += static_cast<char>((length >> 8) & 0xFF);
    out += static_cast<char>(length & 0xFF);
    // RTP version 2 with no padding, extension or contributing sources; the next byte holds the
    // marker bit and payload type, so 0xE0 is the marker with type 96.
    out += '\x80';
    out += static_cast<char>(second);
    out += static_cast<char>(sequence >> 8);
    out += static_cast<char>(sequence & 0xFF);
    out += std::string(8, '\x05');  // time stamp and source
    return out + payload;
}

FramedStream InterleavedRtpStream(const std::vector<Bytes>& mpeg4, const Bytes& g726,
                                  size_t g726Per) {
    FramedStream s;
    s.reply = "HTTP/1.1 200 OK\r\nContent-type: video/x-pcc-nwc-rtp\r\n\r\n";
    size_t at = 0;
    // Video and audio share one counter: with audio, video packets get 0, 2, 4 and audio packets
    // 1, 3, 5.
    uint16_t sequence = 0;
    for (const auto& p : mpeg4) {
        std::string unit = InterleavedPacket(0xE0, AsText(p), sequence++);
        // Without audio the unit is video alone; the test also keeps Slice from dividing by a zero
        // size.
        if (!g726.empty()) {
            unit += InterleavedPacket(0xE3, Slice(g726, at, g726Per), sequence++);
            at += g726Per;
        }
        s.units.push_back(unit);
    }
    return s;
}

// The payload follows a 56-byte head: tag 4, type 4, filler 44, size 4. The size counts the
// payload only, and tag must have at least four characters.
std::string BinaryRecord(const char* tag, uint32_t frameType, const std::string& payload) {
    std::string record(tag, 4);
    record += Le32(frameType);
    record += std::string(44, '\x07');
    record += Le32(static_cast<uint32_t>(payload.size()));
    return record + payload;
}

FramedStream BinaryRecordStream(const std::vector<Bytes>& h264, const std::vector<bool>& keys,
                                const Bytes& pcmu, size_t pcmuPer, bool serverPdr,
                                bool audioHeader) {
    FramedStream s;
    s.reply = serverPdr ? "HTTP/1.1 200 OK\r\nServer: PDR\r\nContent-Type: video/x-records\r\n\r\n"
                        : "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
    size_t at = 0;
    for (size_t i = 0; i < h264.size(); ++i) {
        // Packets beyond the end of keys count as non-key.
        const bool key = i < keys.size() && keys[i];
        std::string unit = BinaryRecord(key ? "H26I" : "H26P", key ? 1 : 0, AsText(h264[i]));
        if (!pcmu.empty()) {
            const std::string samples = Slice(pcmu, at, pcmuPer);
            at += pcmuPer;
            // The optional 8 zero bytes belong to the payload, so 160 samples make a record size
            // of 168.
            unit += BinaryRecord("MP4U", 1, (audioHeader ? std::string(8, '\0') : "") + samples);
        }
        s.units.push_back(unit);
    }
    return s;
}

std::string ChunkedReply(const std::string& reply) {
    const size_t line = reply.find("\r\n");
    if (line == std::string::npos) {
        return reply;
    }
    std::string out = reply;
    // Goes right after the status line; the body must then be sent through Chunks and ended with
    // LastChunk. A reply without a line end is returned unchanged.
    out.insert(line + 2, "Transfer-Encoding: chunked\r\n");
    return out;
}

std::string Chunks(const std::string& body, const std::vector<size_t>& edges, int style) {
    std::string out;
    size_t from = 0;
    auto chunk = [&](size_t to) {
        // An empty chunk would have size 0, which ends a chunked body, so edges at 0 and repeated
        // edges are skipped. A 10-byte body with edges 4, 4, 0, 12 becomes chunks of 4 and 6.
        if (to <= from) {
            return;
        }
        char size[32];
        // Style 1 pads the size, uses capitals and adds an extension with a quoted semicolon: 26
        // bytes read 0000001A here and 1a otherwise.
        if (style == 1) {
            std::snprintf(size, sizeof size, "%08zX ;ext=\"a;b\"", to - from);
        } else {
            std::snprintf(size, sizeof size, "%zx", to - from);
        }
        out += std::string(size) + "\r\n" + body.substr(from, to - from) + "\r\n";
        from = to;
    };
    std::vector<size_t> sorted = edges;
    std::sort(sorted.begin(), sorted.end());
    for (size_t edge : sorted) {
        if (edge < body.size()) {
            chunk(edge);
        }
    }
    // Sends what lies behind the last edge. An empty body gives no output, and the closing chunk
    // is left to LastChunk.
    chunk(body.size());
    return out;
}

// Each trailer line must end with CRLF; without a trailer this is the plain end of a chunked body.
std::string LastChunk(const std::string& trailer) {
    return "0\r\n" + trailer + "\r\n";
}

size_t UnitHeadSpan(const std::string& unit, size_t plain) {
    // True only when the unit starts with a boundary; the span then runs through the part header's
    // blank line. Other units get plain, capped at their size.
    if (unit.rfind("--", 0) == 0) {
        const size_t blank = unit.find("\r\n\r\n");
        if (blank != std::string::npos) {
            return blank + 4;
        }
    }
    return std::min(plain, unit.size());
}

}  // namespace tarv::test
