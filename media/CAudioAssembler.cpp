#include "media/CAudioAssembler.h"

namespace {

// Reads `bits` bits (at most 32) from a bit position; false past the end.
bool ReadBits(const uint8_t* data, size_t length, size_t* bitPosition, uint32_t bits,
              uint32_t* out) {
    if (bits > 32 || *bitPosition + bits > length * 8) {
        return false;
    }
    uint32_t value = 0;
    for (uint32_t i = 0; i < bits; ++i) {
        const size_t p = *bitPosition + i;
        value = (value << 1) | ((data[p / 8] >> (7 - p % 8)) & 1u);
    }
    *bitPosition += bits;
    *out = value;
    return true;
}

// The frequency index of a sample rate; 15 (explicit, unusable in ADTS) when none matches.
uint8_t FrequencyIndex(int32_t rate) {
    static constexpr int32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                           22050, 16000, 12000, 11025, 8000,  7350};
    for (uint8_t i = 0; i < 13; ++i) {
        if (kRates[i] == rate) {
            return i;
        }
    }
    return 15;
}

}  // namespace

void CAudioAssembler::AdtsHeader(uint32_t frameLength, uint8_t out[7]) const {
    // From the description's config; without one, AAC-LC at the map's clock rate and channels.
    const bool haveConfig = config_.audioObjectType != 0;
    const uint8_t objectType = haveConfig ? config_.audioObjectType : 2;
    const uint8_t profile = static_cast<uint8_t>((objectType - 1) & 3);
    const uint8_t index =
        haveConfig ? config_.samplingFrequencyIndex : FrequencyIndex(config_.clockRate);
    const uint8_t channels =
        haveConfig ? config_.channelConfiguration : static_cast<uint8_t>(config_.channels & 7);
    out[0] = 0xFF;
    out[1] = 0xF1;  // MPEG-4, layer 0, no CRC
    out[2] = static_cast<uint8_t>((profile << 6) | ((index & 15) << 2) | ((channels >> 2) & 1));
    out[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((frameLength >> 11) & 3));
    out[4] = static_cast<uint8_t>((frameLength >> 3) & 0xFF);
    out[5] = static_cast<uint8_t>(((frameLength & 7) << 5) | 0x1F);
    out[6] = 0xFC;
}

void CAudioAssembler::AddAac(const uint8_t* data, uint32_t length) {
    if (length >= 2 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0) {
        Gather(data, length);  // the camera sends ADTS frames already
        return;
    }
    // RFC 3640: a 16-bit AU-headers length in bits, the AU headers (size and index, then
    // size and index delta), padded to whole bytes, then the access units in order.
    if (length < 2) {
        return;
    }
    const uint32_t sizeLength =
        config_.sizeLength > 0 ? static_cast<uint32_t>(config_.sizeLength) : 13;
    const uint32_t indexLength =
        config_.indexLength > 0 ? static_cast<uint32_t>(config_.indexLength) : 3;
    if (sizeLength > 32 || indexLength > 32) {
        return;
    }
    const uint32_t headerBits = (uint32_t{data[0]} << 8) | data[1];
    const size_t headerBytes = (headerBits + 7) / 8;
    if (headerBytes > length - 2) {
        return;
    }
    const uint8_t* headers = data + 2;
    size_t bit = 0;
    size_t at = 2 + headerBytes;
    while (bit + sizeLength + indexLength <= headerBits) {
        uint32_t size = 0;
        uint32_t index = 0;
        if (!ReadBits(headers, headerBytes, &bit, sizeLength, &size) ||
            !ReadBits(headers, headerBytes, &bit, indexLength, &index)) {
            return;
        }
        if (size == 0 || size > length - at || size + 7 > 0x1FFF) {
            return;
        }
        uint8_t adts[7];
        AdtsHeader(size + 7, adts);
        if (!Gather(adts, sizeof adts) || !Gather(data + at, size)) {
            return;
        }
        at += size;
    }
}

void CAudioAssembler::AddData(int64_t time, int64_t sequence, const uint8_t* data, uint32_t length,
                              int32_t /*marker*/, int32_t /*mode*/, int32_t /*flags*/) {
    if (data == nullptr) {
        return;
    }
    const uint32_t now = NowTick();
    if (gather_.empty()) {
        frameTime_ = time;
    }
    if (codec_ == CODEC_AAC) {
        gather_.clear();
        AddAac(data, length);
        if (!gather_.empty()) {
            firstTick_ = lastTick_ = now;
            frameTime_ = time;
            StoreGathered(codec_, sequence, 0);
        }
        return;
    }
    if (!Gather(data, length)) {
        return;
    }
    if (codec_ >= CODEC_PCM && codec_ <= CODEC_G711A_16K) {
        if (gather_.size() >= kPcmFrameBytes) {
            firstTick_ = lastTick_ = now;
            StoreGathered(codec_, sequence, 0);
        }
        return;
    }
    firstTick_ = lastTick_ = now;
    StoreGathered(codec_, sequence, 0);
}
