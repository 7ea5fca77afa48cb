/* libfisheyesw: turns the round picture of a 180-degree fisheye lens into flat views.
 *
 * A caller makes a handle with Fisheye_Initial, describes the input and output pictures and
 * the view through Fisheye_SetOption, renders with Fisheye_OneFrame and gives the handle back
 * with Fisheye_Release. Every call answers 0 on success; a refused call changes nothing and
 * writes nothing.
 *
 * Option blocks: the first word is a mask of FISHEYE_SET_* bits and Fisheye_SetOption takes
 * exactly the fields those bits name; every other field of the block is ignored, so a block
 * that sets one field may leave the rest zero. A masked field that is not acceptable refuses
 * the whole call (sizes of at most 0 or above FISHEYE_MAX_SIDE, strides below 4 x width,
 * pictures over 2 GiB, a format other than FISHEYE_FORMAT_BGRA, a null buffer, a radius of at
 * most 0, a position or view type out of range, an angle that is not a finite number).
 *
 * Pictures are top-down, 4 bytes per pixel in the order B, G, R, A. Fisheye_OneFrame writes
 * only the output pixels inside the region [left, right) x [top, bottom), with alpha 255; it
 * refuses until the input, both buffers, the output, the lens and the region have been set, and
 * when the region is empty or not inside the output. The buffers are the caller's: they must
 * hold stride x height bytes and stay valid until the next call that names them.
 *
 * The model. The lens is an equidistant 180-degree fisheye: a ray at angle t from the optical
 * axis and azimuth a lands at (cx + r * t / 90 * cos a, cy + r * t / 90 * sin a), pixel (i, j)
 * covering [i, i+1) x [j, j+1); rays beyond 90 degrees are black. In the camera's frame X is
 * image right, Y image down and Z the optical axis.
 *   - Ceiling and ground: pan is the azimuth of the view and |tilt| (at most 90) its elevation
 *     from the horizon, 90 being the lens centre. Wall: wall pan turns the view right, tilt
 *     raises it, and (0, 0) is the lens centre.
 *   - View type 0 (PTZ, and each quarter of a QUAD): a flat virtual camera filling the region
 *     with a horizontal field of 9000 / zoom degrees; zoom is used within 100-800.
 *   - View type 1 on the ceiling or the ground (panorama): column u looks at azimuth rotation +
 *     360 * (u + 0.5) / width, at the same angular step down from the horizon on the ceiling
 *     (the horizon at the top row) and up towards it on the ground (the horizon at the bottom).
 *   - View type 2 on the ceiling or the ground (perimeter): two such strips of half the height
 *     and 180 degrees each, the upper one from rotation, the lower from rotation + 180.
 *   - View type 1 on a wall: a 180-degree cylinder, longitude -90 to 90 across the width and the
 *     same angular step vertically, latitude 0 at the middle row.
 *
 * Handles are independent and may be used on different threads at once; one handle is used by
 * one thread at a time. Handles are cheap: the sampling tables behind a view are shared by all
 * handles of the process, so a caller may make a new handle for every picture. */
#ifndef FISHEYE_FISHEYESW_H
#define FISHEYE_FISHEYESW_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FISHEYESW_API __attribute__((visibility("default")))

/* The only interface code Fisheye_Initial accepts. */
#define FISHEYE_INTERFACE_CODE 0x41438371u

#define FISHEYE_FORMAT_BGRA 1
#define FISHEYE_MAX_SIDE 16384

/* Camera positions. */
#define FISHEYE_POSITION_WALL 0
#define FISHEYE_POSITION_CEILING 1
#define FISHEYE_POSITION_GROUND 2

/* View types. */
#define FISHEYE_VIEW_RECTILINEAR 0
#define FISHEYE_VIEW_PANORAMA 1
#define FISHEYE_VIEW_PERIMETER 2

/* Mask bits: which fields of a block Fisheye_SetOption takes. */
#define FISHEYE_SET_INPUT 0x0001u         /* input width, height, stride, format */
#define FISHEYE_SET_INPUT_BUFFER 0x0002u  /* input buffer */
#define FISHEYE_SET_OUTPUT 0x0004u        /* output width, height, stride, format */
#define FISHEYE_SET_OUTPUT_BUFFER 0x0008u /* output buffer */
#define FISHEYE_SET_LENS_CENTRE 0x0010u   /* lens centre x and y */
#define FISHEYE_SET_LENS_RADIUS 0x0020u   /* lens radius */
#define FISHEYE_SET_POSITION 0x0040u      /* camera position */
#define FISHEYE_SET_VIEW_TYPE 0x0080u     /* view type */
#define FISHEYE_SET_WALL_PAN 0x0100u      /* wall pan */
#define FISHEYE_SET_TILT 0x0200u          /* tilt */
#define FISHEYE_SET_PAN 0x0400u           /* pan */
#define FISHEYE_SET_ZOOM 0x0800u          /* zoom */
#define FISHEYE_SET_ROTATION 0x1000u      /* rotation */
#define FISHEYE_SET_REGION 0x2000u        /* output region */

/* Answers other than 0. */
#define FISHEYE_ERROR_ARGUMENT (-1)  /* a null handle or block, a field not acceptable */
#define FISHEYE_ERROR_NOT_READY (-2) /* OneFrame before the pictures, lens and region are known */
#define FISHEYE_ERROR_REGION (-3)    /* OneFrame with an empty region or one outside the output */
#define FISHEYE_ERROR_MEMORY (-4)    /* no memory for the sampling table */

typedef struct FisheyeInstance* FisheyeHandle;

typedef struct FisheyeOptionBlock {
    uint32_t mask;
    int32_t inputWidth;
    int32_t inputHeight;
    int32_t inputStride; /* bytes from one row to the next */
    int32_t inputFormat;
    void* inputBuffer;
    int32_t outputWidth;
    int32_t outputHeight;
    int32_t outputStride;
    int32_t outputFormat;
    void* outputBuffer;
    int32_t lensCentreX;
    int32_t lensCentreY;
    int32_t lensRadius;
    int32_t cameraPosition;
    int32_t viewType;
    float wallPan;  /* degrees */
    float tilt;     /* degrees */
    float pan;      /* degrees */
    int32_t zoom;   /* 100 shows 90 degrees across, 800 shows 11.25 */
    float rotation; /* degrees */
    int32_t regionLeft;
    int32_t regionTop;
    int32_t regionRight;
    int32_t regionBottom;
} FisheyeOptionBlock;

#ifdef __cplusplus
#define FISHEYESW_STATIC_ASSERT static_assert
#else
#define FISHEYESW_STATIC_ASSERT _Static_assert
#endif
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, inputWidth) == 4, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, inputHeight) == 8, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, inputStride) == 12, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, inputFormat) == 16, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, inputBuffer) == 24, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, outputWidth) == 32, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, outputHeight) == 36, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, outputStride) == 40, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, outputFormat) == 44, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, outputBuffer) == 48, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, lensCentreX) == 56, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, lensCentreY) == 60, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, lensRadius) == 64, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, cameraPosition) == 68, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, viewType) == 72, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, wallPan) == 76, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, tilt) == 80, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, pan) == 84, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, zoom) == 88, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, rotation) == 92, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, regionLeft) == 96, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, regionTop) == 100, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, regionRight) == 104, "block layout");
FISHEYESW_STATIC_ASSERT(offsetof(FisheyeOptionBlock, regionBottom) == 108, "block layout");
FISHEYESW_STATIC_ASSERT(sizeof(FisheyeOptionBlock) == 112, "block layout");
#undef FISHEYESW_STATIC_ASSERT

/* Makes a handle into *handle. Refused, writing nothing, for a null address or another code. */
FISHEYESW_API int Fisheye_Initial(FisheyeHandle* handle, uint32_t interfaceCode);

/* Takes the fields of *block that block->mask names. */
FISHEYESW_API int Fisheye_SetOption(FisheyeHandle handle, const FisheyeOptionBlock* block);

/* Renders the view as last set from the input buffer into the output buffer's region. */
FISHEYESW_API int Fisheye_OneFrame(FisheyeHandle handle);

/* Frees *handle (a null one is ignored) and sets it to null. */
FISHEYESW_API int Fisheye_Release(FisheyeHandle* handle);

#ifdef __cplusplus
}
#endif

#endif /* FISHEYE_FISHEYESW_H */
