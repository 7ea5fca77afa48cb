/*
 * Finds the video object layer headers in a coded frame and reads each just far enough to reach
 * its low_delay flag. The stream function cuts out the bytes of one header at a time and gives
 * them to the single-header function, which steps through the bit fields in syntax order.
 */
#include "media/Mpeg4VolProbe.h"

#include "media/NalBitReader.h"

namespace {

constexpr size_t kMaxHeaderBytes = 64;
constexpr uint8_t kVopStartCode = 0xB6;
// The studio object types, whose layer header is of another syntax.
constexpr uint32_t kSimpleStudio = 14;
constexpr uint32_t kCoreStudio = 15;
constexpr uint32_t kExtendedPar = 15;

}  // namespace

std::optional<bool> Mpeg4VolOutputsInOrder(const std::vector<uint8_t>& vol) {
    NalBitReader r(vol);
    uint32_t type = 0;
    if (!r.Skip(1) || !r.Bits(8, &type) || type == kSimpleStudio || type == kCoreStudio) {
        return std::nullopt;  // random_accessible_vol, video_object_type_indication
    }
    uint32_t identifier = 0;
    // These seven bits exist only when the flag is set; skipping them wrongly would shift every
    // field after them.
    if (!r.Bits(1, &identifier) || (identifier != 0 && !r.Skip(4 + 3))) {  // verid, priority
        return std::nullopt;
    }
    uint32_t aspect = 0;
    // Only the extended aspect ratio is followed by its own width and height, 8 bits each.
    if (!r.Bits(4, &aspect) || (aspect == kExtendedPar && !r.Skip(16))) {
        return std::nullopt;
    }
    uint32_t control = 0;
    if (!r.Bits(1, &control)) {
        return std::nullopt;
    }
    if (control == 0) {
        return false;
    }
    uint32_t lowDelay = 0;
    if (!r.Skip(2) || !r.Bits(1, &lowDelay)) {  // chroma_format, low_delay
        return std::nullopt;
    }
    return lowDelay != 0;
}

std::optional<bool> Mpeg4StreamOutputsInOrder(const uint8_t* p, size_t n) {
    if (p == nullptr) {
        return std::nullopt;
    }
    bool found = false;
    for (size_t i = 0; i + 3 < n; ++i) {
        if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1) {
            continue;
        }
        if (p[i + 3] == kVopStartCode) {
            break;  // the picture: its headers came before it
        }
        if (p[i + 3] < 0x20 || p[i + 3] > 0x2F) {
            continue;
        }
        std::vector<uint8_t> vol;
        size_t j = i + 4;
        for (; j < n && vol.size() < kMaxHeaderBytes; ++j) {
            if (j + 2 < n && p[j] == 0 && p[j + 1] == 0 && p[j + 2] == 1) {
                break;  // the next start code
            }
            vol.push_back(p[j]);
        }
        const std::optional<bool> inOrder = Mpeg4VolOutputsInOrder(vol);
        // An empty optional also differs from true, so both "no" and "unreadable" end the scan
        // here.
        if (inOrder != true) {
            return inOrder;
        }
        found = true;
        // The loop's ++i then lands on j, where the next start code may begin.
        i = j - 1;
    }
    return found ? std::optional<bool>(true) : std::nullopt;
}
