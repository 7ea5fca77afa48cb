// Video decoder factory and hardware probe.
//
// The hardware type (3) is asked for only by players whose hardware probe found an Intel GPU
// that the Media SDK drives (the probe runs only while the registry's probe switch is on, which
// nothing exported turns on). Where the hardware decoder then finds no usable GPU, the factory
// gives the software decoder instead. The hardware decoder comes from the hardware path that the
// engine installs (media/IHardwareVideo.h); without one, type 3 gives the software decoder and
// the probe finds nothing.
#pragma once

#include "media/CDecoderObj.h"

// A new decoder object for the type, owned by the caller, or null: type 2 ("no decoder") gives
// null; type 3 gives the hardware decoder when the GPU answers, else the software decoder;
// every other value gives the software decoder.
CDecoderObj* CreateVideoDecoder(int decoderType);

// Builds one hardware decoder and reports what it found: never Direct3D 11; hardware decoding
// and HEVC hardware decoding as the capability test answered.
void ProbeHardwareDecode(bool* d3d11Used, bool* hardwareSupported, bool* hevcSupported);
