// The dewarp library's interface as a host sees the file: exactly its four functions are
// exported, and it needs neither Qt nor FFmpeg. The library is TARV_FISHEYE_LIB, or
// fisheye/libfisheyesw.so in the build tree (the folder above the test executable's).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string LibraryPath() {
    if (const char* env = std::getenv("TARV_FISHEYE_LIB"); env != nullptr && *env != '\0')
        return env;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    return (exe.parent_path().parent_path() / "fisheye" / "libfisheyesw.so").string();
}

bool RunCommand(const std::string& command, std::string* output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return false;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output->append(chunk, n);
    return pclose(pipe) == 0;
}

TEST(HostSymbols, ExactlyTheFourFunctionsAreExported) {
    const std::string library = LibraryPath();
    ASSERT_TRUE(std::filesystem::exists(library)) << library;
    std::string output;
    ASSERT_TRUE(RunCommand("nm -D --defined-only '" + library + "'", &output)) << output;
    std::set<std::string> exported;
    std::istringstream lines(output);
    std::string address, type, name;
    while (lines >> address >> type >> name) {
        // Names the toolchain adds to every shared library are not part of the interface.
        if (name.rfind('_', 0) == 0)
            continue;
        exported.insert(name + " " + type);
    }
    const std::set<std::string> golden = {"Fisheye_Initial T", "Fisheye_OneFrame T",
                                          "Fisheye_Release T", "Fisheye_SetOption T"};
    EXPECT_EQ(exported, golden) << output;
}

TEST(HostSymbols, NeedsNeitherQtNorFfmpeg) {
    const std::string library = LibraryPath();
    std::string output;
    ASSERT_TRUE(RunCommand("readelf -d '" + library + "'", &output)) << output;
    for (const char* name : {"Qt", "libav", "libsw", "libpostproc", "TarvPlayer"})
        EXPECT_EQ(output.find(name), std::string::npos) << name << " in\n" << output;
    EXPECT_NE(output.find("(NEEDED)"), std::string::npos) << output;
}

}  // namespace
