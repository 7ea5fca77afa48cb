/*
 * Fills the call table with libva's own functions once, at first use.
 */
#include "hwdecode/VaApi.h"

namespace hwdecode {

const VaApi& RealVaApi() {
    // Entries follow field order; SyncSurface, DestroyImage and UnmapBuffer share a signature, so
    // a swap would compile.
    static const VaApi kReal = {
        vaCreateSurfaces, vaDestroySurfaces, vaSyncSurface, vaDeriveImage, vaCreateImage,
        vaGetImage,       vaDestroyImage,    vaMapBuffer,   vaUnmapBuffer,
    };
    return kReal;
}

}  // namespace hwdecode
