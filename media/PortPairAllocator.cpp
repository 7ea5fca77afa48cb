/*
 * Books port pairs by their even RTP number: a pair in use sits in used_, a resting one in
 * resting_, and a free one in neither. Allocate sweeps upward from the cursor next_, and the paths
 * that free a pair pull the cursor back down, which is what makes the lowest free pair come first.
 * Rests end lazily, when Allocate or Resting is called, so no timer is needed.
 */
#include "media/PortPairAllocator.h"

#include <algorithm>

#include "platform/Clock.h"

// Both ends are clamped, then made even: 2049 becomes 2050, and a last of 65534 gives 65533, then
// 65532, whose RTCP port is 65533. With first_ at least 2, port 0 can mean "none found" in
// Allocate.
PortPairAllocator::PortPairAllocator(int32_t first, int32_t last, uint64_t quarantineMs)
    : first_(std::max<int32_t>(first, 2) + (std::max<int32_t>(first, 2) & 1)),
      lastRtp_(std::min<int32_t>(last, 65535) - 1 - ((std::min<int32_t>(last, 65535) - 1) & 1)),
      quarantineMs_(quarantineMs),
      next_(first_) {}

PortPairAllocator& PortPairAllocator::Instance() {
    // Never destroyed: receivers that outlive static destruction may still give pairs back.
    static PortPairAllocator* const instance = new PortPairAllocator();
    return *instance;
}

// The caller must hold pairsZone_. The map is ordered by port, not by end time, so the whole of it
// is scanned.
void PortPairAllocator::EndQuarantinesLocked(uint64_t now) {
    for (auto it = resting_.begin(); it != resting_.end();) {
        if (now >= it->second) {
            if (it->first < next_) {
                next_ = it->first;  // the lowest pair given back comes back first
            }
            it = resting_.erase(it);
        } else {
            ++it;
        }
    }
}

bool PortPairAllocator::Allocate(int32_t* rtp, int32_t* rtcp) {
    if (rtp == nullptr || rtcp == nullptr || lastRtp_ < first_) {
        return false;
    }
    std::lock_guard<std::mutex> lock(pairsZone_);
    EndQuarantinesLocked(tarv::Clock().NowMs());
    // For the range 2048 to 65532 this is 63484 / 2 + 1 = 31743 pairs, the bound of one full
    // sweep.
    const int32_t pairs = (lastRtp_ - first_) / 2 + 1;
    int32_t p = next_ < first_ || next_ > lastRtp_ ? first_ : next_;
    int32_t found = 0;
    for (int32_t tried = 0; tried < pairs; ++tried) {
        if (used_.count(p) == 0 && resting_.count(p) == 0) {
            found = p;
            next_ = p + 2 > lastRtp_ ? first_ : p + 2;
            break;
        }
        p = p + 2 > lastRtp_ ? first_ : p + 2;
    }
    if (found == 0) {
        // Every free pair rests: the one whose rest ends first.
        auto soonest = resting_.end();
        for (auto it = resting_.begin(); it != resting_.end(); ++it) {
            if (soonest == resting_.end() || it->second < soonest->second) {
                soonest = it;
            }
        }
        if (soonest == resting_.end()) {
            return false;
        }
        found = soonest->first;
        resting_.erase(soonest);
    }
    used_.insert(found);
    *rtp = found;
    *rtcp = found + 1;
    return true;
}

void PortPairAllocator::Release(int32_t rtp, int32_t /*rtcp*/, uint64_t restMs) {
    std::lock_guard<std::mutex> lock(pairsZone_);
    if (used_.erase(rtp) == 0) {
        return;
    }
    // A restMs of 90000 outlasts the default 65000 and is used; the default argument 0 leaves the
    // quarantine.
    const uint64_t rest = std::max(restMs, quarantineMs_);
    if (rest == 0) {
        next_ = std::min(next_, rtp);
        return;
    }
    // The cursor stays put here; EndQuarantinesLocked lowers it once the rest is over.
    resting_[rtp] = tarv::Clock().NowMs() + rest;
}

void PortPairAllocator::GiveBackUnbound(int32_t rtp, int32_t /*rtcp*/) {
    std::lock_guard<std::mutex> lock(pairsZone_);
    if (used_.erase(rtp) != 0 && rtp < next_) {
        next_ = rtp;
    }
}

size_t PortPairAllocator::PairsInUse() {
    std::lock_guard<std::mutex> lock(pairsZone_);
    return used_.size();
}

bool PortPairAllocator::InUse(int32_t rtp) {
    std::lock_guard<std::mutex> lock(pairsZone_);
    return used_.count(rtp) != 0;
}

bool PortPairAllocator::Resting(int32_t rtp) {
    std::lock_guard<std::mutex> lock(pairsZone_);
    EndQuarantinesLocked(tarv::Clock().NowMs());
    return resting_.count(rtp) != 0;
}
