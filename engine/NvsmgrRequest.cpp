#include "engine/NvsmgrRequest.h"

#include <cstdio>
#include <ctime>
#include <random>

#include "platform/Random.h"

int NvsmgrRequest::RequestNumber(int64_t unixSeconds) {
    std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(unixSeconds));
    return static_cast<int>(generator() % 10000);
}

std::string NvsmgrRequest::CgiBody(std::string_view name, std::string_view threadId,
                                   std::string_view elementLines) {
    std::string body;
    body.reserve(200 + name.size() + threadId.size() + elementLines.size());
    body += "<?xml version=\"1.a\" encoding=\"UTF-8\"?>\r\n";
    body += "<NVSMGRREQUEST>\r\n";
    body += "<REQUESTNO>";
    body += std::to_string(RequestNumber(static_cast<int64_t>(std::time(nullptr))));
    body += "</REQUESTNO>\r\n";
    body += "<REQUESTNAME>";
    body += name;
    body += "</REQUESTNAME>\r\n";
    body += "<CGINAME \"&cgiName=playback_preview.cgi&xmlData=\"/>\r\n";
    body += "<THREADID>";
    body += threadId;
    body += "</THREADID>\r\n";
    body += elementLines;
    body += "</NVSMGRREQUEST>";
    return body;
}

std::string NvsmgrRequest::NewThreadId() {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", tarv::Random32());
    return text;
}
