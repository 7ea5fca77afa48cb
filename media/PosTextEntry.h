// One point-of-sale caption of an NVR playback, at one time of one camera. The playback session
// keeps a list of them sorted by time and its player hands a copy to the renderer. A plain
// value: copies own their texts.
#pragma once

#include <cstdint>
#include <string>

struct PosTextEntry {
    std::string cameraIndex;  // the camera as the NVR names it (decimal text)
    int64_t time = 0;         // local seconds
    std::string caption;      // UTF-8
};
