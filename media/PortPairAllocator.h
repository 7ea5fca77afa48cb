// The process's client port pairs for RTP over UDP: an even RTP port and the RTCP port above
// it, handed out lowest first and never twice at once.
//
// Contract:
// - Every port handed out lies inside the allocator's range (2048-65534 for the process's
//   instance); the search wraps at the top of the range and ends after one sweep, so
//   Allocate answers false, reserving nothing, when every pair is in use.
// - Release gives a pair back; the lowest pair given back is the first one offered again.
//   Releasing a pair that is not in use changes nothing.
// - The allocator only books numbers: whether the system has a port free is found by the
//   caller's bind, which gives back the pairs it could not bind.
// - Any thread; pairsZone_ guards the whole state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

class PortPairAllocator {
  public:
    static constexpr int32_t kFirstPort = 2048;
    static constexpr int32_t kLastPort = 65534;

    // A range of ports [first, last]; first is rounded up to even, and a pair's RTCP port
    // never passes last.
    PortPairAllocator(int32_t first = kFirstPort, int32_t last = kLastPort);

    // The process's allocator, created on first use and kept until the process ends.
    static PortPairAllocator& Instance();

    bool Allocate(int32_t* rtp, int32_t* rtcp);
    void Release(int32_t rtp, int32_t rtcp);
    size_t PairsInUse();

  private:
    const int32_t first_;
    const int32_t lastRtp_;  // the highest even RTP port whose RTCP port fits the range
    std::mutex pairsZone_;   // guards next_ and used_
    int32_t next_;
    std::set<int32_t> used_;  // RTP ports of the pairs in use
};
