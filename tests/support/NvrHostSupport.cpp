/*
 * Copies an NvrRegistration into a player record and polls a player's status with WaitFor through
 * the function the caller passes in.
 */
#include "tests/support/NvrHostSupport.h"

#include "tests/support/WaitFor.h"

namespace tarv::test {

TarvPlayerInfo NvrRegistration::Info() const {
    TarvPlayerInfo info{};
    info.playerKind = 2;
    // These pointers are borrowed: they hold only while this object lives and its strings stay
    // unchanged.
    info.serverHost = host.c_str();
    info.serverUser = user.c_str();
    info.serverPassword = password.c_str();
    info.serverName = "";
    info.serverPort = port;
    info.channel = channel;
    info.options = options;
    info.cameraName = "";
    info.httpPort = 80;
    info.sipPort = 5060;
    info.recordType = recordType;
    info.wholeDays = wholeDays;
    info.startTime = start;
    info.endTime = end;
    info.mediaPath = mediaPath;
    return info;
}

bool WaitPlayerStatus(PlayerStatusFunction status, const char* handle, int wanted, int limitMs) {
    return WaitFor([&] { return status(handle) == wanted; }, limitMs);
}

int WaitPlayerOpened(PlayerStatusFunction status, const char* handle, int limitMs) {
    WaitFor(
        [&] {
            const int now = status(handle);
            return now == TarvPlayerStatusReady || now == TarvPlayerStatusFailed;
        },
        limitMs);
    // Asked afresh after the wait, whose result is dropped, so a time-out yields the player's
    // current status rather than an error value.
    return status(handle);
}

}  // namespace tarv::test
