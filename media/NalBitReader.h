// Reads the bits of a parameter set or header taken from the network, most significant bit
// first: every read past the end of the bytes fails, and Exp-Golomb codes are bounded to 32 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class NalBitReader {
  public:
    // The bytes are borrowed: they outlive the reader.
    explicit NalBitReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    // The next n bits (0..32) into *out; false, with *out untouched, past the end.
    bool Bits(int n, uint32_t* out);
    // An unsigned Exp-Golomb code; false past the end or for a code longer than 32 bits.
    bool Ue(uint32_t* out);
    // A signed Exp-Golomb code, read and let go.
    bool Se();
    // Skips n bits (any count); false past the end.
    bool Skip(int n);

  private:
    const std::vector<uint8_t>& bytes_;
    size_t at_ = 0;
};

// The payload of a NAL unit whose body starts at p[from] (after its header), with the
// emulation-prevention bytes taken out: up to the next start code, the end of the n bytes, or
// max bytes of payload, whichever comes first. *stop, when given, receives where reading
// stopped.
std::vector<uint8_t> NalPayload(const uint8_t* p, size_t n, size_t from, size_t max,
                                size_t* stop = nullptr);
