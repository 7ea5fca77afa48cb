// Video decoder factory and hardware probe.
//
// Hardware decoding is not built on this platform: the hardware type (3) answers "unsupported",
// so the factory gives no object for it and the probe reports nothing supported.
#pragma once

#include "media/CDecoderObj.h"

// A new decoder object for the type, owned by the caller, or null: type 2 ("no decoder") and an
// unsupported hardware type give null; every other value gives the software decoder.
CDecoderObj* CreateVideoDecoder(int decoderType);

// Clears the three answers and reports what the hardware decoder supports (nothing here).
void ProbeHardwareDecode(bool* d3d11Used, bool* hardwareSupported, bool* hevcSupported);
