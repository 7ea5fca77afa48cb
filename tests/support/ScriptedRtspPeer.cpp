/*
 * Plays the camera's side of an RTSP connection under a test's control. NextRequest takes the
 * client's requests out of the bytes peer_ has captured, with consumed_ marking how far they are
 * used up. Reply, Rtp and RtpH264 only build bytes, so a test can join several results into one
 * Send. Handshake combines these parts to lead a client from OPTIONS to PLAY, and expects an
 * accepted connection.
 */
#include "tests/support/ScriptedRtspPeer.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "tests/support/RtspStreams.h"

namespace tarv::test {

bool ScriptedRtspPeer::Accept(int timeoutMs) {
    // Reading begins at the front of the captured bytes again, while requests_ and interleaved_
    // carry on across connections.
    consumed_ = 0;
    return peer_.Accept(timeoutMs);
}

// Returns the request up to and including its blank line, or an empty string when none arrives in
// time. A request body is not consumed, so the next call would read it as the start of a request.
std::string ScriptedRtspPeer::NextRequest(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        const std::string& held = peer_.Captured();
        // Skips interleaved packets the client sends between requests: '$', a channel byte and a
        // 16-bit length. Length bytes 00 1C mean 28, so 32 bytes are passed over.
        while (consumed_ + 4 <= held.size() && held[consumed_] == '$') {
            const size_t length = (static_cast<uint8_t>(held[consumed_ + 2]) << 8) |
                                  static_cast<uint8_t>(held[consumed_ + 3]);
            if (consumed_ + 4 + length > held.size()) {
                break;
            }
            consumed_ += 4 + length;
            ++interleaved_;
        }
        const size_t blank = held.find("\r\n\r\n", consumed_);
        // The '$' test matters when a packet is still incomplete: a blank line found further on
        // must not turn its bytes into a request.
        if (consumed_ < held.size() && held[consumed_] != '$' && blank != std::string::npos) {
            std::string request = held.substr(consumed_, blank + 4 - consumed_);
            consumed_ = blank + 4;
            requests_.push_back(request);
            return request;
        }
        // The timeout covers the whole call, so each read gets only the time that is left.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            return {};
        }
        const size_t before = held.size();
        // Asks for a single byte more than is held, so that any new data is looked at right away.
        // No growth means nothing more came, and the call gives up.
        peer_.ReadAtLeast(before + 1, static_cast<int>(left));
        if (peer_.Captured().size() == before) {
            return {};
        }
    }
}

std::string ScriptedRtspPeer::Method(const std::string& request) {
    // Without a space the whole string is returned. An empty request thus gives an empty method,
    // which is how Handshake notices a timeout.
    return request.substr(0, request.find(' '));
}

std::string ScriptedRtspPeer::Header(const std::string& request, const std::string& name) {
    // Starts at the end of the request line, so that line is not searched. Names match without
    // regard to case, and the colon's position must equal the name's length, so a longer name with
    // the same beginning does not match. The first match wins.
    size_t at = request.find("\r\n");
    while (at != std::string::npos && at + 2 < request.size()) {
        const size_t end = request.find("\r\n", at + 2);
        const std::string line = request.substr(at + 2, end - at - 2);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && colon == name.size() &&
            strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') {
                ++v;
            }
            return line.substr(v);
        }
        at = end;
    }
    return {};
}

int ScriptedRtspPeer::CSeq(const std::string& request) {
    // A missing header gives 0, since atoi of an empty string is 0.
    return std::atoi(Header(request, "CSeq").c_str());
}

// Each line in headers must end with its own CRLF, because the blank line is added directly behind
// them.
std::string ScriptedRtspPeer::Reply(const std::string& request, const std::string& status,
                                    const std::string& headers, const std::string& body) {
    std::string text =
        "RTSP/1.0 " + status + "\r\nCSeq: " + std::to_string(CSeq(request)) + "\r\n" + headers;
    if (!body.empty()) {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
}

std::string ScriptedRtspPeer::Rtp(uint8_t channel, uint8_t payloadType, uint16_t sequence,
                                  uint32_t timestamp, bool marker, const std::string& payload) {
    // Twelve header bytes: version 2 without extras, then marker and type, sequence, timestamp and
    // a fixed source id. Type 96 with the marker gives 0xE0.
    std::string packet = {static_cast<char>(0x80),
                          static_cast<char>((marker ? 0x80 : 0) | payloadType),
                          static_cast<char>(sequence >> 8),
                          static_cast<char>(sequence),
                          static_cast<char>(timestamp >> 24),
                          static_cast<char>(timestamp >> 16),
                          static_cast<char>(timestamp >> 8),
                          static_cast<char>(timestamp),
                          0x11,
                          0x22,
                          0x33,
                          0x44};
    packet += payload;
    // The length leaves out this 4-byte prefix: a 100-byte payload makes a 112-byte packet, sent
    // as 00 70. It has 16 bits, so the payload may have at most 65523 bytes.
    const std::string header = {'$', static_cast<char>(channel),
                                static_cast<char>(packet.size() >> 8),
                                static_cast<char>(packet.size())};
    return header + packet;
}

// Advances *sequence once per packet, so consecutive calls continue the numbering. The marker bit
// goes on the last packet of the access unit. The payload type is fixed at 96, which the session
// description has to match, and mtu must be above zero.
std::string ScriptedRtspPeer::RtpH264(uint8_t channel, uint16_t* sequence, uint32_t timestamp,
                                      const std::vector<uint8_t>& accessUnit, size_t mtu) {
    std::string out;
    const auto units = NalUnits(accessUnit);
    for (size_t u = 0; u < units.size(); ++u) {
        const auto& unit = units[u];
        const bool lastUnit = u + 1 == units.size();
        if (unit.size() <= mtu) {
            out += Rtp(channel, 96, (*sequence)++, timestamp, lastUnit,
                       std::string(unit.begin(), unit.end()));
            continue;
        }
        // Starts at 1 because the unit's first byte is not sent; the receiver rebuilds it from the
        // two bytes below. A 2501-byte unit with mtu 1000 gives pieces of 1000, 1000 and 500.
        for (size_t at = 1; at < unit.size(); at += mtu) {
            const size_t n = std::min(mtu, unit.size() - at);
            const bool end = at + n == unit.size();
            // Fragment type 28 keeps the unit's upper three bits, and the second byte carries
            // start, end and the unit type. For 0x65 the first byte is 0x7C, and the second is
            // 0x85, then 0x05, then 0x45.
            std::string fu = {
                static_cast<char>((unit[0] & 0xE0) | 28),
                static_cast<char>((at == 1 ? 0x80 : 0) | (end ? 0x40 : 0) | (unit[0] & 0x1F))};
            fu.append(reinterpret_cast<const char*>(unit.data() + at), n);
            out += Rtp(channel, 96, (*sequence)++, timestamp, lastUnit && end, fu);
        }
    }
    return out;
}

// Accepts exactly OPTIONS, DESCRIBE, any number of SETUPs and PLAY; another method, a timeout or a
// failed Send answers false. The session argument is a whole header line without its CRLF.
bool ScriptedRtspPeer::Handshake(const std::string& sdp, const std::string& afterPlay,
                                 const std::string& session) {
    std::string r = NextRequest();
    if (Method(r) != "OPTIONS" ||
        !Send(Reply(r, "200 OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"))) {
        return false;
    }
    r = NextRequest();
    if (Method(r) != "DESCRIBE" ||
        !Send(Reply(r, "200 OK", "Content-Type: application/sdp\r\n", sdp))) {
        return false;
    }
    int channel = 0;
    while (true) {
        r = NextRequest();
        if (Method(r) == "PLAY") {
            // Reply and media go out in one Send, so the client may find packets right behind the
            // reply in the same read.
            return Send(Reply(r, "200 OK", session + "\r\n") + afterPlay);
        }
        if (Method(r) != "SETUP") {
            return false;
        }
        // Channels are handed out in SETUP order, whatever the client asked for: 0-1 for the first
        // stream, 2-3 for the second. Packets in afterPlay must use these numbers.
        const std::string transport =
            "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" +
            std::to_string(channel + 1) + "\r\n";
        channel += 2;
        if (!Send(Reply(r, "200 OK", session + "\r\n" + transport))) {
            return false;
        }
    }
}

}  // namespace tarv::test
