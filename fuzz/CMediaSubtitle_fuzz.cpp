// Feeds bytes to the side-file readers: as one line of each kind, and as a whole ".sub", ".gps"
// and ".metadata" file.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/CMediaSubtitle.h"
#include "fuzz/FuzzFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size < 4096 ? size : 4096);
    for (const int32_t kind : {kSideFilePos, kSideFileGps, kSideFileMetadata}) {
        CMediaSubtitle record(kind);
        if (ParseSideFileLine(record, line)) {
            if (record.text.isEmpty() ||
                (kind != kSideFileMetadata && record.end != record.start)) {
                __builtin_trap();  // accepted lines carry text; POS and GPS lines last one second
            }
            PosLineShownAt(record, record.start, 5);
            GpsLineShownAt(record, record.end);
            MetadataLineShownAt(record, record.end);
        }
    }
    const std::string path = tarv::fuzz::WriteInput("side.txt", data, size);
    if (path.empty()) {
        return 0;
    }
    const QString q = QString::fromStdString(path);
    for (const int32_t kind : {kSideFilePos, kSideFileGps, kSideFileMetadata}) {
        for (const auto& record : LoadSideFile(q, kind)) {
            if (record->text.isEmpty()) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
