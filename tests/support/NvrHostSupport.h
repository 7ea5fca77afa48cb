// What the NVR host suites and benchmarks share: the times of the loopback NVR's recordings,
// the kind-2 registration a host fills for NVR playback (no media path), and the waits for a
// player's status through whichever GetTarvPlayerStatus the caller reaches (the dlopen'ed one
// of a host suite, or the linked one of a benchmark).
#pragma once

#include <cstdint>
#include <string>

#include "engine/TarvPlayerLibrary.h"
#include "tests/support/LoopbackNvr.h"

namespace tarv::test {

inline constexpr int64_t kNvrStart = 1704189600;  // 2024-01-02 10:00:00 local
inline constexpr int64_t kNvrOffset = -28800;     // the NVR is eight hours east of UTC
inline constexpr int64_t kNvrUtc = kNvrStart + kNvrOffset;

// NVR playback of channel 3 from 10:00 to 10:30 on the loopback NVR, no server name.
struct NvrRegistration {
    std::string host;
    std::string user = "admin";
    std::string password = "secret";
    int32_t port = 0;
    int32_t options = 0;
    int32_t channel = 3;
    int32_t recordType = 0;
    int32_t wholeDays = 2;
    int64_t start = kNvrStart;
    int64_t end = kNvrStart + 1800;
    const char* mediaPath = "";

    explicit NvrRegistration(const LoopbackNvr& nvr) : host(nvr.Host()), port(nvr.Port()) {}

    // The registration record; its texts point into this object.
    TarvPlayerInfo Info() const;
};

using PlayerStatusFunction = EnumTarvPlayerStatus (*)(const char*);

// Waits until the player shows `status`; false when the limit passed first.
bool WaitPlayerStatus(PlayerStatusFunction status, const char* handle, int wanted,
                      int limitMs = 20000);
// Waits for the end of the player's open (status 5 or 4) and answers the status then.
int WaitPlayerOpened(PlayerStatusFunction status, const char* handle, int limitMs = 60000);

}  // namespace tarv::test
