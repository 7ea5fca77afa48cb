// The process's client port pairs for RTP over UDP: an even RTP port and the RTCP port above
// it, handed out lowest first and never twice at once.
//
// Contract:
// - Every port handed out lies inside the allocator's range (2048-65534 for the process's
//   instance); the search wraps at the top of the range and ends after one sweep, so
//   Allocate answers false, reserving nothing, when every pair is in use.
// - A pair given back rests before it is offered again: a server may still send a session it
//   holds to those ports (it keeps a session we gave up until its own time-out), and a new
//   session on them would take those packets for its own. Each pair rests for the quarantine
//   (kQuarantineMs unless set) or for the longer rest its Release names (the session timeout
//   the server announced, and a margin). Allocate offers the lowest pair that is neither in
//   use nor resting; only when every free pair rests does it take the one whose rest ends
//   first. After its rest the lowest pair given back is the first one offered again.
//   Releasing a pair that is not in use changes nothing. Time is the injectable clock's.
// - The allocator only books numbers: whether the system has a port free is found by the
//   caller's bind, which gives back the pairs it could not bind (GiveBackUnbound: they did
//   not carry a session, so they do not rest).
// - Any thread; pairsZone_ guards the whole state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

class PortPairAllocator {
  public:
    static constexpr int32_t kFirstPort = 2048;
    static constexpr int32_t kLastPort = 65534;
    // RTSP's default session time-out is 60 s: a server that announced no other lets a session
    // we gave up go after that long.
    static constexpr uint64_t kQuarantineMs = 65000;

    // A range of ports [first, last]; first is rounded up to even, and a pair's RTCP port
    // never passes last.
    PortPairAllocator(int32_t first = kFirstPort, int32_t last = kLastPort,
                      uint64_t quarantineMs = kQuarantineMs);

    // The process's allocator, created on first use and kept until the process ends.
    static PortPairAllocator& Instance();

    bool Allocate(int32_t* rtp, int32_t* rtcp);
    // A pair that carried a session: it rests for the quarantine, or for restMs when longer.
    void Release(int32_t rtp, int32_t rtcp, uint64_t restMs = 0);
    // A pair whose bind failed: free again at once.
    void GiveBackUnbound(int32_t rtp, int32_t rtcp);
    size_t PairsInUse();
    bool InUse(int32_t rtp);
    bool Resting(int32_t rtp);

  private:
    void EndQuarantinesLocked(uint64_t now);

    const int32_t first_;
    const int32_t lastRtp_;  // the highest even RTP port whose RTCP port fits the range
    const uint64_t quarantineMs_;
    std::mutex pairsZone_;  // guards next_, used_ and resting_
    int32_t next_;
    std::set<int32_t> used_;               // RTP ports of the pairs in use
    std::map<int32_t, uint64_t> resting_;  // RTP port -> when its rest ends
};
