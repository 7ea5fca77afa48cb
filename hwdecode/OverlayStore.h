// The display device's overlays by number. The store never owns an overlay: the device that
// made one deletes it, after the store forgot it, so nothing is deleted twice.
//
// Threads: lock_ orders Set, Remove, Clear and the readers; the device holds its own lock
// around a whole rebuild as well.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "hwdecode/Overlay.h"

namespace hwdecode {

class OverlayStore {
  public:
    // Names the overlay under the identifier (replacing what was named there).
    void Set(int16_t id, Overlay* overlay);
    // Forgets the identifier; nothing when it is not named.
    void Remove(int16_t id);
    // Forgets every identifier.
    void Clear();
    Overlay* Get(int16_t id);
    std::vector<int16_t> Ids();

  private:
    std::mutex lock_;  // guards overlays_
    std::map<int16_t, Overlay*> overlays_;
};

}  // namespace hwdecode
