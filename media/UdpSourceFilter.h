// Which datagrams the socket of an RTP track takes: those of the server that the SETUP reply
// named, so that a session the server still holds (one we gave up) or any other sender cannot
// feed packets into this one.
//
// Contract:
// - A new filter takes every sender (a socket used on its own). WaitForServer makes it take
//   none until Expect names the server: from then on only datagrams whose sender is that IPv4
//   address and, when the port is not 0, that port.
// - Expect with a port also asks the socket's own thread to connect the socket to the server
//   (ConnectIfAsked, called by that thread, does it once), so that the system drops other senders'
//   datagrams before they are queued; the filter still checks every datagram, because datagrams
//   queued before the connect stay in the socket.
// - Any thread: the state is one atomic word.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>

class UdpSourceFilter {
  public:
    void WaitForServer() { state_.store(kNone); }
    // address in network order; port in host order, 0 for any port of the address.
    void Expect(uint32_t address, uint16_t port) {
        state_.store(kOnly | (uint64_t{address} << 16) | port);
        connectPending_.store(port != 0);
    }
    bool Accepts(const sockaddr_storage& from) const {
        const uint64_t state = state_.load();
        if ((state & kModeMask) == kAny) {
            return true;
        }
        if ((state & kModeMask) == kNone || from.ss_family != AF_INET) {
            return false;
        }
        const auto& in = reinterpret_cast<const sockaddr_in&>(from);
        const auto address = static_cast<uint32_t>(state >> 16);
        const auto port = static_cast<uint16_t>(state);
        return in.sin_addr.s_addr == address && (port == 0 || ntohs(in.sin_port) == port);
    }
    // On the socket's own thread: connects the socket to the server once after an Expect that
    // named a port. Best effort: the filter holds off other senders whether or not it succeeds.
    void ConnectIfAsked(int socket) {
        sockaddr_in to{};
        if (TakeConnect(&to)) {
            (void)::connect(socket, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    }

  private:
    // The server to connect the socket to, once after an Expect that named a port.
    bool TakeConnect(sockaddr_in* to) {
        if (!connectPending_.exchange(false)) {
            return false;
        }
        const uint64_t state = state_.load();
        if ((state & kModeMask) != kOnly || static_cast<uint16_t>(state) == 0) {
            return false;
        }
        *to = sockaddr_in{};
        to->sin_family = AF_INET;
        to->sin_addr.s_addr = static_cast<uint32_t>(state >> 16);
        to->sin_port = htons(static_cast<uint16_t>(state));
        return true;
    }

    static constexpr uint64_t kModeMask = uint64_t{3} << 48;
    static constexpr uint64_t kAny = 0;
    static constexpr uint64_t kNone = uint64_t{1} << 48;
    static constexpr uint64_t kOnly = uint64_t{2} << 48;

    std::atomic<uint64_t> state_{kAny};
    std::atomic<bool> connectPending_{false};
};
