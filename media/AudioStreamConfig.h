// Audio configuration of one stream, filled from a session description or an ADTS header and
// handed to the audio decoder. It names no codec.
#pragma once

#include <cstdint>

struct AudioStreamConfig {
    int32_t payloadType = 0;  // "A=FMTP:%d STREAMTYPE=%d;"
    int32_t streamType = 0;
    int32_t profileLevelId = 0;  // "PROFILE-LEVEL-ID=%d;"
    int32_t sizeLength = 0;      // "SIZELENGTH=%d;"
    int32_t indexLength = 0;     // "INDEXLENGTH=%d;"
    char mode[8] = {};           // "mode=%s;", NUL-terminated when shorter than 8
    uint16_t audioSpecificConfig = 0;
    uint8_t audioObjectType = 0;
    uint8_t samplingFrequencyIndex = 0;
    uint8_t channelConfiguration = 0;
    int32_t sampleRate = 0;  // Hz
    int32_t clockRate = 0;   // RTP clock, Hz
    int32_t channels = 1;

    // Every field back to its initial value (channels 1, everything else 0).
    void Init() { *this = AudioStreamConfig{}; }
};
