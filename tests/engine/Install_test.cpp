// labels: slow
// An integrator's road: install the library into a prefix, then build and run a small host
// against the installed header and library with the installed pkg-config file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"

namespace {

// An unset variable reads as an empty string, because building a std::string from a null pointer
// is undefined; callers therefore can't tell unset from empty.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// std::system returns a wait status, not an exit code, so it is decoded here: a host that returns
// 12 gives 12. A shell that ended by a signal or could not be started gives -1, which also fails
// the callers' comparison with 0.
int Shell(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Each step that can fail has its own exit code, 10 to 14, so the test's failure message tells how
// far the host got. Both polling loops give up after 1000 rounds of 10 ms, about 10 s.
const char* kHost = R"(#include <cstdio>
#include <cstdlib>
#include <thread>
#include "engine/TarvPlayerLibrary.h"

int main(int argc, char** argv) {
    char* handle = nullptr;
    if (CreateTarvPlayer(&handle, 0) == nullptr || handle == nullptr) return 10;
    TarvPlayerInfo info{};
    info.playerKind = 2;
    info.httpPort = 80;
    info.sipPort = 5060;
    info.recordType = -1;
    info.mediaPath = argv[1];
    if (RegisterTarvPlayerInfo(handle, &info, 0) != 0) return 11;
    int status = 0;
    for (int i = 0; i < 1000 && (status = GetTarvPlayerStatus(handle)) != 5 && status != 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (status != 5) return 12;
    if (SendTarvPlayerCommand(handle, TarvPlayerCmdStart, nullptr) != 0) return 13;
    CTarvPlayerImageData* picture = nullptr;
    for (int i = 0; i < 1000 && picture == nullptr; ++i) {
        picture = GetTarvPlayerImageData(handle);
        if (!picture) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (picture == nullptr) return 14;
    SendTarvPlayerCommand(handle, TarvPlayerCmdStop, nullptr);
    DestoryTarvPlayer(handle);
    std::free(handle);
    std::printf("ok\n");
    return 0;
}
)";

TEST(Install, AHostBuildsAgainstTheInstalledLibraryAndPlays) {
    const std::string build = Env("TARV_BUILD_DIR");
    if (build.empty()) {
        GTEST_SKIP() << "TARV_BUILD_DIR is not set (run through ctest)";
    }
    tarv::test::TempDir dir;
    const std::string prefix = dir.File("prefix");
    ASSERT_EQ(Shell("cmake --install '" + build + "' --prefix '" + prefix + "' >/dev/null"), 0);

    // The temporary stream closes at the end of this statement, so the source is complete on disk
    // before the compiler reads it.
    std::ofstream(dir.File("host.cpp")) << kHost;
    std::string flags;
    // A library built with a sanitizer needs the matching runtime in the executable that loads it,
    // so the host is built with the same one.
    if (Env("TARV_SANITIZE") == "address") {
        flags = "-fsanitize=address,undefined";
    } else if (Env("TARV_SANITIZE") == "thread") {
        flags = "-fsanitize=thread";
    }
    const std::string pc = "PKG_CONFIG_PATH='" + prefix + "/lib/pkgconfig:" + prefix +
                           "/lib/x86_64-linux-gnu/pkgconfig' pkg-config";
    // The shell expands $(...) into the installed compile and link flags. The rpath lets the host
    // find the shared library under the prefix at run time.
    ASSERT_EQ(
        Shell("c++ " + flags + " -o '" + dir.File("host") + "' '" + dir.File("host.cpp") + "' $(" +
              pc + " --cflags --libs TarvPlayerLibrary) -Wl,-rpath,'" + prefix + "/lib'"),
        0);

    tarv::test::RecordingSpec spec;
    spec.video.frames = 250;  // 10 s, so the picture is there long before the end
    const auto written = tarv::test::WriteRecording(dir.File("rec.avi"), spec);
    // Leak detection is off because a leak report would change the host's exit code.
    ASSERT_EQ(Shell("ASAN_OPTIONS=detect_leaks=0 '" + dir.File("host") + "' '" +
                    dir.File("rec.avi") + "' > '" + dir.File("out.txt") + "'"),
              0);
    // The host prints this line only after destroying the player and freeing the handle.
    std::ifstream out(dir.File("out.txt"));
    std::string line;
    std::getline(out, line);
    EXPECT_EQ(line, "ok");
}

}  // namespace
