// Writes parameter sets and headers bit by bit for the tests of their readers: bits and
// Exp-Golomb codes, most significant bit first.
#pragma once

#include <cstdint>
#include <vector>

namespace tarv::test {

class BitWriter {
  public:
    BitWriter& Bits(int n, uint64_t v);
    BitWriter& Ue(uint32_t v);
    // Leading zeros without the code that should end them.
    BitWriter& Zeros(int n) { return Bits(n, 0); }
    // The bytes written, closed by a stop bit (a 1, then zeros to the byte's end).
    std::vector<uint8_t> Bytes() const;
    // The bytes written, the last one filled with zeros, with no stop bit.
    std::vector<uint8_t> Raw() const { return bytes_; }

  private:
    void Bit(int b);
    std::vector<uint8_t> bytes_;
    int used_ = 0;
};

}  // namespace tarv::test
