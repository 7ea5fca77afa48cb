// The picture callback through which a hardware decoder hands a picture to its renderer.
// Only the hardware path calls it; the software renderer leaves both methods empty.
#pragma once

class CTarvPlayerImageData;

class IPainter {
  public:
    virtual ~IPainter() = default;
    virtual void OnPaint(int /*a*/, int /*b*/) {}
    // The picture stays owned by the decoder.
    virtual void OnPicture(CTarvPlayerImageData* /*picture*/) {}
};
