/*
 * Compares two settings records: ComparedFields ties references to their fields into a tuple, and
 * DiffersFrom compares the two tuples element by element.
 */
#include "media/OsdSettings.h"

#include <tuple>

namespace {

// Every field but the first two, in declaration order.
auto ComparedFields(const OsdSettings& s) {
    // A field added to the struct affects the comparison only once it is listed here. The tuple
    // refers into s, so it must not outlive that record.
    return std::tie(s.recordingDot, s.reservedFlag1, s.activeBorder, s.showServerName,
                    s.showCameraName, s.showTimeZone, s.showDateTime, s.textShown, s.reservedFlag2,
                    s.showSubtitles, s.borderColour, s.backgroundColour, s.fill, s.zoomCropLeft,
                    s.zoomCropTop, s.zoomCropRight, s.zoomCropBottom, s.reserved2, s.reserved3,
                    s.reserved4, s.reserved5, s.recordingIconPath, s.nameLine, s.timeLine,
                    s.recordTextLine, s.unusedText, s.subtitleText, s.audioDecoderTag, s.font1Size,
                    s.font1LineHeight, s.font1Colour, s.position, s.font1Face, s.font2Size,
                    s.font2LineHeight, s.font2Colour, s.reserved6, s.font2Face);
}

}  // namespace

bool OsdSettings::DiffersFrom(const OsdSettings& other) const {
    return ComparedFields(*this) != ComparedFields(other);
}
