// Frames in system memory for the presenters' suites: the system allocator behind an allocator
// record that takes any request (the presenters ask for video memory, which only a GPU has) and
// remembers what it was asked for.
#pragma once

#include <functional>
#include <vector>

#include <mfx/mfxvideo.h>

#include "hwdecode/SysMemFrameAllocator.h"

namespace hwdecode::test {

// The object is its own allocator record: the constructor points the callbacks at static thunks
// and pthis at the object, so a presenter's call comes back to the same inner_ allocator that Make
// and Read use. An id from Make can therefore be locked through the record. Make and Read go to
// inner_ directly, so their own mappings leave locks and requests untouched.
class SystemSurfaces : public mfxFrameAllocator {
  public:
    SystemSurfaces() {
        inner_.Init(nullptr);
        // The record holds the object's own address, which is why copying is deleted: a copy would
        // still send its calls to the original.
        pthis = this;
        Alloc = &AllocThunk;
        Lock = &LockThunk;
        Unlock = &UnlockThunk;
        GetHDL = &HandleThunk;
        Free = &FreeThunk;
    }
    // Releases the sets that Make recorded. A set allocated through Alloc is not in responses_ and
    // goes back through Free.
    ~SystemSurfaces() {
        for (auto& response : responses_) {
            inner_.ReleaseFrames(&response);
        }
    }
    SystemSurfaces(const SystemSurfaces&) = delete;
    SystemSurfaces& operator=(const SystemSurfaces&) = delete;

    // A frame of the FourCC and size whose planes fill() writes; its MemId set.
    mfxFrameSurface1 Make(mfxU32 fourcc, mfxU16 w, mfxU16 h,
                          const std::function<void(mfxFrameData&)>& fill) {
        mfxFrameAllocRequest request{};
        request.Info.FourCC = fourcc;
        request.Info.Width = w;
        request.Info.Height = h;
        request.Info.CropW = w;
        request.Info.CropH = h;
        request.Info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
        // One frame per call, so mids[0] below is the whole set.
        request.NumFrameMin = request.NumFrameSuggested = 1;
        request.Type = MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_FROM_DECODE;
        mfxFrameAllocResponse response{};
        inner_.AllocateFrames(&request, &response);
        responses_.push_back(response);
        mfxFrameSurface1 surface{};
        surface.Info = request.Info;
        surface.Data.MemId = response.mids[0];
        // The planes are mapped into a local record just for fill(). The returned surface carries
        // the MemId but no plane pointers, so its user has to lock it to reach the pixels.
        mfxFrameData data{};
        inner_.MapFrame(surface.Data.MemId, &data);
        fill(data);
        inner_.UnmapFrame(surface.Data.MemId, &data);
        return surface;
    }
    // Reads a locked frame.
    void Read(mfxMemId id, const std::function<void(const mfxFrameData&)>& read) {
        mfxFrameData data{};
        inner_.MapFrame(id, &data);
        read(data);
        inner_.UnmapFrame(id, &data);
    }

    std::vector<mfxFrameAllocRequest> requests;
    int locks = 0;

  private:
    static SystemSurfaces* Self(mfxHDL p) { return static_cast<SystemSurfaces*>(p); }
    static mfxStatus MFX_CDECL AllocThunk(mfxHDL p, mfxFrameAllocRequest* request,
                                          mfxFrameAllocResponse* response) {
        // Stored before the type is changed, so a test sees the memory type the presenter really
        // asked for.
        Self(p)->requests.push_back(*request);
        mfxFrameAllocRequest copy = *request;
        copy.Type |= MFX_MEMTYPE_SYSTEM_MEMORY;
        return Self(p)->inner_.AllocateFrames(&copy, response);
    }
    static mfxStatus MFX_CDECL LockThunk(mfxHDL p, mfxMemId id, mfxFrameData* data) {
        // Counted before the mapping is tried, so a lock that fails counts too.
        ++Self(p)->locks;
        return Self(p)->inner_.MapFrame(id, data);
    }
    static mfxStatus MFX_CDECL UnlockThunk(mfxHDL p, mfxMemId id, mfxFrameData* data) {
        return Self(p)->inner_.UnmapFrame(id, data);
    }
    static mfxStatus MFX_CDECL HandleThunk(mfxHDL p, mfxMemId id, mfxHDL* handle) {
        return Self(p)->inner_.GetFrameHandle(id, handle);
    }
    static mfxStatus MFX_CDECL FreeThunk(mfxHDL p, mfxFrameAllocResponse* response) {
        return Self(p)->inner_.ReleaseFrames(response);
    }

    SysMemFrameAllocator inner_;
    std::vector<mfxFrameAllocResponse> responses_;
};

}  // namespace hwdecode::test
