// Audio assembler: PCM and G.711 payloads leave in frames of at least 800 bytes; G.726
// payloads leave at once.
//
// AAC payloads leave at once as ADTS frames: a payload that begins with an ADTS sync word is
// taken as it is; otherwise it is read as RFC 3640 access units (AU-header section with the
// stream configuration's size and index lengths, 13 and 3 when unset), and each unit gets an
// ADTS header from the configuration's object type, frequency index and channels (AAC-LC at
// the clock rate and channel count when the description gave no "config="). Sizes that pass
// the payload end the payload's units.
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
    void AddAac(const uint8_t* data, uint32_t length);
    void AdtsHeader(uint32_t frameLength, uint8_t out[7]) const;

    AudioStreamConfig config_;
};
