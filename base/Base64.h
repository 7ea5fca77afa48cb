// Base64 with the standard alphabet and "=" padding, no line breaks.
#pragma once

#include <cstdint>

// Encodes length bytes into out, pads the last group with "=", writes a terminating zero and
// returns the number of characters written without the zero. out must hold at least
// 4 * ((length + 2) / 3) + 1 bytes. A null buffer or a length of 0 or less writes only the
// zero (when out is not null) and returns 0.
int Base64Encode(char* out, const uint8_t* in, int length);

// Decodes the zero-terminated text in up to its first "=" or its end. Characters outside the
// alphabet (spaces, line ends) are skipped; a last group of two or three characters yields one
// or two bytes, a lone last character none. Returns the number of bytes written. When the
// decoded bytes would not fit in outCapacity, or out is null while there is something to
// decode, nothing is written and the result is -1. A null text decodes to 0 bytes.
int Base64Decode(uint8_t* out, int outCapacity, const char* in);
