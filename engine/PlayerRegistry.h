// The process-wide list of players, by handle, and the library's process-wide switches.
//
// The registry owns the players it lists through shared references. Every lookup hands out a
// reference of its own, so a player that one thread takes out of the registry (destroy) stays
// alive until every call that found it before has finished; the last reference released
// deletes the player, whose destructor stops its threads and sessions.
//
// Threads: any host thread. The registry lock is held while a player is constructed and listed
// (a lookup by another thread waits until the player is complete), for each lookup scan and for
// each removal; it is never held while a found player is used or while a player is deleted.
//
// Library life: one static registry lives from library load to unload; its destructor deletes
// the players still listed, the first listed first. Hosts destroy their players before they
// unload the library.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/QOVA_CRITICAL_ZONE.h"
#include "engine/TarvPlayerLibrary.h"

class TarvPlayer;

class PlayerRegistry {
  public:
    // The library's registry.
    static PlayerRegistry& Instance();

    PlayerRegistry();
    ~PlayerRegistry();
    PlayerRegistry(const PlayerRegistry&) = delete;
    PlayerRegistry& operator=(const PlayerRegistry&) = delete;

    // Constructs a player for the window (0: none) with the language "en-us" under the
    // registry lock, lists it last and records its capability results in the flags that are
    // still clear. Null, with nothing listed, when the player cannot be made.
    std::shared_ptr<TarvPlayer> Create(TarvWindow window);
    // The first listed player whose handle equals the text exactly; null when none.
    std::shared_ptr<TarvPlayer> Find(std::string_view handle);
    // The listed player at this address; null for any other pointer.
    std::shared_ptr<TarvPlayer> FindByPointer(const void* player);
    // Takes the first listed player with this handle out of the list, keeping the order of the
    // others, and hands it to the caller: exactly one of several concurrent callers gets it.
    std::shared_ptr<TarvPlayer> Take(std::string_view handle);
    // Takes this player out of the list (no effect when it is not listed).
    void Remove(const TarvPlayer* player);
    // Deletes every listed player (the first listed first), outside the registry lock.
    void Clear();
    // Library start (no player exists yet): clears both probe switches and the three
    // capability flags.
    void Reset();
    size_t Size();

    // Capability flags: set from the first player whose construction found the capability;
    // cleared only by Reset.
    bool HardwareDecodeFound() const { return hardwareFound_.load(); }
    bool HevcDecodeFound() const { return hevcFound_.load(); }
    bool Direct3DFound() const { return direct3DFound_.load(); }

    // Probe switches the player's constructor reads: it probes hardware decoding or Direct3D
    // presentation only when the switch is on and it has a window. Library start clears them
    // and nothing sets them in this configuration.
    std::atomic<int32_t> HardwareProbeSwitch{0};
    std::atomic<int32_t> Direct3DProbeSwitch{0};

  private:
    QOVA::QOVA_CRITICAL_ZONE lock_;                     // guards players_
    std::vector<std::shared_ptr<TarvPlayer>> players_;  // in creation order

    std::atomic<bool> hardwareFound_{false};
    std::atomic<bool> hevcFound_{false};
    std::atomic<bool> direct3DFound_{false};
};

// Lookup by handle text; null for a null or unknown text. Every exported function that takes a
// handle finds its player through this and holds the reference for the whole call.
std::shared_ptr<TarvPlayer> FindTarvPlayer(std::string_view handle);
std::shared_ptr<TarvPlayer> FindTarvPlayerByText(const char* handle);
