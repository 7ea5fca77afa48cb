/*
 * Copies a mapped NV12 surface into the three planes of a picture, after checking the sizes that
 * the copy lengths are computed from.
 */
#include "hwdecode/Nv12ToI420.h"

#include <algorithm>
#include <cstring>

#include "media/CTarvPlayerImageData.h"

namespace hwdecode {

// Both refusals come before the first write, so a refused surface leaves the picture as it was.
mfxStatus Nv12ToI420(const mfxFrameInfo& info, const mfxFrameData& data,
                     CTarvPlayerImageData& picture) {
    if (data.Y == nullptr || data.UV == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    constexpr uint32_t kMaxSide = 16384;
    const uint32_t pitch = data.Pitch;
    const uint32_t height = info.Height;
    // The pitch must be even because each chroma plane gets half of it. The side limit also keeps
    // pitch * height within 32 bits, as the pitch is a 16-bit field.
    if (info.Width == 0 || height == 0 || info.Width > kMaxSide || height > kMaxSide ||
        pitch < info.Width || pitch % 2 != 0) {
        return MFX_ERR_UNSUPPORTED;
    }
    picture.format = 3;
    picture.width = std::min<int32_t>(info.Width, info.CropW);
    picture.height = std::min<int32_t>(info.Height, info.CropH);
    picture.pitch[0] = static_cast<int32_t>(pitch);
    picture.pitch[1] = picture.pitch[2] = static_cast<int32_t>(pitch / 2);

    const uint32_t lumaBytes = pitch * height;
    picture.ReservePlane(0, lumaBytes);
    std::memcpy(picture.plane[0], data.Y, lumaBytes);
    picture.length[0] = lumaBytes;

    // Each chroma plane has half the pitch and half the rows: pitch 2048 and height 1088 give
    // 2228224 luma bytes and n = 557056, which is 1024 * 544.
    const uint32_t n = lumaBytes / 4;
    picture.ReservePlane(1, n);
    picture.ReservePlane(2, n);
    uint8_t* u = picture.plane[1];
    uint8_t* v = picture.plane[2];
    const uint8_t* uv = data.UV;
    for (uint32_t i = 0; i < n; ++i) {
        u[i] = uv[2 * i];
        v[i] = uv[2 * i + 1];
    }
    picture.length[1] = picture.length[2] = n;
    // Last: a picture whose planes could not be made never claims the frame.
    picture.frameNumber = static_cast<int32_t>(data.FrameOrder);
    return MFX_ERR_NONE;
}

}  // namespace hwdecode
