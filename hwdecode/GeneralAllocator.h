// The frame allocator the pipeline gives the SDK: video-memory requests go to the VA allocator
// (when the parameters name a VA display), everything else to system memory; later calls are
// routed by the id of the frame.
//
// Threads: the SDK calls from its own threads and the pipeline from the decode thread;
// idMapLock_ guards the id map, the sub-allocators guard themselves.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "hwdecode/BaseFrameAllocator.h"
#include "hwdecode/SysMemFrameAllocator.h"

namespace hwdecode {

struct VaApi;

class GeneralAllocator : public BaseFrameAllocator {
  public:
    // va: the VA calls of the video-memory allocator (tests give a fake); null: libva's.
    explicit GeneralAllocator(const VaApi* va = nullptr);
    ~GeneralAllocator() override;

    mfxStatus Init(mfxAllocatorParams* params) override;
    mfxStatus Close() override;
    mfxStatus MapFrame(mfxMemId id, mfxFrameData* data) override;
    mfxStatus UnmapFrame(mfxMemId id, mfxFrameData* data) override;
    mfxStatus GetFrameHandle(mfxMemId id, mfxHDL* handle) override;

    bool HasVideoAllocator() const { return videoAllocator_ != nullptr; }

  protected:
    mfxStatus ReleaseFrameSet(mfxFrameAllocResponse* response) override;
    mfxStatus AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;

  private:
    bool IsVideo(mfxMemId id);
    void MapIds(const mfxFrameAllocResponse& response, bool video);
    MFXFrameAllocator* Route(mfxMemId id);

    const VaApi* va_;
    std::unique_ptr<BaseFrameAllocator> videoAllocator_;
    std::unique_ptr<SysMemFrameAllocator> systemAllocator_;
    std::mutex idMapLock_;  // guards isVideo_
    std::map<mfxMemId, bool> isVideo_;
};

}  // namespace hwdecode
