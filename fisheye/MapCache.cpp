#include "fisheye/MapCache.h"

namespace fisheye {

MapCache& MapCache::Process() {
    static MapCache cache(kDefaultCapacity);
    return cache;
}

std::shared_ptr<const SamplingMap> MapCache::Get(const MapKey& key) {
    {
        std::lock_guard<std::mutex> lock(tablesLock_);
        if (auto found = index_.find(key); found != index_.end()) {
            recent_.splice(recent_.begin(), recent_, found->second);
            return found->second->second;
        }
    }
    // Built without the lock, so other views render meanwhile; two handles that miss the same
    // view at once both build it and the second keeps the first one's table.
    std::shared_ptr<const SamplingMap> built = SamplingMap::Build(key);
    const size_t bytes = built->Bytes();
    std::lock_guard<std::mutex> lock(tablesLock_);
    if (auto found = index_.find(key); found != index_.end()) {
        recent_.splice(recent_.begin(), recent_, found->second);
        return found->second->second;
    }
    if (bytes > capacity_)
        return built;  // used once, never held
    while (heldBytes_ + bytes > capacity_ && !recent_.empty()) {
        heldBytes_ -= recent_.back().second->Bytes();
        index_.erase(recent_.back().first);
        recent_.pop_back();
    }
    recent_.emplace_front(key, built);
    try {
        index_.emplace(key, recent_.begin());
    } catch (...) {
        recent_.pop_front();
        throw;
    }
    heldBytes_ += bytes;
    return built;
}

size_t MapCache::HeldBytes() const {
    std::lock_guard<std::mutex> lock(tablesLock_);
    return heldBytes_;
}

bool MapCache::Holds(const MapKey& key) const {
    std::lock_guard<std::mutex> lock(tablesLock_);
    return index_.count(key) != 0;
}

}  // namespace fisheye
