// The lock that the engine's objects embed: re-entrant for the thread that holds it.
#pragma once

#include <mutex>

namespace QOVA {

class QOVA_CRITICAL_ZONE {
  public:
    QOVA_CRITICAL_ZONE() = default;
    virtual ~QOVA_CRITICAL_ZONE() = default;
    QOVA_CRITICAL_ZONE(const QOVA_CRITICAL_ZONE&) = delete;
    QOVA_CRITICAL_ZONE& operator=(const QOVA_CRITICAL_ZONE&) = delete;

    void Lock() { section_.lock(); }
    bool TryLock() { return section_.try_lock(); }
    void Unlock() { section_.unlock(); }

    // BasicLockable, so std::lock_guard and std::unique_lock work on a zone.
    void lock() { Lock(); }
    bool try_lock() { return TryLock(); }
    void unlock() { Unlock(); }

  private:
    std::recursive_mutex section_;
};

// Holds a zone for the life of a scope.
class ZoneGuard {
  public:
    explicit ZoneGuard(QOVA_CRITICAL_ZONE& zone) : zone_(zone) { zone_.Lock(); }
    ~ZoneGuard() { zone_.Unlock(); }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

  private:
    QOVA_CRITICAL_ZONE& zone_;
};

}  // namespace QOVA
