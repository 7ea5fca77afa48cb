/*
 * Builds the request texts for the NVR's playback service and judges its replies. Opening writes
 * the lines up to the request name and Closing adds the thread id, the request's own lines and the
 * end tag; CgiBody and ControlBody join the two, while CleanUpBody writes its own ending.
 * ControlRequest then puts the HTTP head before a finished body. The class keeps no state between
 * calls.
 */
#include "engine/NvsmgrRequest.h"

#include <cstdio>
#include <ctime>
#include <random>

#include "platform/Random.h"

int NvsmgrRequest::RequestNumber(int64_t unixSeconds) {
    // The engine replaces a seed of 0 by 1, so seconds 0 and 1 give the same number: the first
    // output is 48271, and 48271 % 10000 = 8271.
    std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(unixSeconds));
    return static_cast<int>(generator() % 10000);
}

namespace {

// The lines every body starts with, through REQUESTNAME.
std::string Opening(std::string_view name, size_t more) {
    std::string body;
    body.reserve(200 + name.size() + more);
    body += "<?xml version=\"1.a\" encoding=\"UTF-8\"?>\r\n";
    body += "<NVSMGRREQUEST>\r\n";
    body += "<REQUESTNO>";
    body += std::to_string(NvsmgrRequest::RequestNumber(static_cast<int64_t>(std::time(nullptr))));
    body += "</REQUESTNO>\r\n";
    body += "<REQUESTNAME>";
    body += name;
    body += "</REQUESTNAME>\r\n";
    return body;
}

// Taking body by value lets callers hand over the buffer that Opening reserved with room for these
// texts. The end tag follows elementLines directly, so an empty text is fine, but a last line
// without CR LF would run into the tag.
std::string Closing(std::string body, std::string_view threadId, std::string_view elementLines) {
    body += "<THREADID>";
    body += threadId;
    body += "</THREADID>\r\n";
    body += elementLines;
    body += "</NVSMGRREQUEST>";
    return body;
}

}  // namespace

std::string NvsmgrRequest::CgiBody(std::string_view name, std::string_view threadId,
                                   std::string_view elementLines) {
    std::string body = Opening(name, threadId.size() + elementLines.size());
    body += "<CGINAME \"&cgiName=playback_preview.cgi&xmlData=\"/>\r\n";
    return Closing(std::move(body), threadId, elementLines);
}

std::string NvsmgrRequest::ControlBody(std::string_view name, std::string_view threadId,
                                       std::string_view elementLines) {
    return Closing(Opening(name, threadId.size() + elementLines.size()), threadId, elementLines);
}

std::string NvsmgrRequest::CleanUpBody(std::string_view threadId) {
    std::string body = Opening("clear_temp_file", threadId.size());
    body +=
        "<CGINAME \"&cgiName=playback_preview.cgi&function=CleanUp&filename=playbackThumbnail"
        "&threadid=";
    body += threadId;
    body += "\"/>\r\n";
    body += "</NVSMGRREQUEST>";
    return body;
}

std::string NvsmgrRequest::ControlRequest(std::string_view name, std::string_view host,
                                          std::string_view body) {
    const bool playCommand = name == "rpb_play.cmd.server";
    const bool http11 = playCommand || name == "rpb_frame";
    std::string text;
    text.reserve(200 + name.size() + host.size() + body.size());
    text += "POST /nvsmgr/";
    text += name;
    text += http11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n";
    text += "Connection: Keep-Alive\r\n";
    if (playCommand) {
        text += "Cache-Control: no-cache\r\n";
    }
    text += "Content-Type: application/x-www-form-urlencoded\r\n";
    text += "Host: ";
    text += host;
    text += "\r\n";
    text += "Content-Length: ";
    // Counts bytes, not characters; body is appended unchanged below, so the length matches what
    // is sent.
    text += std::to_string(body.size());
    text += "\r\n\r\n";
    text += body;
    return text;
}

bool NvsmgrRequest::IsSuccessReply(std::string_view header) {
    // The text may stand anywhere in the block, not just at its start; an empty header gives
    // false.
    return header.find("HTTP/1.0 200") != std::string_view::npos ||
           header.find("HTTP/1.1 200") != std::string_view::npos;
}

std::string NvsmgrRequest::NewThreadId() {
    char text[16];
    // Zero padding keeps the width at eight: 0x2A becomes 0000002A.
    std::snprintf(text, sizeof text, "%08X", tarv::Random32());
    return text;
}
