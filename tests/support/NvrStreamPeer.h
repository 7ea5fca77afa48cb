// A loopback stand-in for an NVR's playback stream service: accepts one connection on
// 127.0.0.1, reads the posted playback request, answers with an HTTP head and then sends
// "8@" stream frames that it builds byte by byte from the wire layout:
//   0-1 "8@", 2 audio bit 0x10 | audio code, 3 0x10, 4-7 payload length L, 8-11 time,
//   12-13 0x05 0x01, 14 frame kind, 15 XOR of bytes 0-14, 18 extension length X,
//   20-23 frame id; then X extension bytes and L payload bytes.
// A video payload starts with a 32-byte sub-header whose byte 3 carries the codec nibble.
//
// Every call runs on the test's thread and blocks at most its time-out.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/LoopbackPeer.h"

namespace tarv::test {

struct StreamFrameSpec {
    bool audio = false;
    uint8_t audioCode = 0;  // audio only: 11 AAC, 3 A-law, 4 mu-law, ...
    uint32_t time = 1704189600;
    uint8_t kind = 1;  // 1 key, 2 other, 3 accepted
    uint32_t frameId = 1;
    std::string extension;  // X bytes (at most 15)
    std::string payload;    // L bytes
    bool badCheck = false;  // write a check byte that is off by one
    // Writes this length instead of the payload's (for hostile headers); 0 keeps the real one.
    uint32_t statedLength = 0;
};

// One frame on the wire.
std::string MakeStreamFrame(const StreamFrameSpec& spec);
// A video payload: 32-byte sub-header with the codec nibble (0xF H.264, 0xB H.265, 0xE MPEG-4,
// 0xD MJPEG, 0xC MxPEG) in the high half of byte 3, then the coded picture.
std::string MakeVideoPayload(uint8_t codecNibble, const std::string& picture);

class NvrStreamPeer {
  public:
    NvrStreamPeer() = default;
    uint16_t Port() const { return peer_.Port(); }
    std::string Host() const { return peer_.Host(); }

    // Accepts the stream's connection and reads until the request's closing tag has arrived;
    // false on time-out.
    bool AcceptRequest(int timeoutMs = 5000);
    // Everything the client has sent on the connection so far.
    const std::string& Received() const { return peer_.Captured(); }
    // Reads whatever else the client sends within the time.
    std::string ReadMore(int timeoutMs) { return peer_.ReadFor(timeoutMs); }
    // The answer's head, as an NVR starts its stream.
    bool SendHead();
    bool Send(const std::string& bytes) { return peer_.Send(bytes); }
    // Bytes that carry no header, so that the stream's parser sees enough data to look at
    // the frames before them.
    bool SendFiller(size_t bytes = 512) { return peer_.Send(std::string(bytes, '\0')); }
    void Close() { peer_.CloseConnection(); }
    bool WaitForClientClose(int timeoutMs = 5000) { return peer_.WaitForClientClose(timeoutMs); }

  private:
    LoopbackTcpPeer peer_;
};

}  // namespace tarv::test
