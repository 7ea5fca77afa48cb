// Texts of NVR requests written from their wire forms, for comparing with what an engine sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarv::test {

// The body with its REQUESTNO replaced by "N" and its THREADID by "ID" when both have their
// forms (0..9999, eight upper-case hexadecimal characters); unchanged otherwise.
inline std::string Normalized(std::string body) {
    auto replace = [&](const std::string& open, const std::string& close, size_t minimum,
                       size_t maximum, const std::string& alphabet, const std::string& mark) {
        const size_t from = body.find(open);
        const size_t to = from == std::string::npos ? from : body.find(close, from);
        if (to == std::string::npos) {
            return;
        }
        const std::string value = body.substr(from + open.size(), to - from - open.size());
        if (value.size() < minimum || value.size() > maximum ||
            value.find_first_not_of(alphabet) != std::string::npos) {
            return;
        }
        body.replace(from + open.size(), value.size(), mark);
    };
    replace("<REQUESTNO>", "</REQUESTNO>", 1, 4, "0123456789", "N");
    replace("<THREADID>", "</THREADID>", 8, 8, "0123456789ABCDEF", "ID");
    return body;
}

// The body of a request in the CGI form, written from the envelope's lines.
inline std::string CgiEnvelope(const std::string& name, const std::string& lines) {
    return "<?xml version=\"1.a\" encoding=\"UTF-8\"?>\r\n<NVSMGRREQUEST>\r\n"
           "<REQUESTNO>N</REQUESTNO>\r\n<REQUESTNAME>" +
           name +
           "</REQUESTNAME>\r\n<CGINAME \"&cgiName=playback_preview.cgi&xmlData=\"/>\r\n"
           "<THREADID>ID</THREADID>\r\n" +
           lines + "</NVSMGRREQUEST>";
}

// One PBTIMEINFO element of a record-information reply.
struct NvrRange {
    int64_t start = 0;  // UTC seconds
    int64_t end = 0;
    int type = 0;
    int site = 1;
    std::string siteName = "Hall";
    std::string mac = "00:11:22:33:44:55";  // empty: the element has no MAC
};

inline std::string TimeZoneElement(int bias, int tzid = 1, int standardBias = 0,
                                   int daylightBias = 0) {
    return "<TIMEZONE Bias=\"" + std::to_string(bias) + "\" TZID=\"" + std::to_string(tzid) +
           "\" StandardBias=\"" + std::to_string(standardBias) + "\" DaylightBias=\"" +
           std::to_string(daylightBias) + "\"/>";
}

// A record-information reply with the ranges in a REC block and the zone element after it.
inline std::string RecordInfoReply(const std::vector<NvrRange>& ranges,
                                   const std::string& zone = TimeZoneElement(-480)) {
    std::string text = "<?xml version=\"1.0\"?><NVSMGRRESPONSE><REC sTime=\"0\" eTime=\"0\">";
    for (const NvrRange& r : ranges) {
        text += "<PBTIMEINFO StartTime=\"" + std::to_string(r.start) + "\" EndTime=\"" +
                std::to_string(r.end) + "\" type=\"" + std::to_string(r.type) + "\" site=\"" +
                std::to_string(r.site) + "\" SiteName=\"" + r.siteName + "\"" +
                (r.mac.empty() ? std::string() : " MAC=\"" + r.mac + "\"") + " />";
    }
    return text + "</REC>" + zone + "</NVSMGRRESPONSE>";
}

// One BOOKMARK_INFO element.
inline std::string BookmarkElement(int camera, int64_t start, int64_t end,
                                   const std::string& title) {
    return "<BOOKMARK_INFO CameraIndex=\"" + std::to_string(camera) +
           "\" ServerName=\"NVR-Hall\" ServerMAC=\"00:11:22:33:44:55\" ServerIP=\"127.0.0.1\" "
           "StartTime=\"" +
           std::to_string(start) + "\" EndTime=\"" + std::to_string(end) +
           "\" CameraName=\"Cam\" Title=\"" + title + "\" Description=\"\" AddBy=\"admin\"/>";
}

}  // namespace tarv::test
