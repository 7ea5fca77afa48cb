// The fisheye state of a video pane: whether its pictures are dewarped, how (method, mode,
// camera position, display mode), the pending movement of the view from the mouse, and the view
// itself. The pane runs Dewarp on every picture while the fisheye is on; the channel group's
// setters (CMPlayerManager::SetDewarp, ...) change the state from the pane's menu.
//
// Everything on the user-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "app/CPanorama.h"

class PaneFisheye {
  public:
    // The values that reset restores.
    static constexpr int32_t kResetPosition = kPositionCeiling;
    static constexpr int32_t kResetDisplayMode = kDisplayQuad;
    static constexpr float kWheelStep = 30.0f;

    PaneFisheye();
    ~PaneFisheye();
    PaneFisheye(const PaneFisheye&) = delete;
    PaneFisheye& operator=(const PaneFisheye&) = delete;

    // Fisheye off, method and mode 0, ceiling, QUAD, no pending movement; the view deleted.
    void Reset();

    // A picture: bottom-up rows of width x 3 bytes (blue, green, red).
    struct Picture {
        const uint8_t* pixels = nullptr;
        int32_t width = 0;
        int32_t height = 0;
    };
    // One tick's dewarp of the picture the pane is about to draw in destWidth x destHeight. True
    // when *picture may be drawn: the view's output in its place, or, on the tick that sets the
    // view up, the picture as it came. False when nothing can be drawn this tick.
    bool Dewarp(Picture* picture, int32_t destWidth, int32_t destHeight);

    // Mouse: a left press at (x, y) of a clientWidth x clientHeight pane chooses the view under
    // it; a move while held sets the pending pan and tilt from the press point; the release ends
    // the movement; the wheel zooms in (true) or out.
    void Press(int32_t x, int32_t y, int32_t clientWidth, int32_t clientHeight);
    void Move(int32_t x, int32_t y);
    void Release();
    void Wheel(bool in);

    CPanorama* View() const { return view_.get(); }

    bool on = false;
    int32_t method = 0;  // 3: CPanorama_VIVOTEK
    int32_t mode = 0;    // 1 after "TARV Dewarp"
    int32_t cameraPosition = kResetPosition;
    int32_t displayMode = kResetDisplayMode;
    float pan = 0;
    float tilt = 0;
    float zoomStep = 0;
    int32_t pressX = 0;
    int32_t pressY = 0;
    // Set by the first request to switch the fisheye on after the menu was built.
    bool dewarpChosen = false;

    // Makes the view of a dewarp method (null for none); tests install a recording one. An
    // empty function restores the program's.
    using ViewFactory = std::function<std::unique_ptr<CPanorama>(int32_t method)>;
    static void SetViewFactoryForTest(ViewFactory factory);

  private:
    std::unique_ptr<CPanorama> view_;
};
