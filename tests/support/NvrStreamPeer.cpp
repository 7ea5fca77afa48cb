/*
 * Builds stream frames as byte strings and plays the serving side of a playback request over a
 * LoopbackTcpPeer. A test calls AcceptRequest, then SendHead, then sends frames from
 * MakeStreamFrame, whose video payloads come from MakeVideoPayload.
 */
#include "tests/support/NvrStreamPeer.h"

namespace tarv::test {

namespace {

// Overwrites four bytes in place, lowest first, so s must already reach at + 4; 1800 (0x708)
// becomes 08 07 00 00.
void PutLe32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

}  // namespace

std::string MakeStreamFrame(const StreamFrameSpec& spec) {
    std::string h(32, '\0');
    h[0] = 0x38;
    h[1] = 0x40;
    h[2] = static_cast<char>((spec.audio ? 0x10 : 0x00) | (spec.audioCode & 0x0F));
    h[3] = 0x10;
    const uint32_t length =
        spec.statedLength != 0 ? spec.statedLength : static_cast<uint32_t>(spec.payload.size());
    PutLe32(h, 4, length);
    PutLe32(h, 8, spec.time);
    h[12] = 0x05;
    h[13] = 0x01;
    h[14] = static_cast<char>(spec.kind);
    // Bytes 0 to 14 must be final before this loop; later header bytes are not covered by the
    // check.
    uint8_t check = 0;
    for (int i = 0; i < 15; ++i) {
        check ^= static_cast<uint8_t>(h[i]);
    }
    h[15] = static_cast<char>(spec.badCheck ? static_cast<uint8_t>(check + 1) : check);
    h[18] = static_cast<char>(spec.extension.size() & 0x0F);
    PutLe32(h, 20, spec.frameId);
    return h + spec.extension + spec.payload;
}

std::string MakeVideoPayload(uint8_t codecNibble, const std::string& picture) {
    std::string sub(32, '\0');
    sub[3] = static_cast<char>(codecNibble << 4);
    return sub + picture;
}

bool NvrStreamPeer::AcceptRequest(int timeoutMs) {
    if (!peer_.Accept(timeoutMs)) {
        return false;
    }
    const std::string got = peer_.ReadUntil("</NVSMGRREQUEST>", timeoutMs);
    // ReadUntil also returns on a time-out, so the tag is looked for again.
    return got.find("</NVSMGRREQUEST>") != std::string::npos;
}

bool NvrStreamPeer::SendHead() {
    return peer_.Send(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: "
        "Keep-Alive\r\n\r\n");
}

}  // namespace tarv::test
