// Buffers on the C heap for the system-memory frame allocator.
//
// A buffer is one zero-filled block: a header (the identifier BUFF, the requested size, the
// memory type) and then the data at a 32-byte boundary. Its id is the block's address; every
// operation checks the identifier before it trusts an id. No state, no lock.
#pragma once

#include "hwdecode/MFXFrameAllocator.h"

namespace hwdecode {

class SysMemBufferAllocator : public MFXBufferAllocator {
  public:
    mfxStatus AllocBuffer(mfxU32 size, mfxU16 type, mfxMemId* id) override;
    mfxStatus LockBuffer(mfxMemId id, mfxU8** ptr) override;
    mfxStatus UnlockBuffer(mfxMemId id) override;
    mfxStatus FreeBuffer(mfxMemId id) override;
};

}  // namespace hwdecode
