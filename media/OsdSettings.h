// What a player's on-screen display shows and how: switches, corner, fonts, colours and the
// text lines the renderer builds.
//
// A plain value record without a lock. The renderer's copy is written by the exported setters
// on the caller's thread and read by the paint thread (every switch is one byte, every number
// one 32-bit word); copies held by decoder objects are taken under the object's painter lock.
// Colours are COLORREF values (0x00BBGGRR). Texts are UTF-8.
#pragma once

#include <cstdint>
#include <string>

// Corner of the display lines.
enum EnumOSDPosition : int32_t {
    OSD_POSITION_TOP_LEFT = 0,
    OSD_POSITION_TOP_RIGHT = 1,
    OSD_POSITION_BOTTOM_LEFT = 2,
    OSD_POSITION_BOTTOM_RIGHT = 3,
};

struct OsdSettings {
    // Button-face grey, the background the Direct3D presenters expect.
    static constexpr uint32_t kButtonFaceColour = 0xF0F0F0;
    static constexpr uint32_t kDefaultTextColour = 0x4EB1E7;
    static constexpr uint32_t kDefaultBorderColour = 0x3DBDCC;
    static constexpr uint32_t kActiveBorderColour = 0xB14E00;

    int32_t language = 1033;  // date-format language id (1033 = English, United States)
    int32_t reserved1 = 9;
    bool recordingDot = false;
    bool reservedFlag1 = false;
    bool activeBorder = false;
    bool showServerName = true;
    bool showCameraName = true;
    bool showTimeZone = true;
    bool showDateTime = true;
    bool textShown = false;  // set by the renderer while any of the four above is on
    bool reservedFlag2 = false;
    bool showSubtitles = false;
    uint32_t borderColour = kDefaultBorderColour;
    uint32_t backgroundColour = kButtonFaceColour;
    bool fill = false;
    int32_t zoomCropLeft = 0;
    int32_t zoomCropTop = 0;
    int32_t zoomCropRight = 0;
    int32_t zoomCropBottom = 0;
    int32_t reserved2 = 0;
    int32_t reserved3 = 0;
    int32_t reserved4 = 0;
    int32_t reserved5 = -1;
    std::string recordingIconPath = ".\\Styles\\recording_icon.bmp";
    std::string nameLine;
    std::string timeLine;
    std::string recordTextLine;
    std::string unusedText;
    std::string subtitleText;
    std::string audioDecoderTag;
    int32_t font1Size = 0;  // below 1: automatic
    int32_t font1LineHeight = 20;
    uint32_t font1Colour = kDefaultTextColour;
    int32_t position = OSD_POSITION_TOP_LEFT;
    std::string font1Face = "Arial";
    int32_t font2Size = 0;  // below 1: automatic
    int32_t font2LineHeight = 20;
    uint32_t font2Colour = kDefaultTextColour;
    int32_t reserved6 = 0;
    std::string font2Face = "Arial";

    // True when any field except the first two (language and the integer after it) differs;
    // the presenters rebuild their fonts on a difference.
    bool DiffersFrom(const OsdSettings& other) const;
};
