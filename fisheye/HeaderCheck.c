/* Compiled as C only, to keep fisheyesw.h usable from C. */
#include "fisheye/fisheyesw.h"

int FisheyeHeaderCheck(void);
int FisheyeHeaderCheck(void) {
    FisheyeOptionBlock block = {0};
    FisheyeHandle handle = NULL;
    block.mask = FISHEYE_SET_ZOOM;
    return (int)sizeof block + (handle == NULL);
}
