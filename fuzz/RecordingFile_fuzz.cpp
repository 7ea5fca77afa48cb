// Feeds bytes to the recording parser as a ".nvr" file (the AVI walk, stream headers with any
// rate, scale and picture size, idx1, the media-list scan, "AVIX" parts, recorder headers), and
// to the file-name time parser as a name.
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "fuzz/FuzzFile.h"
#include "media/AssembledFrame.h"
#include "media/CMediaFile.h"
#include "media/RecordingFile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);  // the probe's complaints about broken files are expected
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size < 256 ? size : 256);
    int64_t start = 0;
    int64_t end = 0;
    if (ParseRecordingNameTimes(name, start, end) && end < start) {
        __builtin_trap();  // a name never gives an end before its start
    }
    std::string normalized = name;
    NormalizeGroupRecordingName(normalized);

    const std::string path = tarv::fuzz::WriteInput("20240102-100000-100500.nvr", data, size);
    if (path.empty()) {
        return 0;
    }
    CMediaFile file;
    if (!file.Open(path, "rb")) {
        return 0;
    }
    RecordingFileInfo info;
    info.path = path;
    if (ParseRecordingFile(info, file)) {
        // Every indexed chunk must lie inside the file and fit a frame.
        for (const ChunkIndexEntry& e : info.chunks) {
            if (e.position + 8 + uint64_t{e.size} > uint64_t(info.fileLength) ||
                e.size > kMaxFramePayload) {
                __builtin_trap();
            }
        }
        // Lengths are never negative, and a known frame rate lies in the sane range.
        if (info.duration < 0 ||
            (info.frameRate != 0.0 && (info.frameRate < RecordingFileInfo::kMinFrameRate ||
                                       info.frameRate > RecordingFileInfo::kMaxFrameRate))) {
            __builtin_trap();
        }
    }
    return 0;
}
