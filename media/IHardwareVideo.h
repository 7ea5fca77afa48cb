// What media/ asks of the hardware path: the hardware decoder object that the decoder factory
// hands out for decoder type 3 (and the probe builds once), and the pooled renderer of
// software-decoded pictures that a player whose Direct3D probe found it paints through.
// hwdecode/ builds on media/'s decoder base, so media/ names only this interface; the engine
// installs the implementation (hwdecode/HardwareVideo, through media/MediaPlugIns.h). Without
// one installed, type 3 decodes in software, the probe finds nothing and such a player paints
// its own composition.
//
// Contract:
// - NewHardwareDecoder runs on a decoder's decode thread or on the player's constructing
//   thread; PaintThroughPool on a renderer's timer thread; ClearPool on the thread that resizes
//   a renderer. Calls may overlap; the pool's own lock orders PaintThroughPool and ClearPool
//   (taken inside them, without a time limit).
// - The implementation is not owned by whoever installs it and must outlive its installation.
#pragma once

#include <cstdint>

#include "media/OsdSettings.h"

class CDecoderObj;
class CTarvPlayerImageData;

class IHardwareVideo {
  public:
    // A new hardware decoder object, owned by the caller; it has not yet said whether the GPU
    // answers (CDecoderObj::IsHardwareDecodeSupported).
    virtual CDecoderObj* NewHardwareDecoder() = 0;
    // One paint of a window of clientWidth x clientHeight through the pool: 0 when the picture
    // was shown; otherwise nothing was shown (and a failed show emptied the pool).
    virtual int32_t PaintThroughPool(uintptr_t window, int clientWidth, int clientHeight,
                                     const OsdSettings& osd, CTarvPlayerImageData& picture) = 0;
    // Deletes every pooled renderer, so the next paint makes one for the new window size.
    virtual void ClearPool() = 0;

  protected:
    ~IHardwareVideo() = default;  // never deleted through the interface
};
