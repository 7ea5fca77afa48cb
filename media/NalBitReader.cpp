/*
 * Reads bit fields through one position that successful reads move forward, and extracts NAL
 * payloads for such reading.
 */
#include "media/NalBitReader.h"

bool NalBitReader::Bits(int n, uint32_t* out) {
    if (n < 0 || n > 32) {
        return false;
    }
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        // A read that fails here has used up the remaining bits, although *out is unchanged.
        if (at_ >= bytes_.size() * 8) {
            return false;
        }
        v = (v << 1) | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1u);
        ++at_;
    }
    *out = v;
    return true;
}

// The bits 00101 are two zeros, the marker 1 and the rest 01, which gives 4 - 1 + 1 = 4.
bool NalBitReader::Ue(uint32_t* out) {
    int zeros = 0;
    uint32_t bit = 0;
    while (Bits(1, &bit) && bit == 0) {
        if (++zeros > 31) {
            return false;
        }
    }
    if (bit != 1) {
        return false;
    }
    uint32_t rest = 0;
    if (!Bits(zeros, &rest)) {
        return false;
    }
    *out = static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + rest);
    return true;
}

bool NalBitReader::Se() {
    uint32_t v = 0;
    return Ue(&v);
}

bool NalBitReader::Skip(int n) {
    if (n < 0) {
        return false;
    }
    const size_t bits = bytes_.size() * 8;
    // Compared by subtraction, so a large n cannot overflow the sum.
    if (at_ > bits || static_cast<size_t>(n) > bits - at_) {
        return false;
    }
    at_ += static_cast<size_t>(n);
    return true;
}

std::vector<uint8_t> NalPayload(const uint8_t* p, size_t n, size_t from, size_t max, size_t* stop) {
    std::vector<uint8_t> rbsp;
    size_t zeros = 0;
    size_t j = from;
    for (; p != nullptr && j < n && rbsp.size() < max; ++j) {
        // Zeros already copied stay at the end of the payload.
        if (zeros >= 2 && p[j] <= 1) {
            break;  // the next start code
        }
        if (zeros >= 2 && p[j] == 3) {
            // Dropping the 3 turns 00 00 03 01 into 00 00 01; the count restarts so that the 01 is
            // not taken for a start code.
            zeros = 0;  // emulation prevention
            continue;
        }
        zeros = p[j] == 0 ? zeros + 1 : 0;
        rbsp.push_back(p[j]);
    }
    if (stop != nullptr) {
        *stop = j;
    }
    return rbsp;
}
