// The libva calls of the VA frame allocator and device, as one table of function pointers, so
// the allocator's bookkeeping can run against a fake without a GPU. RealVaApi() is libva's.
#pragma once

#include <va/va.h>

namespace hwdecode {

struct VaApi {
    VAStatus (*CreateSurfaces)(VADisplay dpy, unsigned int format, unsigned int width,
                               unsigned int height, VASurfaceID* surfaces,
                               unsigned int num_surfaces, VASurfaceAttrib* attrib_list,
                               unsigned int num_attribs);
    VAStatus (*DestroySurfaces)(VADisplay dpy, VASurfaceID* surfaces, int num_surfaces);
    VAStatus (*SyncSurface)(VADisplay dpy, VASurfaceID surface);
    VAStatus (*DeriveImage)(VADisplay dpy, VASurfaceID surface, VAImage* image);
    VAStatus (*CreateImage)(VADisplay dpy, VAImageFormat* format, int width, int height,
                            VAImage* image);
    VAStatus (*GetImage)(VADisplay dpy, VASurfaceID surface, int x, int y, unsigned int width,
                         unsigned int height, VAImageID image);
    VAStatus (*DestroyImage)(VADisplay dpy, VAImageID image);
    VAStatus (*MapBuffer)(VADisplay dpy, VABufferID buf_id, void** pbuf);
    VAStatus (*UnmapBuffer)(VADisplay dpy, VABufferID buf_id);
};

const VaApi& RealVaApi();

}  // namespace hwdecode
