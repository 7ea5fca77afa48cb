#include "media/CMPEG4Assembler.h"

namespace {

bool StartCodeAt(const uint8_t* data, uint32_t length, uint32_t p) {
    return p + 2 < length && data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1;
}

// The next 00 00 01 at or after `from`; length when there is none.
uint32_t NextStartCode(const uint8_t* data, uint32_t length, uint32_t from) {
    for (uint32_t p = from; p + 2 < length; ++p) {
        if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) {
            return p;
        }
    }
    return length;
}

}  // namespace

void CMPEG4Assembler::AddData(int64_t time, int64_t sequence, const uint8_t* data, uint32_t length,
                              int32_t /*marker*/, int32_t /*mode*/, int32_t /*flags*/) {
    if (data == nullptr) {
        return;
    }
    uint32_t p = 0;
    while (p < length) {
        if (!StartCodeAt(data, length, p)) {
            // The rest of a plane, up to the next unit in this payload.
            lastTick_ = NowTick();
            const uint32_t next = NextStartCode(data, length, p);
            if (!Gather(data + p, next - p)) {
                state_ = 0;  // the partial frame was dropped
            }
            p = next;
            continue;
        }
        if (state_ == 0xB6) {
            StoreGathered(codec_, sequence, keyFlag_);
            state_ = 0;
        }
        if (p + 3 >= length) {
            return;  // a start code without its value ends the payload
        }
        const uint8_t c = data[p + 3];
        const uint32_t next = NextStartCode(data, length, p + 3);
        std::vector<uint8_t>* copy = nullptr;
        switch (c) {
            case 0xB0:
                copy = &visualObjectSequence_;
                break;
            case 0xB5:
                copy = &visualObject_;
                break;
            case 0x00:
                copy = &videoObject0_;
                break;
            case 0x01:
                copy = &videoObject1_;
                break;
            case 0x20:
                copy = &vol_;
                break;
            case 0xB2:
                copy = &userData_;
                break;
            case 0xB6: {
                frameTime_ = time;
                state_ = 0xB6;
                firstTick_ = lastTick_ = NowTick();
                gather_.clear();
                const std::vector<uint8_t>& vo =
                    !videoObject0_.empty() ? videoObject0_ : videoObject1_;
                Gather(vo.data(), vo.size());
                Gather(vol_.data(), vol_.size());
                keyFlag_ = p + 4 < length && (data[p + 4] >> 6) == 0 ? 0 : 1;
                // The plane runs to the next start code: a packet may carry several small
                // planes, each its own frame.
                if (!Gather(data + p, next - p)) {
                    state_ = 0;
                }
                p = next;
                continue;
            }
            default:
                break;
        }
        if (copy != nullptr) {
            copy->assign(data + p, data + next);
        }
        state_ = 0;
        p = next;
    }
}
