// Feeds bytes to the ".da" list reader as a list file, and each path it returns to the
// ".nodata" placeholder maker. The recordings the lines name are not opened: a line may name any
// local file or a URL.
//
// An input whose first byte is 1 to 4 tries a list that is no plain file of those bytes: 1 a
// FIFO without writer, 2 a link to /dev/zero, 3 the bytes followed by holes up to 64 MiB (more
// than the reader reads), 4 an empty file. Each must come back at once (the fuzzer's timeout
// catches a reader that blocks or reads without end).
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/FuzzFile.h"
#include "media/RecordingSet.h"

namespace {

// A path next to the scratch file for the special list kinds, made once per process.
std::string SpecialList(const char* name, bool fifo) {
    const std::string path = tarv::fuzz::WriteInput(name, nullptr, 0);
    if (!path.empty()) {
        std::remove(path.c_str());
        if (fifo ? mkfifo(path.c_str(), 0600) != 0 : symlink("/dev/zero", path.c_str()) != 0) {
            return {};
        }
    }
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path;
    const uint8_t kind = size > 0 ? data[0] : 0;
    if (kind == 1) {
        static const std::string fifo = SpecialList("fifo.da", true);
        path = fifo;
    } else if (kind == 2) {
        static const std::string zero = SpecialList("zero.da", false);
        path = zero;
    } else if (kind == 3) {
        path = tarv::fuzz::WriteInput("holes.da", data + 1, size - 1);
        if (!path.empty() && truncate(path.c_str(), off_t{64} << 20) != 0) {
            return 0;
        }
    } else if (kind == 4) {
        path = tarv::fuzz::WriteInput("list.da", nullptr, 0);
    } else {
        path = tarv::fuzz::WriteInput("list.da", data, size);
    }
    if (path.empty()) {
        return 0;
    }
    std::vector<std::string> paths;
    const bool read = ReadRecordingList(path, paths);
    if ((kind == 1 || kind == 2) && read) {
        __builtin_trap();  // only regular files are lists
    }
    if (!read) {
        return 0;
    }
    for (const std::string& p : paths) {
        if (p.empty() || p.size() > RecordingSet::kMaxListLine ||
            p.find('\n') != std::string::npos || p.find('\0') != std::string::npos) {
            __builtin_trap();  // lines come back whole, bounded, without line feeds or zeros
        }
        if (PathEndsWithNoCase(p, ".nodata")) {
            RecordingFileInfo info;
            MakeNoDataRecording(p, info);
        }
    }
    return 0;
}
