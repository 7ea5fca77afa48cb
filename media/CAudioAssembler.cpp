#include "media/CAudioAssembler.h"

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
        // The 16-bit AU-headers length and one 16-bit AU header come first.
        constexpr uint32_t kAuHeaderSection = 4;
        const uint32_t skip = length < kAuHeaderSection ? length : kAuHeaderSection;
        gather_.clear();
        StoreFrame(time, codec_, sequence, 0, data + skip, length - skip, now, now);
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
