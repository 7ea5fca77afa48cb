// Turns a decoded NV12 surface into a planar 4:2:0 picture: the Y plane copied whole (pitch x
// surface height), the interleaved chroma plane split into U and V of half the pitch.
#pragma once

#include <mfx/mfxstructures.h>

class CTarvPlayerImageData;

namespace hwdecode {

// Fills picture from the mapped surface: format 3, width and height the smaller of the
// surface's and its crop's, pitches (pitch, pitch / 2, pitch / 2), frame number = the surface's
// frame order. MFX_ERR_NULL_PTR for missing planes; MFX_ERR_UNSUPPORTED for a pitch below the
// width, an odd pitch or a size beyond 16384. Throws std::bad_alloc when memory runs out.
mfxStatus Nv12ToI420(const mfxFrameInfo& info, const mfxFrameData& data,
                     CTarvPlayerImageData& picture);

}  // namespace hwdecode
