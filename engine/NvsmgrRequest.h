// The NVSMGRREQUEST envelope that wraps every request of the NVR's playback service.
//
// Body lines, each ended by CR LF except the last:
//   <?xml version="1.a" encoding="UTF-8"?>
//   <NVSMGRREQUEST>
//   <REQUESTNO>n</REQUESTNO>              n = 0..9999, the same for every request of one second
//   <REQUESTNAME>name</REQUESTNAME>
//   <CGINAME "&cgiName=playback_preview.cgi&xmlData="/>   (the form posted to the CGI only)
//   <THREADID>id</THREADID>
//   the request's own lines
//   </NVSMGRREQUEST>
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class NvsmgrRequest {
  public:
    // The request number for a time in whole seconds: a generator seeded with the second, so
    // requests built within one second share it (no process-wide generator is touched).
    static int RequestNumber(int64_t unixSeconds);
    // The body of a request in its CGI form. elementLines are the request's own lines, each
    // already ended by CR LF.
    static std::string CgiBody(std::string_view name, std::string_view threadId,
                               std::string_view elementLines);
    // Eight upper-case hexadecimal characters naming one session or one request.
    static std::string NewThreadId();
};
