#include "media/H265SpsProbe.h"

#include "media/NalBitReader.h"

namespace {

constexpr size_t kMaxSetBytes = 1024;
constexpr int kNalSps = 33;
// sps_max_sub_layers_minus1 is 0..6.
constexpr uint32_t kMaxSubLayersMinus1 = 6;
// The decoded picture buffer holds at most 16 pictures.
constexpr uint32_t kMaxDpbMinus1 = 15;
// Profile space, tier, profile, its 32 compatibility flags, 4 source flags and 44 bits of
// constraints: the same for the general profile and each sub-layer's.
constexpr int kProfileBits = 2 + 1 + 5 + 32 + 4 + 44;

bool SkipProfileTierLevel(NalBitReader& r, uint32_t subLayersMinus1) {
    if (!r.Skip(kProfileBits) || !r.Skip(8)) {  // general profile, general_level_idc
        return false;
    }
    bool profilePresent[kMaxSubLayersMinus1] = {};
    bool levelPresent[kMaxSubLayersMinus1] = {};
    for (uint32_t i = 0; i < subLayersMinus1; ++i) {
        uint32_t p = 0;
        uint32_t l = 0;
        if (!r.Bits(1, &p) || !r.Bits(1, &l)) {
            return false;
        }
        profilePresent[i] = p != 0;
        levelPresent[i] = l != 0;
    }
    if (subLayersMinus1 > 0 && !r.Skip(2 * (8 - static_cast<int>(subLayersMinus1)))) {
        return false;
    }
    for (uint32_t i = 0; i < subLayersMinus1; ++i) {
        if ((profilePresent[i] && !r.Skip(kProfileBits)) || (levelPresent[i] && !r.Skip(8))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<bool> H265SpsOutputsInOrder(const std::vector<uint8_t>& rbsp) {
    NalBitReader r(rbsp);
    uint32_t subLayersMinus1 = 0;
    // sps_video_parameter_set_id, sps_max_sub_layers_minus1, sps_temporal_id_nesting_flag
    if (!r.Skip(4) || !r.Bits(3, &subLayersMinus1) || subLayersMinus1 > kMaxSubLayersMinus1 ||
        !r.Skip(1) || !SkipProfileTierLevel(r, subLayersMinus1)) {
        return std::nullopt;
    }
    uint32_t id = 0;
    uint32_t chroma = 0;
    uint32_t v = 0;
    if (!r.Ue(&id) || id > 15 || !r.Ue(&chroma) || chroma > 3 || (chroma == 3 && !r.Skip(1)) ||
        !r.Ue(&v) || !r.Ue(&v)) {  // the picture's width and height in luma samples
        return std::nullopt;
    }
    uint32_t window = 0;
    if (!r.Bits(1, &window) || (window != 0 && !(r.Ue(&v) && r.Ue(&v) && r.Ue(&v) && r.Ue(&v)))) {
        return std::nullopt;
    }
    uint32_t pocLsbMinus4 = 0;
    if (!r.Ue(&v) || !r.Ue(&v) || !r.Ue(&pocLsbMinus4) || pocLsbMinus4 > 12) {  // bit depths
        return std::nullopt;
    }
    // The ordering of every sub-layer, or of the highest alone (the lower ones then take its
    // values); the last one read is the highest sub-layer's.
    uint32_t everySubLayer = 0;
    if (!r.Bits(1, &everySubLayer)) {
        return std::nullopt;
    }
    uint32_t reorder = 0;
    for (uint32_t i = everySubLayer != 0 ? 0 : subLayersMinus1; i <= subLayersMinus1; ++i) {
        uint32_t bufferingMinus1 = 0;
        if (!r.Ue(&bufferingMinus1) || bufferingMinus1 > kMaxDpbMinus1 || !r.Ue(&reorder) ||
            reorder > kMaxDpbMinus1 || !r.Ue(&v)) {  // sps_max_latency_increase_plus1
            return std::nullopt;
        }
    }
    return reorder == 0;
}

std::optional<bool> H265StreamOutputsInOrder(const uint8_t* p, size_t n) {
    if (p == nullptr) {
        return std::nullopt;
    }
    bool found = false;
    for (size_t i = 0; i + 4 < n; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) {
            continue;
        }
        const int type = (p[i + 3] >> 1) & 0x3F;
        const int layer = ((p[i + 3] & 1) << 5) | (p[i + 4] >> 3);
        // The decoder takes the base layer alone; a set of another layer is not its own.
        if (type != kNalSps || layer != 0) {
            continue;
        }
        size_t j = i + 5;
        const std::vector<uint8_t> rbsp = NalPayload(p, n, i + 5, kMaxSetBytes, &j);
        const std::optional<bool> inOrder = H265SpsOutputsInOrder(rbsp);
        if (inOrder != true) {
            return inOrder;
        }
        found = true;
        // Go on after what was read: the next set starts no earlier than its start code.
        i = j >= 3 ? j - 3 : i;
    }
    return found ? std::optional<bool>(true) : std::nullopt;
}
