// What a pane hands to its fisheye view, and the view's presets: the stored angles, zoom and
// output region of each display mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The values of one view: angles in degrees, zoom 100-800, and the output region it fills.
struct PanoramaPresetItem {
    int32_t wallPan = 0;  // used when the camera hangs on a wall
    int32_t tilt = 0;
    int32_t pan = 0;  // ceiling and ground
    int32_t zoom = 0;
    int32_t rotation = 0;  // perimeter and panorama
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

// A display mode's presets: "PTZ" (one item), "QUAD" (four), "PERIMETER", "PANORAMA" (one).
struct PanoramaPresetEntry {
    std::string name;
    std::vector<PanoramaPresetItem> items;
};

// Display modes and camera positions as the pane counts them.
enum PanoramaDisplayMode {
    kDisplayPtz = 1,
    kDisplayQuad = 2,
    kDisplayPerimeter = 3,
    kDisplayPanorama = 4
};
enum PanoramaCameraPosition { kPositionCeiling = 1, kPositionGround = 2, kPositionWall = 3 };

struct PanoramaSetup {
    int32_t displayMode = 0;                   // 1 PTZ, 2 QUAD, 3 perimeter
    int32_t cameraPosition = 0;                // 1 ceiling, 2 ground, 3 wall
    std::string make;                          // "Vivotek"; kept, not interpreted
    std::vector<PanoramaPresetEntry> presets;  // empty from the pane; the view fills it
    int32_t inputWidth = 0;
    int32_t inputHeight = 0;
    int32_t outputWidth = 0;  // the size in which the pane draws the picture
    int32_t outputHeight = 0;
    // The pane's picture: bottom-up rows of inputWidth x 3 bytes (blue, green, red), not padded.
    const uint8_t* inputPixels = nullptr;
};
