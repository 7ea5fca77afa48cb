#include "media/CAssembler.h"

#include <algorithm>

#include "platform/Clock.h"

CAssembler::~CAssembler() = default;

uint32_t CAssembler::NowTick() {
    return static_cast<uint32_t>(tarv::Clock().NowMs());
}

void CAssembler::StoreFrame(int64_t timestamp, int32_t codec, int64_t sequence, int32_t gopIndex,
                            const uint8_t* bytes, uint32_t length, uint32_t firstTick,
                            uint32_t lastTick, uint8_t ownLoss) {
    if (!frame_) {
        frame_ = std::make_unique<AssembledFrame>();
    }
    // A frame after a dropped one carries the loss, so its decoder waits for a key frame.
    const uint8_t lossMark = std::max(lossPending_ ? kLossBefore : kLossNone, ownLoss);
    if (frame_->length > 0 && frame_->BusyCount() == 0) {
        // The record's frame was not taken yet: this one waits behind it.
        if (waiting_.size() >= kMaxWaiting) {
            lossPending_ = true;
            return;
        }
        auto next = std::make_unique<AssembledFrame>();
        if (!next->Assign(bytes, length)) {
            lossPending_ = true;
            return;
        }
        next->time = timestamp;
        next->codec = codec;
        next->sequence = sequence;
        next->gopIndex = gopIndex;
        next->firstTick = firstTick;
        next->lastTick = lastTick;
        next->lossMark = lossMark;
        waiting_.push_back(std::move(next));
        lossPending_ = false;
        return;
    }
    if (!frame_->TryAcquire()) {
        lossPending_ = true;
        return;
    }
    if (frame_->Assign(bytes, length)) {
        frame_->time = timestamp;
        frame_->codec = codec;
        frame_->sequence = sequence;
        frame_->gopIndex = gopIndex;
        frame_->firstTick = firstTick;
        frame_->lastTick = lastTick;
        frame_->lossMark = lossMark;
        lossPending_ = false;
    } else {
        lossPending_ = true;
    }
    frame_->Release();
}

bool CAssembler::TakeNextFrame() {
    if (!frame_ || frame_->length > 0 || waiting_.empty()) {
        return false;
    }
    if (!frame_->TryAcquire()) {
        return false;
    }
    const AssembledFrame& next = *waiting_.front();
    const bool copied = frame_->Assign(next.payload, next.length);
    if (copied) {
        frame_->time = next.time;
        frame_->codec = next.codec;
        frame_->sequence = next.sequence;
        frame_->gopIndex = next.gopIndex;
        frame_->firstTick = next.firstTick;
        frame_->lastTick = next.lastTick;
        frame_->lossMark = next.lossMark;
    }
    frame_->Release();
    waiting_.erase(waiting_.begin());
    if (!copied) {
        // The next frame stored (or still waiting) comes after a lost one.
        if (waiting_.empty()) {
            lossPending_ = true;
        } else {
            waiting_.front()->lossMark = std::max(waiting_.front()->lossMark, kLossBefore);
        }
    }
    return copied;
}

bool CAssembler::Gather(const uint8_t* bytes, size_t n) {
    if (n == 0) {
        return true;
    }
    if (n > kMaxGather - gather_.size()) {
        gather_.clear();
        lossPending_ = true;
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

bool CAssembler::MarkerEndsFragmentedUnit(uint32_t fragmentBytes, bool start) const {
    switch (markerHabit_) {
        case MarkerHabit::kEndsUnit:
            return true;
        case MarkerHabit::kAlsoOnMiddle:
            return false;
        case MarkerHabit::kUnknown:
            break;
    }
    if (start || unitFragments_ == 0) {
        return false;  // nothing before it in its unit to compare with
    }
    // Shorter by more than an eighth than the largest before it: no filled fragment.
    if (uint64_t{fragmentBytes} + largestFragment_ / 8 < largestFragment_) {
        return true;
    }
    // Every fragment before it had one size, the one the sender fills them to: a shorter one
    // is the last. A sender that splits a unit evenly, or counts a header byte apart, leaves
    // its fragments a byte or two apart; such a one is held.
    return fragmentsOfOneSize_ && uint64_t{fragmentBytes} + kSplitSlack < largestFragment_;
}

void CAssembler::NoteFragment(uint32_t fragmentBytes, bool start) {
    if (start) {
        unitFragments_ = 0;
        largestFragment_ = 0;
        fragmentsOfOneSize_ = true;
    }
    fragmentsOfOneSize_ =
        fragmentsOfOneSize_ && (unitFragments_ == 0 || fragmentBytes == largestFragment_);
    largestFragment_ = std::max(largestFragment_, fragmentBytes);
    if (unitFragments_ < UINT32_MAX) {
        ++unitFragments_;
    }
}

void CAssembler::HoldUnit(int64_t time, int64_t sequence, uint8_t type) {
    held_ = true;
    endedAtMarker_ = false;
    heldTime_ = time;
    heldSequence_ = sequence;
    heldType_ = type;
}

void CAssembler::EndUnitAtMarker(uint8_t type) {
    held_ = false;
    endedAtMarker_ = true;
    heldType_ = type;
}

bool CAssembler::EndHeldUnitUnless(bool goesOn, int64_t sequence) {
    endedHeld_ = false;
    if (endedAtMarker_) {
        endedAtMarker_ = false;
        if (goesOn) {
            // The unit ended at a marker that was not its last fragment's.
            markerHabit_ = MarkerHabit::kAlsoOnMiddle;
        }
    }
    if (!held_) {
        return false;
    }
    held_ = false;
    if (goesOn) {
        markerHabit_ = MarkerHabit::kAlsoOnMiddle;
        return false;
    }
    if (markerHabit_ == MarkerHabit::kUnknown && sequence >= 0 && heldSequence_ >= 0 &&
        static_cast<uint16_t>(sequence - heldSequence_) == 1) {
        // Nothing came between: the marker was on the unit's last fragment.
        markerHabit_ = MarkerHabit::kEndsUnit;
    }
    endedHeld_ = true;
    endedHeldWhole_ = markerHabit_ != MarkerHabit::kAlsoOnMiddle;
    EndHeldUnit(heldTime_, heldSequence_);
    return true;
}

bool CAssembler::EndHeldUnitNow() {
    return EndHeldUnitUnless(false, -1);
}
