/*
 * Makes sets of VA surfaces and maps them for reading by the CPU. AllocImpl creates the surfaces
 * of a request together with one record each, and the record's address is the memory id that
 * MapFrame, UnmapFrame and GetFrameHandle cast back. MapFrame and UnmapFrame count the locks of a
 * record, so only the first maps and the last unmaps. Init must supply the display before anything
 * is allocated, and ids stay valid until ReleaseFrameSet or Close drops their set.
 */
#include "hwdecode/VaFrameAllocator.h"

#include <cstdio>
#include <new>

#include "hwdecode/PipelineUtils.h"

namespace hwdecode {
namespace {

// The image format a surface of this FourCC reads back into.
VAImageFormat ImageFormat(mfxU32 fourcc) {
    // Bits per pixel average luma and chroma: NV12 has 8 bits of luma plus 4 of shared chroma, 12
    // in all; P010 stores each sample in 16 bits, which doubles it to 24. The default branch
    // serves RGB4, the one other mappable FourCC.
    VAImageFormat format{};
    format.byte_order = VA_LSB_FIRST;
    switch (fourcc) {
        case MFX_FOURCC_NV12:
            format.fourcc = VA_FOURCC_NV12;
            format.bits_per_pixel = 12;
            break;
        case MFX_FOURCC_P010:
            format.fourcc = VA_FOURCC_P010;
            format.bits_per_pixel = 24;
            break;
        case MFX_FOURCC_YUY2:
            format.fourcc = VA_FOURCC_YUY2;
            format.bits_per_pixel = 16;
            break;
        default:
            format.fourcc = VA_FOURCC_ARGB;
            format.bits_per_pixel = 32;
            break;
    }
    return format;
}

// Whether the luma plane and the interleaved chroma plane of a surface of this height lie inside
// the image the driver mapped, with one pitch that the SDK's 16-bit field can carry: readers copy
// pitch x height and pitch x height / 2 bytes from them.
bool PlanesFit(const VAImage& image, mfxU16 height) {
    // Sums are in 64 bits so that they cannot wrap. With pitch 2048, height 1080 and chroma at
    // offset 2228224, chroma takes 540 rows, 1105920 bytes, and ends at 3334144, which data_size
    // must reach. An odd height rounds its chroma rows up.
    const uint64_t pitch = image.pitches[0];
    if (pitch == 0 || pitch > 0xFFFF || image.pitches[1] != pitch) {
        return false;
    }
    const uint64_t lumaEnd = uint64_t{image.offsets[0]} + pitch * height;
    const uint64_t chromaEnd = uint64_t{image.offsets[1]} + pitch * ((height + 1u) / 2);
    return lumaEnd <= image.data_size && chromaEnd <= image.data_size;
}

}  // namespace

// Only a reference to the table is kept, so a table passed in must outlive the allocator.
VaFrameAllocator::VaFrameAllocator(const VaApi& va) : va_(va) {}

// Closing here, while sets_ and this class's overrides still exist; the base destructor could no
// longer reach them.
VaFrameAllocator::~VaFrameAllocator() {
    Close();
}

mfxStatus VaFrameAllocator::Init(mfxAllocatorParams* params) {
    // The cast yields null both for null params and for another allocator's parameter type, so one
    // test covers both.
    auto* va = dynamic_cast<VaAllocatorParams*>(params);
    if (va == nullptr || va->display == nullptr) {
        return MFX_ERR_NOT_INITIALIZED;
    }
    display_ = va->display;
    return MFX_ERR_NONE;
}

mfxStatus VaFrameAllocator::Close() {
    // Runs before setsLock_ is taken: ReleaseFrameSet locks that mutex itself, and it is not
    // recursive, so a release made by the base under the lock would deadlock.
    BaseFrameAllocator::Close();
    std::lock_guard<std::mutex> guard(setsLock_);
    for (SurfaceSet& set : sets_) {
        if (!set.surfaces.empty()) {
            va_.DestroySurfaces(display_, set.surfaces.data(),
                                static_cast<int>(set.surfaces.size()));
        }
    }
    sets_.clear();
    return MFX_ERR_NONE;
}

mfxStatus VaFrameAllocator::AcceptsRequest(mfxFrameAllocRequest* request) {
    if (request == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    // Two conditions must hold: some bit of kSourceBits, and a decoder or processor target in
    // video memory.
    if ((request->Type & kSourceBits) == 0 ||
        (request->Type & (MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET |
                          MFX_MEMTYPE_VIDEO_MEMORY_PROCESSOR_TARGET)) == 0) {
        return MFX_ERR_UNSUPPORTED;
    }
    return MFX_ERR_NONE;
}

unsigned int VaFrameAllocator::RtFormat(mfxU32 fourcc) {
    switch (fourcc) {
        case MFX_FOURCC_NV12:
            return VA_RT_FORMAT_YUV420;
        case MFX_FOURCC_P010:
            return VA_RT_FORMAT_YUV420_10;
        case MFX_FOURCC_YUY2:
            return VA_RT_FORMAT_YUV422;
        case MFX_FOURCC_RGB4:
            return VA_RT_FORMAT_RGB32;
        default:
            return 0;
    }
}

mfxStatus VaFrameAllocator::AllocImpl(mfxFrameAllocRequest* request,
                                      mfxFrameAllocResponse* response) {
    if (request == nullptr || response == nullptr) {
        WriteDiagnostic(MFX_ERR_NULL_PTR, "VaFrameAllocator::AllocImpl",
                        NullPointerMessage(request == nullptr ? "request" : "response"),
                        kSourceVaAllocator, 348);
        return MFX_ERR_NULL_PTR;
    }
    if (display_ == nullptr) {
        return MFX_ERR_NOT_INITIALIZED;
    }
    if (request->NumFrameSuggested == 0) {
        return MFX_ERR_UNKNOWN;
    }
    const unsigned int format = RtFormat(request->Info.FourCC);
    if (format == 0) {
        std::printf("VA Allocator: invalid fourcc is provided (%#X), exitting\n",
                    static_cast<unsigned>(request->Info.FourCC));
        return MFX_ERR_UNSUPPORTED;
    }
    const mfxU16 count = request->NumFrameSuggested;
    SurfaceSet set;
    // A record holds a mutex and can be neither copied nor moved. The array keeps each record at a
    // fixed address, and moving the set moves only the pointer to it, so ids stay good.
    set.records.reset(new (std::nothrow) VaMemId[count]);
    if (!set.records) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    // Both lists are sized before any surface exists, so running out of memory here leaves nothing
    // to destroy.
    try {
        set.surfaces.assign(count, VA_INVALID_SURFACE);
        set.ids.assign(count, nullptr);
    } catch (const std::bad_alloc&) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    // The render-target format alone does not fix the pixel layout: VA_RT_FORMAT_YUV420 covers
    // more than NV12. The attribute asks for the request's own FourCC.
    VASurfaceAttrib attribute{};
    attribute.type = VASurfaceAttribPixelFormat;
    attribute.flags = VA_SURFACE_ATTRIB_SETTABLE;
    attribute.value.type = VAGenericValueTypeInteger;
    attribute.value.value.i = static_cast<int>(request->Info.FourCC);
    const VAStatus status =
        va_.CreateSurfaces(display_, format, request->Info.Width, request->Info.Height,
                           set.surfaces.data(), count, &attribute, 1);
    if (status != VA_STATUS_SUCCESS) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    for (mfxU16 i = 0; i < count; ++i) {
        set.records[i].surface = set.surfaces[i];
        set.records[i].fourcc = request->Info.FourCC;
        set.records[i].width = request->Info.Width;
        set.records[i].height = request->Info.Height;
        set.ids[i] = &set.records[i];
    }
    std::lock_guard<std::mutex> guard(setsLock_);
    try {
        // The list allocates its node before it moves the set in, so when that throws, set still
        // holds the surfaces and they can be destroyed.
        sets_.push_back(std::move(set));
    } catch (const std::bad_alloc&) {
        va_.DestroySurfaces(display_, set.surfaces.data(), static_cast<int>(count));
        return MFX_ERR_MEMORY_ALLOC;
    }
    // The response borrows the id array of the stored set. List nodes do not move, so later
    // allocations and releases of other sets leave the pointer valid.
    response->mids = sets_.back().ids.data();
    response->NumFrameActual = count;
    return MFX_ERR_NONE;
}

mfxStatus VaFrameAllocator::ReleaseFrameSet(mfxFrameAllocResponse* response) {
    if (response == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    // An empty response is a success, which also makes a second release of the same response
    // harmless, as mids is nulled below.
    if (response->mids == nullptr || response->NumFrameActual == 0) {
        return MFX_ERR_NONE;
    }
    std::lock_guard<std::mutex> guard(setsLock_);
    for (auto it = sets_.begin(); it != sets_.end(); ++it) {
        if (it->ids.empty() || it->ids[0] != response->mids[0]) {
            continue;
        }
        va_.DestroySurfaces(display_, it->surfaces.data(), static_cast<int>(it->surfaces.size()));
        // Erasing frees the records and the id array that mids points to, hence the reset of mids.
        sets_.erase(it);
        response->mids = nullptr;
        return MFX_ERR_NONE;
    }
    return MFX_ERR_INVALID_HANDLE;
}

mfxStatus VaFrameAllocator::MapFrame(mfxMemId id, mfxFrameData* data) {
    auto* record = static_cast<VaMemId*>(id);
    if (record == nullptr || data == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    if (record->surface == VA_INVALID_SURFACE) {
        return MFX_ERR_INVALID_HANDLE;
    }
    if (!Mappable(record->fourcc)) {
        return MFX_ERR_LOCK_MEMORY;
    }
    std::lock_guard<std::mutex> guard(record->mapLock);
    // Two locks map once and leave the count at 2; the first unlock brings it to 1, the second
    // unmaps. A failed mapping leaves it at 0, so the next lock tries afresh.
    if (record->mapCount == 0) {
        const mfxStatus sts = MapRecordLocked(*record);
        if (sts != MFX_ERR_NONE) {
            return sts;
        }
    }
    ++record->mapCount;
    FillPlanes(*record, data);
    return MFX_ERR_NONE;
}

bool VaFrameAllocator::Mappable(mfxU32 fourcc) {
    return fourcc == MFX_FOURCC_NV12 || fourcc == MFX_FOURCC_P010 || fourcc == MFX_FOURCC_YUY2 ||
           fourcc == MFX_FOURCC_RGB4;
}

// Works on a local image and writes the record only once every step has succeeded; each failure
// undoes the steps before it, so the caller finds the record unmapped.
mfxStatus VaFrameAllocator::MapRecordLocked(VaMemId& record) {
    // Waits for pending work on the surface, else the pixels could be read before decoding has
    // finished.
    if (va_.SyncSurface(display_, record.surface) != VA_STATUS_SUCCESS) {
        return MFX_ERR_LOCK_MEMORY;
    }
    VAImage image{};
    if (va_.DeriveImage(display_, record.surface, &image) != VA_STATUS_SUCCESS) {
        // The driver cannot expose the surface: read it back into an image of our own.
        VAImageFormat format = ImageFormat(record.fourcc);
        if (va_.CreateImage(display_, &format, record.width, record.height, &image) !=
            VA_STATUS_SUCCESS) {
            return MFX_ERR_LOCK_MEMORY;
        }
        if (va_.GetImage(display_, record.surface, 0, 0, image.width, image.height,
                         image.image_id) != VA_STATUS_SUCCESS) {
            va_.DestroyImage(display_, image.image_id);
            return MFX_ERR_LOCK_MEMORY;
        }
    }
    void* mapped = nullptr;
    if (va_.MapBuffer(display_, image.buf, &mapped) != VA_STATUS_SUCCESS || mapped == nullptr) {
        // A derived image and a created one are both released with vaDestroyImage, so the cleanup
        // need not know which it has.
        va_.DestroyImage(display_, image.image_id);
        return MFX_ERR_LOCK_MEMORY;
    }
    // The plane count is tested first because PlanesFit reads the second plane's pitch and offset.
    const bool twoPlanes = record.fourcc == MFX_FOURCC_NV12 || record.fourcc == MFX_FOURCC_P010;
    if (image.pitches[0] == 0 || image.pitches[0] > 0xFFFF ||
        (twoPlanes && (image.num_planes < 2 || !PlanesFit(image, record.height)))) {
        va_.UnmapBuffer(display_, image.buf);
        va_.DestroyImage(display_, image.image_id);
        return MFX_ERR_LOCK_MEMORY;
    }
    record.image = image;
    record.mapped = static_cast<mfxU8*>(mapped);
    return MFX_ERR_NONE;
}

void VaFrameAllocator::FillPlanes(const VaMemId& record, mfxFrameData* data) {
    const VAImage& image = record.image;
    mfxU8* base = record.mapped;
    // Nothing is lost in the cast: MapRecordLocked refuses pitches above 0xFFFF, which is also why
    // PitchHigh is 0.
    data->Pitch = static_cast<mfxU16>(image.pitches[0]);
    data->PitchHigh = 0;
    switch (record.fourcc) {
        case MFX_FOURCC_NV12:
        case MFX_FOURCC_P010:
            data->Y = base + image.offsets[0];
            data->U = base + image.offsets[1];
            // V follows U by one sample, which is one byte in NV12 and two in P010.
            data->V = data->U + (record.fourcc == MFX_FOURCC_NV12 ? 1 : 2);
            break;
        case MFX_FOURCC_YUY2:
            data->Y = base + image.offsets[0];
            // YUY2 packs two pixels as Y0 U Y1 V, so U starts at byte 1 and V at byte 3.
            data->U = data->Y + 1;
            data->V = data->Y + 3;
            break;
        default:  // RGB4
            data->B = base + image.offsets[0];
            data->G = data->B + 1;
            data->R = data->B + 2;
            data->A = data->B + 3;
            break;
    }
}

mfxStatus VaFrameAllocator::UnmapFrame(mfxMemId id, mfxFrameData* data) {
    auto* record = static_cast<VaMemId*>(id);
    if (record == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    {
        std::lock_guard<std::mutex> guard(record->mapLock);
        // An unlock without a lock is refused, which keeps the count from going negative.
        if (record->mapCount == 0) {
            return MFX_ERR_INVALID_HANDLE;
        }
        if (--record->mapCount == 0) {
            // The buffer belongs to the image, so it is unmapped before the image is destroyed.
            va_.UnmapBuffer(display_, record->image.buf);
            va_.DestroyImage(display_, record->image.image_id);
            record->image = VAImage{};
            record->mapped = nullptr;
        }
    }
    // Cleared even while other locks keep the mapping, since this caller's planes are no longer
    // its to use. Y, U and V share storage with R, G and B, so the RGB pointers go too.
    if (data != nullptr) {
        data->Pitch = 0;
        data->Y = nullptr;
        data->U = nullptr;
        data->V = nullptr;
        data->A = nullptr;
    }
    return MFX_ERR_NONE;
}

// The handle points into the record, so it lives only as long as the set. It takes no lock and
// does not map.
mfxStatus VaFrameAllocator::GetFrameHandle(mfxMemId id, mfxHDL* handle) {
    auto* record = static_cast<VaMemId*>(id);
    if (record == nullptr || handle == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    *handle = &record->surface;
    return MFX_ERR_NONE;
}

size_t VaFrameAllocator::SetCount() {
    std::lock_guard<std::mutex> guard(setsLock_);
    return sets_.size();
}

}  // namespace hwdecode
