// The Media SDK calls of the hardware path, as one table of function pointers.
//
// Every part of the pipeline reaches the SDK only through a table, so each state of the pipeline
// can be driven by a table of fakes without a GPU. RealMfxApi() is the dispatcher of libmfx
// (which, over VA-API, needs an Intel GPU: without one MFXInit answers MFX_ERR_UNSUPPORTED).
//
// Contract: a table is immutable and lives for the process (or, for a test's fake, at least as
// long as every object made with it). ActiveMfxApi() is the table that objects built without an
// explicit one take; only tests replace it, before they build such objects.
#pragma once

#include <mfx/mfxplugin.h>
#include <mfx/mfxvideo.h>

namespace hwdecode {

struct MfxApi {
    mfxStatus (*Init)(mfxIMPL impl, mfxVersion* version, mfxSession* session);
    mfxStatus (*Close)(mfxSession session);
    mfxStatus (*QueryIMPL)(mfxSession session, mfxIMPL* impl);
    mfxStatus (*QueryVersion)(mfxSession session, mfxVersion* version);
    mfxStatus (*SetHandle)(mfxSession session, mfxHandleType type, mfxHDL handle);
    mfxStatus (*SetFrameAllocator)(mfxSession session, mfxFrameAllocator* allocator);
    mfxStatus (*SyncOperation)(mfxSession session, mfxSyncPoint syncp, mfxU32 wait);
    mfxStatus (*DecodeQuery)(mfxSession session, mfxVideoParam* in, mfxVideoParam* out);
    mfxStatus (*DecodeHeader)(mfxSession session, mfxBitstream* bs, mfxVideoParam* par);
    mfxStatus (*DecodeQueryIOSurf)(mfxSession session, mfxVideoParam* par,
                                   mfxFrameAllocRequest* request);
    mfxStatus (*DecodeInit)(mfxSession session, mfxVideoParam* par);
    mfxStatus (*DecodeClose)(mfxSession session);
    mfxStatus (*DecodeGetVideoParam)(mfxSession session, mfxVideoParam* par);
    mfxStatus (*DecodeFrameAsync)(mfxSession session, mfxBitstream* bs,
                                  mfxFrameSurface1* surface_work, mfxFrameSurface1** surface_out,
                                  mfxSyncPoint* syncp);
    mfxStatus (*UserLoad)(mfxSession session, const mfxPluginUID* uid, mfxU32 version);
    mfxStatus (*UserUnLoad)(mfxSession session, const mfxPluginUID* uid);
};

// The table of libmfx's dispatcher.
const MfxApi& RealMfxApi();
// The table objects take when none is given: RealMfxApi() unless a test replaced it.
const MfxApi& ActiveMfxApi();
// Tests only: makes api the active table (null restores the real one).
void SetActiveMfxApiForTest(const MfxApi* api);

// Implementation words on Linux: every hardware implementation goes through VA-API.
constexpr mfxIMPL kImplAnyViaVaapi = MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_VAAPI;              // 0x403
constexpr mfxIMPL kImplHardwareAnyViaVaapi = MFX_IMPL_HARDWARE_ANY | MFX_IMPL_VIA_VAAPI;  // 0x404

}  // namespace hwdecode
