/*
 * Decides whether an H.264 stream hands out pictures in the order they are decoded, by reading its
 * sequence parameter set bit by bit. The stream function finds the first such set after a start
 * code and passes its payload to the parser. Fields have no fixed offsets, so each one must be
 * consumed in order even when its value is dropped. Data that ends before the cropping fields are
 * done gives no answer; data that ends later falls back to what the picture order count type says.
 */
#include "media/H264SpsProbe.h"

#include <algorithm>
#include <iterator>

#include "media/NalBitReader.h"

namespace {

// A sequence parameter set is a few dozen bytes; more is read no further.
constexpr size_t kMaxSetBytes = 1024;

// The count is stored minus one, so 0 still means one entry, hence the inclusive loop; above 31
// the data is rejected.
bool SkipHrdParameters(NalBitReader& r) {
    uint32_t count = 0;
    if (!r.Ue(&count) || count > 31 || !r.Skip(8)) {
        return false;
    }
    for (uint32_t i = 0; i <= count; ++i) {
        uint32_t v = 0;
        if (!r.Ue(&v) || !r.Ue(&v) || !r.Skip(1)) {
            return false;
        }
    }
    return r.Skip(20);
}

}  // namespace

std::optional<bool> H264SpsOutputsInOrder(const std::vector<uint8_t>& rbsp) {
    NalBitReader r(rbsp);
    uint32_t profile = 0;
    uint32_t v = 0;
    if (!r.Bits(8, &profile) || !r.Skip(16) || !r.Ue(&v)) {
        return std::nullopt;
    }
    // Only these profiles carry the chroma, bit depth and scaling fields; reading them for
    // another, such as 66, would shift every later field.
    static constexpr uint32_t kHighProfiles[] = {100, 110, 122, 244, 44,  83, 86,
                                                 118, 128, 138, 139, 134, 135};
    if (std::find(std::begin(kHighProfiles), std::end(kHighProfiles), profile) !=
        std::end(kHighProfiles)) {
        uint32_t chroma = 0;
        if (!r.Ue(&chroma) || (chroma == 3 && !r.Skip(1)) || !r.Ue(&v) || !r.Ue(&v) || !r.Skip(1)) {
            return std::nullopt;
        }
        uint32_t matrix = 0;
        if (!r.Bits(1, &matrix)) {
            return std::nullopt;
        }
        for (int i = 0; matrix != 0 && i < (chroma != 3 ? 8 : 12); ++i) {
            uint32_t present = 0;
            if (!r.Bits(1, &present)) {
                return std::nullopt;
            }
            if (present == 0) {
                continue;
            }
            // The list's deltas: read until one makes the next scale 0, or the list ends.
            int32_t last = 8;
            int32_t next = 8;
            for (int j = 0; j < (i < 6 ? 16 : 64) && next != 0; ++j) {
                uint32_t code = 0;
                if (!r.Ue(&code)) {
                    return std::nullopt;
                }
                // Signed mapping: codes 1, 2, 3 give 1, -1, 2. The 64-bit type keeps code + 1 from
                // wrapping. From scale 8, code 16 gives -8 and next 0, which ends the list; code
                // 20 gives -10, wrapped to 254.
                const int64_t delta = (code & 1u) ? (int64_t{code} + 1) / 2 : -int64_t{code} / 2;
                next = static_cast<int32_t>(((last + delta) % 256 + 256) % 256);
                last = next == 0 ? last : next;
            }
        }
    }
    uint32_t pocType = 0;
    if (!r.Ue(&v) || !r.Ue(&pocType) || pocType > 2) {
        return std::nullopt;
    }
    if (pocType == 0) {
        if (!r.Ue(&v)) {
            return std::nullopt;
        }
    } else if (pocType == 1) {
        uint32_t cycle = 0;
        if (!r.Skip(1) || !r.Se() || !r.Se() || !r.Ue(&cycle) || cycle > 255) {
            return std::nullopt;
        }
        for (uint32_t i = 0; i < cycle; ++i) {
            if (!r.Se()) {
                return std::nullopt;
            }
        }
    }
    uint32_t frameMbsOnly = 0;
    uint32_t flag = 0;
    // The extra bit exists only when frameMbsOnly is 0. The last bit read says whether four
    // cropping values follow.
    if (!r.Ue(&v) || !r.Skip(1) || !r.Ue(&v) || !r.Ue(&v) || !r.Bits(1, &frameMbsOnly) ||
        (frameMbsOnly == 0 && !r.Skip(1)) || !r.Skip(1) || !r.Bits(1, &flag)) {
        return std::nullopt;
    }
    if (flag != 0 && !(r.Ue(&v) && r.Ue(&v) && r.Ue(&v) && r.Ue(&v))) {
        return std::nullopt;
    }
    // Type 2 rules out reordering. Types 0 and 1 permit it, so they count as out of order unless
    // the restriction below says otherwise.
    const bool inOrderByPoc = pocType == 2;
    uint32_t vui = 0;
    if (!r.Bits(1, &vui) || vui == 0) {
        return inOrderByPoc;
    }
    // The VUI, up to its bitstream restriction; a VUI cut short says nothing more.
    uint32_t aspect = 0;
    if (!r.Bits(1, &flag) || (flag != 0 && !r.Bits(8, &aspect)) ||
        (flag != 0 && aspect == 255 && !r.Skip(32))) {
        return inOrderByPoc;
    }
    if (!r.Bits(1, &flag) || (flag != 0 && !r.Skip(1))) {  // overscan
        return inOrderByPoc;
    }
    if (!r.Bits(1, &flag)) {  // video signal type
        return inOrderByPoc;
    }
    if (flag != 0) {
        uint32_t colour = 0;
        if (!r.Skip(4) || !r.Bits(1, &colour) || (colour != 0 && !r.Skip(24))) {
            return inOrderByPoc;
        }
    }
    if (!r.Bits(1, &flag) || (flag != 0 && !(r.Ue(&v) && r.Ue(&v)))) {  // chroma location
        return inOrderByPoc;
    }
    if (!r.Bits(1, &flag) || (flag != 0 && !r.Skip(65))) {  // timing
        return inOrderByPoc;
    }
    uint32_t nalHrd = 0;
    uint32_t vclHrd = 0;
    if (!r.Bits(1, &nalHrd) || (nalHrd != 0 && !SkipHrdParameters(r)) || !r.Bits(1, &vclHrd) ||
        (vclHrd != 0 && !SkipHrdParameters(r))) {
        return inOrderByPoc;
    }
    // This bit is present once if either HRD block was, not once for each.
    if ((nalHrd != 0 || vclHrd != 0) && !r.Skip(1)) {
        return inOrderByPoc;
    }
    uint32_t restriction = 0;
    if (!r.Skip(1) || !r.Bits(1, &restriction) || restriction == 0) {
        return inOrderByPoc;
    }
    uint32_t reorder = 0;
    if (!r.Skip(1) || !r.Ue(&v) || !r.Ue(&v) || !r.Ue(&v) || !r.Ue(&v) || !r.Ue(&reorder)) {
        return inOrderByPoc;
    }
    // An explicit reorder depth overrides the type: type 0 with depth 0 is in order.
    return reorder == 0;
}

std::optional<bool> H264StreamOutputsInOrder(const uint8_t* p, size_t n) {
    if (p == nullptr) {
        return std::nullopt;
    }
    // Four-byte start codes match too, through their last three bytes. The mask drops the
    // reference bits, so 0x67 and 0x27 both give type 7.
    for (size_t i = 0; i + 3 < n; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1 || (p[i + 3] & 0x1F) != 7) {
            continue;
        }
        return H264SpsOutputsInOrder(NalPayload(p, n, i + 4, kMaxSetBytes));
    }
    return std::nullopt;
}
