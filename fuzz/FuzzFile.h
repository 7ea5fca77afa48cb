// A scratch file per fuzzing process for parsers that read files: each input replaces its bytes.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tarv::fuzz {

// Writes the input to /tmp/tarv-fuzz-<pid>-<name> (name gives the extension the parser wants) and
// returns the path; an empty text when the file cannot be written.
inline std::string WriteInput(const char* name, const uint8_t* data, size_t size) {
    const std::string path = "/tmp/tarv-fuzz-" + std::to_string(getpid()) + "-" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return {};
    }
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok ? path : std::string{};
}

}  // namespace tarv::fuzz
