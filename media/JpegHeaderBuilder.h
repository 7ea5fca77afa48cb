// Rebuilds the JPEG header that an RTP/JPEG stream (RFC 2435) leaves out, from the 8-byte main
// header of a picture's first fragment and what follows it (restart-marker header, in-band
// quantization tables).
//
// Contract:
// - Build reads only the bytes it is given: a fragment too short for the headers its type and
//   Q announce is refused (false), so no length from the network is trusted unchecked.
// - Q below 128 computes the tables (MakeJpegTables). Q of 128 or more takes in-band tables;
//   a table length of 0 means "the tables of an earlier picture", which the caller passes as
//   `previous`; without them the picture is refused. Each table is 64 bytes (8-bit) or 128
//   bytes (16-bit, by its precision bit) and is written with that precision.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// One quantization table in zig-zag order, 8-bit (64 entries used) or 16-bit.
struct JpegQuantTable {
    std::array<uint16_t, 64> values{};
    bool sixteenBit = false;
};

// RFC 2435's MakeTables: Q clamped to 1..99, scaled from the standard tables.
void MakeJpegTables(int q, uint8_t* luminance, uint8_t* chrominance);

// RFC 2435's MakeHeaders; width and height in units of 8 pixels. Appends to out and answers the
// header length.
size_t MakeJpegHeaders(std::vector<uint8_t>* out, int type, int width, int height,
                       const JpegQuantTable& luminance, const JpegQuantTable& chrominance,
                       uint16_t restartInterval);

class JpegHeaderBuilder {
  public:
    // The in-band tables seen last, for pictures that send table length 0.
    struct Tables {
        JpegQuantTable luminance;
        JpegQuantTable chrominance;
        bool valid = false;
    };

    // Rebuilds the header of a first fragment (payload from its main header). On success
    // Header() holds the JPEG header, HeaderBytesAfterMain() how many bytes follow the 8-byte
    // main header before the scan data, and in-band tables are copied into *tables.
    bool Build(const uint8_t* payload, size_t length, Tables* tables);
    const std::vector<uint8_t>& Header() const { return header_; }
    size_t HeaderBytesAfterMain() const { return afterMain_; }
    uint16_t RestartInterval() const { return restartInterval_; }

  private:
    std::vector<uint8_t> header_;
    size_t afterMain_ = 0;
    uint16_t restartInterval_ = 0;
};
