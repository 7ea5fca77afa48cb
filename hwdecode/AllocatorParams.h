// Parameter records of the frame allocators.
#pragma once

#include <va/va.h>

namespace hwdecode {

class MFXBufferAllocator;

struct mfxAllocatorParams {
    virtual ~mfxAllocatorParams() = default;
};

// The buffer allocator a system-memory frame allocator uses (not owned).
struct SysMemAllocatorParams : mfxAllocatorParams {
    MFXBufferAllocator* bufferAllocator = nullptr;
};

// The VA display a video-memory frame allocator makes its surfaces on (not owned).
struct VaAllocatorParams : mfxAllocatorParams {
    VADisplay display = nullptr;
};

}  // namespace hwdecode
