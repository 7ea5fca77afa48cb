#include "media/CreateVideoDecoder.h"

#include "hwdecode/CIntelHWDecoder.h"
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
        case DECODER_HARDWARE: {
            // Where no Intel GPU answers, the stream is decoded in software instead.
            if (CDecoderObj* hardware = KeepIfHardwareSupported(new hwdecode::CIntelHWDecoder())) {
                return hardware;
            }
            return new CFFmpegSWDecoder();
        }
        case DECODER_NO_DECODER:
            return KeepIfHardwareSupported(new CFFmpegSWDecoder());
        default:
            return new CFFmpegSWDecoder();
    }
}

void ProbeHardwareDecode(bool* d3d11Used, bool* hardwareSupported, bool* hevcSupported) {
    bool d3d11 = false;
    bool hardware = false;
    bool hevc = false;
    {
        hwdecode::CIntelHWDecoder decoder;
        d3d11 = decoder.IsD3D11Used();
        hardware = decoder.IsHardwareDecodeSupported();
        hevc = decoder.IsHEVCHardwareDecodeSupported();
    }
    if (d3d11Used) {
        *d3d11Used = d3d11;
    }
    if (hardwareSupported) {
        *hardwareSupported = hardware;
    }
    if (hevcSupported) {
        *hevcSupported = hevc;
    }
}
