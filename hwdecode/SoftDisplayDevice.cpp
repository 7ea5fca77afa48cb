/*
 * Presents decoded surfaces by software: ReadSurface converts a surface into the presenter's
 * result image, and RenderFrame scales that into the back buffer, draws the on-screen display over
 * it and presents it in the window. Frames need a successful Init and a presenter, which exists
 * only once a window is known. The presenter, the fonts and the current settings record are shared
 * under deviceLock_, and the private helpers expect their caller to hold it. The variants differ
 * in rebuilding: kDevice9 does it inside RequestRebuild, while kDevice11 only notes the request
 * and does the work in the next SetOsdSettings.
 */
#include "hwdecode/SoftDisplayDevice.h"

#include <algorithm>
#include <ctime>
#include <new>

#include "hwdecode/VaDevice.h"
#include "platform/PaintTarget.h"

namespace hwdecode {

namespace {

std::string LocalTimeText() {
    const std::time_t now = std::time(nullptr);
    // localtime_r fills this local record instead of the C library's shared one, so other threads
    // converting times do not disturb it.
    std::tm local{};
    localtime_r(&now, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    return text;
}

// Compares height and face only. Colours need no new font, because they travel in the plan and are
// applied when the text is drawn.
bool FontChanged(const OsdSettings& a, const OsdSettings& b, int which) {
    return which == 1 ? (a.font1LineHeight != b.font1LineHeight || a.font1Face != b.font1Face)
                      : (a.font2LineHeight != b.font2LineHeight || a.font2Face != b.font2Face);
}

}  // namespace

// Opens nothing: a missing decode device is made in Init and a missing target on first use.
SoftDisplayDevice::SoftDisplayDevice(Variant variant, std::unique_ptr<CHWDevice> decode,
                                     std::shared_ptr<tarv::PaintTarget> target,
                                     std::string sysfsRoot)
    : variant_(variant),
      decode_(std::move(decode)),
      sysfsRoot_(std::move(sysfsRoot)),
      target_(std::move(target)) {}

SoftDisplayDevice::~SoftDisplayDevice() {
    std::lock_guard<std::mutex> guard(deviceLock_);
    DeleteOverlays();
}

// Call with deviceLock_ held, since the first call may create the target.
tarv::PaintTarget* SoftDisplayDevice::Target() {
    if (!target_) {
        target_ = tarv::MakeXcbPaintTarget();
    }
    return target_.get();
}

bool SoftDisplayDevice::ClientSize(int* width, int* height) {
    *width = 0;
    *height = 0;
    // Without a window the target is not even created. True means that both sides are above zero,
    // so callers may divide by them or size buffers from them.
    tarv::PaintTarget* target = window_ != 0 ? Target() : nullptr;
    return target != nullptr && target->WindowSize(window_, width, height) && *width > 0 &&
           *height > 0;
}

mfxStatus SoftDisplayDevice::Init(uintptr_t window, int views, int adapter) {
    if (views > 2) {
        return MFX_ERR_UNSUPPORTED;
    }
    // A device passed to the constructor is kept; otherwise a VaDevice is made, and a failed
    // allocation becomes a status instead of an exception.
    if (!decode_) {
        decode_.reset(new (std::nothrow) VaDevice(sysfsRoot_));
        if (!decode_) {
            return MFX_ERR_MEMORY_ALLOC;
        }
    }
    // The decode device only decodes: this device presents.
    const mfxStatus sts = decode_->Init(0, 0, adapter);
    if (sts != MFX_ERR_NONE) {
        return sts;
    }
    // Taken only after the decode device is ready, so a failed Init leaves the window and the
    // presenter as they were.
    std::lock_guard<std::mutex> guard(deviceLock_);
    views_ = views;
    window_ = window;
    initialised_ = true;
    // With window 0 the device can still hand out its decode handle, but RenderFrame answers
    // MFX_ERR_NOT_INITIALIZED until a window is set and Reset makes a presenter.
    if (window != 0) {
        presenter_ = std::make_unique<SoftPresenter>();
        // kDevice11 makes no fonts here; SetOsdSettings makes whichever are missing when it takes
        // a record.
        if (variant_ == Variant::kDevice9) {
            osdDrawer_.MakeFont(1, "Arial", osd_.font1LineHeight, SoftOsd::Sizing::kLineHeight,
                                400);
            osdDrawer_.MakeFont(2, "Arial", osd_.font2LineHeight, SoftOsd::Sizing::kLineHeight,
                                400);
        }
    }
    return MFX_ERR_NONE;
}

// The body of Reset for callers that already hold deviceLock_. The mutex is not recursive, so
// calling Reset from SetOsdSettings or RequestRebuild would lock it twice. kDevice11 replaces the
// presenter each time; kDevice9 keeps an existing one and only fills in a missing one.
mfxStatus SoftDisplayDevice::ResetLocked() {
    if (!initialised_) {
        return MFX_ERR_NULL_PTR;
    }
    if (variant_ == Variant::kDevice11) {
        // A new swap chain: the presenter is made again for the window.
        presenter_.reset();
        if (window_ != 0) {
            presenter_ = std::make_unique<SoftPresenter>();
        }
    } else if (!presenter_ && window_ != 0) {
        presenter_ = std::make_unique<SoftPresenter>();
    }
    return MFX_ERR_NONE;
}

mfxStatus SoftDisplayDevice::Reset() {
    std::lock_guard<std::mutex> guard(deviceLock_);
    return ResetLocked();
}

mfxStatus SoftDisplayDevice::GetHandle(mfxHandleType type, mfxHDL* handle) {
    if (handle == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    // Before Init there may be no decode device yet, unless one was given to the constructor.
    if (!decode_) {
        return MFX_ERR_UNSUPPORTED;
    }
    return decode_->GetHandle(type, handle);
}

mfxStatus SoftDisplayDevice::SetHandle(int type, uintptr_t handle) {
    // kDevice11 takes nothing but a non-zero window handle. kDevice9 does not look at the type.
    if (variant_ == Variant::kDevice11 && (type != kDeviceWindowHandle || handle == 0)) {
        return MFX_ERR_UNSUPPORTED;
    }
    std::lock_guard<std::mutex> guard(deviceLock_);
    // Only the number is stored. An existing presenter goes on and presents to the new window with
    // the next frame; a missing one is made by Reset.
    window_ = handle;
    return MFX_ERR_NONE;
}

bool SoftDisplayDevice::WindowHasArea() {
    std::lock_guard<std::mutex> guard(deviceLock_);
    int width = 0;
    int height = 0;
    return ClientSize(&width, &height);
}

// The surface, the allocator and presenter_ must not be null; RenderFrame checks all three first.
// The width and height are written only on success.
mfxStatus SoftDisplayDevice::ReadSurface(mfxFrameSurface1* surface, mfxFrameAllocator* allocator,
                                         int* width, int* height) {
    const mfxFrameInfo& info = surface->Info;
    // A crop size of 0 means the whole side, and a crop larger than the surface is cut to it:
    // Height 1088 with CropH 1080 gives 1080, with CropH 0 it gives 1088.
    const int w = std::min<int>(info.CropW != 0 ? info.CropW : info.Width, info.Width);
    const int h = std::min<int>(info.CropH != 0 ? info.CropH : info.Height, info.Height);
    SoftPresenter::Planes layout = SoftPresenter::Planes::kNv12;
    switch (info.FourCC) {
        case MFX_FOURCC_NV12:
            break;
        case MFX_FOURCC_P010:
            layout = SoftPresenter::Planes::kP010;
            break;
        case MFX_FOURCC_RGB4:
            layout = SoftPresenter::Planes::kBgra;
            break;
        default:
            return MFX_ERR_UNSUPPORTED;
    }
    // Done before the surface is locked, so this early return has nothing to unlock.
    if (w <= 0 || h <= 0 || !presenter_->ResizeResult(w, h)) {
        return MFX_ERR_UNSUPPORTED;
    }
    // A copy, so that Lock writes the mapped pointers here and not into the caller's surface.
    // Without a MemId the surface already carries usable pointers and no lock is needed.
    mfxFrameData data = surface->Data;
    const bool mapped = surface->Data.MemId != nullptr;
    if (mapped) {
        const mfxStatus sts = allocator->Lock(allocator->pthis, surface->Data.MemId, &data);
        if (sts != MFX_ERR_NONE) {
            return sts;
        }
    }
    // The SDK splits the pitch into two 16-bit halves: PitchHigh 1 and PitchLow 256 give 65792
    // bytes. Reading PitchLow alone would break rows of 65536 bytes or more.
    const int pitch =
        static_cast<int>((static_cast<uint32_t>(data.PitchHigh) << 16) | data.PitchLow);
    bool converted = false;
    if (layout == SoftPresenter::Planes::kBgra) {
        // RGB4 is one packed plane whose first byte is blue, so its start is the B pointer.
        const uint8_t* planes[1] = {data.B};
        const int pitches[1] = {pitch};
        converted = presenter_->ConvertIntoResult(layout, planes, pitches, w, h);
    } else {
        // NV12 and P010 both have a luma plane and an interleaved chroma plane with the same
        // pitch.
        const uint8_t* planes[2] = {data.Y, data.UV};
        const int pitches[2] = {pitch, pitch};
        converted = presenter_->ConvertIntoResult(layout, planes, pitches, w, h);
    }
    // Unlocked before the result is tested, so a failed conversion does not leave the surface
    // locked.
    if (mapped) {
        allocator->Unlock(allocator->pthis, surface->Data.MemId, &data);
    }
    if (!converted) {
        return MFX_ERR_UNKNOWN;
    }
    *width = w;
    *height = h;
    return MFX_ERR_NONE;
}

mfxStatus SoftDisplayDevice::RenderFrame(mfxFrameSurface1* surface, mfxFrameAllocator* allocator) {
    // The whole frame under the lock: a rebuild of the presenter waits for it.
    std::lock_guard<std::mutex> guard(deviceLock_);
    if (variant_ == Variant::kDevice9 && views_ == 2) {
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    }
    if (surface == nullptr || allocator == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    if (!initialised_ || !presenter_) {
        return MFX_ERR_NOT_INITIALIZED;
    }
    int W = 0;
    int H = 0;
    if (!ClientSize(&W, &H)) {
        return MFX_ERR_UNKNOWN;
    }
    // The back buffer is limited to kMaxSide, so for a larger window the layout is computed for
    // the limited size.
    W = std::min(W, SoftPresenter::kMaxSide);
    H = std::min(H, SoftPresenter::kMaxSide);
    int w = 0;
    int h = 0;
    mfxStatus sts = ReadSurface(surface, allocator, &w, &h);
    if (sts != MFX_ERR_NONE) {
        return sts;
    }
    if (!presenter_->ResizeBackBuffer(W, H)) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    const int32_t crop[4] = {osd_.zoomCropLeft, osd_.zoomCropTop, osd_.zoomCropRight,
                             osd_.zoomCropBottom};
    const EdgeRect dest = osd_.fill ? EdgeRect{0, 0, W, H} : LetterboxRect(w, h, W, H);
    // The destination may cover only part of the back buffer; without clearing, the rest would
    // still show the previous frame.
    presenter_->ClearBackBuffer();
    if (!presenter_->StretchResult(SourceRect(crop, w, h), dest)) {
        return MFX_ERR_UNKNOWN;
    }
    // Drawn after scaling and in back buffer coordinates, so the text size does not depend on the
    // size of the video. The last argument matters only to the pooled renderer's layout.
    osdDrawer_.Draw(presenter_->BackBuffer(), PlanOsd(Layout(), osd_, W, H, false));
    // Target() cannot be null here, because ClientSize has already succeeded with it under the
    // same lock.
    return presenter_->Present(*Target(), window_) ? MFX_ERR_NONE : MFX_ERR_DEVICE_FAILED;
}

// Uses the heights of the record in force, not of the one being set. SetOsdSettings then remakes
// only the fonts whose face or height differ in the new record.
void SoftDisplayDevice::MakeFontsForRebuild() {
    osdDrawer_.MakeFont(1, "Arial", Device11FontSize(osd_.font1LineHeight),
                        SoftOsd::Sizing::kEmSize, 400);
    osdDrawer_.MakeFont(2, "Arial", Device11FontSize(osd_.font2LineHeight),
                        SoftOsd::Sizing::kEmSize, 400);
}

void SoftDisplayDevice::SetOsdSettings(const OsdSettings& settings) {
    std::lock_guard<std::mutex> guard(deviceLock_);
    if (variant_ == Variant::kDevice9) {
        if (!settings.DiffersFrom(osd_)) {
            return;
        }
        // The comparison needs the old record, so osd_ is overwritten only after the fonts are
        // done.
        for (int which : {1, 2}) {
            if (FontChanged(settings, osd_, which)) {
                osdDrawer_.ReleaseFont(which);
                if (presenter_) {
                    osdDrawer_.MakeFont(
                        which, which == 1 ? settings.font1Face : settings.font2Face,
                        which == 1 ? settings.font1LineHeight : settings.font2LineHeight,
                        SoftOsd::Sizing::kLineHeight, 400);
                }
            }
        }
        osd_ = settings;
        return;
    }
    // A pending rebuild must go through even when the record is unchanged, as this is the only
    // place that carries it out.
    if (!settings.DiffersFrom(osd_) && !rebuildRequested_) {
        return;
    }
    if (rebuildRequested_) {
        rebuildRequested_ = false;
        if (ResetLocked() == MFX_ERR_NONE && presenter_) {
            MakeFontsForRebuild();
        }
    }
    // Without a target to draw on the record is not taken, so the next one tries again.
    if (!presenter_) {
        return;
    }
    // Fonts of the record: thin, sized from the line heights. The subtitle font is also made
    // when it is missing, so that a record whose heights never change still shows subtitles.
    for (int which : {1, 2}) {
        if (FontChanged(settings, osd_, which) || !osdDrawer_.HasFont(which)) {
            osdDrawer_.MakeFont(
                which, which == 1 ? settings.font1Face : settings.font2Face,
                Device11FontSize(which == 1 ? settings.font1LineHeight : settings.font2LineHeight),
                SoftOsd::Sizing::kEmSize, 100);
        }
    }
    osd_ = settings;
}

void SoftDisplayDevice::GetOsdSettings(OsdSettings& settings) {
    std::lock_guard<std::mutex> guard(deviceLock_);
    settings = osd_;
}

// For kDevice11 success means only that the request was noted. kDevice9 rebuilds at once, and
// before Init it still answers MFX_ERR_NULL_PTR from ResetLocked.
mfxStatus SoftDisplayDevice::RequestRebuild() {
    std::lock_guard<std::mutex> guard(deviceLock_);
    if (variant_ == Variant::kDevice11) {
        rebuildRequested_ = true;
        return MFX_ERR_NONE;
    }
    int W = 0;
    int H = 0;
    // A window without area keeps the set it has.
    if (ClientSize(&W, &H)) {
        // The old set goes first because the lines and the icon take their position from the
        // window size only when they are constructed.
        DeleteOverlays();
        RebuildOverlays(W, H);
    }
    return ResetLocked();
}

void SoftDisplayDevice::DeleteOverlays() {
    // The store forgets first, so it never names an overlay that is gone.
    store_.Clear();
    for (auto& line : frameLines_) {
        line.reset();
    }
    for (auto& line : borderLines_) {
        line.reset();
    }
    icon_.reset();
    nameText_.reset();
    timeText_.reset();
    extraText_.reset();
}

// Fills the store under fixed ids: 0 name, 2 extra text, 3 time, 4 to 7 frame lines, 8 to 11
// border lines and 12 the icon. The store gets plain pointers, while the members keep ownership.
void SoftDisplayDevice::RebuildOverlays(int W, int H) {
    store_.Clear();
    // Written into the current record, so later frames and GetOsdSettings show this time until
    // another record is set.
    osd_.timeLine = LocalTimeText();
    auto put = [this](int16_t id, Overlay* overlay) {
        store_.Remove(id);
        store_.Set(id, overlay);
    };
    // Left, top, right and bottom edge, each as x1, y1, x2, y2; the index also fixes the id.
    const int edges[4][4] = {{0, 0, 0, H}, {0, 0, W, 0}, {W, 0, W, H}, {0, H, W, H}};
    for (int i = 0; i < 4; ++i) {
        if (!frameLines_[i]) {
            frameLines_[i] = std::make_unique<LineOverlay>(
                edges[i][0], edges[i][1], edges[i][2], edges[i][3], 9, osdfield::FrameColour(osd_));
        }
        put(static_cast<int16_t>(4 + i), frameLines_[i].get());
    }
    for (int i = 0; i < 4; ++i) {
        if (!borderLines_[i]) {
            borderLines_[i] = std::make_unique<LineOverlay>(edges[i][0], edges[i][1], edges[i][2],
                                                            edges[i][3], 5, osd_.borderColour);
        } else {
            borderLines_[i]->SetColour(osd_.borderColour);
        }
        put(static_cast<int16_t>(8 + i), borderLines_[i].get());
    }
    if (!icon_) {
        icon_ = std::make_unique<BitmapOverlay>(W - 25, H - 25, osd_.recordingIconPath);
    }
    put(12, icon_.get());
    // Rows are one line height apart, starting 3 pixels down: with h = 20 the name covers 3 to 23,
    // the time 23 to 43 and the extra text 43 to 63. The text pointers lead into osd_, which the
    // held lock keeps unchanged during the loop.
    const int h = osd_.font1LineHeight;
    struct TextRow {
        std::unique_ptr<TextOverlay>* overlay;
        int16_t id;
        const std::string* text;
        int row;
        bool followsHeight;
    } rows[] = {{&nameText_, 0, &osd_.nameLine, 0, true},
                {&timeText_, 3, &osd_.timeLine, 1, true},
                {&extraText_, 2, &osdfield::ExtraLine(osd_), 2, false}};
    for (const TextRow& r : rows) {
        const EdgeRect rect{3, 3 + r.row * h, W - 3, h + 3 + r.row * h};
        if (!*r.overlay) {
            *r.overlay =
                std::make_unique<TextOverlay>(*r.text, rect, h, osd_.font1Colour, "Arial", 255);
        } else {
            (*r.overlay)->SetColour(osd_.font1Colour);
            (*r.overlay)->SetText(*r.text);
            (*r.overlay)->SetRect(rect);
            if (r.followsHeight && (*r.overlay)->FontHeight() != h) {
                (*r.overlay)->SetFontHeight(h);
            }
        }
        put(r.id, r.overlay->get());
    }
}

bool SoftDisplayDevice::HasPresenter() {
    std::lock_guard<std::mutex> guard(deviceLock_);
    return presenter_ != nullptr;
}

uint64_t SoftDisplayDevice::FontsMade() {
    std::lock_guard<std::mutex> guard(deviceLock_);
    return osdDrawer_.FontsMade();
}

}  // namespace hwdecode
