// The parser of one day's HTTP-input metadata file of a channel: records written as a time in
// decimal UTC seconds followed by the content between "<tarvdata>" and "</tarvdata>". Each
// record becomes an entry from its local time (UTC - offset) for 20 seconds. A record with no
// time text before it, or without its closing tag, ends the file. Entries come sorted by time;
// their channel is -1 until the query sets it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/CParseXML.h"
#include "media/TimedTextEntry.h"

class HttpInMetaDataInfoParseXML : public CParseXML {
  public:
    static constexpr int64_t kShowSeconds = 20;

    // offsetSeconds: the session's zone (UTC = local + offset).
    HttpInMetaDataInfoParseXML(std::string text, int32_t offsetSeconds);

    int32_t offsetSeconds;
    std::vector<TimedTextEntry> entries;

  protected:
    bool ParseText(const std::string& text) override;
};
