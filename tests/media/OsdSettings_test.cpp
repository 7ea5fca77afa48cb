/*
 * Checks the values a new OsdSettings starts with, that copies keep them, and which changes
 * DiffersFrom reports. The comparison cases rest on the starting values: each sets one field of a
 * new record and compares it with an untouched one.
 */
#include "media/OsdSettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

TEST(OsdSettings, NewRecordShowsNamesZoneAndTimeInArialTopLeft) {
    OsdSettings s;
    EXPECT_TRUE(s.showServerName);
    EXPECT_TRUE(s.showCameraName);
    EXPECT_TRUE(s.showTimeZone);
    EXPECT_TRUE(s.showDateTime);
    EXPECT_FALSE(s.recordingDot);
    EXPECT_FALSE(s.showSubtitles);
    EXPECT_EQ(s.position, OSD_POSITION_TOP_LEFT);
    EXPECT_EQ(s.font1Face, "Arial");
    EXPECT_EQ(s.font2Face, "Arial");
    // The sizes are checked as a range, not a number, because ComputeFontHeights takes 0 and
    // negative sizes alike as unset and derives a height from the window.
    EXPECT_LT(s.font1Size, 1);
    EXPECT_LT(s.font2Size, 1);
    EXPECT_EQ(s.font1Colour, 0x4EB1E7u);
    EXPECT_EQ(s.font2Colour, 0x4EB1E7u);
    EXPECT_EQ(s.language, 1033);
    EXPECT_EQ(s.recordingIconPath, ".\\Styles\\recording_icon.bmp");
}

TEST(OsdSettings, CopyComparesEqualToItsSource) {
    OsdSettings a;
    a.nameLine = "Server - Camera 1";
    a.font1Size = 24;
    a.position = OSD_POSITION_BOTTOM_RIGHT;
    a.showSubtitles = true;
    // Copy construction here and assignment onto an existing record below are separate paths, so
    // both are checked. The name line is also compared directly, so the result does not rest on
    // DiffersFrom alone.
    OsdSettings b = a;
    EXPECT_FALSE(b.DiffersFrom(a));
    EXPECT_EQ(b.nameLine, a.nameLine);
    OsdSettings c;
    c = a;
    EXPECT_FALSE(c.DiffersFrom(a));
}

// A change in any compared field, text or number, is a difference; the first two fields are
// not compared (the renderer writes the language into the presenter's copy every time).
TEST(OsdSettings, ComparisonSeesEveryFieldButTheFirstTwo) {
    struct Case {
        const char* name;
        std::function<void(OsdSettings&)> change;
        bool differs;
    };
    // A change must move the field off its starting value, or a case that expects a difference
    // fails. That is why reserved5 is set to 0, which is not what it starts with.
    const Case cases[] = {
        {"language", [](OsdSettings& s) { s.language = 1041; }, false},
        {"first integer", [](OsdSettings& s) { s.reserved1 = 3; }, false},
        {"recording dot", [](OsdSettings& s) { s.recordingDot = true; }, true},
        {"subtitles", [](OsdSettings& s) { s.showSubtitles = true; }, true},
        {"border colour", [](OsdSettings& s) { s.borderColour = 0xB14E00; }, true},
        {"zoom crop bottom", [](OsdSettings& s) { s.zoomCropBottom = 5; }, true},
        {"last integer", [](OsdSettings& s) { s.reserved5 = 0; }, true},
        {"name line", [](OsdSettings& s) { s.nameLine = "x"; }, true},
        {"audio tag", [](OsdSettings& s) { s.audioDecoderTag = "DXS_AAC"; }, true},
        {"font 1 line height", [](OsdSettings& s) { s.font1LineHeight = 21; }, true},
        {"position", [](OsdSettings& s) { s.position = OSD_POSITION_TOP_RIGHT; }, true},
        {"font 2 face", [](OsdSettings& s) { s.font2Face = "Courier"; }, true},
        {"font 2 integer", [](OsdSettings& s) { s.reserved6 = 1; }, true},
    };
    for (const Case& c : cases) {
        OsdSettings base;
        OsdSettings changed;
        c.change(changed);
        // Asked from both sides, since a comparison that looked at one record's values only could
        // answer differently when the two are swapped.
        EXPECT_EQ(changed.DiffersFrom(base), c.differs) << c.name;
        EXPECT_EQ(base.DiffersFrom(changed), c.differs) << c.name;
    }
}

}  // namespace
