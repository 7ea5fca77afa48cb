// What receives the frames a CCustomizedSender frames as an NVR channel stream.
//
// Contract: the sender calls these on its own thread, under its sink lock, one frame at a
// time. The header halves are the two 16-byte halves of the frame's 32-byte StreamFrameHeader;
// the pointers are valid only during the call. A video call with every pointer null and every
// length 0 tells the sink that the sender is going away and will call it no more.
#pragma once

#include <cstdint>

class IStreamFrameSink {
  public:
    virtual ~IStreamFrameSink() = default;
    virtual void OnAudioFrame(const uint8_t* headerFirstHalf, const uint8_t* headerSecondHalf,
                              const uint8_t* payload, uint32_t payloadLength) = 0;
    // The video sub-header (subHeaderLength 32 bytes) goes in front of the coded picture; the
    // two further values are 0.
    virtual void OnVideoFrame(const uint8_t* subHeader, uint32_t subHeaderLength,
                              const uint8_t* headerFirstHalf, const uint8_t* headerSecondHalf,
                              uint32_t reserved1, uint32_t reserved2, const uint8_t* payload,
                              uint32_t payloadLength) = 0;
};
