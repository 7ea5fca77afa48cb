/*
 * Every bit goes through Bit, which opens a new zero byte whenever used_ is 0; so a non-zero used_
 * means the last byte still has room.
 */
#include "tests/support/BitWriter.h"

namespace tarv::test {

BitWriter& BitWriter::Bits(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i) {
        // Zeros may ask for more than 64 bits, and shifting by 64 or more is undefined, so those
        // positions become 0.
        Bit(i < 64 ? static_cast<int>((v >> i) & 1u) : 0);
    }
    return *this;
}

BitWriter& BitWriter::Ue(uint32_t v) {
    const uint64_t code = uint64_t{v} + 1;
    // For v = 4, code is 101 in binary and length is 2, giving 00101.
    int length = 0;
    while ((code >> length) > 1) {
        ++length;
    }
    Bits(length, 0);
    return Bits(length + 1, code);
}

std::vector<uint8_t> BitWriter::Bytes() const {
    std::vector<uint8_t> out = bytes_;
    if (used_ != 0) {
        out.back() = static_cast<uint8_t>(out.back() | (0x80u >> used_));  // stop bit
    } else {
        out.push_back(0x80);
    }
    return out;
}

void BitWriter::Bit(int b) {
    if (used_ == 0) {
        bytes_.push_back(0);
    }
    if (b != 0) {
        bytes_.back() = static_cast<uint8_t>(bytes_.back() | (0x80u >> used_));
    }
    used_ = (used_ + 1) % 8;
}

}  // namespace tarv::test
