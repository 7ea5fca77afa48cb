/*
 * Passes a pane's pictures through a dewarping view and turns mouse input into movement of that
 * view. Press selects in the view directly; the other mouse methods only store pan, tilt and zoom,
 * which the next Dewarp hands on. Dewarp also creates the view on demand and drops it when the
 * method, the mode or the input changes.
 */
#include "app/PaneFisheye.h"

#include "app/CPanorama_VIVOTEK.h"

namespace {

PaneFisheye::ViewFactory& FactoryForTest() {
    static PaneFisheye::ViewFactory factory;
    return factory;
}

std::unique_ptr<CPanorama> MakeView(int32_t method) {
    if (FactoryForTest())
        return FactoryForTest()(method);
    if (method == CPanorama_VIVOTEK::kMethodCode)
        return std::make_unique<CPanorama_VIVOTEK>();
    return nullptr;
}

}  // namespace

void PaneFisheye::SetViewFactoryForTest(ViewFactory factory) {
    FactoryForTest() = std::move(factory);
}

PaneFisheye::PaneFisheye() = default;
PaneFisheye::~PaneFisheye() = default;

void PaneFisheye::Reset() {
    on = false;
    method = 0;
    mode = 0;
    cameraPosition = kResetPosition;
    displayMode = kResetDisplayMode;
    pan = 0;
    tilt = 0;
    zoomStep = 0;
    view_.reset();
}

bool PaneFisheye::Dewarp(Picture* picture, int32_t destWidth, int32_t destHeight) {
    if (view_ && (view_->MethodCode() != method || view_->ModeCode() != mode))
        view_.reset();
    if (!view_)
        view_ = MakeView(method);
    if (!view_)
        return false;

    PanoramaSetup setup;
    setup.displayMode = displayMode;
    setup.cameraPosition = cameraPosition;
    setup.make = "Vivotek";
    setup.inputWidth = picture->width;
    setup.inputHeight = picture->height;
    setup.outputWidth = destWidth;
    setup.outputHeight = destHeight;
    setup.inputPixels = picture->pixels;
    // The first tick only sets the view up and leaves the picture untouched; an empty destination
    // puts that off to a later tick.
    if (!view_->Initialised()) {
        if (destWidth <= 0 || destHeight <= 0)
            return false;
        view_->Initialize(setup);
        return true;  // this tick's picture is drawn as it came
    }
    view_->Initialize(setup);
    if (view_->IsInputChanged(picture->width, picture->height, 0, picture->pixels)) {
        // The next tick makes and sets up a fresh view for the new input.
        view_.reset();
        return false;
    }
    if (view_->IsOutputSizeChanged(destWidth, destHeight, 0))
        view_->SetOutputSize(destWidth, destHeight, 0);
    int32_t viewMode = 0;
    view_->GetDisplayMode(&viewMode);
    if (viewMode != displayMode)
        view_->SetDisplayMode(displayMode);
    int32_t viewPosition = 0;
    view_->GetCameraPosition(&viewPosition);
    if (viewPosition != cameraPosition)
        view_->SetCameraPosition(cameraPosition);
    if (pan != 0 || tilt != 0 || zoomStep != 0) {
        if (destWidth > 0 && destHeight > 0)
            view_->MovePTZ(pan, tilt, zoomStep, 1, destWidth, destHeight);
        // The zoom is used up even when an empty destination kept it from the view.
        zoomStep = 0;  // pan and tilt stay while the button is held
    }
    // A failed render or an empty output leaves nothing of this picture to draw.
    if (!view_->RenderFrame())
        return false;
    // A separate Picture keeps the caller's intact on failure. It holds just a pointer and sizes,
    // so the assignment copies no pixels.
    Picture output;
    if (!view_->GetOutput(&output.pixels, &output.width, &output.height) ||
        output.pixels == nullptr || output.width <= 0 || output.height <= 0)
        return false;
    *picture = output;
    return true;
}

void PaneFisheye::Press(int32_t x, int32_t y, int32_t clientWidth, int32_t clientHeight) {
    pressX = x;
    pressY = y;
    pan = 0;
    tilt = 0;
    if (view_)
        view_->SelectView(x, y, clientWidth, clientHeight);
}

void PaneFisheye::Move(int32_t x, int32_t y) {
    // Measured from the press point, not from the last move: pressing at x 100 and moving to 130
    // gives pan 30, which later pictures apply again until another move or the release changes it.
    pan = static_cast<float>(x - pressX);
    tilt = static_cast<float>(y - pressY);
}

void PaneFisheye::Release() {
    pan = 0;
    tilt = 0;
}

void PaneFisheye::Wheel(bool in) {
    // Set, not added: two wheel notches between two pictures still give one step of 30.
    zoomStep = in ? kWheelStep : -kWheelStep;
}
