/*
 * Stores each frame as one buffer from a buffer allocator: a FrameHeader padded to 32 bytes, then
 * the pixels. Init chooses that allocator, AllocImpl builds a set of frames and hands out their
 * buffer ids, MapFrame reads a frame's header to find its planes, and ReleaseFrameSet gives the
 * set back. FrameBytes and MapFrame describe the same memory layout, one as a size and one as
 * pointers, so a change to either must be matched in the other.
 */
#include "hwdecode/SysMemFrameAllocator.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "hwdecode/SysMemBufferAllocator.h"

namespace hwdecode {
namespace {

constexpr mfxU32 kFrameId = MFX_MAKEFOURCC('F', 'R', 'M', 'E');

// The tag is separate from the buffer's own, so MapFrame can refuse a valid buffer that holds no
// frame.
struct FrameHeader {
    mfxU32 id;
    mfxFrameInfo info;
};

constexpr uint64_t Align32(uint64_t n) {
    return (n + 31) & ~static_cast<uint64_t>(31);
}

}  // namespace

SysMemFrameAllocator::~SysMemFrameAllocator() {
    // Called here because the members of this class are already gone when the base destructor
    // runs.
    Close();
}

// Without parameters the object creates and owns a buffer allocator, or keeps the one it has. With
// parameters it borrows the caller's, which must outlive its use here. Parameters of another type,
// or without an allocator, fail and leave the current choice in place.
mfxStatus SysMemFrameAllocator::Init(mfxAllocatorParams* params) {
    if (params != nullptr) {
        auto* sys = dynamic_cast<SysMemAllocatorParams*>(params);
        if (sys == nullptr || sys->bufferAllocator == nullptr) {
            return MFX_ERR_NOT_INITIALIZED;
        }
        ownedBuffers_.reset();
        buffers_ = sys->bufferAllocator;
        return MFX_ERR_NONE;
    }
    if (!ownedBuffers_) {
        ownedBuffers_.reset(new (std::nothrow) SysMemBufferAllocator());
        if (!ownedBuffers_) {
            return MFX_ERR_MEMORY_ALLOC;
        }
    }
    buffers_ = ownedBuffers_.get();
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::Close() {
    // The base closes first, while buffers_ is still set, because ReleaseFrameSet can free nothing
    // without it.
    const mfxStatus sts = BaseFrameAllocator::Close();
    if (ownedBuffers_ && buffers_ == ownedBuffers_.get()) {
        buffers_ = nullptr;
    }
    ownedBuffers_.reset();
    return sts;
}

mfxStatus SysMemFrameAllocator::AcceptsRequest(mfxFrameAllocRequest* request) {
    if (request == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    if ((request->Type & kSourceBits) == 0 || (request->Type & MFX_MEMTYPE_SYSTEM_MEMORY) == 0) {
        return MFX_ERR_UNSUPPORTED;
    }
    return MFX_ERR_NONE;
}

// Both sides round up to 32, so 1920x1080 counts as 1920x1088: NV12 takes 2088960 bytes of luma
// plus 1044480 of chroma, 3133440 in all. P010 has the same sampling at two bytes a sample, hence
// 3 * w * h. The sum is 64-bit because the largest 16-bit sides exceed 32 bits. An unknown format
// and a zero side both give 0, which AllocImpl rejects.
uint64_t SysMemFrameAllocator::FrameBytes(mfxU32 fourcc, mfxU16 width, mfxU16 height) {
    const uint64_t w = Align32(width);
    const uint64_t h = Align32(height);
    switch (fourcc) {
        case MFX_FOURCC_NV12:
        case MFX_FOURCC_YV12:
            return w * h + (w / 2) * (h / 2) * 2;
        case MFX_FOURCC_P010:
        case MFX_FOURCC_RGB3:
            return 3 * w * h;
        case MFX_FOURCC_NV16:
        case MFX_FOURCC_YUY2:
        case MFX_FOURCC_UYVY:
        case MFX_FOURCC_R16:
            return 2 * w * h;
        case MFX_FOURCC_RGB4:
        case MFX_FOURCC_AYUV:
        case MFX_FOURCC_A2RGB10:
        case MFX_FOURCC_P210:
            return 4 * w * h;
        default:
            return 0;
    }
}

mfxStatus SysMemFrameAllocator::AllocImpl(mfxFrameAllocRequest* request,
                                          mfxFrameAllocResponse* response) {
    if (buffers_ == nullptr) {
        return MFX_ERR_NOT_INITIALIZED;
    }
    const uint64_t pixels =
        FrameBytes(request->Info.FourCC, request->Info.Width, request->Info.Height);
    if (pixels == 0) {
        return MFX_ERR_UNSUPPORTED;
    }
    const uint64_t total = pixels + Align32(sizeof(FrameHeader));
    // Keeps the cast to mfxU32 below lossless and leaves room for the 64 bytes that
    // SysMemBufferAllocator adds, even where size_t has 32 bits.
    if (total > UINT32_MAX - 64) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    const mfxU16 count = request->NumFrameSuggested;
    // Comes from the C heap because ReleaseFrameSet returns it with std::free; on success the
    // response owns it.
    auto* ids = static_cast<mfxMemId*>(std::calloc(count, sizeof(mfxMemId)));
    if (ids == nullptr) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    // Counts finished frames only. A frame that fails halfway frees its own buffer before the
    // break, so if the third of five fails, made is 2 and the rollback frees ids 0 and 1.
    mfxU16 made = 0;
    for (; made < count; ++made) {
        if (buffers_->AllocBuffer(static_cast<mfxU32>(total), request->Type, &ids[made]) !=
            MFX_ERR_NONE) {
            ids[made] = nullptr;
            break;
        }
        mfxU8* block = nullptr;
        if (buffers_->LockBuffer(ids[made], &block) != MFX_ERR_NONE) {
            buffers_->FreeBuffer(ids[made]);
            ids[made] = nullptr;
            break;
        }
        auto* header = reinterpret_cast<FrameHeader*>(block);
        header->id = kFrameId;
        header->info = request->Info;
        buffers_->UnlockBuffer(ids[made]);
    }
    if (made < count) {
        // The frames already made go back with the id array: nothing of a failed set is kept.
        for (mfxU16 i = 0; i < made; ++i) {
            buffers_->FreeBuffer(ids[i]);
        }
        std::free(ids);
        return MFX_ERR_MEMORY_ALLOC;
    }
    // The response is written only once the whole set exists.
    response->mids = ids;
    response->NumFrameActual = count;
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::MapFrame(mfxMemId id, mfxFrameData* data) {
    if (buffers_ == nullptr) {
        return MFX_ERR_NOT_INITIALIZED;
    }
    if (data == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    // A null id with Y set means the caller supplied its own pointers, so there is nothing to map.
    // On the normal path the buffer stays locked after success until UnmapFrame.
    if (id == nullptr && data->Y != nullptr) {
        return MFX_ERR_NONE;
    }
    mfxU8* block = nullptr;
    const mfxStatus sts = buffers_->LockBuffer(id, &block);
    if (sts != MFX_ERR_NONE) {
        return sts;
    }
    const auto* header = reinterpret_cast<const FrameHeader*>(block);
    if (header->id != kFrameId) {
        buffers_->UnlockBuffer(id);
        return MFX_ERR_INVALID_HANDLE;
    }
    const uint64_t w = Align32(header->info.Width);
    const uint64_t h = Align32(header->info.Height);
    mfxU8* p = block + Align32(sizeof(FrameHeader));
    data->PitchHigh = 0;
    switch (header->info.FourCC) {
        case MFX_FOURCC_NV12:
        case MFX_FOURCC_NV16:
            data->Pitch = static_cast<mfxU16>(w);
            data->Y = p;
            // Chroma follows the padded luma rows, not the visible ones: at 1920x1080 it starts at
            // 1920 * 1088 = 2088960. NV16 differs only in having twice as many chroma rows.
            data->U = p + w * h;
            data->V = data->U + 1;
            break;
        case MFX_FOURCC_YV12:
            data->Pitch = static_cast<mfxU16>(w);
            data->Y = p;
            // V comes before U in this format. At 1920x1080 V starts at 2088960 and U 960 * 544 =
            // 522240 bytes later; chroma rows are half the pitch.
            data->V = p + w * h;
            data->U = data->V + (w / 2) * (h / 2);
            break;
        case MFX_FOURCC_P010:
        case MFX_FOURCC_P210:
            data->Pitch = static_cast<mfxU16>(2 * w);
            data->Y = p;
            data->U = p + 2 * w * h;
            // Samples are 16 bits wide, so V lies two bytes after U.
            data->V = data->U + 2;
            break;
        case MFX_FOURCC_YUY2:
            data->Pitch = static_cast<mfxU16>(2 * w);
            // Packed as Y U Y V: one U and one V serve two pixels.
            data->Y = p;
            data->U = p + 1;
            data->V = p + 3;
            break;
        case MFX_FOURCC_UYVY:
            data->Pitch = static_cast<mfxU16>(2 * w);
            data->U = p;
            data->Y = p + 1;
            data->V = p + 2;
            break;
        case MFX_FOURCC_RGB3:
            data->Pitch = static_cast<mfxU16>(3 * w);
            data->B = p;
            data->G = p + 1;
            data->R = p + 2;
            break;
        case MFX_FOURCC_RGB4:
        case MFX_FOURCC_A2RGB10:
            data->Pitch = static_cast<mfxU16>(4 * w);
            // For A2RGB10 the channels do not fall on byte boundaries, so only B, the start of the
            // 32-bit pixel, is useful as an address.
            data->B = p;
            data->G = p + 1;
            data->R = p + 2;
            data->A = p + 3;
            break;
        case MFX_FOURCC_AYUV:
            data->Pitch = static_cast<mfxU16>(4 * w);
            data->V = p;
            data->U = p + 1;
            data->Y = p + 2;
            data->A = p + 3;
            break;
        case MFX_FOURCC_R16:
            data->Pitch = static_cast<mfxU16>(2 * w);
            data->Y16 = reinterpret_cast<mfxU16*>(p);
            break;
        // The cases cover each format FrameBytes accepts. A format added there needs a case here,
        // or its frames could be allocated but not mapped.
        default:
            buffers_->UnlockBuffer(id);
            return MFX_ERR_UNSUPPORTED;
    }
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::UnmapFrame(mfxMemId id, mfxFrameData* data) {
    if (buffers_ == nullptr) {
        return MFX_ERR_NOT_INITIALIZED;
    }
    // Mirrors MapFrame: nothing was locked for the caller's own pointers, and they are left as
    // they are.
    if (id == nullptr && data != nullptr && data->Y != nullptr) {
        return MFX_ERR_NONE;
    }
    const mfxStatus sts = buffers_->UnlockBuffer(id);
    if (sts != MFX_ERR_NONE) {
        return sts;
    }
    if (data != nullptr) {
        data->Pitch = 0;
        data->Y = nullptr;
        data->U = nullptr;
        data->V = nullptr;
        data->A = nullptr;
    }
    return MFX_ERR_NONE;
}

mfxStatus SysMemFrameAllocator::GetFrameHandle(mfxMemId, mfxHDL*) {
    return MFX_ERR_UNSUPPORTED;
}

// Each id is cleared once freed, so after a failure the array holds just what remains and a second
// call resumes there: if id 2 of 5 fails, 0 and 1 are already null and are skipped. Repeating the
// call after success does nothing, since mids is null.
mfxStatus SysMemFrameAllocator::ReleaseFrameSet(mfxFrameAllocResponse* response) {
    if (response == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    if (buffers_ == nullptr) {
        return MFX_ERR_NOT_INITIALIZED;
    }
    if (response->mids != nullptr) {
        for (mfxU16 i = 0; i < response->NumFrameActual; ++i) {
            if (response->mids[i] != nullptr) {
                const mfxStatus sts = buffers_->FreeBuffer(response->mids[i]);
                if (sts != MFX_ERR_NONE) {
                    return sts;
                }
                response->mids[i] = nullptr;
            }
        }
    }
    std::free(response->mids);
    response->mids = nullptr;
    return MFX_ERR_NONE;
}

}  // namespace hwdecode
