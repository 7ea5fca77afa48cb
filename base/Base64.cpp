/*
 * Converts bytes to Base64 text and back in buffers the caller supplies. Encoding packs three
 * bytes into 24 bits and looks up four characters; decoding feeds the values from SextetOf through
 * a bit accumulator. The decoder walks the text twice, first to size the result and then to write
 * it, so both passes must stop at and skip the same characters.
 */
#include "base/Base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of an alphabet character, or -1 for any other character.
int SextetOf(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

int Base64Encode(char* out, const uint8_t* in, int length) {
    if (out == nullptr) {
        return 0;
    }
    if (in == nullptr || length <= 0) {
        out[0] = '\0';
        return 0;
    }
    int n = 0;
    int i = 0;
    for (; i + 2 < length; i += 3) {
        const uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out[n++] = kAlphabet[(v >> 18) & 0x3F];
        out[n++] = kAlphabet[(v >> 12) & 0x3F];
        out[n++] = kAlphabet[(v >> 6) & 0x3F];
        out[n++] = kAlphabet[v & 0x3F];
    }
    if (i < length) {
        // One byte left over gives two characters and "==", two give three and "=": 4D becomes
        // "TQ==", 4D 61 becomes "TWE=".
        const bool two = i + 1 < length;
        const uint32_t v = (in[i] << 16) | (two ? in[i + 1] << 8 : 0);
        out[n++] = kAlphabet[(v >> 18) & 0x3F];
        out[n++] = kAlphabet[(v >> 12) & 0x3F];
        out[n++] = two ? kAlphabet[(v >> 6) & 0x3F] : '=';
        out[n++] = '=';
    }
    out[n] = '\0';
    return n;
}

int Base64Decode(uint8_t* out, int outCapacity, const char* in) {
    if (in == nullptr) {
        return 0;
    }
    // First pass: the size of the result, so nothing is written when it does not fit.
    long long sextets = 0;
    for (const char* p = in; *p != '\0' && *p != '='; ++p) {
        if (SextetOf(*p) >= 0) {
            ++sextets;
        }
    }
    // Six usable characters need 3 + 1 = 4 bytes, seven need 5.
    const long long needed = sextets / 4 * 3 + (sextets % 4 >= 2 ? sextets % 4 - 1 : 0);
    if (needed == 0) {
        return 0;
    }
    if (out == nullptr || needed > outCapacity) {
        return -1;
    }
    int n = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (const char* p = in; *p != '\0' && *p != '='; ++p) {
        const int s = SextetOf(*p);
        if (s < 0) {
            continue;
        }
        acc = (acc << 6) | static_cast<uint32_t>(s);
        bits += 6;
        // Over a group of four characters bits is left at 6, 4, 2 and 0, so a byte comes out on
        // all but the first.
        if (bits >= 8) {
            bits -= 8;
            out[n++] = static_cast<uint8_t>(acc >> bits);
            acc &= (1u << bits) - 1;
        }
    }
    // Bits still held here, such as the 4 left after two characters, are dropped.
    return n;
}
