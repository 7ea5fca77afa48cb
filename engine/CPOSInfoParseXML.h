// The parser of a point-of-sale reply:
//   <TIMEZONE .../> (optional; its offset replaces the caller's)
//   <POS> <CAMERA_INFO Index="n"> <POS_INFO Time="t" Caption="text" /> ... </CAMERA_INFO>
//   </POS> ...
// Each POS_INFO gives an entry of its camera at the local time t - offset (t is UTC). A caption
// runs up to the closing '" />', so it may hold double quotes. Camera elements without a
// non-empty Index and POS_INFO elements without Time or Caption add nothing. Entries come sorted
// by time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/CParseXML.h"
#include "media/PosTextEntry.h"

class CPOSInfoParseXML : public CParseXML {
  public:
    // offsetSeconds: the session's zone (UTC = local + offset), used when the reply has none.
    // cancel (optional) ends the parse early.
    CPOSInfoParseXML(std::string text, int32_t offsetSeconds, const CancelToken* cancel = nullptr);

    TimeZone zone;
    int32_t zoneHours = 0;
    bool replyZone = false;  // the reply carried a complete time zone
    std::vector<PosTextEntry> entries;

  protected:
    bool ParseText(const std::string& text) override;

  private:
    void ParseCamera(std::string_view piece);
    std::string cameraIndex_;
};
