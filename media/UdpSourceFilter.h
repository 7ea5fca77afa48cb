// Which datagrams the RTP socket of a track takes: the stream of the server its SETUP reply
// named, from whichever port of that server it comes, so that no other sender (a session the
// server still holds for ports we gave up, a stranger on the network) feeds packets into it.
//
// A SETUP reply's "server_port=" names where the server receives, not where it sends from
// (RFC 2326 12.39): servers that send from another socket, and NATs that rewrite the source
// port, send from elsewhere, and a camera behind NAT names its private address in "source=".
// The socket is therefore never connected to the server, and the filter works by address,
// preferring the announced port:
//
// Contract:
// - A new filter takes every sender (a socket used on its own). WaitForServer makes it take
//   none until Expect names the server: datagrams are then taken only from the addresses
//   named (the RTSP connection's peer and the "source=" address; 0 for one not known), and
//   among the ports of those addresses as follows.
// - The announced port (0 when the reply named none, or "0-0") is always taken. While it is
//   live (an RTP packet came from it within kSilentMs) no other port is.
// - While it is not, the filter latches onto the first port that sends a whole RTP packet and
//   takes that port alone; a datagram that is not one (garbage) never latches. A latched port
//   that falls silent for kSilentMs gives way to the next port that sends RTP. An RTP packet
//   from the announced port ends the latch: the announced port is preferred again.
// - So a stream from another port than the announced one is taken from its first packet on,
//   and packets of other ports of the server's address stay out while the stream's own port
//   (announced or latched) keeps sending.
// - Accepts runs on the socket's thread; Expect and WaitForServer on any thread. sourceLock_
//   guards the whole state. Time is the injectable clock's.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <mutex>

#include "platform/Clock.h"

class UdpSourceFilter {
  public:
    static constexpr uint64_t kSilentMs = 2000;

    void WaitForServer() {
        std::lock_guard<std::mutex> lock(sourceLock_);
        mode_ = Mode::kNone;
    }
    // Addresses in network order (0: none); the port in host order (0: none announced).
    void Expect(uint32_t peer, uint32_t source, uint16_t announcedPort) {
        std::lock_guard<std::mutex> lock(sourceLock_);
        mode_ = Mode::kServer;
        peer_ = peer;
        source_ = source;
        announced_ = announcedPort;
        announcedAtMs_ = 0;
        announcedSeen_ = false;
        latched_ = 0;
        latchedAtMs_ = 0;
    }
    // Whether the datagram from `from` is taken; `rtp` tells whether it is one whole RTP
    // packet (only those make a port live or latch it).
    bool Accepts(const sockaddr_storage& from, bool rtp) {
        std::lock_guard<std::mutex> lock(sourceLock_);
        if (mode_ == Mode::kAny) {
            return true;
        }
        if (mode_ == Mode::kNone || from.ss_family != AF_INET) {
            return false;
        }
        const auto& in = reinterpret_cast<const sockaddr_in&>(from);
        const uint32_t address = in.sin_addr.s_addr;
        if (address == 0 || (address != peer_ && address != source_)) {
            return false;
        }
        const uint16_t port = ntohs(in.sin_port);
        const uint64_t now = tarv::Clock().NowMs();
        if (announced_ != 0 && port == announced_) {
            if (rtp) {
                announcedSeen_ = true;
                announcedAtMs_ = now;
                latched_ = 0;
            }
            return true;
        }
        if (announcedSeen_ && now - announcedAtMs_ < kSilentMs) {
            return false;  // the announced port is live: it alone
        }
        if (latched_ != 0 && port == latched_) {
            if (rtp) {
                latchedAtMs_ = now;
            }
            return true;
        }
        if (!rtp || (latched_ != 0 && now - latchedAtMs_ < kSilentMs)) {
            return false;
        }
        latched_ = port;
        latchedAtMs_ = now;
        return true;
    }

  private:
    enum class Mode { kAny, kNone, kServer };

    std::mutex sourceLock_;  // guards every member below
    Mode mode_ = Mode::kAny;
    uint32_t peer_ = 0;
    uint32_t source_ = 0;
    uint16_t announced_ = 0;
    bool announcedSeen_ = false;
    uint64_t announcedAtMs_ = 0;
    uint16_t latched_ = 0;
    uint64_t latchedAtMs_ = 0;
};
