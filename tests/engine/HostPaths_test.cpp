// Paths that name no regular file, as a host meets them through the shared library (loaded with
// dlopen): a FIFO, a device or a link to either, as the recording or as a line of a ".da" list.
// None of them may hold the open: the player fails at once, and stop and destroy return at
// once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/TarvPlayerLibrary.h"
#include "tests/support/EngineLibrary.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarv::test::WaitFor;

// The few functions these tests call, looked up by their mangled names as a host would.
#define HOST_PATHS_FUNCTIONS(X)                                                                  \
    X(create, CreateTarvPlayer, void* (*)(char**, TarvWindow), "_Z16CreateTarvPlayerPPcm")       \
    X(registerInfo, RegisterTarvPlayerInfo, int (*)(const char*, TarvPlayerInfo*, int),          \
      "_Z22RegisterTarvPlayerInfoPKcP14TarvPlayerInfoi")                                         \
    X(status, GetTarvPlayerStatus, EnumTarvPlayerStatus (*)(const char*),                        \
      "_Z19GetTarvPlayerStatusPKc")                                                              \
    X(command, SendTarvPlayerCommand, int (*)(const char*, EnumTarvPlayerControlCommand, void*), \
      "_Z21SendTarvPlayerCommandPKc28EnumTarvPlayerControlCommandPv")                            \
    X(destroy, DestoryTarvPlayer, void (*)(const char*), "_Z17DestoryTarvPlayerPKc")

TARV_ENGINE_API(Engine, Api, HOST_PATHS_FUNCTIONS)

// Opens and closes the FIFO's writing end while a reader waits in its open, so that an open
// that blocked ends (the reader then sees end of file). Lets a failing test end instead of
// hanging.
void WakeReadersOf(const std::string& fifo) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
    }
}

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class HostPaths : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(Api().error.empty()) << Api().error;
        fifo_ = dir_.File("fifo.avi");
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        ASSERT_EQ(::symlink(fifo_.c_str(), dir_.File("to-fifo.avi").c_str()), 0);
        ASSERT_EQ(::symlink("/dev/zero", dir_.File("zero.avi").c_str()), 0);
        ASSERT_EQ(::symlink("/dev/zero", dir_.File("zero.nvr").c_str()), 0);
        ASSERT_EQ(::mkdir(dir_.File("folder.avi").c_str(), 0700), 0);

        tarv::test::RecordingSpec spec;
        spec.video.codec = tarv::test::TestVideoCodec::Mjpeg420;
        spec.video.width = 64;
        spec.video.height = 48;
        spec.video.frames = 5;
        spec.video.fps = 5;
        good_ = dir_.File(tarv::test::RecordingFileName(1704189600, 1704189601));
        tarv::test::WriteRecording(good_, spec);
    }

    tarv::test::TempDir dir_;
    std::string fifo_;
    std::string good_;
};

TEST_F(HostPaths, PathsThatAreNoRegularFileFailAtOnce) {
    const std::string fifoList = dir_.File("fifo.da");
    tarv::test::WriteDaList(fifoList, {fifo_, dir_.File("zero.avi")});
    const std::string mixedList = dir_.File("mixed.da");
    tarv::test::WriteDaList(mixedList, {fifo_, good_, dir_.File("to-fifo.avi")});

    const struct {
        const char* what;
        std::string path;
        EnumTarvPlayerStatus expected;
    } rows[] = {
        {"a FIFO named as a recording", fifo_, TarvPlayerStatusFailed},
        {"a link to a FIFO", dir_.File("to-fifo.avi"), TarvPlayerStatusFailed},
        {"a link to a device", dir_.File("zero.avi"), TarvPlayerStatusFailed},
        {"a link to a device with the other ending", dir_.File("zero.nvr"), TarvPlayerStatusFailed},
        {"a folder named as a recording", dir_.File("folder.avi"), TarvPlayerStatusFailed},
        {"a list of a FIFO and a device", fifoList, TarvPlayerStatusFailed},
        // The lines that name no regular file are left out; the recording between them plays.
        {"a list with a recording between FIFOs", mixedList, TarvPlayerStatusReady},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        char* handle = nullptr;
        ASSERT_NE(Api().create(&handle, 0), nullptr);
        TarvPlayerInfo info{};
        info.httpPort = 80;
        info.sipPort = 5060;
        info.recordType = -1;
        info.playerKind = 2;
        info.mediaPath = row.path.c_str();
        ASSERT_EQ(Api().registerInfo(handle, &info, 0), 0);

        // The open answers within 1 s; the bound leaves room for sanitizer builds on a loaded
        // machine. A recording that plays may take its probe's time.
        const auto registered = Clock::now();
        const int limitMs = row.expected == TarvPlayerStatusFailed ? 3000 : 20000;
        EnumTarvPlayerStatus status = TarvPlayerStatusIdle;
        const bool settled = WaitFor(
            [&] {
                status = Api().status(handle);
                return status == TarvPlayerStatusFailed || status == TarvPlayerStatusReady;
            },
            limitMs);
        EXPECT_TRUE(settled) << "the open still waits after " << MsSince(registered) << " ms";
        if (!settled) {
            // Free the blocked opens, so that the rest of the suite can run.
            WaitFor(
                [&] {
                    WakeReadersOf(fifo_);
                    status = Api().status(handle);
                    return status == TarvPlayerStatusFailed || status == TarvPlayerStatusReady;
                },
                10000);
        }
        EXPECT_EQ(status, row.expected);

        const auto stopAt = Clock::now();
        Api().command(handle, TarvPlayerCmdStop, nullptr);
        EXPECT_LT(MsSince(stopAt), 1000) << "stop waited";
        const auto destroyAt = Clock::now();
        Api().destroy(handle);
        EXPECT_LT(MsSince(destroyAt), 1000) << "destroy waited";
        std::free(handle);
    }
}

}  // namespace
