// The parser of one day's HTTP-input metadata file of a channel: records written as a time in
// decimal UTC seconds followed by the content between "<tarvdata>" and "</tarvdata>". Each
// record becomes an entry from its local time (UTC - offset) for 20 seconds. A record with no
// time text before it, or without its closing tag, ends the file. Entries come sorted by time;
// their channel is the list's (-1 in the parser's own list).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/CParseXML.h"
#include "media/TimedTextList.h"

class HttpInMetaDataInfoParseXML : public CParseXML {
  public:
    static constexpr int64_t kShowSeconds = 20;

    // offsetSeconds: the session's zone (UTC = local + offset). Parses into entries.
    HttpInMetaDataInfoParseXML(std::string text, int32_t offsetSeconds);

    // Appends the file's records to `into` and orders them among themselves. Ends early, with
    // false, when `into` refuses a record (its bound: the records after it are dropped, in
    // file order) or when the cancel token is cancelled.
    static bool ParseInto(std::string_view text, int32_t offsetSeconds, TimedTextList& into,
                          const CancelToken* cancel = nullptr);

    int32_t offsetSeconds;
    TimedTextList entries;

  protected:
    bool ParseText(const std::string& text) override;
};
