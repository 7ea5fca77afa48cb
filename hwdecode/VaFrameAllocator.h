// Frames in video memory: VA surfaces on the VA display of the pipeline's device.
//
// A memory id is the address of a record {surface, image}; GetFrameHandle answers the address
// of its VASurfaceID. Each allocation is one set of records; a set is released only by a
// response whose first id is the set's first id. Mapping reads the surface back: vaDeriveImage,
// or when the driver cannot derive, vaCreateImage and vaGetImage; then vaMapBuffer, with the
// planes at the image's offsets and pitches. A surface that is already mapped is not mapped
// again: a further lock shares the mapping (the same planes) and counts; the last unlock unmaps
// and destroys the image.
//
// Threads: the SDK maps and unmaps from its own threads while the decode thread allocates, and
// the decoder's decode thread (presenting) and output thread (making the current picture) can
// lock the same surface at once. setsLock_ guards the list of sets; each record's mapLock
// guards that record's mapping (image, planes, count) and is held across the VA calls that map
// or unmap it, so a second locker of the same surface waits for the first one's readback.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <va/va.h>

#include "hwdecode/BaseFrameAllocator.h"
#include "hwdecode/VaApi.h"

namespace hwdecode {

struct VaMemId {
    // Set when the set is made, read-only after.
    VASurfaceID surface = VA_INVALID_SURFACE;
    mfxU32 fourcc = 0;
    mfxU16 width = 0;
    mfxU16 height = 0;

    std::mutex mapLock;  // guards image, mapped and mapCount
    VAImage image{};
    mfxU8* mapped = nullptr;  // the image's buffer while mapCount > 0
    int mapCount = 0;         // locks holding the mapping
};

class VaFrameAllocator : public BaseFrameAllocator {
  public:
    explicit VaFrameAllocator(const VaApi& va = RealVaApi());
    ~VaFrameAllocator() override;

    // params must be VaAllocatorParams with a display, else MFX_ERR_NOT_INITIALIZED.
    mfxStatus Init(mfxAllocatorParams* params) override;
    mfxStatus Close() override;
    mfxStatus MapFrame(mfxMemId id, mfxFrameData* data) override;
    mfxStatus UnmapFrame(mfxMemId id, mfxFrameData* data) override;
    mfxStatus GetFrameHandle(mfxMemId id, mfxHDL* handle) override;

    // The VA display the surfaces are made on (null before Init).
    VADisplay GetDevice() const { return display_; }

    // The VA render-target format of a FourCC, 0 when there is none.
    static unsigned int RtFormat(mfxU32 fourcc);
    size_t SetCount();

  protected:
    mfxStatus AcceptsRequest(mfxFrameAllocRequest* request) override;
    mfxStatus ReleaseFrameSet(mfxFrameAllocResponse* response) override;
    mfxStatus AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;

  private:
    // FourCCs whose surfaces can be mapped (those AllocImpl makes surfaces for).
    static bool Mappable(mfxU32 fourcc);
    // Reads the record's surface back and maps the image; record.mapLock is held.
    mfxStatus MapRecordLocked(VaMemId& record);
    // The planes of the record's mapping into data; record.mapLock is held.
    static void FillPlanes(const VaMemId& record, mfxFrameData* data);

    struct SurfaceSet {
        std::vector<VASurfaceID> surfaces;
        std::unique_ptr<VaMemId[]> records;
        std::vector<mfxMemId> ids;
    };

    const VaApi& va_;
    VADisplay display_ = nullptr;
    std::mutex setsLock_;  // guards sets_
    std::list<SurfaceSet> sets_;
};

}  // namespace hwdecode
