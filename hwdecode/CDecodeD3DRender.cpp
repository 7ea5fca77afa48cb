/*
 * Hands decoded frames to a hardware device for display in an attached window, first rewriting
 * P010 frames whose samples sit in the low bits. A window has to be attached before a frame can be
 * rendered; each frame then goes either straight to the device or through one intermediate surface
 * that is allocated on first need and reused. The allocator that made this surface is remembered,
 * serves the later locks and frees it in the destructor, so it must outlive the renderer. Errors
 * come back as mfxStatus values, with failed steps also written to the diagnostics.
 */
#include "hwdecode/CDecodeD3DRender.h"

#include <algorithm>
#include <cstring>

#include "hwdecode/PipelineUtils.h"

namespace hwdecode {

namespace {

constexpr const char* kRender = "CDecodeD3DRender::RenderFrame";
constexpr const char* kAllocate = "CDecodeD3DRender::AllocateShiftedSurfaceIfNeeded";

// The pitch is split over two fields, the high one counting units of 65536 bytes: PitchHigh 1 with
// PitchLow 2048 gives 67584.
uint32_t PitchOf(const mfxFrameData& data) {
    return (static_cast<uint32_t>(data.PitchHigh) << 16) | data.PitchLow;
}

// Copies rows of 16-bit samples, each becoming (s & 0x3FF) << 6.
void ShiftRows(const mfxU8* from, uint32_t fromPitch, mfxU8* to, uint32_t toPitch, int rows,
               size_t rowBytes) {
    for (int y = 0; y < rows; ++y) {
        const mfxU8* src = from + static_cast<size_t>(y) * fromPitch;
        mfxU8* dst = to + static_cast<size_t>(y) * toPitch;
        // The bound i + 1 < rowBytes leaves out an odd last byte, so no sample is read or written
        // past the row.
        for (size_t i = 0; i + 1 < rowBytes; i += 2) {
            uint16_t sample = 0;
            std::memcpy(&sample, src + i, 2);
            // Moves the ten low bits to the top of the word, as P010 expects: 0x0200 becomes
            // 0x8000 and 0x03FF becomes 0xFFC0. The mask drops anything above bit 9.
            sample = static_cast<uint16_t>((sample & 0x3FF) << 6);
            std::memcpy(dst + i, &sample, 2);
        }
    }
}

}  // namespace

CDecodeD3DRender::CDecodeD3DRender(CHWDevice* device) : device_(device) {}

CDecodeD3DRender::~CDecodeD3DRender() {
    window_ = 0;
    // A held allocator alone doesn't prove there is a surface, since it is also set when the
    // allocation failed; only the flag allows the Free.
    if (heldAllocator_ != nullptr && shiftedAllocated_) {
        heldAllocator_->Free(heldAllocator_->pthis, &shiftedResponse_);
    }
    heldAllocator_ = nullptr;
}

mfxStatus CDecodeD3DRender::AttachWindow(uintptr_t window) {
    if (window == 0) {
        return MFX_ERR_UNKNOWN;
    }
    window_ = window;
    // Without a device the window is still remembered and the call succeeds, but RenderFrame will
    // refuse every frame.
    if (device_ == nullptr) {
        return MFX_ERR_NONE;
    }
    mfxStatus sts = device_->SetHandle(kDeviceWindowHandle, window);
    // Warnings are positive mfxStatus values, so they don't stop the reset; only negative values
    // count as failures here.
    if (sts >= MFX_ERR_NONE) {
        sts = device_->Reset();
    }
    if (sts < MFX_ERR_NONE) {
        TraceReturnOnError(sts, kSourceRender, __LINE__);
    }
    return sts;
}

mfxStatus CDecodeD3DRender::AllocateShiftedSurfaceIfNeeded(mfxFrameSurface1* surface,
                                                           mfxFrameAllocator* allocator) {
    // Allocation is tried once per renderer. After a failure each later call returns
    // MFX_ERR_MEMORY_ALLOC without trying again, and after a success an allocator passed later is
    // ignored.
    if (heldAllocator_ != nullptr) {
        return shiftedAllocated_ ? MFX_ERR_NONE : MFX_ERR_MEMORY_ALLOC;
    }
    if (allocator == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    mfxFrameAllocRequest request{};
    request.AllocId = kShiftedAllocId;
    request.Info = surface->Info;
    request.Type = kShiftedMemoryType;
    request.NumFrameMin = 1;
    request.NumFrameSuggested = 1;
    heldAllocator_ = allocator;
    const mfxStatus sts = allocator->Alloc(allocator->pthis, &request, &shiftedResponse_);
    if (sts != MFX_ERR_NONE || shiftedResponse_.mids == nullptr ||
        shiftedResponse_.NumFrameActual < 1) {
        WriteDiagnostic(sts, kAllocate, "Renderer: Shifted Surface allocation failed",
                        kSourceRender, __LINE__);
        return sts != MFX_ERR_NONE ? sts : MFX_ERR_MEMORY_ALLOC;
    }
    shiftedAllocated_ = true;
    shifted_ = {};
    shifted_.Data.MemId = shiftedResponse_.mids[0];
    shifted_.Info = surface->Info;
    return MFX_ERR_NONE;
}

mfxStatus CDecodeD3DRender::ShiftInto(mfxFrameSurface1* surface) {
    mfxFrameAllocator* a = heldAllocator_;
    // Lock fills a copy, so shifted_.Data keeps just its MemId and no plane pointers that would be
    // stale after the unlock.
    mfxFrameData to = shifted_.Data;
    mfxStatus sts = a->Lock(a->pthis, shifted_.Data.MemId, &to);
    if (sts != MFX_ERR_NONE) {
        WriteDiagnostic(sts, kRender, "pAllocator->Lock of shiftedSurface failed", kSourceRender,
                        __LINE__);
        return sts;
    }
    mfxFrameData from = surface->Data;
    // A surface without a MemId is taken to carry usable plane pointers already, so it is neither
    // locked nor unlocked.
    const bool mapped = surface->Data.MemId != nullptr;
    if (mapped) {
        sts = a->Lock(a->pthis, surface->Data.MemId, &from);
        if (sts != MFX_ERR_NONE) {
            WriteDiagnostic(sts, kRender, "pAllocator->Lock of pSurface failed", kSourceRender,
                            __LINE__);
            // The destination is already locked at this point and must be released before leaving.
            a->Unlock(a->pthis, shifted_.Data.MemId, &to);
            return sts;
        }
    }
    // The luma plane and the interleaved chroma plane, each row within both pitches, and no
    // more rows than both surfaces hold (the shifted surface keeps the size it was made for).
    const uint32_t fromPitch = PitchOf(from);
    const uint32_t toPitch = PitchOf(to);
    // Two bytes per sample: a width of 1920 with pitches of 4096 copies 3840 bytes a row, leaving
    // the padding alone.
    const size_t rowBytes =
        std::min<size_t>({fromPitch, toPitch, static_cast<size_t>(surface->Info.Width) * 2,
                          static_cast<size_t>(shifted_.Info.Width) * 2});
    const int rows = std::min<int>(surface->Info.Height, shifted_.Info.Height);
    if (from.Y != nullptr && to.Y != nullptr) {
        ShiftRows(from.Y, fromPitch, to.Y, toPitch, rows, rowBytes);
    }
    if (from.UV != nullptr && to.UV != nullptr) {
        // Chroma is 4:2:0, with half the rows of luma; U and V are interleaved, so a row has the
        // same byte count.
        ShiftRows(from.UV, fromPitch, to.UV, toPitch, rows / 2, rowBytes);
    }
    sts = a->Unlock(a->pthis, shifted_.Data.MemId, &to);
    if (sts != MFX_ERR_NONE) {
        WriteDiagnostic(sts, kRender, "pAllocator->Unlock of shiftedSurface failed", kSourceRender,
                        __LINE__);
    }
    // The source is unlocked even when the first unlock failed, and the earlier error is the one
    // returned.
    if (mapped) {
        const mfxStatus unlocked = a->Unlock(a->pthis, surface->Data.MemId, &from);
        if (unlocked != MFX_ERR_NONE) {
            WriteDiagnostic(unlocked, kRender, "pAllocator->Unlock of pSurface failed",
                            kSourceRender, __LINE__);
            if (sts == MFX_ERR_NONE) {
                sts = unlocked;
            }
        }
    }
    return sts;
}

mfxStatus CDecodeD3DRender::RenderFrame(mfxFrameSurface1* surface, mfxFrameAllocator* allocator) {
    // The window's client area first: a window without area (minimised, gone) skips the
    // frame before anything is read or handed on.
    if (window_ == 0 || device_ == nullptr || !device_->WindowHasArea()) {
        return MFX_ERR_UNKNOWN;
    }
    if (surface == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    mfxFrameSurface1* shown = surface;
    // Shift 0 marks P010 samples held in the low bits; with any other value, or another format,
    // the surface goes to the device unchanged.
    if (surface->Info.FourCC == MFX_FOURCC_P010 && surface->Info.Shift == 0) {
        mfxStatus sts = AllocateShiftedSurfaceIfNeeded(surface, allocator);
        if (sts != MFX_ERR_NONE) {
            WriteDiagnostic(sts, kRender, "AllocateShiftedSurfaceIfNeeded failed", kSourceRender,
                            __LINE__);
            return sts;
        }
        sts = ShiftInto(surface);
        if (sts != MFX_ERR_NONE) {
            return sts;
        }
        shown = &shifted_;
    }
    const mfxStatus sts = device_->RenderFrame(shown, allocator);
    if (sts != MFX_ERR_NONE) {
        WriteDiagnostic(sts, kRender, "m_hwdev->RenderFrame failed", kSourceRender, __LINE__);
    }
    return sts;
}

}  // namespace hwdecode
