// Feeds bytes to the ".da" list reader as a list file, and each path it returns to the
// ".nodata" placeholder maker. The recordings the lines name are not opened: a line may name any
// local file or a URL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/FuzzFile.h"
#include "media/RecordingSet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = tarv::fuzz::WriteInput("list.da", data, size);
    if (path.empty()) {
        return 0;
    }
    std::vector<std::string> paths;
    if (!ReadRecordingList(path, paths)) {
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
