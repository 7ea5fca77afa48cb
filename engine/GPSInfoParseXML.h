// The parser of one day's GPS file: text lines "S|M|T" (S seconds, M minutes, T any text, which
// may hold further '|'), each giving one position at S - 60 x M with the text T. Lines without
// two '|' are ignored; CR characters are dropped. Entries come sorted by time; their channel is
// -1, as GPS lines belong to no camera.
#pragma once

#include <string>
#include <string_view>

#include "engine/CParseXML.h"
#include "media/TimedTextList.h"

class GPSInfoParseXML : public CParseXML {
  public:
    // Parses the file into its own list, entries.
    explicit GPSInfoParseXML(std::string text);

    // Appends the file's lines to `into` and orders them among themselves. Ends early, with
    // false, when `into` refuses a line (its bound: the lines after it are dropped, in file
    // order) or when the cancel token is cancelled.
    static bool ParseInto(std::string_view text, TimedTextList& into,
                          const CancelToken* cancel = nullptr);

    TimedTextList entries;

  protected:
    bool ParseText(const std::string& text) override;
};
