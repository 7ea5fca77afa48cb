// The hardware path as media/ reaches it (media/IHardwareVideo.h): the Intel hardware decoder
// and the pool of renderers of software-decoded pictures. The engine installs Instance() when
// the library is loaded; it holds no state of its own.
#pragma once

#include <cstdint>

#include "media/IHardwareVideo.h"

namespace hwdecode {

class HardwareVideo final : public IHardwareVideo {
  public:
    static HardwareVideo& Instance();

    CDecoderObj* NewHardwareDecoder() override;
    int32_t PaintThroughPool(uintptr_t window, int clientWidth, int clientHeight,
                             const OsdSettings& osd, CTarvPlayerImageData& picture) override;
    void ClearPool() override;
};

}  // namespace hwdecode
