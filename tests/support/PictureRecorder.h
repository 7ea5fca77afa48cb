// A software decoder object that notes every picture it makes, for suites that check that no
// picture a player shows is damaged: each new picture's MD5 (the digest OracleDecode gives) is
// kept in order. An optional gate holds the first decode until the test opens it, so frames
// pile up in front of the decoder as they do when decoding falls behind.
//
// Threads: DecodeFrame runs on the owning CDecoder's decode thread; the recorder's getters and
// Open run on the test's thread; Recorded is shared by every object a factory makes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/CDecoder.h"
#include "media/CFFmpegSWDecoder.h"

namespace tarv::test {

class PictureRecorder {
  public:
    explicit PictureRecorder(bool gated = false) : closed_(gated) {}

    // The factory of recording objects to give a CDecoder or a CDecoderInterface; the recorder
    // must outlive every decoder that uses it (declare it first).
    CDecoder::VideoDecoderFactory Factory();
    // Lets the held decode and every later one go.
    void Open();
    // True once a decode waits at the closed gate.
    bool Waiting();
    std::vector<std::string> Pictures();
    uint64_t Decodes();

  private:
    class Object;
    friend class Object;
    // Called by the objects.
    void BeforeDecode();
    void AfterDecode(const std::shared_ptr<const PictureSnapshot>& picture);

    std::mutex lock_;  // guards everything below
    std::condition_variable opened_;
    bool closed_;
    bool waiting_ = false;
    uint64_t decodes_ = 0;
    uint64_t lastSerial_ = 0;
    std::vector<std::string> pictures_;
};

}  // namespace tarv::test
