#include "media/CreateVideoDecoder.h"

#include "media/CFFmpegSWDecoder.h"

namespace {

// Keeps an object only when it says it can decode in hardware.
CDecoderObj* KeepIfHardwareSupported(CDecoderObj* object) {
    if (object->IsHardwareDecodeSupported()) {
        return object;
    }
    object->Close();
    delete object;
    return nullptr;
}

}  // namespace

CDecoderObj* CreateVideoDecoder(int decoderType) {
    switch (decoderType) {
        case DECODER_HARDWARE:
            // No hardware decoder on this platform: unsupported.
            return nullptr;
        case DECODER_NO_DECODER:
            return KeepIfHardwareSupported(new CFFmpegSWDecoder());
        default:
            return new CFFmpegSWDecoder();
    }
}

void ProbeHardwareDecode(bool* d3d11Used, bool* hardwareSupported, bool* hevcSupported) {
    if (d3d11Used) {
        *d3d11Used = false;
    }
    if (hardwareSupported) {
        *hardwareSupported = false;
    }
    if (hevcSupported) {
        *hevcSupported = false;
    }
}
