/*
 * Opens a DRM render node, makes a VA display on it and hands that display to the SDK through
 * GetHandle, which needs a successful Init first. RenderFrame locks a decoded NV12 surface through
 * the given allocator, copies it into a planar frame, and passes a snapshot of that to the
 * composer, whose surface goes to the window. The paint target and the composer are made at first
 * need and kept for later frames.
 */
#include "hwdecode/VaDevice.h"

#include <fcntl.h>
#include <unistd.h>
#include <va/va_drm.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <cstring>
#include <new>

#include "hwdecode/GpuDetection.h"
#include "media/OsdComposer.h"
#include "media/PictureSnapshot.h"
#include "media/RendererLayout.h"
#include "platform/PaintTarget.h"

namespace hwdecode {

VaDevice::VaDevice(std::string sysfsRoot) : sysfsRoot_(std::move(sysfsRoot)) {}

VaDevice::~VaDevice() {
    CloseDisplay();
}

// The display works through the descriptor, so it is terminated before the descriptor is closed.
// Both fields go back to their empty values, which lets Init, a failed Init and the destructor
// call this in any state.
void VaDevice::CloseDisplay() {
    if (display_ != nullptr) {
        vaTerminate(display_);
        display_ = nullptr;
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

// Can be called again: the old display is closed first, and a failure leaves none open. Window and
// presenting flag change only on success; with views at 0 the device serves decoding and
// RenderFrame shows nothing.
mfxStatus VaDevice::Init(uintptr_t window, int views, int adapter) {
    CloseDisplay();
    const std::string node = RenderNodeDevicePath(adapter, sysfsRoot_);
    if (node.empty()) {
        return MFX_ERR_DEVICE_FAILED;
    }
    fd_ = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        return MFX_ERR_DEVICE_FAILED;
    }
    display_ = vaGetDisplayDRM(fd_);
    int major = 0;
    int minor = 0;
    if (display_ == nullptr || vaInitialize(display_, &major, &minor) != VA_STATUS_SUCCESS) {
        // Also closes the descriptor when no display was made from it.
        CloseDisplay();
        return MFX_ERR_DEVICE_FAILED;
    }
    window_ = window;
    presents_ = views > 0;
    return MFX_ERR_NONE;
}

mfxStatus VaDevice::GetHandle(mfxHandleType type, mfxHDL* handle) {
    if (handle == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    if (type != MFX_HANDLE_VA_DISPLAY || display_ == nullptr) {
        return MFX_ERR_UNSUPPORTED;
    }
    *handle = display_;
    return MFX_ERR_NONE;
}

mfxStatus VaDevice::SetHandle(int type, uintptr_t handle) {
    if (type != kDeviceWindowHandle) {
        return MFX_ERR_UNSUPPORTED;
    }
    window_ = handle;
    return MFX_ERR_NONE;
}

bool VaDevice::WindowHasArea() {
    if (window_ == 0) {
        return false;
    }
    if (!target_) {
        target_ = tarv::MakeXcbPaintTarget();
    }
    int width = 0;
    int height = 0;
    return target_ && target_->WindowSize(window_, &width, &height) && width > 0 && height > 0;
}

mfxStatus VaDevice::RenderFrame(mfxFrameSurface1* surface, mfxFrameAllocator* allocator) {
    if (surface == nullptr || allocator == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    // Having nowhere to present is not an error, so decoding goes on.
    if (!presents_ || window_ == 0) {
        return MFX_ERR_NONE;
    }
    if (!target_) {
        target_ = tarv::MakeXcbPaintTarget();
    }
    int windowWidth = 0;
    int windowHeight = 0;
    if (!target_ || !target_->WindowSize(window_, &windowWidth, &windowHeight)) {
        return MFX_ERR_UNKNOWN;
    }
    const mfxFrameInfo& info = surface->Info;
    // The visible size, not the padded one: CropH 1080 in a surface of Height 1088 gives 1080
    // rows. An empty crop is refused below.
    const int width = std::min<int>(info.CropW, info.Width);
    const int height = std::min<int>(info.CropH, info.Height);
    if (info.FourCC != MFX_FOURCC_NV12 || width <= 0 || height <= 0) {
        return MFX_ERR_UNSUPPORTED;
    }
    // Lock fills in this copy, so the surface's own record keeps its pointers and pitch.
    mfxFrameData data = surface->Data;
    mfxStatus sts = allocator->Lock(allocator->pthis, surface->Data.MemId, &data);
    if (sts != MFX_ERR_NONE) {
        return sts;
    }
    AVFrame* frame = av_frame_alloc();
    bool made = false;
    if (frame != nullptr && data.Y != nullptr && data.UV != nullptr && data.Pitch >= width) {
        frame->format = 0;  // AV_PIX_FMT_YUV420P
        frame->width = width;
        frame->height = height;
        if (av_frame_get_buffer(frame, 0) == 0) {
            for (int row = 0; row < height; ++row) {
                std::memcpy(frame->data[0] + row * frame->linesize[0], data.Y + row * data.Pitch,
                            width);
            }
            // NV12 interleaves U and V at half resolution; they are split into two planes here.
            // Odd sizes round up: a height of 5 has 3 chroma rows.
            for (int row = 0; row < (height + 1) / 2; ++row) {
                const mfxU8* uv = data.UV + row * data.Pitch;
                uint8_t* u = frame->data[1] + row * frame->linesize[1];
                uint8_t* v = frame->data[2] + row * frame->linesize[2];
                for (int x = 0; x < (width + 1) / 2; ++x) {
                    u[x] = uv[2 * x];
                    v[x] = uv[2 * x + 1];
                }
            }
            made = true;
        }
    }
    // Reached whether or not the copy was made, so each successful Lock is paired before the
    // returns below.
    allocator->Unlock(allocator->pthis, surface->Data.MemId, &data);
    // The snapshot must be taken before the frame is freed; a frame that was not filled gives
    // none.
    std::shared_ptr<const PictureSnapshot> picture = made ? PictureSnapshot::Take(frame) : nullptr;
    av_frame_free(&frame);
    if (!picture) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    if (!composer_) {
        composer_.reset(new (std::nothrow) OsdComposer());
        if (!composer_) {
            return MFX_ERR_MEMORY_ALLOC;
        }
    }
    // Resized only when the window's size differs from the composer's, not for each frame.
    if ((composer_->Width() != windowWidth || composer_->Height() != windowHeight) &&
        !composer_->Resize(windowWidth, windowHeight)) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    // The flag is copied out so that osdLock_ is not held while composing and presenting.
    bool fill = false;
    {
        std::lock_guard<std::mutex> guard(osdLock_);
        fill = osd_.fill;
    }
    const tarv::render::Rect client{0, 0, composer_->Width(), composer_->Height()};
    const tarv::render::Rect source{0, 0, width, height};
    composer_->BeginPicture(picture, source,
                            tarv::render::LetterboxLayout(!fill, width, height, client));
    return target_->Present(window_, composer_->Surface()) ? MFX_ERR_NONE : MFX_ERR_UNKNOWN;
}

void VaDevice::SetOsdSettings(const OsdSettings& settings) {
    std::lock_guard<std::mutex> guard(osdLock_);
    osd_ = settings;
}

void VaDevice::GetOsdSettings(OsdSettings& settings) {
    std::lock_guard<std::mutex> guard(osdLock_);
    settings = osd_;
}

}  // namespace hwdecode
