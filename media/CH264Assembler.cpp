#include "media/CH264Assembler.h"

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

constexpr uint8_t kNonIdrSlice = 1;
constexpr uint8_t kIdrSlice = 5;
constexpr uint8_t kSps = 7;
constexpr uint8_t kPps = 8;
constexpr uint8_t kStapA = 24;
constexpr uint8_t kStapB = 25;
constexpr uint8_t kMtap16 = 26;
constexpr uint8_t kMtap24 = 27;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kFuB = 29;

// Bytes a parameter set sent in fragments may hold.
constexpr size_t kMaxParameterSet = 64 * 1024;

bool MarkerSet(int32_t marker) {
    return marker == 1 || marker == -1;
}

bool IsSlice(uint8_t type) {
    return type == kNonIdrSlice || type == kIdrSlice;
}

// Unit types H.264 leaves unspecified (0) or reserves (17, 18, 22, 23), and those neither it
// nor the payload format uses (30, 31): nothing for the picture.
bool Reserved(uint8_t type) {
    return type == 0 || type == 17 || type == 18 || type == 22 || type == 23 || type >= 30;
}

// The payloads of the interleaved mode, which this assembler does not take.
bool NotTaken(uint8_t type) {
    return type == kStapB || type == kMtap16 || type == kMtap24 || type == kFuB;
}

// Calls unit(bytes, size) for each aggregation unit of a STAP-A, in order. False when a unit's
// size passes the end of the payload (the units before it were handed over); a size of 0 or a
// payload that ends inside a size ends the walk as well.
template <typename Unit>
bool WalkStapA(const uint8_t* data, uint32_t length, Unit&& unit) {
    uint32_t at = 1;
    while (length - at >= 2) {
        const uint32_t size = (uint32_t{data[at]} << 8) | data[at + 1];
        at += 2;
        if (size > length - at) {
            return false;
        }
        if (size == 0) {
            break;
        }
        unit(data + at, size);
        at += size;
    }
    return true;
}

// A STAP-A that overruns nothing and holds no unit (its first size is 0, or it ends inside
// one), or only units of a reserved type.
bool StapACarriesNothing(const uint8_t* data, uint32_t length) {
    bool reserved = true;
    const bool whole = WalkStapA(data, length, [&](const uint8_t* unit, uint32_t) {
        reserved = reserved && Reserved(unit[0] & 0x1F);
    });
    return whole && reserved;
}

}  // namespace

void CH264Assembler::SetH264ParameterSet(const uint8_t* bytes, uint32_t length, bool picture) {
    if (bytes == nullptr || length == 0) {
        return;
    }
    (picture ? pps_ : sps_).assign(bytes, bytes + length);
}

void CH264Assembler::GatherStartCode() {
    Gather(kStartCode, sizeof kStartCode);
}

void CH264Assembler::GatherParameterSets() {
    if (!sps_.empty()) {
        GatherStartCode();
        Gather(sps_.data(), sps_.size());
    }
    if (!pps_.empty()) {
        GatherStartCode();
        Gather(pps_.data(), pps_.size());
    }
}

void CH264Assembler::StoreAndCount(int64_t time, int64_t sequence, int32_t gop, bool limited) {
    if (!gather_.empty() && (!limited || frameLimit_ < 1 || frameCount_ < frameLimit_)) {
        // Ended inside a fragmented unit, or holding one cut short: the picture is cut.
        const uint8_t loss = fragmentOpen_ || unitCut_ ? kLossWithin : kLossNone;
        StoreFrame(time, codec_, sequence, gop, gather_.data(),
                   static_cast<uint32_t>(gather_.size()), firstTick_, lastTick_, loss);
    }
    ++frameCount_;
    gather_.clear();
    fragmentOpen_ = false;
    unitCut_ = false;
}

void CH264Assembler::EndFrameOnNewTime(int64_t time, int64_t sequence, int32_t marker) {
    // A frame still open lost its marker packet. Without a marker (-1) every slice ended one.
    if (marker >= 0 && !gather_.empty() && time != frameTime_) {
        lastTick_ = NowTick();
        StoreAndCount(frameTime_, sequence, keyFlag_, keyFlag_ != 0);
    }
}

void CH264Assembler::BeginUnit(int64_t time, uint32_t now) {
    if (gather_.empty()) {
        frameTime_ = time;
        firstTick_ = now;
        unitCut_ = false;
    } else if (fragmentOpen_) {
        unitCut_ = true;  // the open fragmented unit never got its end
    }
    fragmentOpen_ = false;
}

void CH264Assembler::AddData(int64_t time, int64_t sequence, const uint8_t* data, uint32_t length,
                             int32_t marker, int32_t /*mode*/, int32_t /*flags*/) {
    passedOver_ = false;
    malformed_ = false;
    endedHeld_ = false;
    if (data == nullptr || length < 1) {
        passedOver_ = true;
        return;
    }
    const uint8_t type = data[0] & 0x1F;
    const bool annexB =
        type == 0 && length >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
    if ((Reserved(type) && !annexB) || NotTaken(type) ||
        (type == kFuA && (length < 3 || Reserved(data[1] & 0x1F))) ||
        (type == kStapA && StapACarriesNothing(data, length))) {
        // Reserved unit types, alone, fragmented or aggregated, payloads without a unit and
        // those not taken carry nothing for the picture; their timestamp and marker are not the
        // picture's, so the frame being gathered stays open.
        passedOver_ = true;
        return;
    }
    // A fragment that carried the marker without its end bit ended its unit unless this payload
    // goes on with it.
    const bool endedHeld =
        EndHeldUnitUnless(type == kFuA && length >= 3 && GoesOn(time, data[1]), sequence);
    if (annexB) {
        // A whole Annex B frame of an HTTP stream: stored at once as a key frame.
        EndFrameOnNewTime(time, sequence, marker);
        gather_.clear();
        fragmentOpen_ = false;
        unitCut_ = false;
        frameTime_ = time;
        keyFlag_ = 0;
        firstTick_ = lastTick_ = NowTick();
        StoreFrame(time, codec_, sequence, 0, data, length, firstTick_, lastTick_);
        return;
    }
    tookPicture_ = false;
    tookParameterSet_ = false;
    if (type == kStapA) {
        // Reserved units inside are left out by AddUnit; each unit with data for the picture
        // ends a frame of another timestamp before it is gathered.
        // The marker belongs to the packet: it ends the picture after the last unit, so the
        // slices of one picture aggregated together leave as one frame.
        const int32_t unitMarker = marker == 1 ? 0 : marker;
        malformed_ = !WalkStapA(data, length, [&](const uint8_t* unit, uint32_t size) {
            AddUnit(time, sequence, unit, size, unitMarker);
        });
        if (malformed_) {
            // The units it lost were picture data of its own timestamp.
            EndFrameOnNewTime(time, sequence, marker);
        }
        if (tookPicture_ && marker == 1 && !gather_.empty() && time == frameTime_) {
            lastTick_ = NowTick();
            StoreAndCount(frameTime_, sequence, keyFlag_, keyFlag_ != 0);
        }
    } else {
        AddUnit(time, sequence, data, length, marker);
    }
    if (!tookPicture_ && !tookParameterSet_ && marker == 1 && !gather_.empty() &&
        time == frameTime_) {
        // Units that are no part of the picture (a delimiter, SEI) in the last packet of the
        // picture being gathered: the marker ends it.
        lastTick_ = NowTick();
        StoreAndCount(frameTime_, sequence, keyFlag_, keyFlag_ != 0);
        tookPicture_ = true;
    }
    // Parameter sets, SEI, delimiters and the like are no picture: the frame being gathered is
    // as it was, so a loss seen here belongs to the next picture data.
    passedOver_ = !tookPicture_ && !endedHeld && !malformed_;
}

bool CH264Assembler::GoesOn(int64_t time, uint8_t fuHeader) const {
    return (fuHeader & 0x80) == 0 && (fuHeader & 0x1F) == HeldType() && time == frameTime_;
}

void CH264Assembler::EndHeldUnit(int64_t /*time*/, int64_t sequence) {
    fragmentOpen_ = false;
    StoreAndCount(frameTime_, sequence, keyFlag_, true);
}

void CH264Assembler::AddUnit(int64_t time, int64_t sequence, const uint8_t* unit, uint32_t n,
                             int32_t marker) {
    if (n < 1) {
        return;
    }
    const uint8_t type = unit[0] & 0x1F;
    const uint32_t now = NowTick();
    switch (type) {
        case kNonIdrSlice:
        case kIdrSlice: {
            const bool idr = type == kIdrSlice;
            EndFrameOnNewTime(time, sequence, marker);
            const bool first = gather_.empty();
            BeginUnit(time, now);
            if (first && idr) {
                GatherParameterSets();
            }
            if (idr) {
                frameCount_ = 0;
            }
            keyFlag_ = idr ? 0 : 1;
            lastTick_ = now;
            tookPicture_ = true;
            GatherStartCode();
            Gather(unit, n);
            if (MarkerSet(marker)) {
                StoreAndCount(time, sequence, keyFlag_, !idr);
            }
            return;
        }
        case kSps:
            sps_.assign(unit, unit + n);
            tookParameterSet_ = true;
            return;
        case kPps:
            pps_.assign(unit, unit + n);
            tookParameterSet_ = true;
            return;
        case kFuA:
            break;
        default:
            return;  // SEI, delimiters and the rest are not part of the picture
    }
    if (n < 3) {
        return;  // no fragment data
    }
    const uint8_t header = unit[1];
    const uint8_t fragmentType = header & 0x1F;
    const bool start = (header & 0x80) != 0;
    const bool end = (header & 0x40) != 0;
    if (fragmentType == kSps || fragmentType == kPps) {
        tookParameterSet_ = true;
        AddParameterSetFragment(unit, n, start, end, marker == 1);
        return;
    }
    if (!IsSlice(fragmentType)) {
        return;  // a fragmented unit is taken as it would be whole
    }
    tookPicture_ = true;
    EndFrameOnNewTime(time, sequence, marker);
    // Only a frame that holds an IDR slice is a key frame.
    if (start) {
        const bool first = gather_.empty();
        BeginUnit(time, now);
        if (first && fragmentType == kIdrSlice) {
            frameCount_ = 0;
            GatherParameterSets();
        }
        keyFlag_ = fragmentType == kIdrSlice ? 0 : 1;
        GatherStartCode();
        const uint8_t rebuilt = static_cast<uint8_t>((unit[0] & 0xE0) | fragmentType);
        Gather(&rebuilt, 1);
        fragmentOpen_ = true;
    } else {
        // The first fragment never came (or came with another picture's timestamp): the unit's
        // start is lost. The rest is still gathered.
        malformed_ = malformed_ || !fragmentOpen_;
        if (gather_.empty()) {
            frameTime_ = time;
            firstTick_ = now;
            unitCut_ = false;
            keyFlag_ = fragmentType == kIdrSlice ? 0 : 1;
        }
    }
    Gather(unit + 2, n - 2);
    const bool endsAtMarker = !end && marker == 1 && MarkerEndsFragmentedUnit(n - 2, start);
    NoteFragment(n - 2, start);
    if (!end && marker == 1) {
        lastTick_ = now;
        if (!endsAtMarker) {
            // The unit may end here: it is held until the next payload.
            HoldUnit(time, sequence, fragmentType);
            return;
        }
        // The sender leaves the end bit off its last fragments: the marker ends the unit.
        EndUnitAtMarker(fragmentType);
        fragmentOpen_ = false;
        StoreAndCount(frameTime_, sequence, keyFlag_, true);
        return;
    }
    if (!end) {
        return;
    }
    fragmentOpen_ = false;
    lastTick_ = now;
    if (MarkerSet(marker)) {
        StoreAndCount(frameTime_, sequence, keyFlag_, true);
    }
}

void CH264Assembler::AddParameterSetFragment(const uint8_t* unit, uint32_t n, bool start, bool end,
                                             bool marker) {
    const uint8_t type = unit[1] & 0x1F;
    if (start) {
        parameterSet_.assign(1, static_cast<uint8_t>((unit[0] & 0xE0) | type));
    } else if (parameterSet_.empty() || (parameterSet_[0] & 0x1F) != type) {
        return;  // its start never came: the copy stays as it was
    }
    if (n - 2 > kMaxParameterSet - parameterSet_.size()) {
        parameterSet_.clear();
        return;
    }
    parameterSet_.insert(parameterSet_.end(), unit + 2, unit + n);
    if (end) {
        (type == kSps ? sps_ : pps_).swap(parameterSet_);
        parameterSet_.clear();
    } else if (marker) {
        // The marker without the end bit: the set may end here, so it replaces the copy; a
        // fragment that goes on with it replaces the copy again at the set's end.
        (type == kSps ? sps_ : pps_) = parameterSet_;
    }
}
