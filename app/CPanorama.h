// A pane's fisheye view: it takes every picture the pane is about to draw, dewarps it into one
// of the display modes (PTZ, QUAD, perimeter, panorama) for a ceiling, ground or wall camera,
// moves its virtual camera on the pane's mouse and wheel, and hands back the picture to draw.
//
// Contract: every call on the user-interface thread, from the pane's tick and mouse handlers.
// Pictures in and out are bottom-up 24-bit rows (blue, green, red) of width x 3 bytes. The input
// pixels named by the setup belong to the pane and must stay valid from Initialize through
// RenderFrame of the same tick; the output belongs to the view and is valid until its next call.
#pragma once

#include <cstdint>

#include "app/PanoramaSetup.h"

class CPanorama {
  public:
    virtual ~CPanorama() = default;

    // 0 when the view is ready, 1 when the dewarp library refused.
    virtual int32_t Initialize(const PanoramaSetup& setup) = 0;
    // The output picture and its size; false when there is none to draw.
    virtual bool GetOutput(const uint8_t** pixels, int32_t* width, int32_t* height) = 0;
    // True when the output size must be set again for a pane that draws in width x height.
    virtual bool IsOutputSizeChanged(int32_t width, int32_t height, int32_t stride) = 0;
    virtual void SetOutputSize(int32_t width, int32_t height, int32_t stride) = 0;
    // Dewarps the current input picture; false when no fresh output was made.
    virtual bool RenderFrame() = 0;
    // Moves the virtual camera by a pointer displacement (pixels) over a pane drawing in
    // width x height, and by a zoom step.
    virtual bool MovePTZ(float panStep, float tiltStep, float zoomStep, int32_t apply,
                         int32_t width, int32_t height) = 0;
    virtual bool GetPTZ(float* pan, float* tilt, float* zoom) = 0;
    // Chooses the QUAD quarter under a point of a width x height pane.
    virtual int32_t SelectView(int32_t x, int32_t y, int32_t width, int32_t height) = 0;
    virtual void SetDisplayMode(int32_t mode) = 0;
    virtual void GetDisplayMode(int32_t* mode) = 0;
    virtual void SetCameraPosition(int32_t position) = 0;
    virtual void GetCameraPosition(int32_t* position) = 0;
    // True when the picture is not the one the view was set up for.
    virtual bool IsInputChanged(int32_t width, int32_t height, int32_t stride,
                                const uint8_t* pixels) = 0;

    // Which implementation this is, compared with the pane's dewarp method and mode.
    int32_t MethodCode() const { return methodCode_; }
    int32_t ModeCode() const { return modeCode_; }
    // True after a successful Initialize; the pane draws the view's output from then on.
    bool Initialised() const { return initialised_; }

  protected:
    CPanorama(int32_t methodCode, int32_t modeCode)
        : methodCode_(methodCode), modeCode_(modeCode) {}

    const int32_t methodCode_;
    const int32_t modeCode_;
    bool firstSetupPending_ = true;  // until the first successful Initialize
    bool initialised_ = false;
};
