// A host registers a player whose ".da" list is not a regular file: the open fails at once
// (status 4) and destroying the player returns at once, however the list would block a reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/TarvPlayerLibrary.h"
#include "tests/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

EnumTarvPlayerStatus WaitForEnd(const char* handle, Clock::duration limit) {
    const Clock::time_point until = Clock::now() + limit;
    EnumTarvPlayerStatus s = GetTarvPlayerStatus(handle);
    while (s != TarvPlayerStatusReady && s != TarvPlayerStatusFailed && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        s = GetTarvPlayerStatus(handle);
    }
    return s;
}

TEST(HostileLists, ListsThatBlockAReaderFailAtOnceAndDestroyReturns) {
    struct Case {
        const char* what;
        bool silentWriter;  // the FIFO is held open for writing by someone who never writes
    } cases[] = {
        {"FIFO without writer", false},
        {"FIFO whose writer never writes", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tarv::test::TempDir dir;
        const std::string list = dir.File("CameraFileList01.da");
        ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
        int writer = c.silentWriter ? ::open(list.c_str(), O_RDWR | O_NONBLOCK) : -1;
        ASSERT_TRUE(!c.silentWriter || writer >= 0);

        // Should the player wait on the FIFO after all, this unblocks it after 30 s (a writer
        // that comes and goes, or the silent writer closing), so that the fault fails the test
        // instead of hanging it: a player that waited takes 30 s, one that does not takes
        // milliseconds, far below the 5 s bounds.
        std::atomic<bool> finished{false};
        std::thread unblock([&] {
            const Clock::time_point from = Clock::now();
            while (!finished.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (Clock::now() - from < std::chrono::seconds(30)) {
                    continue;
                }
                if (writer >= 0) {
                    ::close(writer);
                    writer = -1;
                }
                const int fd = ::open(list.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    ::close(fd);
                }
            }
        });

        char* handle = nullptr;
        ASSERT_NE(CreateTarvPlayer(&handle, 0), nullptr);
        TarvPlayerInfo info{};
        info.httpPort = 80;
        info.sipPort = 5060;
        info.recordType = -1;
        info.playerKind = 2;
        info.mediaPath = list.c_str();
        const Clock::time_point registered = Clock::now();
        EXPECT_EQ(RegisterTarvPlayerInfo(handle, &info, 1), 0);
        EXPECT_EQ(WaitForEnd(handle, std::chrono::seconds(60)), TarvPlayerStatusFailed);
        EXPECT_LT(Clock::now() - registered, std::chrono::seconds(5));

        const Clock::time_point destroying = Clock::now();
        DestoryTarvPlayer(handle);
        EXPECT_LT(Clock::now() - destroying, std::chrono::seconds(5));
        std::free(handle);

        finished.store(true);
        unblock.join();
        if (writer >= 0) {
            ::close(writer);
        }
    }
}

}  // namespace
