// A scratch file per fuzzing process for parsers that read files: each input replaces its bytes.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tarv::fuzz {

// Writes the input to /tmp/tarv-fuzz-<pid>-<name> (name gives the extension the parser wants) and
// returns the path; an empty text when the file cannot be written.
// The scratch files are removed when the fuzzer exits normally (a crash leaves them for a look).
inline std::string WriteInput(const char* name, const uint8_t* data, size_t size) {
    static std::vector<std::string>* made = [] {
        std::atexit([] {
            for (const std::string& p : *made) {
                std::remove(p.c_str());
            }
        });
        return new std::vector<std::string>;
    }();
    const std::string path = "/tmp/tarv-fuzz-" + std::to_string(getpid()) + "-" + name;
    if (std::find(made->begin(), made->end(), path) == made->end()) {
        made->push_back(path);
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return {};
    }
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok ? path : std::string{};
}

}  // namespace tarv::fuzz
