// The bookkeeping of what a frame allocator handed out, and the reuse of decoder surfaces
// between the SDK's components.
//
// Shared requests (external frames from decode, ENC or PAK; internal frames from ENC or PAK)
// reuse a set made earlier for the same allocation id when it fits, with a reference count;
// other requests get sets of their own. listsLock_ guards both lists for the whole of an
// allocation and a release, so the SDK's threads may allocate and free at once.
#pragma once

#include <list>
#include <mutex>

#include "hwdecode/MFXFrameAllocator.h"

namespace hwdecode {

class BaseFrameAllocator : public MFXFrameAllocator {
  public:
    BaseFrameAllocator() = default;
    ~BaseFrameAllocator() override = default;

    mfxStatus Close() override;
    mfxStatus AllocateFrames(mfxFrameAllocRequest* request,
                             mfxFrameAllocResponse* response) override;
    mfxStatus ReleaseFrames(mfxFrameAllocResponse* response) override;

    // Source bits: from encode, decode, VPP in, VPP out, ENC, PAK.
    static constexpr mfxU16 kSourceBits = 0x6F00;

    // For tests: the reference count of the shared set whose first id is id, 0 when none.
    mfxU32 SharedReferences(mfxMemId id);
    size_t PlainSets();

  protected:
    virtual mfxStatus AcceptsRequest(mfxFrameAllocRequest* request);
    virtual mfxStatus ReleaseFrameSet(mfxFrameAllocResponse* response) = 0;
    virtual mfxStatus AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) = 0;

  private:
    struct SharedSet {
        mfxFrameAllocResponse response;
        mfxU16 width;
        mfxU16 height;
        mfxU32 references;
        mfxU16 type;
    };
    static bool IsShared(mfxU16 type);
    static bool Fits(const mfxFrameAllocRequest& request, const SharedSet& set);
    static bool Same(const mfxFrameAllocResponse& a, const mfxFrameAllocResponse& b);

    std::mutex listsLock_;  // guards plain_ and shared_
    std::list<mfxFrameAllocResponse> plain_;
    std::list<SharedSet> shared_;
};

}  // namespace hwdecode
