/*
 * Converts samples by splitting a magnitude into a segment, which acts as an exponent, and four
 * bits within it; an XOR mask then sets the sign and flips the code bits. The buffer functions
 * check their arguments first and then convert one element at a time. No state is kept between
 * samples.
 */
#include "base/G711.h"

namespace {

// Upper ends of the eight segments: A-law on the 13-bit magnitude, mu-law on the 14-bit one.
constexpr int kALawSegmentEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
constexpr int kMuLawSegmentEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
constexpr int kMuLawBias = 0x84;  // 132 on the 16-bit scale, 33 on the 14-bit one
constexpr int kMuLawClip = 8159;

int Segment(int value, const int (&ends)[8]) {
    for (int i = 0; i < 8; ++i) {
        if (value <= ends[i]) {
            return i;
        }
    }
    return 8;
}

bool DecodeArgsValid(const uint8_t* in, int n, const int16_t* out, int outCapacityBytes) {
    // The product is taken in 64 bits, so a large n cannot overflow and pass; a valid n also keeps
    // the returned 2 * n within int.
    return in != nullptr && out != nullptr && n > 0 && outCapacityBytes > 0 &&
           static_cast<long long>(outCapacityBytes) >= 2LL * n;
}

}  // namespace

uint8_t LinearToALaw(int16_t sample) {
    int value = sample >> 3;
    int mask;
    if (value >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        // One's complement keeps the range even: -4096 becomes 4095, the end of the last segment.
        value = -value - 1;
    }
    const int seg = Segment(value, kALawSegmentEnd);
    if (seg >= 8) {
        return static_cast<uint8_t>(0x7F ^ mask);
    }
    int code = seg << 4;
    // Sample 1000 gives value 125, segment 2, code 0x2F and result 0xFA, which decodes to 1008.
    code |= (seg < 2 ? value >> 1 : value >> seg) & 0x0F;
    return static_cast<uint8_t>(code ^ mask);
}

int16_t ALawToLinear(uint8_t code) {
    const int a = code ^ 0x55;
    int value = (a & 0x0F) << 4;
    const int seg = (a & 0x70) >> 4;
    if (seg == 0) {
        value += 8;
    } else {
        value = (value + 0x108) << (seg - 1);
    }
    return static_cast<int16_t>((a & 0x80) ? value : -value);
}

uint8_t LinearToMuLaw(int16_t sample) {
    int value = sample >> 2;
    int mask;
    if (value < 0) {
        value = -value;
        mask = 0x7F;
    } else {
        mask = 0xFF;
    }
    // With the bias of 33 added, 8159 becomes 8192, just past the last segment, so the loudest
    // samples take the end code below.
    if (value > kMuLawClip) {
        value = kMuLawClip;
    }
    value += kMuLawBias >> 2;
    const int seg = Segment(value, kMuLawSegmentEnd);
    if (seg >= 8) {
        return static_cast<uint8_t>(0x7F ^ mask);
    }
    // Sample 1000 gives 250, biased 283, segment 3, code 0x31 and result 0xCE, which decodes to
    // 988.
    const int code = (seg << 4) | ((value >> (seg + 1)) & 0x0F);
    return static_cast<uint8_t>(code ^ mask);
}

int16_t MuLawToLinear(uint8_t code) {
    const int u = ~code & 0xFF;
    const int value = (((u & 0x0F) << 3) + kMuLawBias) << ((u & 0x70) >> 4);
    return static_cast<int16_t>((u & 0x80) ? kMuLawBias - value : value - kMuLawBias);
}

int ALawDecodeBuffer(const uint8_t* in, int n, int16_t* out, int outCapacityBytes) {
    if (!DecodeArgsValid(in, n, out, outCapacityBytes)) {
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        out[i] = ALawToLinear(in[i]);
    }
    return 2 * n;
}

int MuLawDecodeBuffer(const uint8_t* in, int n, int16_t* out, int outCapacityBytes) {
    if (!DecodeArgsValid(in, n, out, outCapacityBytes)) {
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        out[i] = MuLawToLinear(in[i]);
    }
    return 2 * n;
}

int MuLawEncodeBuffer(const int16_t* in, int n, uint8_t* out, int outCapacityBytes) {
    // Unlike the decoders, this accepts n == 0 and returns 0.
    if (in == nullptr || out == nullptr || n < 0 || outCapacityBytes < n) {
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        out[i] = LinearToMuLaw(in[i]);
    }
    return n;
}
