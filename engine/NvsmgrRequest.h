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
//
// The control form travels on a server-push connection as one HTTP request:
//   POST /nvsmgr/<name> HTTP/1.0        (HTTP/1.1 for rpb_play.cmd.server and rpb_frame)
//   Connection: Keep-Alive
//   Cache-Control: no-cache             (rpb_play.cmd.server only)
//   Content-Type: application/x-www-form-urlencoded
//   Host: <the NVR host text>
//   Content-Length: <bytes of the body>
//   (empty line, then the body)
// It succeeded when the reply's header block holds "HTTP/1.0 200" or "HTTP/1.1 200".
//
// Every text is built to its full length: site names and MAC texts come from the NVR and user
// names from the host, so no line is cut to a fixed buffer.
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
    // The body of a request in its control form (no CGINAME line).
    static std::string ControlBody(std::string_view name, std::string_view threadId,
                                   std::string_view elementLines);
    // The clean-up request's body: its own CGINAME line with the thread id, no THREADID line.
    static std::string CleanUpBody(std::string_view threadId);
    // The whole control-form request (head and body) for the NVR host text.
    static std::string ControlRequest(std::string_view name, std::string_view host,
                                      std::string_view body);
    // True when a reply's header block reports status 200 in either HTTP version.
    static bool IsSuccessReply(std::string_view header);
    // Eight upper-case hexadecimal characters naming one session or one request.
    static std::string NewThreadId();
};
