#include "engine/PlayerRegistry.h"

#include <utility>

#include "engine/TarvPlayer.h"
#include "hwdecode/HardwareVideo.h"
#include "media/MediaPlugIns.h"
#include "talk/TalkFactory.h"

namespace {

// Constructed when the library is loaded, destroyed when it is unloaded.
PlayerRegistry g_registry;

}  // namespace

PlayerRegistry& PlayerRegistry::Instance() {
    return g_registry;
}

PlayerRegistry::PlayerRegistry() {
    // media/ reaches the two-way audio and the hardware path only through what is installed
    // here, before any player (and so any receiver or renderer) exists.
    InstallTalkFactory(&TalkFactory::Instance());
    InstallHardwareVideo(&hwdecode::HardwareVideo::Instance());
    Reset();
}

PlayerRegistry::~PlayerRegistry() {
    Clear();
}

std::shared_ptr<TarvPlayer> PlayerRegistry::Create(TarvWindow window) {
    std::shared_ptr<TarvPlayer> player;
    {
        QOVA::ZoneGuard guard(lock_);
        try {
            player = std::make_shared<TarvPlayer>(window, "en-us");
            players_.push_back(player);
        } catch (...) {
            // A player that was made but could not be listed is deleted below, outside the lock.
            if (!players_.empty() && players_.back() == player) {
                players_.pop_back();
            }
            player.reset();
        }
    }
    if (!player) {
        return nullptr;
    }
    if (player->HardwareDecodeFound()) {
        hardwareFound_.store(true);
    }
    if (player->HevcDecodeFound()) {
        hevcFound_.store(true);
    }
    if (player->Direct3DFound()) {
        direct3DFound_.store(true);
    }
    return player;
}

std::shared_ptr<TarvPlayer> PlayerRegistry::Find(std::string_view handle) {
    QOVA::ZoneGuard guard(lock_);
    for (const auto& player : players_) {
        if (player && player->GetHandle() == handle) {
            return player;
        }
    }
    return nullptr;
}

std::shared_ptr<TarvPlayer> PlayerRegistry::FindByPointer(const void* address) {
    if (address == nullptr) {
        return nullptr;
    }
    QOVA::ZoneGuard guard(lock_);
    for (const auto& player : players_) {
        if (player.get() == address) {
            return player;
        }
    }
    return nullptr;
}

std::shared_ptr<TarvPlayer> PlayerRegistry::Take(std::string_view handle) {
    QOVA::ZoneGuard guard(lock_);
    for (auto it = players_.begin(); it != players_.end(); ++it) {
        if (*it && (*it)->GetHandle() == handle) {
            std::shared_ptr<TarvPlayer> player = std::move(*it);
            players_.erase(it);
            return player;
        }
    }
    return nullptr;
}

void PlayerRegistry::Remove(const TarvPlayer* player) {
    std::shared_ptr<TarvPlayer> removed;
    {
        QOVA::ZoneGuard guard(lock_);
        for (auto it = players_.begin(); it != players_.end(); ++it) {
            if (it->get() == player) {
                removed = std::move(*it);
                players_.erase(it);
                break;
            }
        }
    }
    // removed goes here, outside the lock.
}

void PlayerRegistry::Clear() {
    for (;;) {
        std::shared_ptr<TarvPlayer> first;
        {
            QOVA::ZoneGuard guard(lock_);
            if (players_.empty()) {
                return;
            }
            first = std::move(players_.front());
            players_.erase(players_.begin());
        }
        // Deleted here (when no call holds it any more), outside the lock: its stop waits for
        // its threads, which may look players up.
        first.reset();
    }
}

void PlayerRegistry::Reset() {
    HardwareProbeSwitch.store(0);
    Direct3DProbeSwitch.store(0);
    hardwareFound_.store(false);
    hevcFound_.store(false);
    direct3DFound_.store(false);
}

size_t PlayerRegistry::Size() {
    QOVA::ZoneGuard guard(lock_);
    return players_.size();
}

std::shared_ptr<TarvPlayer> FindTarvPlayer(std::string_view handle) {
    return PlayerRegistry::Instance().Find(handle);
}

std::shared_ptr<TarvPlayer> FindTarvPlayerByText(const char* handle) {
    if (handle == nullptr) {
        return nullptr;
    }
    return FindTarvPlayer(std::string_view(handle));
}
