// The UDP ports that this process holds: the local ports of the datagram sockets among its own
// descriptors. Port tests check these, not whether a port is free on the whole machine, which
// another program may change at any moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

namespace tarv::test {

// Local ports of this process's UDP sockets (IPv4 and IPv6), read from /proc.
std::set<uint16_t> ProcessUdpPorts();

// What the kernel holds for this process's UDP socket on a local port (IPv4): the bytes queued
// for it to read (as the kernel counts them against its receive buffer), and the datagrams it
// dropped for want of room. found is false when the process has no socket on that port.
struct UdpReceiveQueue {
    bool found = false;
    size_t queuedBytes = 0;
    uint64_t drops = 0;
};
UdpReceiveQueue OwnUdpReceiveQueue(uint16_t port);

}  // namespace tarv::test
