// A scripted RTSP camera for exchanges GStreamer's server cannot be made to produce (refusals
// in a loop, repeated challenges, 461, bad replies, hostile interleaved data): a loopback TCP
// peer that reads the client's requests one by one and sends exactly what the test writes.
//
// Contract: every call runs on the test's thread and blocks at most its time-out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/LoopbackPeer.h"

namespace tarv::test {

class ScriptedRtspPeer {
  public:
    explicit ScriptedRtspPeer(bool ipv6 = false) : peer_(ipv6) {}

    uint16_t Port() const { return peer_.Port(); }
    std::string Host() const { return peer_.Host(); }
    LoopbackTcpPeer& Peer() { return peer_; }
    bool Accept(int timeoutMs = 5000);
    // The next request through its blank line, passing over interleaved packets the client
    // sent (receiver reports); empty when none came within the time-out.
    std::string NextRequest(int timeoutMs = 5000);
    // Interleaved packets the client sent, as read so far.
    int InterleavedPackets() const { return interleaved_; }
    bool Send(const std::string& bytes) { return peer_.Send(bytes); }

    static std::string Method(const std::string& request);
    static int CSeq(const std::string& request);
    // The value of a header (first match, name without regard to case); empty when absent.
    static std::string Header(const std::string& request, const std::string& name);
    // "RTSP/1.0 <status>" with the request's CSeq, the headers and a body.
    static std::string Reply(const std::string& request, const std::string& status = "200 OK",
                             const std::string& headers = "", const std::string& body = "");

    // One interleaved RTP packet.
    static std::string Rtp(uint8_t channel, uint8_t payloadType, uint16_t sequence,
                           uint32_t timestamp, bool marker, const std::string& payload);

    // The interleaved RTP packets (payload type 96) of one H.264 access unit in Annex B form:
    // single NAL units, FU-A for units above `mtu` bytes, the marker on the last packet.
    static std::string RtpH264(uint8_t channel, uint16_t* sequence, uint32_t timestamp,
                               const std::vector<uint8_t>& accessUnit, size_t mtu = 1400);

    // OPTIONS, DESCRIBE (with sdp), SETUP per control, PLAY, each answered 200; the PLAY
    // reply is followed by `afterPlay` in the same send. Requests are kept in order.
    bool Handshake(const std::string& sdp, const std::string& afterPlay = "",
                   const std::string& session = "Session: 12345678;timeout=60");
    const std::vector<std::string>& Requests() const { return requests_; }

  private:
    LoopbackTcpPeer peer_;
    size_t consumed_ = 0;
    int interleaved_ = 0;
    std::vector<std::string> requests_;
};

}  // namespace tarv::test
