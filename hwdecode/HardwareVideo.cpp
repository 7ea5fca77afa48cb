#include "hwdecode/HardwareVideo.h"

#include <mutex>

#include "hwdecode/CD3D9Render.h"
#include "hwdecode/CIntelHWDecoder.h"

namespace hwdecode {

namespace {

// Stateless and never destroyed in effect (its destructor is trivial), so a thread that still
// paints while the process exits finds it whole.
constinit HardwareVideo g_hardwareVideo;

}  // namespace

HardwareVideo& HardwareVideo::Instance() {
    return g_hardwareVideo;
}

CDecoderObj* HardwareVideo::NewHardwareDecoder() {
    return new CIntelHWDecoder();
}

int32_t HardwareVideo::PaintThroughPool(uintptr_t window, int clientWidth, int clientHeight,
                                        const OsdSettings& osd, CTarvPlayerImageData& picture) {
    return PaintThroughD3D9Pool(window, clientWidth, clientHeight, osd, picture);
}

void HardwareVideo::ClearPool() {
    std::lock_guard<std::mutex> poolGuard(D3D9RenderListLock());
    ClearD3D9RenderPool();
}

}  // namespace hwdecode
