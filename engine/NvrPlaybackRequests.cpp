/*
 * Builds the element lines of the playback requests by joining attribute texts, and holds two
 * conversions that supply values for them. PlayChannel opens the element that pause, rewind and
 * scale share and leaves it open, so each of those adds its last attribute and closes it. The
 * other builders write their whole element themselves, because their attribute names or order
 * differ. The functions keep no state and can be called in any order.
 */
#include "engine/NvrPlaybackRequests.h"

#include <limits>

#include "engine/SaturatingMath.h"

namespace {

// The text starts with a space, so attributes can be chained directly after an element name or
// after each other.
std::string Attribute(const char* name, const std::string& value) {
    std::string text = " ";
    text += name;
    text += "=\"";
    text += value;
    text += "\"";
    return text;
}

// The PLAY_CH attributes that rpb_pause, rpb_rewind and rpb_scale share.
std::string PlayChannel(const NvrStreamFields& f) {
    // The element is returned without its closing "/>", which the caller must append after its own
    // attributes.
    return "<PLAY_CH" + Attribute("ch", f.channel) + Attribute("SiteName", f.siteName) +
           Attribute("MAC", f.mac) + Attribute("SourceMAC", f.sourceMac) +
           Attribute("StartTime", std::to_string(f.startTime)) +
           Attribute("EndTime", std::to_string(f.stopTime));
}

}  // namespace

std::string NvrPlaybackRequests::PauseLines(const NvrStreamFields& f, bool resume) {
    return "<RPB_PAUSE>\r\n" + PlayChannel(f) + Attribute("Status", resume ? "resume" : "pause") +
           "/>\r\n</RPB_PAUSE>\r\n";
}

std::string NvrPlaybackRequests::RewindLines(const NvrStreamFields& f) {
    return "<RPB_REWIND>\r\n" + PlayChannel(f) + Attribute("Scale", f.scale) +
           "/>\r\n</RPB_REWIND>\r\n";
}

std::string NvrPlaybackRequests::ScaleLines(const NvrStreamFields& f) {
    return "<RPB_SCALE>\r\n" + PlayChannel(f) + Attribute("Scale", f.scale) +
           "/>\r\n</RPB_SCALE>\r\n";
}

// Only the sign of step is used: -5 is sent as "-1", while 0 and 3 are both sent as "1". TYPE is
// written by hand because it follows the "<" directly, where Attribute would put a space.
std::string NvrPlaybackRequests::StepLines(const NvrStreamFields& f, int step) {
    return std::string("<RPB_STEP>\r\n<TYPE=\"") + (step < 0 ? "-1" : "1") + "\"" +
           Attribute("StartTime", std::to_string(f.startTime)) +
           Attribute("EndTime", std::to_string(f.stopTime)) + "/>\r\n</RPB_STEP>\r\n";
}

// The scale and direction come from the parameters, not from the fields of the same names in f.
// The channel attribute is "Ch" here and "ch" in PlayChannel, so that helper does not fit.
std::string NvrPlaybackRequests::SeekLines(const NvrStreamFields& f, int32_t position, int scale,
                                           int direction) {
    return "<RPB_SEEK>\r\n<PLAY_CH" + Attribute("Ch", f.channel) +
           Attribute("SiteName", f.siteName) + Attribute("MAC", f.mac) +
           Attribute("SourceMAC", f.sourceMac) +
           Attribute("StartTime", std::to_string(f.startTime)) +
           Attribute("EndTime", std::to_string(f.stopTime)) +
           Attribute("Position", std::to_string(position)) +
           Attribute("Scale", std::to_string(scale)) +
           Attribute("Direction", std::to_string(direction)) + "/>\r\n</RPB_SEEK>\r\n";
}

std::string NvrPlaybackRequests::PlayCommandLines(const NvrStreamFields& f) {
    return "<Scale=\"" + f.scale + "\"" + Attribute("Direction", f.direction) +
           Attribute("Offset", "3600") + "/>\r\n";
}

// The end of the range goes out as StopTime here, where the pause, step and seek lines call the
// same field EndTime.
std::string NvrPlaybackRequests::PlayLines(const NvrStreamFields& f, const std::string& user) {
    return "<RPB_PLAY>\r\n<PLAY_CH" + Attribute("Ch", f.channel) +
           Attribute("SiteName", f.siteName) + Attribute("MAC", f.mac) + Attribute("Type", f.type) +
           Attribute("StartTime", std::to_string(f.startTime)) +
           Attribute("StopTime", std::to_string(f.stopTime)) + Attribute("Username", user) +
           Attribute("SourceMAC", f.sourceMac) + " />\r\n</RPB_PLAY>\r\n";
}

std::string NvrPlaybackRequests::FrameLines(const NvrFrameFields& f) {
    return "<RPB_FRAME>\r\n<FRAME" + Attribute("GroupNo", "1") + Attribute("SiteName", f.siteName) +
           Attribute("MAC", f.mac) + Attribute("SourceMAC", f.sourceMac) +
           Attribute("Type", f.type) + Attribute("SelTime", std::to_string(f.selectedTime)) +
           Attribute("CH", f.channel) + "/>\r\n</RPB_FRAME>\r\n";
}

const char* NvrPlaybackRequests::RecordTypeName(int32_t recordType) {
    switch (recordType) {
        case 1:
            return "Event";
        case 2:
            return "Video Clip";
        case 3:
            return "Time overlap";
        case 16:
            return "Recovery";
        default:
            return "Normal";
    }
}

// With start 1000 and stop 4600, a target of 5000 is pulled back to 4600 and gives 3600, and a
// target of 900 is raised to 1000 and gives 0.
int32_t NvrPlaybackRequests::SeekPosition(int64_t target, int64_t start, int64_t stop) {
    if (target > stop) {
        target = stop;
    }
    // This check comes after the one against stop, so start wins when stop lies before it, and the
    // position is then 0.
    if (target < start) {
        target = start;
    }
    // The subtraction saturates because two 64-bit times far apart could overflow it; the result
    // is then limited to the 32-bit range.
    const int64_t position = tarv::SaturatingSub(target, start);
    if (position > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    return position < 0 ? 0 : static_cast<int32_t>(position);
}
