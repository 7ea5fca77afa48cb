// MD5 (RFC 1321) for HTTP and RTSP Digest authentication.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarv {

// Incremental MD5: Update any number of times, then Final once.
class Md5Context {
  public:
    Md5Context();
    void Update(const uint8_t* data, size_t length);
    std::array<uint8_t, 16> Final();

  private:
    void Transform(const uint8_t block[64]);

    uint32_t state_[4];
    uint64_t bitCount_ = 0;
    uint8_t buffer_[64];
};

}  // namespace tarv

// The digest of the text's bytes (without the terminating zero) as 32 lower-case hex
// characters. A null pointer is taken as the empty text.
std::string Md5HexDigest(const char* text);
std::string Md5HexDigest(std::string_view bytes);
