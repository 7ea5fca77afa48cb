/*
 * Query asks the NVR for one camera's point-of-sale texts in a time span: RequestPath builds the
 * path, the inherited Get fetches it, and CPOSInfoParseXML turns an accepted reply into the
 * caller's list.
 */
#include "engine/POSInfoCGI.h"

#include "base/TimeConversions.h"
#include "engine/CPOSInfoParseXML.h"

POSInfoCGI::POSInfoCGI(std::string host, int port, std::string user, std::string password,
                       int32_t offsetSeconds, CancelToken* cancel)
    : NvrWebService(std::move(host), port, std::move(user), std::move(password), cancel),
      offsetSeconds_(offsetSeconds) {}

std::string POSInfoCGI::RequestPath(int32_t camera, const tarv::SystemTime& start,
                                    const tarv::SystemTime& end) {
    return "/remotect?function=pos&action=list&method=data&camera=" + std::to_string(camera) +
           "&start_time=" + std::to_string(SystemTimeToUnixTime(start)) +
           "&end_time=" + std::to_string(SystemTimeToUnixTime(end));
}

bool POSInfoCGI::Query(std::vector<PosTextEntry>* out, int32_t camera,
                       const tarv::SystemTime& start, const tarv::SystemTime& end) {
    if (out == nullptr) {
        return false;
    }
    // Cleared before the request, so a failure leaves an empty list rather than the entries of an
    // earlier query.
    out->clear();
    Reply reply = Get(RequestPath(camera, start, end), kPosReplyBytes);
    if (!reply.ok || reply.text.find("<POSMARK_INFO ") == std::string::npos) {
        return false;
    }
    CPOSInfoParseXML parser(std::move(reply.text), offsetSeconds_, cancel_);
    *out = std::move(parser.entries);
    // A reply that passes the check above but yields no entry also gives false, so callers can't
    // tell it from a failed request.
    return !out->empty();
}
