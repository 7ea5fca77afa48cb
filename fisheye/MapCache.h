// The sampling tables of the process, shared by every handle: callers make a new handle for
// each picture, so a view's table must outlive the handle that built it. Bounded by the bytes
// the tables hold; the least recently used tables go first. Tables are handed out shared, so a
// table dropped from the cache lives on while a handle still renders with it.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "fisheye/MapKey.h"
#include "fisheye/SamplingMap.h"

namespace fisheye {

class MapCache {
  public:
    static constexpr size_t kDefaultCapacity = size_t{64} << 20;

    explicit MapCache(size_t capacityBytes) : capacity_(capacityBytes) {}

    // The cache every handle of the process uses.
    static MapCache& Process();

    // The table of the key, built when the cache has none. Throws std::bad_alloc.
    std::shared_ptr<const SamplingMap> Get(const MapKey& key);

    size_t HeldBytes() const;
    bool Holds(const MapKey& key) const;

  private:
    using Entry = std::pair<MapKey, std::shared_ptr<const SamplingMap>>;

    const size_t capacity_;
    mutable std::mutex tablesLock_;  // guards recent_, index_ and heldBytes_
    std::list<Entry> recent_;        // most recently used first
    std::unordered_map<MapKey, std::list<Entry>::iterator, MapKeyHash> index_;
    size_t heldBytes_ = 0;
};

}  // namespace fisheye
