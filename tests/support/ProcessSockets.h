// The UDP ports that this process holds: the local ports of the datagram sockets among its own
// descriptors. Port tests check these, not whether a port is free on the whole machine, which
// another program may change at any moment.
#pragma once

#include <cstdint>
#include <set>

namespace tarv::test {

// Local ports of this process's UDP sockets (IPv4 and IPv6), read from /proc.
std::set<uint16_t> ProcessUdpPorts();

}  // namespace tarv::test
