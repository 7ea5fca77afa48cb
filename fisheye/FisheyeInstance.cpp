/*
 * Keeps one handle's options between calls and renders pictures from them. SetOption checks the
 * masked fields that have limits of their own, then copies them and notes their bits in known_.
 * OneFrame waits until the required bits are present, checks what depends on several fields
 * together, gets the sampling table and renders. Options may therefore arrive in any order over
 * several calls, and they stay in force for later frames.
 */
#include "fisheye/FisheyeInstance.h"

#include <cmath>
#include <cstdint>

#include "fisheye/MapCache.h"

namespace {

// Position, view type, angles and zoom are not required, because the zeros they start with are
// usable; MapKey::From raises a zoom of 0 to 100 where the view uses it.
constexpr uint32_t kNeededForFrame =
    FISHEYE_SET_INPUT | FISHEYE_SET_INPUT_BUFFER | FISHEYE_SET_OUTPUT | FISHEYE_SET_OUTPUT_BUFFER |
    FISHEYE_SET_LENS_CENTRE | FISHEYE_SET_LENS_RADIUS | FISHEYE_SET_REGION;

// A picture of width x height pixels at stride bytes a row that the library can address.
bool PictureAcceptable(int32_t width, int32_t height, int32_t stride, int32_t format) {
    if (width <= 0 || height <= 0 || width > FISHEYE_MAX_SIDE || height > FISHEYE_MAX_SIDE)
        return false;
    if (format != FISHEYE_FORMAT_BGRA)
        return false;
    // Four bytes a pixel: a width of 1920 needs a stride of at least 7680. The product is taken in
    // 64 bits because it could overflow 32 before being compared.
    return static_cast<int64_t>(stride) >= int64_t{4} * width &&
           static_cast<int64_t>(stride) * height <= INT32_MAX;
}

}  // namespace

int FisheyeInstance::SetOption(const FisheyeOptionBlock& block) {
    const uint32_t mask = block.mask;
    // All checks come before the first write, so a refusal leaves fields_ and known_ as they were.
    // Fields whose bit is clear are not looked at.
    if ((mask & FISHEYE_SET_INPUT) && !PictureAcceptable(block.inputWidth, block.inputHeight,
                                                         block.inputStride, block.inputFormat))
        return FISHEYE_ERROR_ARGUMENT;
    if ((mask & FISHEYE_SET_OUTPUT) && !PictureAcceptable(block.outputWidth, block.outputHeight,
                                                          block.outputStride, block.outputFormat))
        return FISHEYE_ERROR_ARGUMENT;
    if ((mask & FISHEYE_SET_INPUT_BUFFER) && block.inputBuffer == nullptr)
        return FISHEYE_ERROR_ARGUMENT;
    if ((mask & FISHEYE_SET_OUTPUT_BUFFER) && block.outputBuffer == nullptr)
        return FISHEYE_ERROR_ARGUMENT;
    if ((mask & FISHEYE_SET_LENS_RADIUS) && block.lensRadius <= 0)
        return FISHEYE_ERROR_ARGUMENT;
    if ((mask & FISHEYE_SET_POSITION) && (block.cameraPosition < FISHEYE_POSITION_WALL ||
                                          block.cameraPosition > FISHEYE_POSITION_GROUND))
        return FISHEYE_ERROR_ARGUMENT;
    if ((mask & FISHEYE_SET_VIEW_TYPE) &&
        (block.viewType < FISHEYE_VIEW_RECTILINEAR || block.viewType > FISHEYE_VIEW_PERIMETER))
        return FISHEYE_ERROR_ARGUMENT;
    // An infinite angle would turn into NaN in WrapDegrees, and NaN compares unequal even to
    // itself, so a key holding it could not match its own table.
    if (((mask & FISHEYE_SET_WALL_PAN) && !std::isfinite(block.wallPan)) ||
        ((mask & FISHEYE_SET_TILT) && !std::isfinite(block.tilt)) ||
        ((mask & FISHEYE_SET_PAN) && !std::isfinite(block.pan)) ||
        ((mask & FISHEYE_SET_ROTATION) && !std::isfinite(block.rotation)))
        return FISHEYE_ERROR_ARGUMENT;

    // Lens centre, zoom and region are taken unchecked: zoom is clamped when the key is made, and
    // the region is judged in OneFrame, once the output size is known.
    FisheyeOptionBlock& f = fields_;
    if (mask & FISHEYE_SET_INPUT) {
        f.inputWidth = block.inputWidth;
        f.inputHeight = block.inputHeight;
        f.inputStride = block.inputStride;
        f.inputFormat = block.inputFormat;
    }
    // Only the pointer is kept, so the buffer must still exist at every later OneFrame that uses
    // it.
    if (mask & FISHEYE_SET_INPUT_BUFFER)
        f.inputBuffer = block.inputBuffer;
    if (mask & FISHEYE_SET_OUTPUT) {
        f.outputWidth = block.outputWidth;
        f.outputHeight = block.outputHeight;
        f.outputStride = block.outputStride;
        f.outputFormat = block.outputFormat;
    }
    if (mask & FISHEYE_SET_OUTPUT_BUFFER)
        f.outputBuffer = block.outputBuffer;
    if (mask & FISHEYE_SET_LENS_CENTRE) {
        f.lensCentreX = block.lensCentreX;
        f.lensCentreY = block.lensCentreY;
    }
    if (mask & FISHEYE_SET_LENS_RADIUS)
        f.lensRadius = block.lensRadius;
    if (mask & FISHEYE_SET_POSITION)
        f.cameraPosition = block.cameraPosition;
    if (mask & FISHEYE_SET_VIEW_TYPE)
        f.viewType = block.viewType;
    if (mask & FISHEYE_SET_WALL_PAN)
        f.wallPan = block.wallPan;
    if (mask & FISHEYE_SET_TILT)
        f.tilt = block.tilt;
    if (mask & FISHEYE_SET_PAN)
        f.pan = block.pan;
    if (mask & FISHEYE_SET_ZOOM)
        f.zoom = block.zoom;
    if (mask & FISHEYE_SET_ROTATION)
        f.rotation = block.rotation;
    if (mask & FISHEYE_SET_REGION) {
        f.regionLeft = block.regionLeft;
        f.regionTop = block.regionTop;
        f.regionRight = block.regionRight;
        f.regionBottom = block.regionBottom;
    }
    // Bits add up over calls and are never cleared here; those above the low 14 are dropped.
    known_ |= mask & 0x3FFFu;
    return 0;
}

int FisheyeInstance::OneFrame() {
    if ((known_ & kNeededForFrame) != kNeededForFrame)
        return FISHEYE_ERROR_NOT_READY;
    const FisheyeOptionBlock& f = fields_;
    // Right and bottom are exclusive: an output of 640 x 480 allows 0, 0, 640, 480. Tested for
    // each frame, since a later SetOption may shrink the output under a region set earlier.
    if (f.regionLeft < 0 || f.regionTop < 0 || f.regionLeft >= f.regionRight ||
        f.regionTop >= f.regionBottom || f.regionRight > f.outputWidth ||
        f.regionBottom > f.outputHeight)
        return FISHEYE_ERROR_REGION;
    // Perimeters are drawn for ceiling and ground cameras; a wall has only the cylinder.
    if (f.viewType == FISHEYE_VIEW_PERIMETER && f.cameraPosition == FISHEYE_POSITION_WALL)
        return FISHEYE_ERROR_ARGUMENT;

    // The key leaves out both buffers, the output stride and the region's place, so these can
    // change from frame to frame without a new table.
    const fisheye::MapKey key = fisheye::MapKey::From(f);
    if (map_ == nullptr || !(key == mapKey_)) {
        // Get may throw; mapKey_ is set after it so that the old table and its key stay a pair.
        map_ = fisheye::MapCache::Process().Get(key);
        mapKey_ = key;
    }
    // The table knows only the region's size, so its left and top are passed here.
    map_->Render(static_cast<const uint8_t*>(f.inputBuffer), static_cast<uint8_t*>(f.outputBuffer),
                 f.outputStride, f.regionLeft, f.regionTop);
    return 0;
}
