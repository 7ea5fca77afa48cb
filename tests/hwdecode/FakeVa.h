// A VA driver in memory for the hardware path's tests: surfaces are numbers, images are
// buffers of bytes. One FakeVa is active at a time (SetFakeVa). Its calls may come from several
// threads at once, as libva's do: each takes the fake's lock.
#pragma once

#include <va/va.h>

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "hwdecode/VaApi.h"

namespace hwdecode {

// A VA driver in memory: surfaces are numbers, images are buffers of bytes.
struct FakeVa {
    std::mutex lock;  // guards every member below while a call runs
    // Ids only count up, so a destroyed surface's id is not handed out again and a later use of it
    // is answered as invalid.
    VASurfaceID nextSurface = 100;
    VAImageID nextImage = 500;
    std::set<VASurfaceID> alive;
    // One entry per surface, not per call, in order of creation. Destroying a surface leaves its
    // entry here.
    std::vector<std::pair<unsigned, unsigned>> createdSizes;
    unsigned lastRtFormat = 0;
    bool failCreate = false;
    bool deriveFails = false;
    bool mapFails = false;
    uint32_t shortImageBy = 0;  // images this many bytes smaller than their planes
    // Counts calls, the refused ones included.
    int derives = 0;
    int gets = 0;
    std::map<VAImageID, std::vector<uint8_t>> images;
    std::set<VABufferID> mappedBuffers;
};
// Must point to a live fake before any function below runs, since each one reads it without a
// check.
inline FakeVa* g_va = nullptr;
inline void SetFakeVa(FakeVa* va) {
    g_va = va;
}

// A refused call leaves the format, the sizes and the ids as they were.
inline VAStatus CreateSurfaces(VADisplay, unsigned int format, unsigned int width,
                               unsigned int height, VASurfaceID* surfaces, unsigned int n,
                               VASurfaceAttrib*, unsigned int) {
    std::lock_guard<std::mutex> guard(g_va->lock);
    if (g_va->failCreate) {
        return VA_STATUS_ERROR_ALLOCATION_FAILED;
    }
    g_va->lastRtFormat = format;
    for (unsigned i = 0; i < n; ++i) {
        surfaces[i] = g_va->nextSurface++;
        g_va->alive.insert(surfaces[i]);
        g_va->createdSizes.emplace_back(width, height);
    }
    return VA_STATUS_SUCCESS;
}
// Stops at the first id that is not alive. The ids before it in the array are destroyed by then,
// and destroying a surface twice ends here too.
inline VAStatus DestroySurfaces(VADisplay, VASurfaceID* surfaces, int n) {
    std::lock_guard<std::mutex> guard(g_va->lock);
    for (int i = 0; i < n; ++i) {
        if (g_va->alive.erase(surfaces[i]) != 1) {
            return VA_STATUS_ERROR_INVALID_SURFACE;
        }
    }
    return VA_STATUS_SUCCESS;
}
inline VAStatus SyncSurface(VADisplay, VASurfaceID surface) {
    std::lock_guard<std::mutex> guard(g_va->lock);
    return g_va->alive.count(surface) ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_INVALID_SURFACE;
}
// The caller holds the lock, which is not recursive, so none is taken here. For 64 x 32 the pitch
// is 128, luma starts at 16, chroma at 16 + 128 * 32 = 4112, and the size is 4112 + 2048 = 6160.
inline VAImage MakeImage(int width, int height) {
    VAImage image{};
    image.image_id = g_va->nextImage++;
    // MapBuffer finds the image by taking the 1000 off again: image 500 has buffer 1500.
    image.buf = image.image_id + 1000;
    image.width = static_cast<uint16_t>(width);
    image.height = static_cast<uint16_t>(height);
    image.num_planes = 2;
    // Wider than the picture, so a copy that takes the pitch for the width reads the wrong bytes.
    image.pitches[0] = image.pitches[1] = static_cast<uint32_t>(width + 64);
    image.offsets[0] = 16;
    image.offsets[1] = 16 + image.pitches[0] * height;
    // The shortfall reaches both the size reported and the bytes really held.
    image.data_size = image.offsets[1] + image.pitches[1] * height / 2 - g_va->shortImageBy;
    g_va->images[image.image_id].assign(image.data_size, 0);
    return image;
}
// The surface is not looked at: the image is 64 x 32 whatever size was created.
inline VAStatus DeriveImage(VADisplay, VASurfaceID, VAImage* image) {
    std::lock_guard<std::mutex> guard(g_va->lock);
    ++g_va->derives;
    if (g_va->deriveFails) {
        return VA_STATUS_ERROR_OPERATION_FAILED;
    }
    *image = MakeImage(64, 32);
    return VA_STATUS_SUCCESS;
}
inline VAStatus CreateImage(VADisplay, VAImageFormat* format, int width, int height,
                            VAImage* image) {
    std::lock_guard<std::mutex> guard(g_va->lock);
    if (format->fourcc != VA_FOURCC_NV12) {
        return VA_STATUS_ERROR_INVALID_IMAGE_FORMAT;
    }
    *image = MakeImage(width, height);
    return VA_STATUS_SUCCESS;
}
// Copies nothing and checks no id; it only counts the call.
inline VAStatus GetImage(VADisplay, VASurfaceID, int, int, unsigned int, unsigned int, VAImageID) {
    std::lock_guard<std::mutex> guard(g_va->lock);
    ++g_va->gets;
    return VA_STATUS_SUCCESS;
}
inline VAStatus DestroyImage(VADisplay, VAImageID image) {
    std::lock_guard<std::mutex> guard(g_va->lock);
    return g_va->images.erase(image) ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_INVALID_IMAGE;
}
inline VAStatus MapBuffer(VADisplay, VABufferID buf, void** p) {
    std::lock_guard<std::mutex> guard(g_va->lock);
    if (g_va->mapFails) {
        return VA_STATUS_ERROR_OPERATION_FAILED;
    }
    // The pointer given out stays good while other images come and go, because a map does not move
    // its elements. It ends when this image is destroyed.
    auto it = g_va->images.find(buf - 1000);
    if (it == g_va->images.end()) {
        return VA_STATUS_ERROR_INVALID_BUFFER;
    }
    g_va->mappedBuffers.insert(buf);
    *p = it->second.data();
    return VA_STATUS_SUCCESS;
}
inline VAStatus UnmapBuffer(VADisplay, VABufferID buf) {
    std::lock_guard<std::mutex> guard(g_va->lock);
    // Fails for a buffer that is not mapped, so a second unmap in a row is noticed.
    return g_va->mappedBuffers.erase(buf) ? VA_STATUS_SUCCESS : VA_STATUS_ERROR_INVALID_BUFFER;
}

// The entries are matched by position, so their order has to follow the members of VaApi.
inline const VaApi kFakeVa = {CreateSurfaces, DestroySurfaces, SyncSurface,
                              DeriveImage,    CreateImage,     GetImage,
                              DestroyImage,   MapBuffer,       UnmapBuffer};

}  // namespace hwdecode
