// G.711 A-law and mu-law sample conversion for camera audio and the talk path.
#pragma once

#include <cstdint>

uint8_t LinearToALaw(int16_t sample);
int16_t ALawToLinear(uint8_t code);
uint8_t LinearToMuLaw(int16_t sample);
int16_t MuLawToLinear(uint8_t code);

// Decode n codes into n 16-bit samples. Return 2n (bytes written), or -1 and write nothing
// when a buffer is null, n <= 0, or outCapacityBytes is below 2n.
int ALawDecodeBuffer(const uint8_t* in, int n, int16_t* out, int outCapacityBytes);
int MuLawDecodeBuffer(const uint8_t* in, int n, int16_t* out, int outCapacityBytes);

// Encodes n samples into n mu-law bytes. Returns n, or -1 and writes nothing when a buffer is
// null, n < 0, or outCapacityBytes is below n.
int MuLawEncodeBuffer(const int16_t* in, int n, uint8_t* out, int outCapacityBytes);
