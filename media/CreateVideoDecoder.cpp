#include "media/CreateVideoDecoder.h"

#include <memory>

#include "media/CFFmpegSWDecoder.h"
#include "media/IHardwareVideo.h"
#include "media/MediaPlugIns.h"

namespace {

// A new hardware decoder object from the installed hardware path; null when none is installed.
CDecoderObj* NewHardwareDecoder() {
    IHardwareVideo* hardware = InstalledHardwareVideo();
    return hardware != nullptr ? hardware->NewHardwareDecoder() : nullptr;
}

// Keeps an object only when it says it can decode in hardware.
CDecoderObj* KeepIfHardwareSupported(CDecoderObj* object) {
    if (object == nullptr) {
        return nullptr;
    }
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
            if (CDecoderObj* hardware = KeepIfHardwareSupported(NewHardwareDecoder())) {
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
    if (std::unique_ptr<CDecoderObj> decoder{NewHardwareDecoder()}) {
        d3d11 = decoder->IsD3D11Used();
        hardware = decoder->IsHardwareDecodeSupported();
        hevc = decoder->IsHEVCHardwareDecodeSupported();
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
