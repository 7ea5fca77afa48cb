// The engine library's exported symbols, as `nm -DC --defined-only` lists them, against the
// golden list: the 57 functions of the interface and the two picture classes, nothing more and
// nothing less. The library is TARV_ENGINE_LIB, or libTarvPlayerLibrary.so in the build tree
// (the folder above the test executable's).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

namespace {

// Each entry must equal the demangled text of nm character for character, with the parameter types
// spelled as the demangler prints them, such as long for a 64-bit time. Overloads need an entry
// each. Return types are not part of these names, so a changed one goes unnoticed here. The order
// is free, because the list is sorted into a set before it is compared.
const char* const kGolden[] = {
    // Player life and control.
    "CreateTarvPlayer(char**, unsigned long)",
    "RegisterTarvPlayerInfo(char const*, TarvPlayerInfo*, int)",
    "RegisterTarvPlayerCallback(char const*, void*)",
    "DestoryTarvPlayer(char const*)",
    "DestoryTarvPlayerHwnd(char const*)",
    "ResetTarvPlayerHwnd(char const*, unsigned long)",
    "ResizeTarvPlayer(char const*)",
    "ResizeTarvPlayer(void*)",
    "SendTarvPlayerCommand(char const*, EnumTarvPlayerControlCommand, void*)",
    "TarvPlayerSkipDecodeFrame(char const*, int)",
    "GetTarvPlayerMute(char const*, int*)",
    "SetTarvPlayerMute(char const*, int)",
    "SetTarvPlayerZoomIn(char const*, int)",
    "SetTarvPlayerZoomOut(char const*, int)",
    "SetTarvPlayerViewCenter(char const*, int, int, int)",
    "CheckSupportHardwareDecode()",
    "CheckSupportHEVCHardwareDecode()",
    "CheckSupportDirectX()",
    // State and times.
    "GetTarvPlayerStatus(char const*)",
    "GetTarvPlayerSpeed(char const*)",
    "GetTarvPlayerPlayTime(char const*)",
    "GetTarvPlayerFilePlayTime(char const*)",
    "GetTarvPlayerFileTimeLength(char const*)",
    "GetTarvPlayerStartTime(char const*)",
    "GetTarvPlayerEndTime(char const*)",
    "GetTarvPlayerServerTimeZone(char const*)",
    "GetTarvPlayerPlayTimeInfoSize(char const*, EnumRecordType)",
    "GetTarvPlayerPlayTimeInfoData(char const*, int, long*, long*, EnumRecordType)",
    "GetTarvPlayerImageID(char const*, int*)",
    "GetTarvPlayerIsTarvgFormatFrameTime(char const*, int*)",
    "GetTarvPlayerStreamIsConnect(char const*, int*)",
    "GetTarvPlayerStreamByte(char const*, unsigned long*)",
    "GetTarvPlayerViewRatio(char const*)",
    // Names and texts.
    "GetTarvPlayerServerName(char const*, char*, int)",
    "GetTarvPlayerServerName(char const*, char**)",
    "GetTarvPlayerCameraName(char const*, char*, int)",
    "GetTarvPlayerCameraName(char const*, char**)",
    "GetAudioDecoderInfo(char const*, char**)",
    "GetTarvPlayerSubtitlesSize(char const*, EnumTarvPlayerSubtitlesData)",
    "GetTarvPlayerSubtitlesData(char const*, EnumTarvPlayerSubtitlesData, int, long*, long*, "
    "char**)",
    "GetTarvPlayerFileTimeMediaPath(char const*, long, char*, int)",
    "GetTarvPlayerFileTimeMediaPath(char const*, long, char**)",
    // Pictures.
    "GetTarvPlayerImageData(char const*)",
    "GetTarvPlayerImageData(void*)",
    "GetTarvPlayerCImageRGBData(char const*, int)",
    "GetTarvPlayerCImageRGBData(void*, int)",
    "GetTarvPlayerPreviewImage(char const*, long, CTarvPlayerImageRGBData**)",
    "GetTarvPlayerPreviewImageByThread(char const*, long, CTarvPlayerImageRGBData**)",
    // On-screen display.
    "GetTarvPlayerOSDSetting(char const*, int*, int*, int*, int*, int*, int*)",
    "SetTarvPlayerOSDSetting(char const*, int, int, int, int, int, int)",
    "GetTarvPlayerOSDColor(char const*, int*, int*, int*, int*, int*, int*)",
    "SetTarvPlayerOSDColor(char const*, int, int, int, int, int, int)",
    "GetTarvPlayerOSDFontSize(char const*, int*, int*)",
    "SetTarvPlayerOSDFontSize(char const*, int, int)",
    "GetTarvPlayerOSDPosition(char const*)",
    "SetTarvPlayerOSDPosition(char const*, EnumOSDPosition)",
    // Export.
    "ExportPlaybackPlayingVideo(char const*, char**, char**)",
    // The picture classes that hosts receive and delete.
    "CTarvPlayerImageData::CopyFrom(CTarvPlayerImageData const&)",
    "CTarvPlayerImageData::ReservePlane(int, unsigned int)",
    "CTarvPlayerImageData::SetPlane(int, unsigned char const*, unsigned int)",
    "CTarvPlayerImageData::ToRGB(int)",
    "CTarvPlayerImageData::ToRGB24()",
    "CTarvPlayerImageData::ToRGB32()",
    "CTarvPlayerImageData::~CTarvPlayerImageData()",
    "CTarvPlayerImageRGBData::Reserve(unsigned int)",
    "CTarvPlayerImageRGBData::~CTarvPlayerImageRGBData()",
    "typeinfo for CTarvPlayerImageData",
    "typeinfo for CTarvPlayerImageRGBData",
    "typeinfo name for CTarvPlayerImageData",
    "typeinfo name for CTarvPlayerImageRGBData",
    "vtable for CTarvPlayerImageData",
    "vtable for CTarvPlayerImageRGBData",
};

std::string LibraryPath() {
    // An environment variable that is set but empty counts as not set, so the build tree is used
    // then.
    if (const char* env = std::getenv("TARV_ENGINE_LIB"); env != nullptr && *env != '\0') {
        return env;
    }
    // The link leads to the running test program whatever the working directory is. For
    // /build/tests/engine_test the two parent steps give /build, where the library is looked for.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    return (exe.parent_path().parent_path() / "libTarvPlayerLibrary.so").string();
}

// Names the toolchain adds to every shared library, and the standard library's own template
// instances (which its headers give default visibility): not part of the interface.
bool IsToolchainName(const std::string& name) {
    // The search covers the whole text because demangled names can carry words in front of the
    // namespace, as in "vtable for std::...".
    if (name.find("std::") != std::string::npos || name.find("__gnu_cxx::") != std::string::npos) {
        return true;
    }
    // Names like _init and _edata begin with an underscore and have neither a scope nor a
    // parameter list. A C++ function that begins with an underscore has parentheses once
    // demangled, so it is kept and reported as an extra export.
    return name.rfind('_', 0) == 0 && name.find("::") == std::string::npos &&
           name.find('(') == std::string::npos;
}

// The demangled defined dynamic symbols, each once.
std::set<std::string> ExportedNames(const std::string& library, std::string* error) {
    // The quotes keep a library path with blanks in one piece. Error output is joined to the
    // normal output so that a failure can be reported with nm's own words.
    const std::string command = "nm -DC --defined-only '" + library + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    // Failures return an empty set and set the error text. The caller must look at the error
    // first, or every golden name would seem to be missing.
    if (pipe == nullptr) {
        *error = "cannot run nm";
        return {};
    }
    std::string output;
    char chunk[4096];
    size_t n;
    // Chunks end anywhere, also in the middle of a name, so the output is collected whole and
    // split into lines only afterwards.
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    // pclose waits for the command and returns its status; a shell that cannot find nm ends with a
    // nonzero status too and lands in the same branch.
    const int status = pclose(pipe);
    if (status != 0) {
        *error = "nm failed: " + output;
        return {};
    }
    // A set, because different symbols can demangle to the same text: the variants of a virtual
    // destructor all read as ~Name(), and the golden list holds that name once.
    std::set<std::string> names;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // "<address> <type> <name>"; the name may contain spaces.
        const size_t first = line.find(' ');
        // With the first blank at position 16, the type letter is at 17, another blank at 18, and
        // the name starts at 19, which is 16 + 3. Lines too short for that are skipped.
        if (first == std::string::npos || first + 3 > line.size())
            continue;
        const std::string name = line.substr(first + 3);
        if (!IsToolchainName(name))
            names.insert(name);
    }
    return names;
}

TEST(ExportedSymbols, MatchTheGoldenList) {
    const std::string library = LibraryPath();
    // Checked ahead of nm so that a wrong path is reported as a missing library.
    ASSERT_TRUE(std::filesystem::exists(library)) << "engine library not found: " << library;
    std::string error;
    const std::set<std::string> exported = ExportedNames(library, &error);
    ASSERT_TRUE(error.empty()) << error;

    // set_difference needs both ranges sorted by the same order, which two sets of strings
    // provide.
    const std::set<std::string> golden(std::begin(kGolden), std::end(kGolden));
    std::set<std::string> missing;
    std::set<std::string> extra;
    std::set_difference(golden.begin(), golden.end(), exported.begin(), exported.end(),
                        std::inserter(missing, missing.end()));
    std::set_difference(exported.begin(), exported.end(), golden.begin(), golden.end(),
                        std::inserter(extra, extra.end()));
    // All differences are gathered into one text, so a single failing run names every missing and
    // every extra symbol.
    std::string report;
    for (const auto& name : missing)
        report += "  missing: " + name + "\n";
    for (const auto& name : extra)
        report += "  not in the interface: " + name + "\n";
    EXPECT_TRUE(report.empty()) << library << "\n" << report;
}

}  // namespace
