// Feeds bytes to the desktop program's media-file probe as a ".nvr" and as an ".avi" file (the
// codec codes, password, camera name, the walk to the media list, idx1 and the backward scan of
// an unfinished recording), and to the file-name time parser as a name.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/MediaFileProbe.h"
#include "fuzz/FuzzFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString name =
        QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size < 256 ? size : 256));
    int64_t start = 0;
    int64_t end = 0;
    TimesFromFileName(name, start, end);

    for (const char* ext : {"probe.nvr", "probe.avi"}) {
        const std::string path = tarv::fuzz::WriteInput(ext, data, size);
        if (path.empty()) {
            return 0;
        }
        const MediaProbeResult r = ProbeMediaFile(QString::fromStdString(path));
        if (r.password.size() > kMaxPasswordBytes) {  // one UTF-16 unit at most per byte
            __builtin_trap();
        }
    }
    return 0;
}
