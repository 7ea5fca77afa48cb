// The export service: one rpb_play request (POST, CGI form) whose EXPORT_CH element asks the NVR
// to package the recording of a time window for download.
//
// Body after THREADID (a thread id made for this request):
//   <RPB_PLAY>
//   <EXPORT_CH Ch=.. SiteName=.. MAC=.. Type=.. StartTime=.. StopTime=.. Username=.. SourceMAC=..
//   />
//   </RPB_PLAY>
// with the texts Export stored, the UTC window and the service's user name (which the page
// loader URL-encodes). The line is built whole, whatever the lengths of the NVR's texts.
//
// The reply is a record-information reply (CPBParseXML); its recording paths are what the NVR
// prepared. Each becomes a download address on the NVR's web server, "http://" + the host as
// given + ":" + the port + the path as the NVR wrote it (no slash is added).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/NvrRecords.h"
#include "engine/NvrWebService.h"

class ExportCGI : public NvrWebService {
  public:
    using NvrWebService::NvrWebService;

    // Stores the camera's texts (the record type as decimal text), then PostExport.
    bool Export(std::vector<RecPathEntry>* out, const std::string& tag, int64_t start, int64_t stop,
                const std::string& channel, const std::string& siteName, int32_t recordType,
                const std::string& mac, const std::string& sourceMac);
    // True when the reply named more than two recording paths: they are appended to out in
    // reply order, each with its download address and the tag. Otherwise, and when the cancel
    // ended the reading of the reply, false and out is left as it was (it is never emptied).
    bool PostExport(std::vector<RecPathEntry>* out, const std::string& tag, int64_t start,
                    int64_t stop);

    // The request body for a thread id (REQUESTNO of the current second).
    std::string RequestBody(const std::string& threadId, int64_t start, int64_t stop) const;

    // The file name of an exported item: its own file name when it has one, else the part of
    // its path after the last "/".
    static std::string ItemFileName(const RecPathEntry& item);
    // That name without its extension (cut before the last "."; whole without one).
    static std::string ItemBaseName(const RecPathEntry& item);

  private:
    std::string channel_;
    std::string siteName_;
    std::string type_;
    std::string mac_;
    std::string sourceMac_;
};
