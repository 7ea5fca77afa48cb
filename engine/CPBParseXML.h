// The parser of a record-information reply: the recorded time ranges of a day range with
// their record type and recording site, the recording paths, per-day counts and the NVR's time
// zone. The playback session keeps the ranges and the zone; the export takes the paths.
//
// Reply form (read by text search, see CParseXML):
//   <REC sTime="..." eTime="..."> ... </REC>, inside it
//     <PBTIMEINFO StartTime= EndTime= type= site= SiteName= MAC= [BackUpSource=]
//                 [BackUpSourceMAC=] />  (an element missing one of the first six is dropped)
//     <RECINFO RecPath= Size= [site= SiteName= MAC= RecEncryption= Channel= FileLength=
//              StartTime= EndTime=] />
//     <DaysOfMonth NormalCounts= EventCounts= ... /DaysOfMonth>
//   and anywhere in the reply <TIMEZONE Bias= TZID= StandardBias= DaylightBias= />.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/CParseXML.h"
#include "engine/NvrRecords.h"
#include "engine/PlaybackTimeline.h"

class CPBParseXML : public CParseXML {
  public:
    // cancel (optional) ends the parse early.
    explicit CPBParseXML(std::string text, const CancelToken* cancel = nullptr);

    // Results, read directly by the caller.
    std::vector<RecPathEntry> recPaths;
    std::vector<RemoteRecordingInfo> remoteRecordings;
    std::string recEncryption;  // the last non-empty RecEncryption
    TimeZone zone;              // see CParseXML::ReadTimeZone
    float zoneHours = 0.0f;     // local = UTC + hours; set with a complete zone
    std::vector<RecordTimeRange> ranges;
    std::vector<DayRecordCounts> dayCounts;
    std::string mac;  // the last non-empty MAC of a remote recording
    int64_t rangeStart = 0;
    int64_t rangeEnd = 0;

  protected:
    bool ParseText(const std::string& text) override;

  private:
    void ParseTimeRange(std::string_view piece);
    void ParseRecInfo(std::string_view piece);
};
