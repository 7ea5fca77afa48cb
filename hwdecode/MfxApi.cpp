/*
 * Holds the table of real SDK entry points and an atomic pointer that can put another table in its
 * place.
 */
#include "hwdecode/MfxApi.h"

#include <atomic>

namespace hwdecode {
namespace {

// Filled by position, so the order must match the fields of MfxApi; DecodeInit and
// DecodeGetVideoParam share a signature, and swapping them would still compile.
const MfxApi kReal = {
    MFXInit,
    MFXClose,
    MFXQueryIMPL,
    MFXQueryVersion,
    MFXVideoCORE_SetHandle,
    MFXVideoCORE_SetFrameAllocator,
    MFXVideoCORE_SyncOperation,
    MFXVideoDECODE_Query,
    MFXVideoDECODE_DecodeHeader,
    MFXVideoDECODE_QueryIOSurf,
    MFXVideoDECODE_Init,
    MFXVideoDECODE_Close,
    MFXVideoDECODE_GetVideoParam,
    MFXVideoDECODE_DecodeFrameAsync,
    MFXVideoUSER_Load,
    MFXVideoUSER_UnLoad,
};

std::atomic<const MfxApi*> g_active{nullptr};

}  // namespace

const MfxApi& RealMfxApi() {
    return kReal;
}

const MfxApi& ActiveMfxApi() {
    const MfxApi* api = g_active.load();
    return api ? *api : kReal;
}

void SetActiveMfxApiForTest(const MfxApi* api) {
    g_active.store(api);
}

}  // namespace hwdecode
