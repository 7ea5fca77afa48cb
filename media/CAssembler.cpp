#include "media/CAssembler.h"

#include "platform/Clock.h"

CAssembler::~CAssembler() = default;

uint32_t CAssembler::NowTick() {
    return static_cast<uint32_t>(tarv::Clock().NowMs());
}

void CAssembler::StoreFrame(int64_t timestamp, int32_t codec, int64_t sequence, int32_t gopIndex,
                            const uint8_t* bytes, uint32_t length, uint32_t firstTick,
                            uint32_t lastTick) {
    if (!frame_) {
        frame_ = std::make_unique<AssembledFrame>();
    }
    if (!frame_->TryAcquire()) {
        return;
    }
    if (frame_->Assign(bytes, length)) {
        frame_->time = timestamp;
        frame_->codec = codec;
        frame_->sequence = sequence;
        frame_->gopIndex = gopIndex;
        frame_->firstTick = firstTick;
        frame_->lastTick = lastTick;
    }
    frame_->Release();
}

bool CAssembler::Gather(const uint8_t* bytes, size_t n) {
    if (n == 0) {
        return true;
    }
    if (n > kMaxGather - gather_.size()) {
        gather_.clear();
        return false;
    }
    gather_.insert(gather_.end(), bytes, bytes + n);
    return true;
}

void CAssembler::StoreGathered(int32_t codec, int64_t sequence, int32_t gopIndex) {
    StoreFrame(frameTime_, codec, sequence, gopIndex, gather_.data(),
               static_cast<uint32_t>(gather_.size()), firstTick_, lastTick_);
    gather_.clear();
}
