/*
 * Dewarps a pane's fisheye pictures through a set of library functions, using libswscale to change
 * pixel formats on the way in and out. Initialize opens the library handle and fills block_, the
 * option block that later calls alter and send again through SetOption. On each tick RenderFrame
 * turns the pane's bottom-up rows into input_, has the library draw into output_, and flips that
 * into drawable_, which GetOutput hands out. The camera angles live in three places, block_,
 * quarters_ and the presets in setup_, and the mode, position and move methods have to keep them
 * in step. Initialize must succeed before pictures, moves or size changes have an effect; a mode
 * or position set earlier is remembered, but Initialize replaces it with the setup's own.
 */
#include "app/CPanorama_VIVOTEK.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "platform/Trace.h"

namespace {

// Values for the block's mask, by kind of change. SetDisplayMode, SetCameraPosition and
// RenderFrame add theirs to the bits already in block_.mask, while Initialize, SetOutputSize and
// MovePTZ replace the mask. So after a move (0x1F00) the next frame outside QUAD goes out with
// 0x3F84, angles and display mode together.
constexpr uint32_t kMaskInitialize = 0x3F3F;
constexpr uint32_t kMaskDisplayMode = 0x2084;
constexpr uint32_t kMaskCameraPosition = 0x40;
constexpr uint32_t kMaskOutputSize = 0x208C;
constexpr uint32_t kMaskAngles = 0x1F00;
constexpr uint32_t kMaskQuarterZoom = 0x800;
constexpr uint32_t kMaskQuarterView = 0x2700;

// The pane's camera position (1 ceiling, 2 ground, 3 wall) as the library counts it.
int32_t LibraryPosition(int32_t position) {
    switch (position) {
        case kPositionGround:
            return FISHEYE_POSITION_GROUND;
        case kPositionWall:
            return FISHEYE_POSITION_WALL;
        default:
            return FISHEYE_POSITION_CEILING;
    }
}

// Reverse of LibraryPosition. Both fall back to the ceiling, so a position outside the three known
// ones is stored as ceiling and read back as kPositionCeiling.
int32_t PanePosition(int32_t libraryPosition) {
    switch (libraryPosition) {
        case FISHEYE_POSITION_WALL:
            return kPositionWall;
        case FISHEYE_POSITION_GROUND:
            return kPositionGround;
        default:
            return kPositionCeiling;
    }
}

// Output sizes go through here: 1023 becomes 1020, and 3, 0 or a negative size becomes 0. With a
// width divisible by 4, a row of width x 3 bytes is too (1020 x 3 = 3060 = 4 x 765), so packed
// 24-bit rows need no padding.
int32_t RoundDownTo4(int32_t v) {
    return v > 0 ? v / 4 * 4 : 0;
}

// A tilt with the sign of the mount: positive on the ceiling, negative on the ground.
template <typename T>
T MountTilt(int32_t libraryPosition, T tilt) {
    if (libraryPosition == FISHEYE_POSITION_CEILING)
        return tilt < 0 ? -tilt : tilt;
    if (libraryPosition == FISHEYE_POSITION_GROUND)
        return tilt > 0 ? -tilt : tilt;
    // A wall camera can look both up and down, so its tilt keeps the sign it has.
    return tilt;
}

// The format must hold exactly three floating-point conversions. A line longer than the buffer is
// cut, not overrun.
void Trace(const char* format, double a, double b, double c) {
    char line[160];
    std::snprintf(line, sizeof line, format, a, b, c);
    tarv::TraceWrite(line);
}

// Copies a packed picture between formats of the same size; a negative row step starts at the
// last row (bottom-up pictures). False when no conversion context could be made.
bool Convert(SwsContext** context, const uint8_t* from, int fromStep, AVPixelFormat fromFormat,
             uint8_t* to, int toStep, AVPixelFormat toFormat, int width, int height) {
    *context = sws_getCachedContext(*context, width, height, fromFormat, width, height, toFormat,
                                    SWS_BILINEAR, nullptr, nullptr, nullptr);
    // The cached call returns the old context when sizes and formats match, and otherwise frees it
    // and makes another. The caller's pointer must therefore take the result each time, including
    // null after a failure.
    if (*context == nullptr) {
        tarv::TraceWrite("img_convert_ctx == NULL \n");
        return false;
    }
    // The scaler takes up to four planes; packed formats use the first alone, so the others stay
    // null with step 0.
    const uint8_t* source[4] = {from, nullptr, nullptr, nullptr};
    const int sourceStep[4] = {fromStep, 0, 0, 0};
    uint8_t* target[4] = {to, nullptr, nullptr, nullptr};
    const int targetStep[4] = {toStep, 0, 0, 0};
    sws_scale(*context, source, sourceStep, 0, height, target, targetStep);
    return true;
}

}  // namespace

CPanorama_VIVOTEK::CPanorama_VIVOTEK() : CPanorama_VIVOTEK(FisheyeFunctions()) {}

// Stores the functions without opening anything; the handle is first made in Initialize.
CPanorama_VIVOTEK::CPanorama_VIVOTEK(FisheyeFunctions library)
    : CPanorama(kMethodCode, kModeCode), library_(std::move(library)) {}

CPanorama_VIVOTEK::~CPanorama_VIVOTEK() {
    if (handle_ != nullptr)
        library_.release(&handle_);
    // Freeing a null context does nothing, so a view that never converted a picture needs no check
    // here.
    sws_freeContext(toLibrary_);
    sws_freeContext(toPane_);
}

// Returns a reference, so a static empty list stands in before the first Initialize and after a
// failed one. The reference into setup_ ends when Initialize fails and drops the setup.
const std::vector<PanoramaPresetEntry>& CPanorama_VIVOTEK::Presets() const {
    static const std::vector<PanoramaPresetEntry> none;
    return setup_ ? setup_->presets : none;
}

// Needs an open handle. Callers ensure it by testing handle_ or initialised_, or by running inside
// Initialize after the handle was made.
int CPanorama_VIVOTEK::SetOption(const FisheyeOptionBlock& block) {
    return library_.setOption(handle_, &block);
}

// Builds the starting views for one mount. A 1023 x 770 pane is rounded to 1020 x 768, so its
// quarters are 510 x 384. A wall camera matches neither branch and keeps the item's default
// angles, rotation and zoom throughout.
std::vector<PanoramaPresetEntry> CPanorama_VIVOTEK::BuildPresets(int32_t position, int32_t width,
                                                                 int32_t height) {
    const int32_t w = RoundDownTo4(width);
    const int32_t h = RoundDownTo4(height);
    const int32_t quarters[4][4] = {
        {0, 0, w / 2, h / 2}, {w / 2, 0, w, h / 2}, {0, h / 2, w / 2, h}, {w / 2, h / 2, w, h}};
    // Each item starts from the one built before it.
    PanoramaPresetItem item;
    std::vector<PanoramaPresetEntry> presets;
    if (position == kPositionCeiling) {
        item.tilt = 20, item.pan = 0, item.zoom = 220;
    } else if (position == kPositionGround) {
        item.tilt = 0, item.pan = -10, item.zoom = 100;
    }
    presets.push_back({"PTZ", {item}});
    PanoramaPresetEntry quad{"QUAD", {}};
    const int32_t ceilingPans[4] = {180, 270, 0, 90};
    const int32_t groundPans[4] = {-180, -90, 0, 90};
    for (int q = 0; q < 4; ++q) {
        if (position == kPositionCeiling) {
            item.tilt = 45, item.zoom = 100, item.pan = ceilingPans[q];
        } else if (position == kPositionGround) {
            item.tilt = -45, item.zoom = 100, item.pan = groundPans[q];
        }
        // The order is top left, top right, bottom left, bottom right, the same numbering
        // SelectView and SetQuarterRegions use.
        item.left = quarters[q][0];
        item.top = quarters[q][1];
        item.right = quarters[q][2];
        item.bottom = quarters[q][3];
        quad.items.push_back(item);
    }
    presets.push_back(std::move(quad));
    // The item still carries the last quarter's pan of 90, and the rotation set here is the same
    // direction: 90 on the ground, and 90 - 360 = -270 on the ceiling. MovePTZ reads the pan but
    // writes the rotation, so the first drag goes on from the angle on screen. A change to the
    // last quarter's pan or to these rotations would make that drag jump.
    if (position == kPositionCeiling) {
        item.rotation = -270, item.zoom = 220;
    } else if (position == kPositionGround) {
        item.rotation = 90, item.zoom = 220;
    }
    presets.push_back({"PERIMETER", {item}});
    presets.push_back({"PANORAMA", {item}});
    return presets;
}

// Finds a preset by entry name; null without a setup, for an absent name or for an index past the
// entry's items. Presets may come from the pane's setup, so callers check the result. The pointer
// leads into setup_->presets and must not be kept across a change of that list.
PanoramaPresetItem* CPanorama_VIVOTEK::Item(const char* entry, size_t index) {
    if (!setup_)
        return nullptr;
    for (PanoramaPresetEntry& e : setup_->presets) {
        if (e.name == entry)
            return index < e.items.size() ? &e.items[index] : nullptr;
    }
    return nullptr;
}

PanoramaPresetItem* CPanorama_VIVOTEK::ModeItem() {
    switch (displayMode_) {
        case kDisplayPtz:
            return Item("PTZ", 0);
        case kDisplayPerimeter:
            return Item("PERIMETER", 0);
        case kDisplayPanorama:
            return Item("PANORAMA", 0);
        // QUAD has four items and no single one to return, so callers handle it apart or skip
        // their work on null.
        default:
            return nullptr;
    }
}

// Copies the presets into block_ and quarters_. It runs just during the first setup; running it
// later would be harmless to the presets but is not needed, since moves keep the copies together.
// An absent entry leaves the present values alone.
void CPanorama_VIVOTEK::ApplyPresets() {
    if (const PanoramaPresetItem* ptz = Item("PTZ", 0)) {
        block_.wallPan = static_cast<float>(ptz->wallPan);
        block_.tilt = static_cast<float>(ptz->tilt);
        block_.pan = static_cast<float>(ptz->pan);
        block_.zoom = ptz->zoom;
    }
    for (size_t q = 0; q < quarters_.size(); ++q) {
        if (const PanoramaPresetItem* item = Item("QUAD", q)) {
            quarters_[q].wallPan = item->wallPan;
            quarters_[q].tilt = item->tilt;
            quarters_[q].pan = item->pan;
            quarters_[q].zoom = item->zoom;
            quarters_[q].rotation = item->rotation;
        }
    }
    if (const PanoramaPresetItem* panorama = Item("PANORAMA", 0))
        block_.rotation = static_cast<float>(panorama->rotation);
}

// Works on the rounded output size, so the quarters meet without gaps: 640 x 480 gives quarter 1
// the region 320,0 to 640,240.
void CPanorama_VIVOTEK::SetQuarterRegions(int32_t w, int32_t h) {
    const int32_t regions[4][4] = {
        {0, 0, w / 2, h / 2}, {w / 2, 0, w, h / 2}, {0, h / 2, w / 2, h}, {w / 2, h / 2, w, h}};
    for (size_t q = 0; q < quarters_.size(); ++q) {
        quarters_[q].left = regions[q][0];
        quarters_[q].top = regions[q][1];
        quarters_[q].right = regions[q][2];
        quarters_[q].bottom = regions[q][3];
    }
}

void CPanorama_VIVOTEK::MakeOutputBuffers() {
    const size_t pixels =
        static_cast<size_t>(block_.outputWidth) * static_cast<size_t>(block_.outputHeight);
    // Four bytes a pixel for the library's picture, three for the pane's: 640 x 480 takes 1228800
    // and 921600 bytes. Assigning can move the storage, which ends pointers given out by GetOutput
    // and makes the address in the block stale until it is set again below.
    output_.assign(pixels * 4, 0);
    drawable_.assign(pixels * 3, 0);
    // The block names the buffers as they are now, before any further SetOption.
    block_.outputBuffer = output_.empty() ? nullptr : output_.data();
}

// Leaves the view as if newly constructed after the library refused, so that Initialize can be
// tried again with a full setup. The library functions and the conversion contexts are kept.
void CPanorama_VIVOTEK::ReturnToConstructedState() {
    if (handle_ != nullptr)
        library_.release(&handle_);
    handle_ = nullptr;
    setup_.reset();
    firstSetupPending_ = true;
    initialised_ = false;
    displayMode_ = kDisplayPtz;
    viewType_ = 0;
    position_ = FISHEYE_POSITION_CEILING;
    selectedQuarter_ = -1;
    block_ = FisheyeOptionBlock{};
    quarters_ = {};
    // Swapping with an empty vector gives the memory back, which clear() need not do.
    std::vector<uint8_t>().swap(input_);
    std::vector<uint8_t>().swap(output_);
    std::vector<uint8_t>().swap(drawable_);
}

int32_t CPanorama_VIVOTEK::Initialize(const PanoramaSetup& setup) {
    if (handle_ != nullptr)
        library_.release(&handle_);
    handle_ = nullptr;
    // The first setup is copied whole. A later one supplies just the display mode and camera
    // position; sizes, input pointer and presets, with the angles the user has moved to, stay as
    // they were.
    if (firstSetupPending_) {
        setup_ = std::make_unique<PanoramaSetup>(setup);
    } else {
        setup_->displayMode = setup.displayMode;
        setup_->cameraPosition = setup.cameraPosition;
    }
    if (library_.initial(&handle_, FISHEYE_INTERFACE_CODE) != 0) {
        ReturnToConstructedState();
        return 1;
    }
    // Sizes, buffers and lens values are worked out once, since block_ outlives the handle and
    // carries them to the next one.
    if (firstSetupPending_) {
        const int32_t w = std::max(setup_->inputWidth, 0);
        const int32_t h = std::max(setup_->inputHeight, 0);
        block_.inputWidth = w;
        block_.inputHeight = h;
        block_.inputStride = w * 4;
        block_.inputFormat = FISHEYE_FORMAT_BGRA;
        input_.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
        block_.inputBuffer = input_.empty() ? nullptr : input_.data();
        // The lens circle is taken as centred and as tall as the picture: 1280 x 960 gives centre
        // 640,480 and radius 480.
        block_.lensCentreX = w / 2;
        block_.lensCentreY = h / 2;
        block_.lensRadius = h / 2;
        block_.outputWidth = RoundDownTo4(setup_->outputWidth);
        block_.outputHeight = RoundDownTo4(setup_->outputHeight);
        block_.outputStride = block_.outputWidth * 4;
        block_.outputFormat = FISHEYE_FORMAT_BGRA;
        block_.regionLeft = 0;
        block_.regionTop = 0;
        block_.regionRight = block_.outputWidth;
        block_.regionBottom = block_.outputHeight;
        SetQuarterRegions(block_.outputWidth, block_.outputHeight);
        if (setup_->presets.empty()) {
            setup_->presets =
                BuildPresets(setup_->cameraPosition, setup_->outputWidth, setup_->outputHeight);
        }
        MakeOutputBuffers();
    }
    // The position first, so that the display mode picks the view type of this mount and every
    // block below carries tilts of this mount's sign.
    position_ = LibraryPosition(setup_->cameraPosition);
    // Comes before SetDisplayMode, which on the first setup copies the presets into the block and
    // the quarters.
    SignTiltsForMount();
    SetDisplayMode(setup_->displayMode);
    SetCameraPosition(setup_->cameraPosition);
    block_.mask = kMaskInitialize;
    // Sends the finished block in one go, after the two calls above have filled in view type,
    // position and angles.
    SetOption(block_);
    initialised_ = true;
    firstSetupPending_ = false;
    return 0;
}

// An unknown mode changes nothing. Without a handle the mode and view type are just remembered.
// PERIMETER on a wall uses the panorama view, a choice made from position_ at the time of this
// call.
void CPanorama_VIVOTEK::SetDisplayMode(int32_t mode) {
    switch (mode) {
        case kDisplayPtz:
        case kDisplayQuad:
            viewType_ = FISHEYE_VIEW_RECTILINEAR;
            break;
        case kDisplayPerimeter:
            viewType_ =
                position_ == FISHEYE_POSITION_WALL ? FISHEYE_VIEW_PANORAMA : FISHEYE_VIEW_PERIMETER;
            break;
        case kDisplayPanorama:
            viewType_ = FISHEYE_VIEW_PANORAMA;
            break;
        default:
            return;
    }
    displayMode_ = mode;
    if (handle_ == nullptr)
        return;
    if (firstSetupPending_)
        ApplyPresets();
    // displayMode_ is already the new mode, so the size call updates the new mode's item. It also
    // replaces the mask, so it has to come before the display mode bits are added. During the
    // first setup it returns at once, because initialised_ is still false.
    if (viewType_ == FISHEYE_VIEW_PANORAMA && setup_)
        SetOutputSize(setup_->outputWidth, setup_->outputHeight, 0);
    block_.viewType = viewType_;
    block_.mask |= kMaskDisplayMode;
    SetOption(block_);
    // Picks the top left quarter, so selectedQuarter_ is 0 and no longer -1 once the first setup
    // is done.
    if (firstSetupPending_)
        SelectView(0, 0, 10, 10);
}

void CPanorama_VIVOTEK::GetDisplayMode(int32_t* mode) {
    if (mode != nullptr)
        *mode = displayMode_;
}

void CPanorama_VIVOTEK::SetCameraPosition(int32_t position) {
    position_ = LibraryPosition(position);
    if (handle_ == nullptr)
        return;
    if (firstSetupPending_)
        ApplyPresets();
    block_.mask |= kMaskCameraPosition;
    block_.cameraPosition = position_;
    // Must follow the new position_ and, on the first setup, ApplyPresets, or the block would be
    // sent with tilts of the wrong sign.
    SignTiltsForMount();
    SetOption(block_);
}

void CPanorama_VIVOTEK::SignTiltsForMount() {
    // The sign comes from the mount (the ceiling looks down, the ground up), however often the
    // position is set.
    for (PanoramaPresetItem& quarter : quarters_)
        quarter.tilt = MountTilt(position_, quarter.tilt);
    block_.tilt = MountTilt(position_, block_.tilt);
    // The presets need the sign as well: RenderFrame reloads the block's tilt from the PTZ item,
    // which would bring the old sign back.
    if (setup_) {
        for (PanoramaPresetEntry& entry : setup_->presets) {
            for (PanoramaPresetItem& item : entry.items)
                item.tilt = MountTilt(position_, item.tilt);
        }
    }
}

void CPanorama_VIVOTEK::GetCameraPosition(int32_t* position) {
    if (position != nullptr)
        *position = PanePosition(position_);
}

// The address counts as well as the size, because RenderFrame reads from the pointer kept in
// setup_. False before a successful Initialize.
bool CPanorama_VIVOTEK::IsInputChanged(int32_t width, int32_t height, int32_t,
                                       const uint8_t* pixels) {
    return initialised_ && setup_ &&
           (width != setup_->inputWidth || height != setup_->inputHeight ||
            pixels != setup_->inputPixels);
}

bool CPanorama_VIVOTEK::IsOutputSizeChanged(int32_t width, int32_t height, int32_t) {
    return initialised_ && setup_ &&
           (width != setup_->outputWidth || height != setup_->outputHeight);
}

void CPanorama_VIVOTEK::SetOutputSize(int32_t width, int32_t height, int32_t) {
    if (!initialised_ || !setup_)
        return;
    // Keeps the pane's size as given, since IsOutputSizeChanged compares against it. Storing the
    // rounded 1020 for a pane 1023 wide would report a change on every tick.
    setup_->outputWidth = width;
    setup_->outputHeight = height;
    block_.outputWidth = RoundDownTo4(width);
    block_.outputHeight = RoundDownTo4(height);
    block_.outputStride = block_.outputWidth * 4;
    // Needs the rounded size set above, and must precede SetOption so that the block carries the
    // new buffer's address.
    MakeOutputBuffers();
    block_.regionLeft = 0;
    block_.regionTop = 0;
    block_.regionRight = block_.outputWidth;
    block_.regionBottom = block_.outputHeight;
    if (PanoramaPresetItem* item = ModeItem()) {
        item->left = 0;
        item->top = 0;
        item->right = block_.outputWidth;
        item->bottom = block_.outputHeight;
    }
    // The quarters follow the output in every mode, so that QUAD chosen later fills it.
    SetQuarterRegions(block_.outputWidth, block_.outputHeight);
    for (size_t q = 0; q < quarters_.size(); ++q) {
        if (PanoramaPresetItem* item = Item("QUAD", q)) {
            item->left = quarters_[q].left;
            item->top = quarters_[q].top;
            item->right = quarters_[q].right;
            item->bottom = quarters_[q].bottom;
        }
    }
    block_.mask = kMaskOutputSize;
    SetOption(block_);
}

// Returns the chosen quarter's number plus one, or -1 when the top left is chosen while nothing
// was selected. In a 640 x 480 pane the point 400,100 gives 400 / 320 = 1 and 100 / 240 = 0, so
// quarter 1 and the result 2. Outside QUAD it resets the selection to quarter 0.
int32_t CPanorama_VIVOTEK::SelectView(int32_t x, int32_t y, int32_t width, int32_t height) {
    if (displayMode_ != kDisplayQuad) {
        selectedQuarter_ = 0;
        return 1;
    }
    const int32_t halfWidth = width / 2;
    const int32_t halfHeight = height / 2;
    if (halfWidth == 0 || halfHeight == 0)
        return 0;  // a pane too small to have quarters keeps its selection
    const bool right = x / halfWidth > 0;
    const bool lower = y / halfHeight > 0;
    if (right && lower) {
        selectedQuarter_ = 3;
        return 4;
    }
    if (right) {
        selectedQuarter_ = 1;
        return 2;
    }
    if (lower) {
        selectedQuarter_ = 2;
        return 3;
    }
    const int32_t previous = selectedQuarter_;
    selectedQuarter_ = 0;
    return previous == -1 ? -1 : 1;
}

// Reads the whole-number angles of the current view: the selected quarter in QUAD (the first if
// none is selected), otherwise the mode's preset. The three pointers must be valid; they are left
// untouched when it returns false.
bool CPanorama_VIVOTEK::GetPTZ(float* pan, float* tilt, float* zoom) {
    if (!initialised_)
        return false;
    const PanoramaPresetItem* item = nullptr;
    if (displayMode_ == kDisplayQuad)
        item = &quarters_[static_cast<size_t>(std::clamp(selectedQuarter_, 0, 3))];
    else
        item = ModeItem();
    if (item == nullptr)
        return false;
    // A wall camera keeps its pan in wallPan for PTZ and QUAD, but in pan for the two wide modes,
    // matching where MovePTZ writes it.
    const bool wallPan = position_ == FISHEYE_POSITION_WALL &&
                         (displayMode_ == kDisplayPtz || displayMode_ == kDisplayQuad);
    *pan = static_cast<float>(wallPan ? item->wallPan : item->pan);
    *tilt = static_cast<float>(item->tilt);
    *zoom = static_cast<float>(item->zoom);
    return true;
}

bool CPanorama_VIVOTEK::MovePTZ(float panStep, float tiltStep, float zoomStep, int32_t,
                                int32_t width, int32_t height) {
    if (!initialised_ || width <= 0 || height <= 0)
        return false;
    // NaN would pass through the clamps below, and converting it to an integer is undefined.
    if (!std::isfinite(panStep) || !std::isfinite(tiltStep) || !std::isfinite(zoomStep))
        return false;
    float pan = 0;
    float tilt = 0;
    float zoom = 0;
    if (!GetPTZ(&pan, &tilt, &zoom))
        return false;
    Trace("Get PTZ pan: %f tilt: %f zom: %f\r\n", pan, tilt, zoom);
    // The wall presets leave the zoom at 0; read within the zoom's range before dividing.
    const double k = 9000.0 / std::clamp<double>(zoom, kMinZoom, kMaxZoom) * stepFactor_;
    // The pan grows with the share of the pane crossed and shrinks with zoom: at zoom 100, 64
    // pixels in a 640 wide pane add 64 x 10 / 640 x 90 = 90 times stepFactor_. Tilt is subtracted,
    // so a positive step lowers it.
    double newPan = pan + panStep * 10.0 / width * k;
    double newTilt = tilt - tiltStep * 10.0 / height * k;
    double newZoom = zoom + zoomStep * 0.54;
    if (position_ == FISHEYE_POSITION_WALL) {
        newPan = std::clamp(newPan, -90.0, 90.0);
        newTilt = std::clamp(newTilt, -90.0, 90.0);
    } else {
        // Off the wall the pan may go round without end; fmod keeps the sign, so 370 becomes 10
        // and -370 becomes -10. The tilt limits below match the signs MountTilt gives, so a drag
        // cannot cross to the other mount's side.
        newPan = std::fmod(std::trunc(newPan), 360.0);
        newTilt = position_ == FISHEYE_POSITION_CEILING ? std::clamp(newTilt, 0.0, 90.0)
                                                        : std::clamp(newTilt, -90.0, 0.0);
    }
    newZoom = std::clamp<double>(newZoom, kMinZoom, kMaxZoom);
    const auto panValue = static_cast<int32_t>(newPan);
    const auto tiltValue = static_cast<int32_t>(newTilt);
    const auto zoomValue = static_cast<int32_t>(newZoom);
    const bool wall = position_ == FISHEYE_POSITION_WALL;

    if (displayMode_ == kDisplayPtz) {
        (wall ? block_.wallPan : block_.pan) = static_cast<float>(newPan);
        block_.tilt = static_cast<float>(newTilt);
        block_.zoom = zoomValue;
        if (PanoramaPresetItem* item = Item("PTZ", 0)) {
            (wall ? item->wallPan : item->pan) = panValue;
            item->tilt = tiltValue;
            item->zoom = zoomValue;
        }
    } else if (displayMode_ == kDisplayQuad) {
        // The new angles go into the quarter, not into block_; RenderFrame sends them when it
        // draws that quarter.
        PanoramaPresetItem& quarter = quarters_[static_cast<size_t>(std::max(selectedQuarter_, 0))];
        (wall ? quarter.wallPan : quarter.pan) = panValue;
        quarter.tilt = tiltValue;
        quarter.zoom = zoomValue;
        Trace("Set PTZ pan: %f tilt: %f zom: %f\r\n", newPan, newTilt, newZoom);
    } else {
        // In the wide modes a drag turns the picture, so the pan becomes the rotation. The item's
        // pan is stored too, as the next move starts from it.
        if (!wall)
            block_.rotation = static_cast<float>(newPan);
        if (PanoramaPresetItem* item = ModeItem()) {
            item->pan = panValue;
            item->tilt = tiltValue;
            item->zoom = zoomValue;
        }
    }
    StorePTZ(static_cast<float>(newPan), static_cast<float>(newTilt), static_cast<float>(newZoom));
    block_.mask = kMaskAngles;
    SetOption(block_);
    return true;
}

// Writes the move into the presets that Presets() shows and RenderFrame reads. In QUAD it takes
// tilt and zoom from quarters_, so MovePTZ must have updated the quarter first. In the wide modes
// this is where the item's rotation is set, without which the next frame would undo the turn.
void CPanorama_VIVOTEK::StorePTZ(float pan, float tilt, float zoom) {
    const bool wall = position_ == FISHEYE_POSITION_WALL;
    const auto panValue = static_cast<int32_t>(pan);
    if (displayMode_ == kDisplayPtz) {
        if (PanoramaPresetItem* item = Item("PTZ", 0)) {
            (wall ? item->wallPan : item->pan) = panValue;
            item->tilt = static_cast<int32_t>(tilt);
            item->zoom = static_cast<int32_t>(zoom);
        }
    } else if (displayMode_ == kDisplayQuad) {
        const size_t q = static_cast<size_t>(std::max(selectedQuarter_, 0));
        if (PanoramaPresetItem* item = Item("QUAD", q)) {
            (wall ? item->wallPan : item->pan) = panValue;
            item->tilt = quarters_[q].tilt;
            item->zoom = quarters_[q].zoom;
        }
    } else if (PanoramaPresetItem* item = ModeItem()) {
        if (!wall)
            item->rotation = panValue;
        item->tilt = static_cast<int32_t>(tilt);
        item->zoom = static_cast<int32_t>(zoom);
    }
}

// With no input pointer the conversion is skipped and the library draws from what input_ last
// held.
bool CPanorama_VIVOTEK::RenderFrame() {
    if (!initialised_ || !setup_)
        return false;
    const int32_t w = block_.inputWidth;
    const int32_t h = block_.inputHeight;
    if (setup_->inputPixels != nullptr && !input_.empty()) {
        // The pane's rows are width x 3 bytes, bottom-up: start at the last row, step back.
        Convert(&toLibrary_, setup_->inputPixels + static_cast<size_t>(h - 1) * w * 3, -w * 3,
                AV_PIX_FMT_BGR24, input_.data(), w * 4, AV_PIX_FMT_BGRA, w, h);
    }
    int result = 0;
    if (displayMode_ == kDisplayQuad) {
        // Every quarter must be drawn for the output to be this picture's.
        for (const PanoramaPresetItem& quarter : quarters_) {
            // A fresh block for each quarter keeps its angles and region out of block_. Sizes and
            // buffers are zero in it, so it must go out with just the two quarter masks.
            FisheyeOptionBlock b{};
            b.mask = kMaskQuarterZoom;
            b.wallPan = static_cast<float>(quarter.wallPan);
            b.tilt = static_cast<float>(quarter.tilt);
            b.pan = static_cast<float>(quarter.pan);
            b.zoom = quarter.zoom;
            b.regionLeft = quarter.left;
            b.regionTop = quarter.top;
            b.regionRight = quarter.right;
            b.regionBottom = quarter.bottom;
            int rc = SetOption(b);
            b.mask = kMaskQuarterView;
            rc = SetOption(b);
            if (rc == 0)
                rc = library_.oneFrame(handle_);
            // A failed quarter does not stop the others, but its code is kept, so a later success
            // cannot hide it.
            if (rc != 0)
                result = rc;
        }
    } else {
        // Reloads the angles from the preset, so the frame is drawn with whole degrees even when
        // MovePTZ put a fraction in the block.
        if (displayMode_ == kDisplayPtz) {
            if (const PanoramaPresetItem* ptz = Item("PTZ", 0)) {
                block_.wallPan = static_cast<float>(ptz->wallPan);
                block_.tilt = static_cast<float>(ptz->tilt);
                block_.pan = static_cast<float>(ptz->pan);
                block_.zoom = ptz->zoom;
            }
        } else if (const PanoramaPresetItem* item = ModeItem()) {
            block_.rotation = static_cast<float>(item->rotation);
        }
        block_.mask |= kMaskDisplayMode;
        result = SetOption(block_);
        if (result == 0)
            result = library_.oneFrame(handle_);
    }
    const int32_t ow = block_.outputWidth;
    const int32_t oh = block_.outputHeight;
    if (!output_.empty() && !drawable_.empty()) {
        // Writes from the last row upwards, which turns the library's top-down picture into the
        // bottom-up rows the pane expects. For 640 x 480 it starts at byte 479 x 1920 = 919680 and
        // steps by -1920.
        Convert(&toPane_, output_.data(), ow * 4, AV_PIX_FMT_BGRA,
                drawable_.data() + static_cast<size_t>(oh - 1) * ow * 3, -ow * 3, AV_PIX_FMT_BGR24,
                ow, oh);
    }
    return result == 0;
}

// The size returned is the rounded one, up to 3 pixels less than the pane's each way. The pixels
// stay in drawable_, which a change of output size replaces.
bool CPanorama_VIVOTEK::GetOutput(const uint8_t** pixels, int32_t* width, int32_t* height) {
    if (!initialised_ || drawable_.empty())
        return false;
    *pixels = drawable_.data();
    *width = block_.outputWidth;
    *height = block_.outputHeight;
    return true;
}
