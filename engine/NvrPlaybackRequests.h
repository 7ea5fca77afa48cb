// The element lines of the NVR playback service's requests, each ended by CR LF, for the
// envelope of NvsmgrRequest. Values go out whole (no fixed line buffer).
//
//   rpb_pause            <PLAY_CH ch=.. SiteName=.. MAC=.. SourceMAC=.. StartTime=.. EndTime=..
//                        Status="pause"|"resume"/> inside <RPB_PAUSE>
//   rpb_rewind           the same PLAY_CH with Scale=.. inside <RPB_REWIND>
//   rpb_scale            the same PLAY_CH with Scale=.. inside <RPB_SCALE>
//   rpb_step             <TYPE="1"|"-1" StartTime=.. EndTime=../> inside <RPB_STEP> (the
//                        element has no name)
//   rpb_seek             <PLAY_CH Ch=.. .. Position=.. Scale=.. Direction=../> inside <RPB_SEEK>
//   rpb_play.cmd.server  <Scale=.. Direction=.. Offset="3600"/>, no wrapping element
//   rpb_play             <PLAY_CH Ch=.. SiteName=.. MAC=.. Type=.. StartTime=.. StopTime=..
//                        Username=.. SourceMAC=.. /> inside <RPB_PLAY>
//   rpb_frame            <FRAME GroupNo="1" SiteName=.. MAC=.. SourceMAC=.. Type=.. SelTime=..
//                        CH=../> inside <RPB_FRAME> (Type is the record type's name)
#pragma once

#include <cstdint>
#include <string>

// The values a session's requests take from its playing stream.
struct NvrStreamFields {
    std::string channel;  // the camera channel as decimal text
    std::string siteName;
    std::string mac;
    std::string sourceMac;
    std::string type;       // the record type as decimal text
    int64_t startTime = 0;  // UTC seconds
    int64_t stopTime = 0;
    std::string scale = "1";
    std::string direction = "1";
};

// What a preview picture asks for: the camera, the record type's name and the wanted time.
struct NvrFrameFields {
    std::string siteName;
    std::string mac;
    std::string sourceMac;
    std::string type;          // the record type's name (see RecordTypeName)
    int64_t selectedTime = 0;  // UTC seconds (the wanted local time plus the offset seconds)
    std::string channel;       // the camera channel as decimal text
};

class NvrPlaybackRequests {
  public:
    static std::string PauseLines(const NvrStreamFields& f, bool resume);
    static std::string RewindLines(const NvrStreamFields& f);
    static std::string ScaleLines(const NvrStreamFields& f);
    static std::string StepLines(const NvrStreamFields& f, int step);
    static std::string SeekLines(const NvrStreamFields& f, int32_t position, int scale,
                                 int direction);
    static std::string PlayCommandLines(const NvrStreamFields& f);
    static std::string PlayLines(const NvrStreamFields& f, const std::string& user);
    static std::string FrameLines(const NvrFrameFields& f);
    // The name the preview request gives a record type: 1 "Event", 2 "Video Clip",
    // 3 "Time overlap", 16 "Recovery", any other "Normal".
    static const char* RecordTypeName(int32_t recordType);
    // The seek position for a UTC target: seconds from the stream's start, the target clamped
    // to the stream's range (and the result to 32 bits).
    static int32_t SeekPosition(int64_t target, int64_t start, int64_t stop);
};
