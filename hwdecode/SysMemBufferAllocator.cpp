/*
 * Keeps no table of buffers: the id is the header's own address, and the lock, unlock and free
 * calls go through HeaderOf, which refuses null or a wrong tag.
 */
#include "hwdecode/SysMemBufferAllocator.h"

#include <cstdint>
#include <cstdlib>

namespace hwdecode {
namespace {

constexpr mfxU32 kBuffId = MFX_MAKEFOURCC('B', 'U', 'F', 'F');

struct BufferHeader {
    mfxU32 id;
    mfxU32 size;
    mfxU16 type;
};

constexpr size_t Align32(size_t n) {
    return (n + 31) & ~static_cast<size_t>(31);
}

// The tag is read through the id, so anything but null must point to readable memory.
BufferHeader* HeaderOf(mfxMemId id) {
    auto* header = static_cast<BufferHeader*>(id);
    if (header == nullptr || header->id != kBuffId) {
        return nullptr;
    }
    return header;
}

}  // namespace

mfxStatus SysMemBufferAllocator::AllocBuffer(mfxU32 size, mfxU16 type, mfxMemId* id) {
    if (id == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    if ((type & MFX_MEMTYPE_SYSTEM_MEMORY) == 0) {
        return MFX_ERR_UNSUPPORTED;
    }
    // The last 32 bytes leave room to move the data up to its boundary. The 12-byte header rounds
    // to 32; a block at 0x1010 then gives 0x1030, aligned to 0x1040, still with size bytes behind
    // it.
    const size_t total = Align32(sizeof(BufferHeader)) + static_cast<size_t>(size) + 32;
    auto* header = static_cast<BufferHeader*>(std::calloc(1, total));
    if (header == nullptr) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    header->id = kBuffId;
    header->size = size;
    header->type = type;
    *id = header;
    return MFX_ERR_NONE;
}

mfxStatus SysMemBufferAllocator::LockBuffer(mfxMemId id, mfxU8** ptr) {
    if (ptr == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    BufferHeader* header = HeaderOf(id);
    if (header == nullptr) {
        return MFX_ERR_INVALID_HANDLE;
    }
    const auto start = reinterpret_cast<uintptr_t>(header) + Align32(sizeof(BufferHeader));
    *ptr = reinterpret_cast<mfxU8*>(Align32(start));
    return MFX_ERR_NONE;
}

// LockBuffer keeps no count, so there is nothing to undo.
mfxStatus SysMemBufferAllocator::UnlockBuffer(mfxMemId id) {
    return HeaderOf(id) ? MFX_ERR_NONE : MFX_ERR_INVALID_HANDLE;
}

mfxStatus SysMemBufferAllocator::FreeBuffer(mfxMemId id) {
    BufferHeader* header = HeaderOf(id);
    if (header == nullptr) {
        return MFX_ERR_INVALID_HANDLE;
    }
    header->id = 0;
    std::free(header);
    return MFX_ERR_NONE;
}

}  // namespace hwdecode
