// Audio assembler: PCM and G.711 payloads leave in frames of at least 800 bytes; AAC payloads
// lose their 4-byte AU-header section and leave at once; G.726 payloads leave at once.
#pragma once

#include "media/AudioStreamConfig.h"
#include "media/CAssembler.h"
#include "media/CodecType.h"

class CAudioAssembler : public CAssembler {
  public:
    // Bytes a PCM or G.711 frame gathers before it is stored.
    static constexpr uint32_t kPcmFrameBytes = 800;

    CAudioAssembler() : CAssembler(CODEC_AUDIO_UNSET) {}
    void AddData(int64_t time, int64_t sequence, const uint8_t* data, uint32_t length,
                 int32_t marker, int32_t mode, int32_t flags) override;
    void SetStreamConfig(const AudioStreamConfig& config) { config_ = config; }
    const AudioStreamConfig& StreamConfig() const { return config_; }

  private:
    AudioStreamConfig config_;
};
