// MPEG-4 Part 2 assembler: every frame begins with the last video object and video object
// layer headers seen, then the video object plane; a frame is stored when the next plane
// starts. A header unit with no start code behind it runs to the end of its payload (a VOL is
// often the last unit of its packet), and nothing is read beyond the payload.
#pragma once

#include <vector>

#include "media/CAssembler.h"
#include "media/CodecType.h"

class CMPEG4Assembler : public CAssembler {
  public:
    CMPEG4Assembler() : CAssembler(CODEC_MPEG4) {}
    void AddData(int64_t time, int64_t sequence, const uint8_t* data, uint32_t length,
                 int32_t marker, int32_t mode, int32_t flags) override;

    // The copies of the header units, start code included.
    const std::vector<uint8_t>& VideoObjectLayer() const { return vol_; }

  private:
    std::vector<uint8_t> visualObjectSequence_;
    std::vector<uint8_t> visualObject_;
    std::vector<uint8_t> videoObject0_;
    std::vector<uint8_t> videoObject1_;
    std::vector<uint8_t> vol_;
    std::vector<uint8_t> userData_;
    uint8_t state_ = 0;  // 0xB6 while a plane is being gathered
};
