// The parser of one day's GPS file: text lines "S|M|T" (S seconds, M minutes, T any text, which
// may hold further '|'), each giving one position at S - 60 x M with the text T. Lines without
// two '|' are ignored; CR characters are dropped. Entries come sorted by time; their channel is
// -1, as GPS lines belong to no camera.
#pragma once

#include <string>
#include <vector>

#include "engine/CParseXML.h"
#include "media/TimedTextEntry.h"

class GPSInfoParseXML : public CParseXML {
  public:
    explicit GPSInfoParseXML(std::string text);

    std::vector<TimedTextEntry> entries;

  protected:
    bool ParseText(const std::string& text) override;
};
