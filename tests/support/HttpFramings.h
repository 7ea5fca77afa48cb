// The byte streams of the HTTP camera framings, built around what FFmpeg's encoders made:
// the reply header a camera sends, then one unit per picture (with the audio that goes with
// it), as the fake HTTP camera serves them and as the receiver's parser is fed in tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarv::test {

struct FramedStream {
    std::string reply;               // up to and including the blank line
    std::vector<std::string> units;  // one per picture, served in turn
};

using Bytes = std::vector<uint8_t>;

std::string AsText(const Bytes& b);

// Multipart JPEG parts scanned from start to end marker (makes 23, 57, 61).
FramedStream JpegScanStream(const std::vector<Bytes>& jpegs);
// Content-Length framing: each part's length under `spelling` ("Content-length :",
// "Content-Lenght :", "Content-length: ", "Content-Length: " or "DataLen: ").
FramedStream ContentLengthStream(const std::vector<Bytes>& jpegs, const std::string& spelling);
// MxPEG: each part holds a JPEG and, behind its end marker, an audio block (FF ED, length,
// 12 header bytes, the A-law samples, 8 closing bytes); samplesPerPicture bytes of `alaw`
// go with each picture.
FramedStream MxpegStream(const std::vector<Bytes>& jpegs, const Bytes& alaw,
                         size_t samplesPerPicture);
std::string MxpegAudioBlock(const std::string& samples);
// H.264 Annex B packets as a byte stream: behind "video/h264" with a boundary parameter, or
// behind "video/mp4v-es" (started without a boundary).
FramedStream H264Stream(const std::vector<Bytes>& packets, bool mp4vEs);
// H.264 in multipart parts of type video/h264.
FramedStream H264PartsStream(const std::vector<Bytes>& packets);
// MPEG-4 Part 2 packets as a byte stream behind "video/mpeg" with a boundary parameter.
FramedStream Mpeg4Stream(const std::vector<Bytes>& packets);
// RTP packets interleaved behind "$" 00 and a 16-bit length: each MPEG-4 packet in one
// packet 80 E0, and g726Per of the G.726 bytes in a packet 80 E3 after each.
FramedStream InterleavedRtpStream(const std::vector<Bytes>& mpeg4, const Bytes& g726,
                                  size_t g726Per);
std::string InterleavedPacket(uint8_t second, const std::string& payload, uint16_t sequence);
// Binary frame records: "H26I" (key) or "H26P" records for each H.264 packet, and "MP4U"
// records of pcmuPer mu-law bytes after each (make 29: an 8-byte audio header first), behind
// a reply that says "octet-stream" or "Server: PDR".
FramedStream BinaryRecordStream(const std::vector<Bytes>& h264, const std::vector<bool>& keys,
                                const Bytes& pcmu, size_t pcmuPer, bool serverPdr,
                                bool audioHeader);
std::string BinaryRecord(const char* tag, uint32_t frameType, const std::string& payload);

// The chunked transfer coding, as a server that sends every reply chunked writes it.
// The reply header with "Transfer-Encoding: chunked" behind its status line.
std::string ChunkedReply(const std::string& reply);
// `body` as chunks: a chunk ends at each offset of `edges` (in any order; 0, repeats and
// offsets past the end are skipped) and at the body's end. Style 0 writes plain lower-case
// sizes; style 1 upper-case sizes with leading zeros, a blank and a chunk extension.
std::string Chunks(const std::string& body, const std::vector<size_t>& edges, int style = 0);
// The last chunk, the trailer lines given (each ending in CR LF) and the closing blank line.
std::string LastChunk(const std::string& trailer = "");
// Where a unit's boundary and part header end: behind the first blank line when the unit
// begins with "--", else its first `plain` bytes (a record or packet header).
size_t UnitHeadSpan(const std::string& unit, size_t plain = 64);

}  // namespace tarv::test
