// Frames in video memory: VA surfaces on the VA display of the pipeline's device.
//
// A memory id is the address of a record {surface, image}; GetFrameHandle answers the address
// of its VASurfaceID. Each allocation is one set of records; a set is released only by a
// response whose first id is the set's first id. Mapping reads the surface back: vaDeriveImage,
// or when the driver cannot derive, vaCreateImage and vaGetImage; then vaMapBuffer, with the
// planes at the image's offsets and pitches. Unmapping unmaps and destroys the image.
//
// Threads: the SDK maps and unmaps from its own threads while the decode thread allocates;
// setsLock_ guards the list of sets (a record is used by one mapper at a time, as the SDK's
// lock counts ensure).
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "hwdecode/BaseFrameAllocator.h"
#include "hwdecode/VaApi.h"

namespace hwdecode {

struct VaMemId {
    VASurfaceID surface = VA_INVALID_SURFACE;
    VAImage image{};
    mfxU32 fourcc = 0;
    mfxU16 width = 0;
    mfxU16 height = 0;
    bool mapped = false;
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

    // The VA render-target format of a FourCC, 0 when there is none.
    static unsigned int RtFormat(mfxU32 fourcc);
    size_t SetCount();

  protected:
    mfxStatus AcceptsRequest(mfxFrameAllocRequest* request) override;
    mfxStatus ReleaseFrameSet(mfxFrameAllocResponse* response) override;
    mfxStatus AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;

  private:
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
