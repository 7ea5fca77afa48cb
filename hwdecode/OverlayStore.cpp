/*
 * Maps numbers to overlay pointers under one mutex, without ever deleting an overlay.
 */
#include "hwdecode/OverlayStore.h"

namespace hwdecode {

void OverlayStore::Set(int16_t id, Overlay* overlay) {
    std::lock_guard<std::mutex> guard(lock_);
    overlays_[id] = overlay;
}

void OverlayStore::Remove(int16_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    overlays_.erase(id);
}

void OverlayStore::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    overlays_.clear();
}

// The lock is released on return, so the pointer stays usable only while the overlay's owner keeps
// it alive.
Overlay* OverlayStore::Get(int16_t id) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = overlays_.find(id);
    return it == overlays_.end() ? nullptr : it->second;
}

// A snapshot in ascending order, as the map is sorted; later changes do not show in it.
std::vector<int16_t> OverlayStore::Ids() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<int16_t> ids;
    for (const auto& entry : overlays_) {
        ids.push_back(entry.first);
    }
    return ids;
}

}  // namespace hwdecode
