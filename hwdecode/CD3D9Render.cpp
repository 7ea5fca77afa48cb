#include "hwdecode/CD3D9Render.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "media/CTarvPlayerImageData.h"
#include "platform/PaintTarget.h"

namespace hwdecode {

namespace {

// Starts true. D3D9Test clears it when its YV12 probe fails, and from then on MapFormat gives NV12
// to every renderer; only the test setter can set it again.
std::atomic<bool> gYV12Supported{true};
std::atomic<bool> gYV12SurfacesFail{false};
std::atomic<bool> gD3DXMissing{false};
// Each injected flag is paired with a value and consumed by exchange, so an injected answer serves
// one call only.
std::atomic<bool> gCooperativeInjected{false};
std::atomic<HRESULT> gCooperativeAnswer{0};
std::atomic<bool> gCreationInjected{false};
std::atomic<HRESULT> gCreationResult{0};

// Each byte becomes one UTF-16 unit without decoding, which is right only for ASCII text such as
// the log lines built here.
std::u16string Widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::string LocalTimeText() {
    const std::time_t now = std::time(nullptr);
    // localtime_r fills this local struct, so threads that log at once share no static buffer.
    std::tm local{};
    localtime_r(&now, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
    return text;
}

// Rounds up to a multiple of 16: 1366 gives 1376. Half of such a pitch is whole and still holds a
// chroma row of (width + 1) / 2 bytes.
int AlignedPitch(int width) {
    return (width + 15) & ~15;
}

// Applying it twice changes nothing, so ResizeVideoSurface and CreateVideoSurface can both map the
// same format.
uint32_t MapFormat(uint32_t format) {
    return format == kFourCCYV12 && !gYV12Supported.load() ? kFourCCNV12 : format;
}

// Whether plane p holds rows rows of rowBytes bytes at its pitch.
bool PlaneHolds(const CTarvPlayerImageData& picture, int p, int rows, int rowBytes) {
    // A missing plane is acceptable only when no rows are wanted.
    if (picture.plane[p] == nullptr || rows <= 0) {
        return rows <= 0;
    }
    const int64_t pitch = picture.pitch[p];
    if (pitch < rowBytes) {
        return false;
    }
    // The last row needs only its own bytes, not the full pitch: 3 rows of 5 bytes at pitch 8 need
    // 8 * 2 + 5 = 21. The 64-bit product cannot overflow.
    return static_cast<int64_t>(picture.length[p]) >= pitch * (rows - 1) + rowBytes;
}

// Evaluates the call once and makes the enclosing function return any result other than kSOk. As
// each level logs its own line, a failure inside ResizeVideoSurface is logged there and again in
// Display.
#define D3D9_TRY(function, call)                  \
    do {                                          \
        const HRESULT tried_ = (call);            \
        if (tried_ != kSOk) {                     \
            LogError(function, __LINE__, tried_); \
            return tried_;                        \
        }                                         \
    } while (0)

}  // namespace

CD3D9Render::CD3D9Render() = default;

// Leaves the manager's list so that it keeps no pointer to a destroyed renderer. logLock_ is
// recursive, so a call back into the log methods on this thread would not deadlock.
CD3D9Render::~CD3D9Render() {
    std::lock_guard<std::recursive_mutex> guard(logLock_);
    if (logManager_ != nullptr) {
        logManager_->RemoveSender(this);
    }
}

// Without a manager the line is dropped. The lock is held during WriteLog, so DetachLogManager
// cannot return while a line is being written.
void CD3D9Render::SendLog(std::u16string line) {
    std::lock_guard<std::recursive_mutex> guard(logLock_);
    if (logManager_ != nullptr) {
        logManager_->WriteLog(line);
    }
}

// Once this returns, the renderer no longer uses the manager, which may then be destroyed.
void CD3D9Render::DetachLogManager() {
    std::lock_guard<std::recursive_mutex> guard(logLock_);
    logManager_ = nullptr;
}

// Stores the pointer without owning it. The destructor calls RemoveSender on it, so the manager
// must outlive the renderer or be detached first.
void CD3D9Render::SetLogManager(CLogManager* manager) {
    std::lock_guard<std::recursive_mutex> guard(logLock_);
    logManager_ = manager;
}

void CD3D9Render::LogError(const char* function, int line, HRESULT result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
    const std::string text = "Time:" + LocalTimeText() + "\r\nFunction:" + function +
                             "()  Line: " + std::to_string(line) + "\r\nError ID:" + code +
                             "\r\n\r\n";
    // SendLog locks again on the same thread, which works only because the mutex is recursive.
    std::lock_guard<std::recursive_mutex> guard(logLock_);
    SendLog(Widen(text));
}

bool CD3D9Render::YV12Supported() {
    return gYV12Supported.load();
}

void CD3D9Render::SetYV12SupportedForTest(bool supported) {
    gYV12Supported = supported;
}

void CD3D9Render::InjectCooperativeLevelForTest(HRESULT answer) {
    // The value is stored before the flag, so a thread that sees the flag also sees the value.
    gCooperativeAnswer = answer;
    gCooperativeInjected = true;
}

void CD3D9Render::InjectDeviceCreationForTest(HRESULT result) {
    gCreationResult = result;
    gCreationInjected = true;
}

void CD3D9Render::SetYV12SurfacesFailForTest(bool fail) {
    gYV12SurfacesFail = fail;
}

void CD3D9Render::SetD3DXMissingForTest(bool missing) {
    gD3DXMissing = missing;
}

// Null without a device, even if the presenter still has a buffer from before.
cairo_surface_t* CD3D9Render::BackBuffer() const {
    return haveDevice_ ? presenter_.BackBuffer() : nullptr;
}

// A missing device is reported as not reset, which sends Display to its rebuilding branch. An
// injected answer stays pending until a device exists.
HRESULT CD3D9Render::TestCooperativeLevel() {
    if (!haveDevice_) {
        return kD3DErrDeviceNotReset;
    }
    if (gCooperativeInjected.exchange(false)) {
        return gCooperativeAnswer.load();
    }
    return kSOk;
}

HRESULT CD3D9Render::CreateDevice() {
    // Cleared first, so that a failure below leaves the renderer without a device and the next
    // Display tries again.
    haveDevice_ = false;
    if (gCreationInjected.exchange(false) && gCreationResult.load() != kSOk) {
        return gCreationResult.load();
    }
    if (!presenter_.ResizeBackBuffer(targetWidth_, targetHeight_)) {
        return kEOutOfMemory;
    }
    presenter_.ClearBackBuffer();
    haveDevice_ = true;
    return kSOk;
}

// Only the faces depend on recordFonts; the line heights come from osd_ either way. haveLines_ is
// what lets DrawOSD draw.
void CD3D9Render::CreateDrawingObjects(bool recordFonts) {
    // A device made anew draws in Arial until the record changes a font.
    const std::string face1 = recordFonts ? osd_.font1Face : "Arial";
    const std::string face2 = recordFonts ? osd_.font2Face : "Arial";
    osdDrawer_.MakeFont(1, face1, osd_.font1LineHeight, SoftOsd::Sizing::kLineHeight, 400);
    osdDrawer_.MakeFont(2, face2, osd_.font2LineHeight, SoftOsd::Sizing::kLineHeight, 400);
    haveLines_ = true;
}

void CD3D9Render::ReleaseDrawingObjects() {
    osdDrawer_.ReleaseFont(1);
    osdDrawer_.ReleaseFont(2);
    haveLines_ = false;
}

HRESULT CD3D9Render::Initialize(uintptr_t window, int width, int height) {
    window_ = window;
    haveDirect3D_ = true;
    // The size must be set before CreateDevice, which makes the back buffer from it.
    targetWidth_ = width;
    targetHeight_ = height;
    D3D9_TRY("CD3D9Render::Initialize", CreateDevice());
    CreateDrawingObjects(false);
    return kSOk;
}

// Gives true unless the process-wide switch is set; in that case a line is logged as well.
bool CD3D9Render::CheckD3DX() {
    if (!gD3DXMissing.load()) {
        return true;
    }
    SendLog(Widen("Time:" + LocalTimeText() +
                  "\r\nError:D3DX9_43.dll does not Exist. Please install directx9\r\n\r\n"));
    return false;
}

// Probes by allocating a 1024x768 surface at 12 bits a pixel, 1,179,648 bytes, and freeing it at
// once. If YV12 fails, the process changes to NV12 and the result is that of the second probe.
bool CD3D9Render::D3D9Test() {
    auto test = [this](uint32_t format) {
        if (format == kFourCCYV12 && gYV12SurfacesFail.load()) {
            LogError("CD3D9Render::D3D9Test", __LINE__, kEFail);
            return false;
        }
        try {
            std::vector<uint8_t> surface(static_cast<size_t>(1024) * 768 * 3 / 2);
            return !surface.empty();
        } catch (const std::bad_alloc&) {
            LogError("CD3D9Render::D3D9Test", __LINE__, kEOutOfMemory);
            return false;
        }
    };
    if (test(kFourCCYV12)) {
        return true;
    }
    gYV12Supported = false;
    return test(kFourCCNV12);
}

HRESULT CD3D9Render::CreateVideoSurface(int width, int height, uint32_t format) {
    format = MapFormat(format);
    // Remembered before the checks, so that ResizeVideoSurface answers a repeat of a refused size
    // and format with failure instead of trying again.
    videoWidth_ = width;
    videoHeight_ = height;
    videoFormat_ = format;
    haveVideoSurface_ = false;
    videoSurface_.clear();
    if (width < 1 || height < 1 || width > SoftPresenter::kMaxSide ||
        height > SoftPresenter::kMaxSide) {
        return kEFail;
    }
    if (format == kFourCCYV12 && gYV12SurfacesFail.load()) {
        return kEFail;
    }
    size_t bytes = 0;
    const size_t chromaRows = static_cast<size_t>(height + 1) / 2;
    if (format == kFormatRGB32) {
        videoPitch_ = width * 4;
        bytes = static_cast<size_t>(videoPitch_) * height;
    } else if (format == kFourCCYV12 || format == kFourCCNV12) {
        videoPitch_ = AlignedPitch(width);
        // YV12 and NV12 take the same room. A 5x5 picture has pitch 16 and 3 chroma rows, so 16 *
        // (5 + 3) = 128 bytes.
        bytes = static_cast<size_t>(videoPitch_) * (height + chromaRows);
    } else {
        return kEFail;
    }
    try {
        videoSurface_.assign(bytes, 0);
    } catch (const std::bad_alloc&) {
        return kEOutOfMemory;
    }
    haveVideoSurface_ = true;
    return kSOk;
}

HRESULT CD3D9Render::ResizeVideoSurface(int width, int height, uint32_t format) {
    // Mapped before the comparison because videoFormat_ holds the mapped format; otherwise YV12
    // would look like a change on every picture once NV12 is in use.
    format = MapFormat(format);
    if (width == videoWidth_ && height == videoHeight_ && format == videoFormat_) {
        return haveVideoSurface_ ? kSOk : kEFail;
    }
    haveVideoSurface_ = false;
    videoSurface_.clear();
    D3D9_TRY("CD3D9Render::ResizeVideoSurface", TestCooperativeLevel());
    D3D9_TRY("CD3D9Render::ResizeVideoSurface", CreateVideoSurface(width, height, format));
    return kSOk;
}

HRESULT CD3D9Render::ResizeResultVideoSurface(int width, int height) {
    // The result's size goes with the image (a released image has no size), so a device made
    // anew always gets its result image back here.
    if (presenter_.HasResult() && width == presenter_.ResultWidth() &&
        height == presenter_.ResultHeight()) {
        return kSOk;
    }
    // The old image goes before the device check, so a failure leaves no result of the wrong size.
    presenter_.ReleaseResult();
    D3D9_TRY("CD3D9Render::ResizeResultVideoSurface", TestCooperativeLevel());
    if (!presenter_.ResizeResult(width, height)) {
        LogError("CD3D9Render::ResizeResultVideoSurface", __LINE__, kEFail);
        return kEFail;
    }
    return kSOk;
}

// Copies by the surface's size, not the picture's, so ResizeVideoSurface must have run for this
// picture first. The plane lengths are checked before anything is written.
HRESULT CD3D9Render::FillBuffer(const CTarvPlayerImageData& picture) {
    if (!haveVideoSurface_) {
        LogError("CD3D9Render::FillBuffer", __LINE__, kEFail);
        return kEFail;
    }
    const int w = videoWidth_;
    const int h = videoHeight_;
    const int pitch = videoPitch_;
    uint8_t* surface = videoSurface_.data();
    if (videoFormat_ == kFormatRGB32) {
        // RGB32 rows are taken as packed, without regard to the picture's pitch: 640x480 needs
        // 1,228,800 bytes.
        const int rowBytes = 4 * w;
        if (picture.plane[0] == nullptr ||
            static_cast<int64_t>(picture.length[0]) < static_cast<int64_t>(rowBytes) * h) {
            return kEInvalidArg;
        }
        for (int y = 0; y < h; ++y) {
            std::memcpy(surface + static_cast<size_t>(y) * pitch,
                        picture.plane[0] + static_cast<size_t>(y) * rowBytes, rowBytes);
        }
        return kSOk;
    }
    const int cw = (w + 1) / 2;
    const int chromaRows = (h + 1) / 2;
    if (!PlaneHolds(picture, 0, h, w)) {
        return kEInvalidArg;
    }
    // A chroma plane may lack the last row of an odd height; that row is repeated.
    int sourceRows = chromaRows;
    if (!PlaneHolds(picture, 1, sourceRows, cw) || !PlaneHolds(picture, 2, sourceRows, cw)) {
        // At height 5 this accepts 2 chroma rows instead of 3. At an even height the number is
        // unchanged and the test fails again; at height 1 it is 0 and the picture is refused.
        sourceRows = h / 2;
        if (sourceRows < 1 || !PlaneHolds(picture, 1, sourceRows, cw) ||
            !PlaneHolds(picture, 2, sourceRows, cw)) {
            return kEInvalidArg;
        }
    }
    for (int y = 0; y < h; ++y) {
        std::memcpy(surface + static_cast<size_t>(y) * pitch,
                    picture.plane[0] + static_cast<size_t>(y) * picture.pitch[0], w);
    }
    uint8_t* chroma = surface + static_cast<size_t>(pitch) * h;
    for (int y = 0; y < chromaRows; ++y) {
        // With 2 source rows for 3 chroma rows, rows 0, 1, 2 read from 0, 1, 1.
        const int from = std::min(y, sourceRows - 1);
        const uint8_t* u = picture.plane[1] + static_cast<size_t>(from) * picture.pitch[1];
        const uint8_t* v = picture.plane[2] + static_cast<size_t>(from) * picture.pitch[2];
        if (videoFormat_ == kFourCCYV12) {
            // V plane first, then U, each at half the pitch.
            const size_t half = static_cast<size_t>(pitch) / 2;
            std::memcpy(chroma + y * half, v, cw);
            // U follows the whole V plane: at pitch 16 and height 5, V starts at byte 80 and U at
            // 80 + 8 * 3 = 104.
            std::memcpy(chroma + half * chromaRows + y * half, u, cw);
        } else {
            uint8_t* row = chroma + static_cast<size_t>(y) * pitch;
            // NV12 interleaves U and V at full pitch. An odd width writes one byte more than the
            // width, 6 for 5, which the aligned pitch has room for.
            for (int x = 0; x < cw; ++x) {
                row[2 * x] = u[x];
                row[2 * x + 1] = v[x];
            }
        }
    }
    return kSOk;
}

// Reads the surface by the layout FillBuffer wrote, so a change of offsets or pitches in one must
// be made in the other.
HRESULT CD3D9Render::StretchVideoToResult() {
    const uint8_t* surface = videoSurface_.data();
    const int h = videoHeight_;
    const int pitch = videoPitch_;
    const uint8_t* chroma = surface + static_cast<size_t>(pitch) * h;
    bool converted = false;
    if (videoFormat_ == kFormatRGB32) {
        const uint8_t* planes[1] = {surface};
        const int pitches[1] = {pitch};
        converted = presenter_.ConvertIntoResult(SoftPresenter::Planes::kBgra, planes, pitches,
                                                 videoWidth_, h);
    } else if (videoFormat_ == kFourCCYV12) {
        const size_t half = static_cast<size_t>(pitch) / 2;
        const size_t chromaRows = static_cast<size_t>(h + 1) / 2;
        // The converter is given Y, U, V, while the surface stores V before U, hence the swapped
        // chroma pointers.
        const uint8_t* planes[3] = {surface, chroma + half * chromaRows, chroma};
        const int pitches[3] = {pitch, pitch / 2, pitch / 2};
        converted = presenter_.ConvertIntoResult(SoftPresenter::Planes::kYuv420, planes, pitches,
                                                 videoWidth_, h);
    } else {
        const uint8_t* planes[2] = {surface, chroma};
        const int pitches[2] = {pitch, pitch};
        converted = presenter_.ConvertIntoResult(SoftPresenter::Planes::kNv12, planes, pitches,
                                                 videoWidth_, h);
    }
    return converted ? kSOk : kEFail;
}

HRESULT CD3D9Render::CreateScene(const CTarvPlayerImageData& picture) {
    const int w = presenter_.ResultWidth();
    const int h = presenter_.ResultHeight();
    const EdgeRect source = SourceRect(picture.crop, w, h);
    // By default the picture is stretched over the whole target; with fill 0 it goes into the
    // rectangle LetterboxRect works out from both sizes.
    EdgeRect dest{0, 0, targetWidth_, targetHeight_};
    if (picture.fill == 0) {
        dest = LetterboxRect(w, h, targetWidth_, targetHeight_);
    }
    // Cleared for each picture so that areas outside dest do not show the previous one.
    presenter_.ClearBackBuffer();
    const HRESULT stretched = presenter_.StretchResult(source, dest) ? kSOk : kEFail;
    // Drawn after the video so that the text lies on top, and even when stretching failed; the
    // stretch result is still what is returned.
    DrawOSD();
    return stretched;
}

void CD3D9Render::DrawOSD() {
    if (!haveLines_) {
        return;
    }
    const OsdPlan plan =
        PlanOsd(OsdLayout::kPooledRenderer, osd_, targetWidth_, targetHeight_, YV12Supported());
    osdDrawer_.Draw(presenter_.BackBuffer(), plan);
}

// Without a paint target this succeeds and shows nothing. Otherwise it presents once per listed
// rectangle and stops at the first failure.
HRESULT CD3D9Render::PresentToRectangles() {
    if (!target_) {
        return kSOk;
    }
    for (const auto& [window, rects] : presentRectangles_) {
        // A rectangle has the target's size; it is the window's whole client area.
        for (size_t i = 0; i < rects.size(); ++i) {
            if (!presenter_.Present(*target_, window)) {
                return kEFail;
            }
        }
    }
    return kSOk;
}

// Presenting does not use the rectangle's position or size, so only one of exactly the target's
// size is accepted.
bool CD3D9Render::AddRect(uintptr_t window, const EdgeRect& rect) {
    if (rect.Width() != targetWidth_ || rect.Height() != targetHeight_) {
        return false;
    }
    presentRectangles_[window].push_back(rect);
    return true;
}

// The window keys stay with empty lists, for which PresentToRectangles does nothing.
void CD3D9Render::ClearRects() {
    for (auto& entry : presentRectangles_) {
        entry.second.clear();
    }
}

// Remakes only a font whose face or line height changed. Without a device the old font is just
// released, and the new settings are still stored.
void CD3D9Render::RebuildFontsIfChanged(const OsdSettings& settings) {
    if (!settings.DiffersFrom(osd_)) {
        return;
    }
    if (settings.font2LineHeight != osd_.font2LineHeight || settings.font2Face != osd_.font2Face) {
        osdDrawer_.ReleaseFont(2);
        if (haveDevice_) {
            osdDrawer_.MakeFont(2, settings.font2Face, settings.font2LineHeight,
                                SoftOsd::Sizing::kLineHeight, 400);
        }
    }
    if (settings.font1LineHeight != osd_.font1LineHeight || settings.font1Face != osd_.font1Face) {
        osdDrawer_.ReleaseFont(1);
        if (haveDevice_) {
            osdDrawer_.MakeFont(1, settings.font1Face, settings.font1LineHeight,
                                SoftOsd::Sizing::kLineHeight, 400);
        }
    }
    // Stored last because the comparisons above need the previous settings.
    osd_ = settings;
}

// Runs the steps in the order they depend on each other; a failed step returns before anything is
// presented. RGB32 needs only plane 0, other kinds need all three.
HRESULT CD3D9Render::Display(CTarvPlayerImageData* picture) {
    if (picture == nullptr || picture->plane[0] == nullptr ||
        (picture->format != kPictureKindRGB32 &&
         (picture->plane[1] == nullptr || picture->plane[2] == nullptr))) {
        return kEPointer;
    }
    const HRESULT level = TestCooperativeLevel();
    if (level == kD3DErrDeviceLost) {
        ReleaseDrawingObjects();
        haveVideoSurface_ = false;
        videoSurface_.clear();
        presenter_.ReleaseResult();
        return level;
    }
    if (level == kD3DErrDeviceNotReset) {
        ReleaseDrawingObjects();
        haveVideoSurface_ = false;
        videoSurface_.clear();
        presenter_.ReleaseResult();
        // No drawable picture has size 0, so the next ResizeVideoSurface builds a new surface
        // instead of reporting failure for an unchanged size.
        videoWidth_ = 0;
        videoHeight_ = 0;
        D3D9_TRY("CD3D9Render::Display", CreateDevice());
        CreateDrawingObjects(false);
        // Success here means the device was made anew; this picture is not drawn, and the next
        // call draws again.
        return kSOk;
    }
    if (level != kSOk) {
        // Any other device state gives a result that is not kSOk, which callers treat as failure.
        return 1;
    }
    const uint32_t format = picture->format == kPictureKindRGB32 ? kFormatRGB32 : kFourCCYV12;
    D3D9_TRY("CD3D9Render::Display", ResizeVideoSurface(picture->width, picture->height, format));
    D3D9_TRY("CD3D9Render::Display", FillBuffer(*picture));
    D3D9_TRY("CD3D9Render::Display", ResizeResultVideoSurface(picture->width, picture->height));
    D3D9_TRY("CD3D9Render::Display", StretchVideoToResult());
    D3D9_TRY("CD3D9Render::Display", CreateScene(*picture));
    return PresentToRectangles();
}

namespace {

// Owns the renderers and shares one paint target among them.
struct Pool {
    std::vector<std::unique_ptr<CD3D9Render>> renderers;
    std::shared_ptr<tarv::PaintTarget> target;
};

Pool& ThePool() {
    static Pool pool;
    return pool;
}

}  // namespace

// Guards the pool. Acquiring, clearing and counting do not take it, so their callers must hold it;
// SetD3D9PoolPaintTarget and PaintThroughD3D9Pool take it themselves and must be called without
// it.
std::mutex& D3D9RenderListLock() {
    static std::mutex lock;
    return lock;
}

// Windows with the same client size share a renderer. The pointer belongs to the pool and stays
// valid as the pool grows, until ClearD3D9RenderPool.
CD3D9Render* AcquireD3D9Render(int width, int height) {
    Pool& pool = ThePool();
    for (const auto& renderer : pool.renderers) {
        if (renderer->TargetWidth() == width && renderer->TargetHeight() == height &&
            renderer->Window() == 0) {
            return renderer.get();
        }
    }
    if (width <= 0 || height <= 0) {
        return nullptr;
    }
    std::unique_ptr<CD3D9Render> renderer(new (std::nothrow) CD3D9Render());
    if (!renderer || renderer->Initialize(0, width, height) != kSOk) {
        return nullptr;
    }
    if (!pool.target) {
        pool.target = tarv::MakeXcbPaintTarget();
    }
    renderer->SetPaintTarget(pool.target);
    // Added only after Initialize succeeded, so a failed renderer is destroyed here and does not
    // enter the pool.
    pool.renderers.push_back(std::move(renderer));
    return pool.renderers.back().get();
}

// Destroys every renderer but keeps the paint target for those made later.
void ClearD3D9RenderPool() {
    Pool& pool = ThePool();
    while (!pool.renderers.empty()) {
        pool.renderers.erase(pool.renderers.begin());
    }
}

size_t D3D9RenderPoolSize() {
    return ThePool().renderers.size();
}

void SetD3D9PoolPaintTarget(std::shared_ptr<tarv::PaintTarget> target) {
    std::lock_guard<std::mutex> guard(D3D9RenderListLock());
    Pool& pool = ThePool();
    pool.target = std::move(target);
    // Existing renderers are changed too, since each holds its own reference to the target.
    for (const auto& renderer : pool.renderers) {
        renderer->SetPaintTarget(pool.target);
    }
}

HRESULT PaintThroughD3D9Pool(uintptr_t window, int clientWidth, int clientHeight,
                             const OsdSettings& osd, CTarvPlayerImageData& picture) {
    std::lock_guard<std::mutex> guard(D3D9RenderListLock());
    CD3D9Render* renderer = AcquireD3D9Render(clientWidth, clientHeight);
    if (renderer == nullptr) {
        return kEFail;
    }
    // Done before Display, which draws the text from the stored settings.
    renderer->RebuildFontsIfChanged(osd);
    // The renderer may have served another window of this size; without clearing, this picture
    // would be presented there too.
    renderer->ClearRects();
    renderer->AddRect(window, {0, 0, clientWidth, clientHeight});
    const HRESULT result = renderer->Display(&picture);
    if (result != kSOk) {
        // Dropping all renderers makes the next paint start with a new device and surfaces. The
        // renderer pointer is invalid after this.
        ClearD3D9RenderPool();
    }
    return result;
}

}  // namespace hwdecode
