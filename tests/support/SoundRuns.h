// Compares what an audio device played with FFmpeg's decode of what was served, where the
// device may have refused whole blocks (it holds a few at most): the played samples must be
// runs of the decode in order; a refused block only skips ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarv::test {

// Played samples that no run of the decode (in order, after the last matched place) explains;
// `runs` counts the runs found. The first run is looked for anywhere in the decode.
inline size_t UnexplainedSamples(const std::vector<int16_t>& played,
                                 const std::vector<int16_t>& decode, size_t* runs = nullptr) {
    constexpr size_t kProbe = 48;
    auto matchesAt = [&](size_t i, size_t j) {
        const size_t n = std::min(kProbe, played.size() - i);
        if (j + n > decode.size()) {
            return false;
        }
        for (size_t k = 0; k < n; ++k) {
            if (played[i + k] != decode[j + k]) {
                return false;
            }
        }
        return true;
    };
    size_t unexplained = 0;
    size_t found = 0;
    size_t i = 0;
    size_t j = 0;
    bool inRun = false;
    while (i < played.size() && unexplained < 256) {
        if (inRun && j < decode.size() && played[i] == decode[j]) {
            ++i;
            ++j;
            continue;
        }
        size_t next = decode.size();
        for (size_t k = inRun ? j : 0; k < decode.size(); ++k) {
            if (matchesAt(i, k)) {
                next = k;
                break;
            }
        }
        if (next == decode.size()) {
            ++unexplained;
            ++i;
            inRun = false;
            continue;
        }
        j = next;
        inRun = true;
        ++found;
    }
    unexplained += played.size() - i;  // not looked at after too many
    if (runs != nullptr) {
        *runs = found;
    }
    return unexplained;
}

}  // namespace tarv::test
