// MJPEG assembler: whole JPEG pictures (possibly split over payloads, mode 0) or RTP/JPEG
// fragments (RFC 2435, mode 1, headers rebuilt). The mode is chosen by the first payload: one
// that begins with a start-of-image marker selects mode 0. A picture is stored when the first
// payload of the next one arrives.
//
// A picture that passes the gather cap is dropped with the rest of its payloads.
//
// RTP/JPEG fragments of a picture with restart markers (types 64-127) each carry the 4-byte
// restart-marker header after the main header, so every such fragment's scan data starts 12
// bytes in. A first fragment too short for its headers drops the picture; gathering starts
// again at the next first fragment.
#pragma once

#include "media/CAssembler.h"
#include "media/CodecType.h"
#include "media/JpegHeaderBuilder.h"

class CMJPEGAssembler : public CAssembler {
  public:
    explicit CMJPEGAssembler(int32_t codec = CODEC_MJPEG) : CAssembler(codec) {}
    void AddData(int64_t time, int64_t sequence, const uint8_t* data, uint32_t length,
                 int32_t marker, int32_t mode, int32_t flags) override;
    int32_t Mode() const { return mode_; }

  private:
    void AddRtpJpeg(int64_t time, int64_t sequence, const uint8_t* data, uint32_t length);

    int32_t mode_ = -1;
    bool restartHeaders_ = false;  // the picture being gathered carries restart headers
    bool dropping_ = false;        // the picture being gathered was refused
    JpegHeaderBuilder::Tables tables_;
};
