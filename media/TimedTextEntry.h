// One timed text line of an NVR playback: a GPS position or a metadata record. The playback
// session keeps lists of them and its player hands copies to the renderer, which shows each
// from its start to its end. A plain value: copies own their text.
#pragma once

#include <cstdint>
#include <string>

struct TimedTextEntry {
    int32_t channel = -1;  // the camera channel; -1 for GPS lines, which belong to no camera
    int64_t start = 0;     // local seconds
    int64_t end = 0;
    std::string text;  // UTF-8
};
