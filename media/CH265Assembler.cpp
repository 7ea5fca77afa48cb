#include "media/CH265Assembler.h"

namespace {

constexpr uint8_t kStartCode4[4] = {0, 0, 0, 1};
constexpr uint8_t kStartCode3[3] = {0, 0, 1};

constexpr uint8_t kVps = 32;
constexpr uint8_t kSps = 33;
constexpr uint8_t kPps = 34;
constexpr uint8_t kAccessUnitDelimiter = 35;
constexpr uint8_t kPrefixSei = 39;
constexpr uint8_t kSuffixSei = 40;
constexpr uint8_t kAggregation = 48;
constexpr uint8_t kFragmentation = 49;

// Bytes a parameter set sent in fragments may hold.
constexpr size_t kMaxParameterSet = 64 * 1024;

bool IsIrap(uint8_t type) {
    return type >= 16 && type <= 21;
}

bool IsSlice(uint8_t type) {
    return type <= 9;
}

// Unit types that H.265 reserves (10-15, 22-31, 41-47) or that neither it nor the payload
// format specifies (51-63): nothing for the picture.
bool Reserved(uint8_t type) {
    return (type >= 10 && type <= 15) || (type >= 22 && type <= 31) || (type >= 41 && type <= 47) ||
           type >= 51;
}

// Calls unit(bytes, size) for each unit of an aggregation packet, in order: units of 16-bit
// size; with DONL the first carries a 2-byte DONL in front of its size, each later one a
// 1-byte DOND. False when a unit's size passes the end of the payload (the units before it
// were handed over); a size below 2 or a payload that ends inside a size ends the walk as well.
template <typename Unit>
bool WalkAggregation(const uint8_t* data, uint32_t length, bool donl, Unit&& unit) {
    uint32_t at = 2;
    bool first = true;
    while (at < length) {
        const uint32_t skip = donl ? (first ? 2u : 1u) : 0u;
        if (length - at < skip + 2) {
            break;
        }
        at += skip;
        const uint32_t size = (uint32_t{data[at]} << 8) | data[at + 1];
        at += 2;
        if (size > length - at) {
            return false;
        }
        if (size < 2) {
            break;
        }
        unit(data + at, size);
        at += size;
        first = false;
    }
    return true;
}

// An aggregation packet that holds units, every one of a reserved type, and overruns nothing.
bool OnlyReservedUnits(const uint8_t* data, uint32_t length, bool donl) {
    bool any = false;
    bool reserved = true;
    const bool whole = WalkAggregation(data, length, donl, [&](const uint8_t* unit, uint32_t) {
        any = true;
        reserved = reserved && Reserved((unit[0] >> 1) & 0x3F);
    });
    return whole && any && reserved;
}

bool LeftOut(uint8_t type) {
    return type == kAccessUnitDelimiter || type == kPrefixSei || type == kSuffixSei;
}

void Replace(std::vector<uint8_t>* copy, const uint8_t* startCode, size_t startLength,
             const uint8_t* bytes, size_t n) {
    copy->assign(startCode, startCode + startLength);
    copy->insert(copy->end(), bytes, bytes + n);
}

}  // namespace

void CH265Assembler::SetH265ParameterSet(const uint8_t* bytes, uint32_t length, int which) {
    if (bytes == nullptr || length == 0) {
        return;
    }
    switch (which) {
        case 0:
            Replace(&vps_, kStartCode3, sizeof kStartCode3, bytes, length);
            break;
        case 1:
            Replace(&sps_, kStartCode4, sizeof kStartCode4, bytes, length);
            break;
        case 2:
            Replace(&pps_, kStartCode4, sizeof kStartCode4, bytes, length);
            break;
        default:
            break;
    }
}

void CH265Assembler::GatherParameterSets() {
    Gather(vps_.data(), vps_.size());
    Gather(sps_.data(), sps_.size());
    Gather(pps_.data(), pps_.size());
}

void CH265Assembler::StoreNow(int64_t time, int64_t sequence) {
    const uint32_t tick = static_cast<uint32_t>(time);
    // Ended inside a fragmented unit, or holding one cut short: the picture is cut.
    const uint8_t loss = fragmentOpen_ || unitCut_ ? kLossWithin : kLossNone;
    StoreFrame(time, codec_, sequence, keyFlag_, gather_.data(),
               static_cast<uint32_t>(gather_.size()), tick, tick, loss);
    gather_.clear();
    fragmentOpen_ = false;
    unitCut_ = false;
}

void CH265Assembler::EndFrameOnNewTime(int64_t time, int64_t sequence) {
    if (time != lastTime_ && !gather_.empty()) {
        StoreNow(time, sequence);
    }
}

void CH265Assembler::BeginUnit() {
    if (fragmentOpen_) {
        unitCut_ = true;  // the open fragmented unit never got its end
    }
    fragmentOpen_ = false;
}

void CH265Assembler::AddData(int64_t time, int64_t sequence, const uint8_t* data, uint32_t length,
                             int32_t marker, int32_t mode, int32_t /*flags*/) {
    passedOver_ = false;
    malformed_ = false;
    endedHeld_ = false;
    if (data == nullptr || length < 3) {
        passedOver_ = true;
        return;
    }
    const uint8_t type = (data[0] >> 1) & 0x3F;
    const bool donl = mode == 1;
    if (Reserved(type) || (type == kFragmentation && Reserved(data[2] & 0x3F)) ||
        (type == kAggregation && OnlyReservedUnits(data, length, donl))) {
        // Its timestamp and marker are not the picture's: the frame being gathered stays open.
        passedOver_ = true;
        return;
    }
    // A fragment that carried the marker without its end bit ended its unit unless this payload
    // goes on with it (a fragment without data changes nothing).
    const bool emptyFragment = type == kFragmentation && length <= (donl ? 5u : 3u);
    const bool endedHeld =
        !emptyFragment &&
        EndHeldUnitUnless(type == kFragmentation && GoesOn(time, data[2]), sequence);
    tookPicture_ = false;
    tookParameterSet_ = false;
    if (type == kFragmentation) {
        AddFragment(time, sequence, data, length, marker, mode);
    } else if (type == kAggregation) {
        malformed_ = !WalkAggregation(data, length, donl, [&](const uint8_t* unit, uint32_t size) {
            AddUnit(time, sequence, unit, size);
        });
    } else if (donl) {
        // The 2-byte payload header, then the DONL, then the unit's payload.
        if (length < 5) {
            passedOver_ = true;
            return;
        }
        std::vector<uint8_t> unit;
        unit.reserve(length - 2);
        unit.insert(unit.end(), data, data + 2);
        unit.insert(unit.end(), data + 4, data + length);
        AddUnit(time, sequence, unit.data(), static_cast<uint32_t>(unit.size()));
    } else {
        AddUnit(time, sequence, data, length);
    }
    // The marker ends the access unit being gathered, when the payload is of its timestamp
    // (unless a fragment's end waits for the next payload); a payload of parameter sets alone
    // ends none, one that also carried a slice does.
    if (marker == 1 && !gather_.empty() && time == lastTime_ && !UnitHeld() &&
        (tookPicture_ || !tookParameterSet_)) {
        StoreNow(time, sequence);
        tookPicture_ = true;
    }
    // Parameter sets, SEI, delimiters and the like alone are no picture: the frame being
    // gathered is as it was, so a loss seen here belongs to the next picture data.
    passedOver_ = !tookPicture_ && !endedHeld && !malformed_;
}

bool CH265Assembler::GoesOn(int64_t time, uint8_t fuHeader) const {
    return (fuHeader & 0x80) == 0 && (fuHeader & 0x3F) == HeldType() && time == lastTime_;
}

void CH265Assembler::EndHeldUnit(int64_t time, int64_t sequence) {
    fragmentOpen_ = false;
    StoreNow(time, sequence);
}

void CH265Assembler::AddUnit(int64_t time, int64_t sequence, const uint8_t* unit, uint32_t n) {
    if (n < 2) {
        return;
    }
    const uint8_t type = (unit[0] >> 1) & 0x3F;
    switch (type) {
        case kVps:
            Replace(&vps_, kStartCode3, sizeof kStartCode3, unit, n);
            tookParameterSet_ = true;
            return;
        case kSps:
            Replace(&sps_, kStartCode4, sizeof kStartCode4, unit, n);
            tookParameterSet_ = true;
            return;
        case kPps:
            Replace(&pps_, kStartCode4, sizeof kStartCode4, unit, n);
            tookParameterSet_ = true;
            return;
        case kAggregation:
        case kFragmentation:
            return;
        default:
            break;
    }
    if (LeftOut(type) || Reserved(type)) {
        return;
    }
    if (!IsSlice(type) && !IsIrap(type)) {
        // End of sequence or bitstream, filler data: kept behind the slices of their own
        // access unit, and never the start of a frame.
        if (!gather_.empty() && time == lastTime_) {
            BeginUnit();
            Gather(kStartCode4, sizeof kStartCode4);
            Gather(unit, n);
            tookPicture_ = true;
        }
        return;
    }
    tookPicture_ = true;
    EndFrameOnNewTime(time, sequence);
    BeginUnit();
    if (IsIrap(type)) {
        keyFlag_ = 0;
        if (time != lastTime_ && gather_.empty()) {
            GatherParameterSets();
            Gather(kStartCode4, sizeof kStartCode4);
        } else {
            Gather(kStartCode3, sizeof kStartCode3);
        }
    } else {
        keyFlag_ = 1;
        if (gather_.empty()) {
            Gather(kStartCode3, sizeof kStartCode3);
        } else {
            Gather(kStartCode4, sizeof kStartCode4);
        }
    }
    Gather(unit, n);
    lastTime_ = time;
}

void CH265Assembler::AddFragment(int64_t time, int64_t sequence, const uint8_t* data,
                                 uint32_t length, int32_t marker, int32_t mode) {
    const uint32_t headers = mode == 1 ? 5 : 3;
    if (length <= headers) {
        return;  // no fragment data
    }
    const uint8_t fu = data[2];
    const uint8_t fuType = fu & 0x3F;
    const bool start = (fu & 0x80) != 0;
    const bool end = (fu & 0x40) != 0;
    const uint8_t rebuilt[2] = {static_cast<uint8_t>((data[0] & 0x81) | ((fuType << 1) & 0x7E)),
                                data[1]};
    if (fuType == kVps || fuType == kSps || fuType == kPps) {
        tookParameterSet_ = true;
        AddParameterSetFragment(rebuilt, data + headers, length - headers, start, end, marker == 1);
        return;
    }
    if (!IsSlice(fuType) && !IsIrap(fuType)) {
        return;  // a fragmented unit that is no slice is left out
    }
    tookPicture_ = true;
    EndFrameOnNewTime(time, sequence);
    // Only a frame that holds an IRAP slice is a key frame.
    if (start) {
        BeginUnit();
        if (IsIrap(fuType) && time != lastTime_ && gather_.empty()) {
            GatherParameterSets();
        }
        keyFlag_ = IsIrap(fuType) ? 0 : 1;
        Gather(kStartCode4, sizeof kStartCode4);
        Gather(rebuilt, sizeof rebuilt);
        fragmentOpen_ = true;
    } else {
        if (!fragmentOpen_) {
            // The first fragment never came (or came with another picture's timestamp): the
            // unit's start is lost. The rest is still gathered.
            malformed_ = true;
        }
        if (gather_.empty()) {
            keyFlag_ = IsIrap(fuType) ? 0 : 1;
        }
    }
    Gather(data + headers, length - headers);
    const bool endsAtMarker =
        !end && marker == 1 && MarkerEndsFragmentedUnit(length - headers, start);
    NoteFragment(length - headers, start);
    lastTime_ = time;
    if (end) {
        fragmentOpen_ = false;
    } else if (marker == 1) {
        if (endsAtMarker) {
            // The sender leaves the end bit off its last fragments: the marker ends the unit
            // (AddData stores the frame).
            EndUnitAtMarker(fuType);
            fragmentOpen_ = false;
        } else {
            // The unit may end here: it is held until the next payload.
            HoldUnit(time, sequence, fuType);
        }
    }
}

void CH265Assembler::AddParameterSetFragment(const uint8_t* header, const uint8_t* bytes,
                                             uint32_t n, bool start, bool end, bool marker) {
    const uint8_t type = (header[0] >> 1) & 0x3F;
    if (start) {
        parameterSet_.assign(header, header + 2);
    } else if (parameterSet_.empty() || ((parameterSet_[0] >> 1) & 0x3F) != type) {
        return;  // its start never came: the copy stays as it was
    }
    if (n > kMaxParameterSet - parameterSet_.size()) {
        parameterSet_.clear();
        return;
    }
    parameterSet_.insert(parameterSet_.end(), bytes, bytes + n);
    if (!end && !marker) {
        return;
    }
    if (type == kVps) {
        Replace(&vps_, kStartCode3, sizeof kStartCode3, parameterSet_.data(), parameterSet_.size());
    } else {
        Replace(type == kSps ? &sps_ : &pps_, kStartCode4, sizeof kStartCode4, parameterSet_.data(),
                parameterSet_.size());
    }
    // The marker without the end bit: the set may end here, so it replaced the copy; a fragment
    // that goes on with it replaces the copy again at the set's end.
    if (end) {
        parameterSet_.clear();
    }
}
