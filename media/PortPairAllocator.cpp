#include "media/PortPairAllocator.h"

#include <algorithm>

PortPairAllocator::PortPairAllocator(int32_t first, int32_t last)
    : first_(std::max<int32_t>(first, 2) + (std::max<int32_t>(first, 2) & 1)),
      lastRtp_(std::min<int32_t>(last, 65535) - 1 - ((std::min<int32_t>(last, 65535) - 1) & 1)),
      next_(first_) {}

PortPairAllocator& PortPairAllocator::Instance() {
    // Never destroyed: receivers that outlive static destruction may still give pairs back.
    static PortPairAllocator* const instance = new PortPairAllocator();
    return *instance;
}

bool PortPairAllocator::Allocate(int32_t* rtp, int32_t* rtcp) {
    if (rtp == nullptr || rtcp == nullptr || lastRtp_ < first_) {
        return false;
    }
    std::lock_guard<std::mutex> lock(pairsZone_);
    const int32_t pairs = (lastRtp_ - first_) / 2 + 1;
    int32_t p = next_ < first_ || next_ > lastRtp_ ? first_ : next_;
    for (int32_t tried = 0; tried < pairs; ++tried) {
        if (used_.count(p) == 0) {
            used_.insert(p);
            next_ = p + 2 > lastRtp_ ? first_ : p + 2;
            *rtp = p;
            *rtcp = p + 1;
            return true;
        }
        p = p + 2 > lastRtp_ ? first_ : p + 2;
    }
    return false;
}

void PortPairAllocator::Release(int32_t rtp, int32_t /*rtcp*/) {
    std::lock_guard<std::mutex> lock(pairsZone_);
    if (used_.erase(rtp) == 0) {
        return;
    }
    if (rtp < next_) {
        next_ = rtp;
    }
}

size_t PortPairAllocator::PairsInUse() {
    std::lock_guard<std::mutex> lock(pairsZone_);
    return used_.size();
}
