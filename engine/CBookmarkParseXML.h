// The parser of a bookmark reply:
//   <REC> <BOOKMARK_INFO CameraIndex= ServerName= ServerMAC= ServerIP= StartTime= EndTime=
//         CameraName= Title= Description= AddBy= /> ... </REC>
// and anywhere in the reply a TIMEZONE element, whose offset every bookmark then carries.
// An element missing one of its ten attributes is dropped (an empty value counts as given).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/CParseXML.h"
#include "engine/NvrRecords.h"

class CBookmarkParseXML : public CParseXML {
  public:
    // cancel (optional) ends the parse early.
    explicit CBookmarkParseXML(std::string text, const CancelToken* cancel = nullptr);

    TimeZone zone;
    int32_t zoneHours = 0;  // whole hours, truncated
    std::vector<BookmarkRecord> bookmarks;

  protected:
    bool ParseText(const std::string& text) override;

  private:
    void ParseBookmark(std::string_view piece);
};
